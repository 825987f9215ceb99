// The answer a host program prints as its last line. Free text before that
// line never changes the answer, and a decoded answer holds exactly what the
// line's "message" says.
#include "e2e/sys_cmd_answer.hpp"

#include <cstdio>
#include <cstdlib>

#include "common/json_parse.hpp"
#include "common/trim_space.hpp"
#include "fuzz/check.hpp"

namespace {

bool same(const dravik::e2e::sysCmdAnswer& a, const dravik::e2e::sysCmdAnswer& b) {
  return a.message.status == b.message.status && a.message.filename == b.message.filename &&
         a.message.msg == b.message.msg && a.decoded.has_value() == b.decoded.has_value();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The agent's log goes to standard output; an error entry for every
  // malformed answer would cost more than the parse.
  if (!std::freopen("/dev/null", "w", stdout)) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using dravik::fuzz::Require;
  const std::string output(dravik::fuzz::AsText(data, size));
  const auto answer = dravik::e2e::parseSysCmdStdout(output);
  if (!dravik::TrimSpace(output).empty()) {
    Require(same(answer, dravik::e2e::parseSysCmdStdout("progress 50%\nwarning: {\"message\":1}\n" + output)),
            "free text before the last line changes nothing");
  }
  if (answer.message.status != 0 || !answer.message.filename.empty() || !answer.message.msg.empty()) {
    const std::string_view trimmed = dravik::TrimSpace(output);
    const auto line = dravik::ParseJSON(dravik::TrimSpace(trimmed.substr(trimmed.rfind('\n') + 1)));
    Require(line && line->is_object(), "an answer comes from a JSON object");
    const auto* message = line->get_object().if_contains("message");
    Require(message && message->is_object(), "an answer comes from its \"message\"");
    const auto& inner = message->get_object();
    if (!answer.message.filename.empty())
      Require(inner.at("filename").as_string() == answer.message.filename, "the file name is the answer's");
    if (!answer.message.msg.empty()) Require(inner.at("msg").as_string() == answer.message.msg, "msg is the answer's");
    if (answer.message.status != 0)
      Require(inner.at("status").to_number<std::int64_t>() == answer.message.status, "the status is the answer's");
  }
  return 0;
}
