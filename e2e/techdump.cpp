// Node tech dumps: the controller gathers the file from the node, the agent
// waits until it is stored and reads it from the controller's disk.
#include "e2e/techdump.hpp"

#include <variant>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/json_text.hpp"
#include "common/no_throw.hpp"
#include "e2e/controller_json.hpp"
#include "e2e/e2e.hpp"
#include "e2e/log.hpp"
#include "logging/logger.hpp"

namespace dravik::e2e {
namespace json = boost::json;
using namespace boost::asio::experimental::awaitable_operators;
namespace {

// An absent "success" stays distinct from false here, but generateTechDump reads both as a
// refusal.
struct generateAnswerStruct {
  std::optional<bool> success;
  std::string filename;
  std::string error;
};

struct downloadAnswerStruct {
  std::optional<bool> success;
  std::string path;
  std::string message;
};

// Stops at the first member that cannot be read, so a caller gets either a complete answer or an
// error, never a half-filled struct.
Expected<generateAnswerStruct> decodeGenerateAnswer(std::string_view text) {
  auto parsed = ParseControllerJSON(text);
  if (!parsed) return parsed.error();
  if (!parsed->is_object()) return Error("the answer is not a JSON object");
  generateAnswerStruct answer;
  const auto& object = parsed->get_object();
  if (auto read = ReadMember(object, "success", answer.success); !read) return read.error();
  if (auto read = ReadMember(object, "filename", answer.filename); !read) return read.error();
  if (auto read = ReadMember(object, "error", answer.error); !read) return read.error();
  return answer;
}

Expected<downloadAnswerStruct> decodeDownloadAnswer(std::string_view text) {
  auto parsed = ParseControllerJSON(text);
  if (!parsed) return parsed.error();
  if (!parsed->is_object()) return Error("the answer is not a JSON object");
  downloadAnswerStruct answer;
  const auto& object = parsed->get_object();
  if (auto read = ReadMember(object, "success", answer.success); !read) return read.error();
  if (auto read = ReadMember(object, "path", answer.path); !read) return read.error();
  if (auto read = ReadMember(object, "message", answer.message); !read) return read.error();
  return answer;
}

// The path with "." and ".." resolved as below the root directory; an empty
// path gives "/".
std::string cleanRooted(std::string_view path) {
  // Splits at slashes and keeps a stack of names: "/a/./b/../c" pushes a and b, pops b, pushes c
  // and gives "/a/c". The bound is inclusive so that an empty path or a trailing slash yields one
  // last empty element, which is skipped; `start` then passes the end and the loop stops.
  std::vector<std::string_view> elements;
  for (std::size_t start = 0; start <= path.size();) {
    auto slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const auto element = path.substr(start, slash - start);
    if (element == "..") {
      // With nothing left to pop, ".." is dropped, so "../../x" becomes "/x".
      if (!elements.empty()) elements.pop_back();
    } else if (!element.empty() && element != ".") {
      elements.push_back(element);
    }
    start = slash + 1;
  }
  if (elements.empty()) return "/";
  std::string cleaned;
  for (const auto element : elements) {
    cleaned += '/';
    cleaned += element;
  }
  return cleaned;
}

}  // namespace

// On "external", "/logs/../d.tgz" becomes "/shared/e2e/d.tgz"; other deployments get "/d.tgz".
// Cleaning must come before the prefix is added, or a ".." could remove part of the prefix.
std::string TechdumpLocalPath(std::string_view deployment, std::string_view path) {
  std::string cleaned = cleanRooted(path);
  if (deployment != "external") return cleaned;
  if (cleaned == "/") return std::string(kExternalTechdumpDir);
  return std::string(kExternalTechdumpDir) + cleaned;
}

std::uint8_t E2E::GetMaxParallelTechdump() const {
  return system_->GetDeployment() == "onboard" ? kOnboardMaxParallelTechdump : kMaxParallelTechdump;
}

// Finds the node's name, has the controller start the dump, then polls until a path is reported
// and returns it as the agent sees it. The wait ends in one of four ways: a path, an error with a
// text, the limit, or the end of `ctx`.
boost::asio::awaitable<Expected<std::string>> E2E::GetNodeTechDump(Context::Ptr ctx, std::string mac) {
  auto name = co_await getNodeNameFromMAC(mac);
  if (!name) {
    log().Errorf("Failed to get node techdump for mac {}, err:{}", mac, name.error());
    co_return name.error();
  }
  auto filename = co_await generateTechDump(*name);
  if (!filename) {
    log().Errorf("Failed to get node techdump for mac {}, err:{}", mac, filename.error());
    co_return filename.error();
  }

  // The limit counts from here, after the controller has accepted the request. With the default 5
  // and 300 seconds, polls are due at 5, 10 and so on up to 295, at most 59 of them.
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + techdumpTiming_.limit;
  auto nextPoll = start + techdumpTiming_.poll;
  // Holds the latest poll's result, which the caller gets if `ctx` ends. Before the first poll
  // that is an empty string.
  Expected<std::string> outcome = std::string();
  boost::asio::steady_timer limit(ctx->Executor(), deadline);
  for (;;) {
    // A poll due at or after the deadline is not sent; the remaining time is slept out and the
    // timeout reported.
    if (nextPoll >= deadline) {
      const bool running = co_await ctx->Sleep(deadline - std::chrono::steady_clock::now());
      if (!running) break;
      co_return Errorf("Timeout while waiting for techdump {} download", *filename);
    }
    const bool running = co_await ctx->Sleep(nextPoll - std::chrono::steady_clock::now());
    if (!running) break;
    // The next poll is set from the schedule, not from when the answer arrives, so slow answers do
    // not push later polls back.
    nextPoll += techdumpTiming_.poll;
    // A controller that stops answering must not hold the caller past its
    // own end or the limit.
    auto polled = co_await (techdumpDownloadStatus(*filename) || ctx->Wait() || limit.async_wait(kNoThrow));
    // The index tells which wait finished first: 0 is the controller's answer, 1 the end of `ctx`,
    // 2 the limit. The other two are cancelled.
    if (polled.index() == 1) break;
    if (polled.index() == 2) co_return Errorf("Timeout while waiting for techdump {} download", *filename);
    auto status = std::move(std::get<0>(polled));
    if (!status) {
      // An error without a text does not end the wait; it is kept as the outcome and the
      // controller is asked again.
      outcome = status.error();
      if (!status.error().Message().empty()) co_return status.error();
      continue;
    }
    outcome = status;
    // Success with an empty path means the dump is not stored yet, so polling goes on.
    if (!status->empty()) co_return TechdumpLocalPath(system_->GetDeployment(), *status);
  }
  log().Infof("Exiting GetNodeTechDump");
  co_return outcome;
}

boost::asio::awaitable<Expected<std::string>> E2E::generateTechDump(std::string node) {
  std::string body = "{\"node\": ";
  AppendJsonString(body, node, false);
  body += '}';
  auto response = co_await invokeAPI("/api/v2/getFieldDiag", "POST", std::move(body));
  if (!response) {
    log().Errorf("Failed to generate node techdump for node {}, Err: {}", node, response.error());
    co_return response.error();
  }
  auto answer = decodeGenerateAnswer(response->body);
  if (!answer) {
    log().Errorf("Failed to generate node techdump for node {}, Err: {}", node, answer.error());
    co_return answer.error();
  }
  // All three conditions must hold: an answer that claims success but has no filename, or carries
  // an error text, is still refused.
  if (answer->success.value_or(false) && !answer->filename.empty() && answer->error.empty())
    co_return std::move(answer->filename);
  Error refused(answer->error);
  log().Errorf("Failed to generate node techdump for node {}, Err: {}", node, refused);
  co_return refused;
}

// Asks about the file without fetching its content. An empty path on success is passed on as it
// is, for GetNodeTechDump to read as "not ready".
boost::asio::awaitable<Expected<std::string>> E2E::techdumpDownloadStatus(std::string filename) {
  std::string body = "{\"filename\": ";
  AppendJsonString(body, filename, false);
  body += ", \"contentDownload\": false}";
  auto response = co_await invokeAPI("/api/v2/fieldDiagDownload", "POST", std::move(body));
  if (!response) {
    log().Errorf("Unable to get download status for fileName {}, Err: {}", filename, response.error());
    co_return response.error();
  }
  auto answer = decodeDownloadAnswer(response->body);
  if (!answer) {
    log().Errorf("Unable to get download status for fileName {}, Err: {}", filename, answer.error());
    co_return answer.error();
  }
  const bool success = answer->success.value_or(false);
  if (success) co_return std::move(answer->path);
  // Doubled braces print as single ones, so a refusal with path "p" and message "m" reads "&{false
  // p m}". The text is never empty, so a refusal ends the polling in GetNodeTechDump.
  auto error = Errorf("Bad Response from API Server &{{{} {} {}}}", success, answer->path, answer->message);
  log().Errorf("Unable to get download status for fileName {}, Err: {}", filename, error);
  co_return error;
}

}  // namespace dravik::e2e
