#include "utils/orbistra/server.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include <fmt/format.h>

#include "common/atomic_file.hpp"
#include "common/errno_text.hpp"
#include "common/file_descriptor.hpp"
#include "common/http/certs_dir.hpp"
#include "common/http/tls.hpp"
#include "logging/logger.hpp"
#include "utils/orbistra/content_type.hpp"
#include "utils/orbistra/url_text.hpp"

namespace dravik::orbistra {
namespace {

const logging::Logger& log() { return logging::GetLogger("e2e"); }

constexpr unsigned kSuccess = 200;
// A failed upload's answer is quoted in its error text up to this size.
constexpr std::size_t kMaxErrorBody = 64 * 1024;

// Writes a 200 answer's body to `filePath` as it arrives; any other answer's
// body is not read.
class fileSink : public http::ResponseSink {
 public:
  explicit fileSink(std::string filePath) : filePath_(std::move(filePath)) {}

  Expected<http::Reading> Head(unsigned status, const http::Fields&) override {
    if (status != kSuccess) return http::Reading::enough;
    auto created = AtomicFile::Create(filePath_, 0666, NewFileMode::lessUmask);
    if (!created) return created.error();
    file_.emplace(std::move(*created));
    return http::Reading::more;
  }
  Expected<http::Reading> Body(std::string_view piece) override {
    if (auto written = file_->Write(piece); !written) return written.error();
    return http::Reading::more;
  }
  // Puts the file in place; only once the whole body has arrived. A
  // download is used at once (installed, restored), so it is not worth
  // waiting for the disk as state files do.
  Expected<void> Commit() { return file_->Commit(false); }

 private:
  std::string filePath_;
  std::optional<AtomicFile> file_;
};

// Keeps the beginning of an answer's body, for an error text.
class errorBodySink : public http::ResponseSink {
 public:
  Expected<http::Reading> Head(unsigned status, const http::Fields&) override {
    return status == kSuccess ? http::Reading::enough : http::Reading::more;
  }
  Expected<http::Reading> Body(std::string_view piece) override {
    body_.append(piece.substr(0, kMaxErrorBody - body_.size()));
    return body_.size() < kMaxErrorBody ? http::Reading::more : http::Reading::enough;
  }
  const std::string& Text() const { return body_; }

 private:
  std::string body_;
};

// The type to send: the caller's, or the one the file's first bytes show. A
// file that cannot be read fails when its body is sent.
std::string contentTypeOf(int fd, std::string contentType) {
  if (!contentType.empty()) return contentType;
  char head[kSniffLength];
  ssize_t got = 0;
  do got = ::pread(fd, head, sizeof head, 0);
  while (got < 0 && errno == EINTR);
  return std::string(SniffContentType(std::string_view(head, got > 0 ? static_cast<std::size_t>(got) : 0)));
}

// Standard output is where operators see the requests; the log may be
// shipped elsewhere.
void printRequestHead(std::string_view head) {
  const std::string line = fmt::format("Upload Request: {}\n", RequestHeadWithoutQuery(head));
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

Server::Server(std::shared_ptr<boost::asio::ssl::context> tls) : client_(std::move(tls)) {}

boost::asio::awaitable<Expected<void>> Server::DownloadFile(Context::Ptr ctx, std::string filePath, std::string url) {
  log().Debugf("URL:{}", URLWithoutQuery(url));
  fileSink sink(std::move(filePath));
  http::Request request{"GET", std::move(url), {}, {}};
  auto status = co_await client_.Transfer(std::move(ctx), std::move(request), sink);
  if (!status) co_return status.error();
  if (*status != kSuccess) co_return Errorf("Error while downloading file, Received {}", *status);
  co_return sink.Commit();
}

boost::asio::awaitable<Expected<void>> Server::UploadFile(Context::Ptr ctx, std::string url, std::string filePath,
                                                          std::string contentType) {
  FileDescriptor file(::open(filePath.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) co_return Errorf("Opening file: open {}: {}", filePath, ErrnoText(errno));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) co_return Errorf("Opening file: stat {}: {}", filePath, ErrnoText(errno));
  if (st.st_size == 0) co_return Error("Cannot upload 0 byte file");

  const http::FileBody body{file.get(), static_cast<std::uint64_t>(st.st_size)};
  http::Request request{"PUT", url, {{"Content-Type", contentTypeOf(file.get(), std::move(contentType))}}, body};
  auto head = http::RequestHead(request);
  if (!head) co_return head.error();
  printRequestHead(*head);

  errorBodySink sink;
  auto status = co_await client_.Transfer(std::move(ctx), std::move(request), sink);
  if (!status) co_return Errorf("Uploading File: {}", status.error());
  if (*status != kSuccess) co_return Errorf("Uploading File, bad Status: {}, body:{}", *status, sink.Text());
  log().Infof("File Upload successful URL:{}, filePath:{}", URLWithoutQuery(url), filePath);
  co_return Expected<void>();
}

std::shared_ptr<boost::asio::ssl::context> TransferTLSContext(const std::string& certsDir) {
  auto certs = http::ReadCertsDir(certsDir);
  for (const auto& problem : certs.problems) log().Errorf("{}", problem);
  auto built = http::TrustingTLSContext(certs.texts, true);
  if (!built) {
    log().Errorf("{}", built.error());
    return nullptr;
  }
  return std::move(*built);
}

}  // namespace dravik::orbistra
