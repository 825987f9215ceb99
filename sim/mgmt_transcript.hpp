// A readable transcript of the management session for the live demo: one
// line per message in each direction, with a short label saying what the
// message is and its raw text shortened.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "sim/mgmt_observer.hpp"

namespace dravik::sim {

// "registration (100) serialNo=SN1 mode=e2e", "RPC reply (451) id=1 status=200", ...
std::string DescribeMessage(std::string_view text);
// `text` as it is when short enough, else its start and its size.
std::string Shorten(std::string_view text, std::size_t limit);

class TranscriptPrinter : public MgmtObserver {
 public:
  // Each line goes to `sink`, without a line end.
  explicit TranscriptPrinter(std::function<void(const std::string&)> sink) : sink_(std::move(sink)) {}

  void Discovered(const RecordedRequest& request, unsigned status) override;
  void Opened(MgmtSession& session) override;
  void Received(MgmtSession& session, const ReceivedMessage& message) override;
  void Pinged(MgmtSession& session, const ReceivedPing& ping) override;
  void Sent(MgmtSession& session, std::string_view text) override;
  void Ended(MgmtSession& session, const SessionEnd& end) override;
  void FileStored(std::string_view path, std::size_t bytes) override;

 protected:
  void line(std::string_view text) const;

 private:
  std::function<void(const std::string&)> sink_;
};

}  // namespace dravik::sim
