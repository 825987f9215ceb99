#include "e2e/sys_cmd_answer.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <limits>
#include <system_error>

#include "common/trim_space.hpp"
#include "e2e/controller_json.hpp"
#include "e2e/log.hpp"
#include "logging/logger.hpp"

namespace dravik::e2e {
namespace {

namespace fs = std::filesystem;

Expected<void> readAnswer(std::string_view line, sysCmdRespMessage& message) {
  auto parsed = ParseControllerJSON(line);
  if (!parsed) return parsed.error();
  if (parsed->is_null()) return {};
  if (!parsed->is_object()) return Error("the answer is not a JSON object");
  auto inner = ObjectMember(parsed->get_object(), "message");
  if (!inner) return inner.error();
  if (!*inner) return {};
  std::int64_t status = 0;
  Expected<void> decoded;
  // Each member is read on its own, so one of the wrong type leaves the
  // others readable.
  if (auto read = ReadMember(**inner, "status", status); !read) {
    decoded = read;
  } else if (status < std::numeric_limits<std::int8_t>::min() || status > std::numeric_limits<std::int8_t>::max()) {
    decoded = Error("member \"status\" is not a signed 8-bit integer");
  } else {
    message.status = static_cast<std::int8_t>(status);
  }
  if (auto read = ReadMember(**inner, "filename", message.filename); !read && decoded) decoded = read;
  if (auto read = ReadMember(**inner, "msg", message.msg); !read && decoded) decoded = read;
  return decoded;
}

// Whether `path` lies below `dir`, both in normal form.
bool below(const fs::path& dir, const fs::path& path) {
  const fs::path relative = path.lexically_relative(dir);
  return !relative.empty() && *relative.begin() != ".." && *relative.begin() != ".";
}

}  // namespace

sysCmdAnswer parseSysCmdStdout(std::string_view output) {
  log().Debugf("System Command Output {}", output);
  const std::string_view trimmed = TrimSpace(output);
  const std::string_view line = TrimSpace(trimmed.substr(trimmed.rfind('\n') + 1));
  sysCmdAnswer answer;
  answer.decoded = readAnswer(line, answer.message);
  if (!answer.decoded) log().Errorf("Invalid Json {}{}", line, answer.decoded.error());
  return answer;
}

Expected<std::string> ProducedFileInWorkDir(const std::string& workDir, const std::string& path) {
  const auto refused = [&] { return Errorf("{} is not a regular file inside {}", path, workDir); };
  const fs::path dir = fs::path(workDir).lexically_normal();
  const fs::path file = fs::path(path).lexically_normal();
  if (!file.has_filename() || !below(dir, file)) return refused();
  // The working directory may be shared: a linked directory on the way must
  // not lead out of it, and the file itself must not be a link.
  std::error_code error;
  const fs::path realDir = fs::canonical(dir, error);
  if (error) return Errorf("{}: {}", workDir, error.message());
  const fs::path realParent = fs::canonical(file.parent_path(), error);
  if (error || !below(realDir, realParent / file.filename())) return refused();
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return refused();
  return file.string();
}

}  // namespace dravik::e2e
