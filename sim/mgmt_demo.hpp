// The server's scripted role in the live demo: it acknowledges the
// registration and claims the device, then makes an RPC call, a bulk API
// request and a stats request once the claim is accepted, sets the agent's
// log level, reads the host's system information and has a configuration
// backup uploaded to its file store, asks for the tech dump of a node the
// RPC's topology shows online, and prints the whole exchange as a
// transcript.
#pragma once

#include <functional>
#include <string>

#include "sim/mgmt_transcript.hpp"

namespace dravik::sim {

class DemoRole : public TranscriptPrinter {
 public:
  DemoRole(std::string accountId, std::function<void(const std::string&)> sink)
      : TranscriptPrinter(std::move(sink)), accountId_(std::move(accountId)) {}

  void Received(MgmtSession& session, const ReceivedMessage& message) override;
  // Where tech dumps and backups are to be put: the base URL of the server's file store.
  // Call it before the first session.
  void SetFileStore(std::string baseURL) { fileStore_ = std::move(baseURL); }

 private:
  std::string accountId_;
  std::string fileStore_;
};

}  // namespace dravik::sim
