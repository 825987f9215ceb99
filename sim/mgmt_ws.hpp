// The simulator's WebSocket sessions, over plain TCP and over TLS.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "common/http/byte_stream.hpp"
#include "sim/mgmt_session.hpp"
#include "sim/mgmt_state.hpp"

namespace dravik::sim {

using ByteStream = http::ByteStream;
using UpgradeRequest = boost::beast::http::request<boost::beast::http::string_body>;

// Accepts the upgrade and serves the session until it has ended and every
// operation on `stream` is over; `stream` stays the caller's. A failed
// handshake opens no session.
boost::asio::awaitable<void> ServeWebSocket(ByteStream& stream, UpgradeRequest request, RecordedRequest upgrade,
                                            std::shared_ptr<MgmtState> state);

}  // namespace dravik::sim
