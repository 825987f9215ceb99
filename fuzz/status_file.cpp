// The status file other programs write too: whatever the agent takes from a
// file it writes back in a form that reads to the same record, without an
// error, and writing is stable.
#include "agent/status_file.hpp"
#include "fuzz/check.hpp"

namespace {

bool same(const dravik::agent::agentStatusStruct& a, const dravik::agent::agentStatusStruct& b) {
  return a.code == b.code && a.status == b.status && a.message == b.message &&
         a.error.has_value() == b.error.has_value() && (!a.error || a.error->message == b.error->message) &&
         a.ts == b.ts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace dravik::agent;
  using dravik::fuzz::Require;
  agentStatusStruct record;
  (void)decodeStatus(dravik::fuzz::AsText(data, size), record);
  const std::string written = encodeStatus(record);
  agentStatusStruct reread;
  Require(decodeStatus(written, reread).has_value(), "a written status file reads without an error");
  Require(same(record, reread), "a written status file reads to the same record");
  Require(encodeStatus(reread) == written, "writing the status file is stable");
  return 0;
}
