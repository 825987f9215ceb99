// The device's identity towards the management server: its serial number
// and MAC address, from the controller where it can tell them, and otherwise
// a serial number of the agent's own kept in the data directory.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agent/ctlr_interface.hpp"
#include "common/error.hpp"

namespace dravik::agent {

// The file in the data directory that holds the agent's own serial number.
inline constexpr const char* kSerialNoFile = ".serialNo.dat";

// The controller's serial number; where the controller cannot tell one, the
// UUID kept in `dataDir`, created on first use.
boost::asio::awaitable<Expected<std::string>> getSerialNo(ctlrInterface& ctlr, const std::string& dataDir);

// The controller's MAC address in upper case with ":" between the octets;
// empty (and no error) where the controller cannot tell one.
boost::asio::awaitable<Expected<std::string>> getMAC(ctlrInterface& ctlr);

// Whether `text` is a UUID in one of its textual forms: canonical (either
// letter case), in braces, after "urn:uuid:", or 32 digits without hyphens.
bool IsUUIDText(std::string_view text);

// A hardware address of 6, 8 or 20 octets written with ":" or "-" between
// the octets, or with "." between groups of four digits, as upper-case
// colon-separated text.
Expected<std::string> NormalizeMAC(std::string_view text);

}  // namespace dravik::agent
