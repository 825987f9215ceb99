// The server's scripted role in the live demo: it acknowledges the
// registration and claims the device, then makes an RPC call, a bulk API
// request and a stats request once the claim is accepted, and prints the
// whole exchange as a transcript.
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

 private:
  std::string accountId_;
};

}  // namespace dravik::sim
