// Field diagnostics (node tech dumps): a generation request starts a job, and
// the job's file is ready after a few download-status polls, written as a
// real archive into the field-diagnostics directory.
#include <cctype>
#include <fstream>

#include <fmt/format.h>

#include "common/json_text.hpp"
#include "sim/controller.hpp"
#include "sim/json_reply.hpp"
#include "sim/tar_gz.hpp"

namespace dravik::sim {
namespace json = boost::json;
namespace {

// Node names come from the topology, but a file name must not be able to
// leave the directory whatever a name holds.
std::string fileSafe(std::string_view name) {
  std::string out;
  // A slash becomes '_', so the result is a single path component. The unsigned char matters:
  // isalnum is undefined for negative values.
  for (unsigned char c : name) out += std::isalnum(c) || c == '-' || c == '_' || c == '.' ? static_cast<char>(c) : '_';
  // Covers an empty name and a leading dot: "../x" becomes ".._x" above and "n.._x" here.
  if (out.empty() || out.front() == '.') out.insert(0, "n");
  return out;
}

Reply generateAnswer(bool success, std::string_view filename, std::string_view error) {
  return JsonReply(json::object{{"success", success}, {"filename", filename}, {"error", error}});
}

Reply downloadAnswer(bool success, std::string_view path, std::string_view message) {
  return JsonReply(json::object{{"success", success}, {"path", path}, {"message", message}});
}

std::string syslog(const Node& node, std::int64_t now) {
  std::string text;
  // Twenty lines one second apart, stamped from now - 20 to now - 1.
  for (int i = 0; i < 20; ++i)
    text += fmt::format("{} {} minion[{}]: heartbeat {} status {}\n", now - 20 + i, node.name, 1000 + i, i,
                        static_cast<int>(node.status));
  return text;
}

}  // namespace

// A malformed request gets a 400, while an unknown or offline node gets a normal answer with
// success false. No file is written here; the job is only recorded for fieldDiagDownload to
// finish.
Reply Controller::getFieldDiag(std::string_view body) {
  const auto request = ParseObject(body);
  const auto name = request ? TextMember(*request, "node") : std::nullopt;
  if (!name) return ErrorReply(400, "Expected a JSON object with a text member \"node\"");
  const auto index = mesh_.FindNode(*name);
  if (index < 0) return generateAnswer(false, "", fmt::format("Node {} not found", *name));
  const Node& node = mesh_.Nodes()[static_cast<std::size_t>(index)];
  if (!node.Online()) return generateAnswer(false, "", fmt::format("Node {} is offline", *name));
  // The counter keeps file names distinct even when fileSafe turns two node names into the same
  // text, as with "a/b" and "a_b".
  std::string filename = fmt::format("fielddiag-{}-{}.tgz", fileSafe(node.name), ++fieldDiagCount_);
  fieldDiagJobs_.insert_or_assign(filename, FieldDiagJob{node.name, 0, {}});
  return generateAnswer(true, filename, "");
}

Reply Controller::fieldDiagDownload(std::string_view body) {
  const auto request = ParseObject(body);
  const auto filename = request ? TextMember(*request, "filename") : std::nullopt;
  if (!filename) return ErrorReply(400, "Expected a JSON object with a text member \"filename\"");
  // Only names handed out by getFieldDiag are found, so the request text itself never becomes a
  // path.
  const auto it = fieldDiagJobs_.find(*filename);
  if (it == fieldDiagJobs_.end()) return downloadAnswer(false, "", fmt::format("File {} not found", *filename));
  FieldDiagJob& job = it->second;
  // A stored path marks a finished job: later polls repeat the answer without writing the archive
  // again.
  if (!job.path.empty()) return downloadAnswer(true, job.path, "Ready");
  // With fieldDiagPolls_ at 3, polls one and two answer success with an empty path, and the third
  // goes on to write the file.
  if (++job.polls < fieldDiagPolls_) return downloadAnswer(true, "", "Generation in progress");

  // The job holds the node's name, so the node is looked up again and the archive shows its state
  // at this poll, not at the request.
  const auto nodeIndex = mesh_.FindNode(job.node);
  if (nodeIndex < 0) return downloadAnswer(false, "", fmt::format("Node {} not found", job.node));
  const Node& node = mesh_.Nodes()[static_cast<std::size_t>(nodeIndex)];
  const std::int64_t now = NowSeconds();
  auto info = ToJson(NodeJson(node), {.indent = true});
  if (!info) return downloadAnswer(false, "", info.error().Message());
  const std::string archive = TarGz(
      {{fileSafe(node.name) + "/node.json", *info + "\n"}, {fileSafe(node.name) + "/syslog.txt", syslog(node, now)}},
      now);
  const std::filesystem::path path = fieldDiagDir_ / it->first;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(archive.data(), static_cast<std::streamsize>(archive.size()));
  // Closing flushes the buffered data, so the check below also catches a write that fails only at
  // that point.
  out.close();
  if (!out) return downloadAnswer(false, "", fmt::format("Cannot write {}", path.string()));
  // Set only after a good write. After a failure the path stays empty and the poll count stays
  // past the limit, so the next poll tries again.
  job.path = path.string();
  return downloadAnswer(true, job.path, "Ready");
}

}  // namespace dravik::sim
