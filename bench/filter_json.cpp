// The agent's side of the filter benchmark, the job jq does with a filter
// program: read a JSON document, keep what a template selects, write the
// result. Prints the time of each step on standard error.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "common/json_text.hpp"
#include "utils/jsonutils.hpp"

namespace json = boost::json;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kHugePage = std::size_t{2} << 20;
// The parsed document takes about four times the size of its text.
constexpr std::size_t kArenaPerInputByte = 8;

// A whole file mapped read-only with its pages populated in one call: no copy,
// and no page fault per 4 KiB while the parser reads it.
class MappedFile {
 public:
  explicit MappedFile(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      error_ = std::strerror(errno);
      return;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      error_ = std::strerror(errno);
    } else if (st.st_size == 0) {
      error_ = "empty file";
    } else {
      size_ = static_cast<std::size_t>(st.st_size);
      void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
      if (p == MAP_FAILED)
        error_ = std::strerror(errno);
      else
        data_ = static_cast<const char*>(p);
    }
    ::close(fd);
  }
  ~MappedFile() {
    if (data_) ::munmap(const_cast<char*>(data_), size_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // Empty when the file is mapped.
  const std::string& error() const { return error_; }
  std::string_view text() const { return {data_, size_}; }

 private:
  const char* data_ = nullptr;
  std::size_t size_ = 0;
  std::string error_;
};

// Memory for the parsed document and the filter result. On a virtual machine
// the first touch of a 4 KiB page can cost more than parsing it; in transparent
// huge pages that cost comes once per 2 MiB. Without huge pages from the
// kernel the arena still works, with small pages.
class HugePageArena {
 public:
  explicit HugePageArena(std::size_t size) : size_((size + kHugePage - 1) / kHugePage * kHugePage) {
    // Room to move the start up to the next huge-page boundary.
    mapped_ = size_ + kHugePage;
    void* p = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return;
    base_ = static_cast<unsigned char*>(p);
    const auto aligned = (reinterpret_cast<std::uintptr_t>(base_) + kHugePage - 1) & ~(kHugePage - 1);
    start_ = reinterpret_cast<unsigned char*>(aligned);
    ::madvise(start_, size_, MADV_HUGEPAGE);
  }
  ~HugePageArena() {
    if (base_) ::munmap(base_, mapped_);
  }
  HugePageArena(const HugePageArena&) = delete;
  HugePageArena& operator=(const HugePageArena&) = delete;

  bool ok() const { return base_ != nullptr; }
  unsigned char* data() const { return start_; }
  std::size_t size() const { return size_; }

 private:
  std::size_t size_;
  std::size_t mapped_ = 0;
  unsigned char* base_ = nullptr;
  unsigned char* start_ = nullptr;
};

bool writeFile(const char* path, const std::string& text) {
  std::FILE* out = std::fopen(path, "wb");
  if (!out) return false;
  const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
  return std::fclose(out) == 0 && written;
}

double millisSince(Clock::time_point& mark) {
  const auto now = Clock::now();
  const double ms = std::chrono::duration<double, std::milli>(now - mark).count();
  mark = now;
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s TEMPLATE INPUT OUTPUT\n", argv[0]);
    return 2;
  }
  json::error_code ec;
  const json::value tmpl = json::parse(argv[1], ec);
  if (ec) {
    std::fprintf(stderr, "template: %s\n", ec.message().c_str());
    return 2;
  }

  auto mark = Clock::now();
  const MappedFile input(argv[2]);
  if (!input.error().empty()) {
    std::fprintf(stderr, "%s: %s\n", argv[2], input.error().c_str());
    return 1;
  }
  const double readMs = millisSince(mark);

  const HugePageArena arena(input.text().size() * kArenaPerInputByte);
  if (!arena.ok()) {
    std::perror("arena");
    return 1;
  }
  json::monotonic_resource resource(arena.data(), arena.size());
  json::value data = json::parse(input.text(), ec, &resource);
  if (ec) {
    std::fprintf(stderr, "%s: %s\n", argv[2], ec.message().c_str());
    return 1;
  }
  const double parseMs = millisSince(mark);

  const auto result = dravik::utils::FilterJSON(tmpl, std::move(data), true);
  const double filterMs = millisSince(mark);

  std::string output;
  output.reserve(input.text().size() / 2);
  if (auto written = dravik::AppendJson(output, result ? *result : json::value()); !written) {
    std::fprintf(stderr, "%s\n", written.error().Message().c_str());
    return 1;
  }
  output += '\n';
  const double encodeMs = millisSince(mark);

  if (!writeFile(argv[3], output)) {
    std::perror(argv[3]);
    return 1;
  }
  const double writeMs = millisSince(mark);
  std::fputs(fmt::format("read {:.2f} ms, parse {:.2f} ms, filter {:.2f} ms, encode {:.2f} ms, write {:.2f} ms\n",
                         readMs, parseMs, filterMs, encodeMs, writeMs)
                 .c_str(),
             stderr);
  return 0;
}
