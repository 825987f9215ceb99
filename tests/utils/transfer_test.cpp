// File transfers against a real nginx (and, where a store must misbehave, the
// scripted loopback server).
#include "utils/orbistra/server.hpp"

#include <sys/stat.h>

#include <fstream>
#include <random>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/logger.hpp"
#include "tests/common/http/refused_port.hpp"
#include "tests/common/http/test_server.hpp"
#include "tests/logging/captured_fd.hpp"
#include "tests/support/ssh/ssh_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/test_log_settings.hpp"
#include "tests/utils/nginx_store.hpp"

namespace dravik::orbistra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using http::testing::Behaviour;
using http::testing::RawAnswer;
using http::testing::RunFor;
using http::testing::TestServer;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// The generator restarts from the same seed on each call, so a given size yields identical bytes
// in every run, and a shorter result is a prefix of a longer one. The cast keeps the low byte of
// each number drawn.
std::string randomBytes(std::size_t size) {
  std::mt19937 random(7);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

// The stream is a temporary that closes at the end of the statement, so the content has been
// handed to the system before a transfer or readFile opens the path. An existing file is truncated
// first.
void writeFile(const fs::path& path, std::string_view content) {
  std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
}

// A file that can't be opened reads as an empty string, so a comparison with non-empty content
// also proves that the file exists.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every file in `dir`, so that a left-over temporary file shows.
std::vector<std::string> filesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  // Directory iteration has no defined order; sorting lets the tests compare the names with
  // ElementsAre.
  std::sort(names.begin(), names.end());
  return names;
}

// Each test gets its own directory, nginx store, event loop and Server. A helper call runs the
// loop and hands back the finished result, so test bodies read as sequential code.
class TransferTest : public ::testing::Test {
 protected:
  // The directories come first because the log, the certificate and the local files are written
  // into them. The store has to exist before its CA certificate can be saved, and the certificate
  // is in place before a TLS context is built from that directory.
  void SetUp() override {
    fs::create_directories(dir / "certs");
    fs::create_directories(dir / "local");
    // Log records go to a file, which keeps them out of the stdout captures; one test compares
    // captured stdout with an exact text.
    logSettings.file = (dir / "agent.log").string();
    logging::Init(logSettings);
    store = std::make_unique<testing::NginxStore>(dir / "nginx");
    writeFile(dir / "certs" / "store-ca.pem", store->CACertificate());
    server = std::make_unique<Server>(TransferTLSContext((dir / "certs").string()));
  }
  // The logger is moved off agent.log here, while the temporary directory still exists; the
  // directory object is destroyed only later, with the fixture's members.
  void TearDown() override {
    TestLogSettings toStdout;
    logging::Init(toStdout);
    store.reset();
  }

  // An empty `type` leaves the content type to be sniffed from the file, and a null `ctx` means
  // nothing cancels the transfer. Note the argument order: upload takes the URL first, download
  // the path first, each naming its source or target as the Server methods do.
  Expected<void> upload(const std::string& url, const fs::path& path, const std::string& type = "",
                        Context::Ptr ctx = nullptr) {
    return RunFor(io, server->UploadFile(std::move(ctx), url, path.string(), type), 60s);
  }
  Expected<void> download(const fs::path& path, const std::string& url, Context::Ptr ctx = nullptr) {
    return RunFor(io, server->DownloadFile(std::move(ctx), path.string(), url), 60s);
  }
  // Using the same name again overwrites the earlier file, which the content type test relies on
  // as it goes through its cases with "f".
  fs::path local(const std::string& name, std::string_view content) {
    writeFile(dir / "local" / name, content);
    return dir / "local" / name;
  }
  // Ends `ctx` after `delay` of running the loop.
  void cancelAfter(const Context::Ptr& ctx, std::chrono::milliseconds delay) {
    // The handler holds the timer's last reference. Without that capture the timer would be
    // destroyed on return, its wait would be aborted, and since the error code is ignored, `ctx`
    // would be cancelled as soon as the loop ran.
    auto timer = std::make_shared<boost::asio::steady_timer>(io, delay);
    timer->async_wait([timer, ctx](boost::system::error_code) { ctx->Cancel(); });
  }

  // Declaration order matters: `dir` is initialised from `tempDir`, and destruction in reverse
  // order ends the server and the store before the loop and the directory they use.
  dravik::testing::TempDir tempDir{"transfer_test-"};
  boost::asio::io_context io;
  const fs::path dir = tempDir.Path();
  TestLogSettings logSettings;
  std::unique_ptr<testing::NginxStore> store;
  std::unique_ptr<Server> server;
};

TEST_F(TransferTest, RoundTripOverHTTPAndHTTPSKeepsEveryByte) {
  // 3 MiB plus 17 bytes is 3145745, an odd size, so the last piece is a partial one for any even
  // buffer size and a lost or padded tail would show.
  const std::string content = randomBytes(3 * 1024 * 1024 + 17);
  const auto file = local("dump.bin", content);
  for (const bool secure : {false, true}) {
    SCOPED_TRACE(secure ? "https" : "http");
    const std::string path = secure ? "/store/secure/dump.bin" : "/store/plain/dump.bin";
    const std::string url = secure ? store->SecureURL(path) : store->URL(path);

    auto uploaded = upload(url + "?X-Signature=s3cr3t", file);
    ASSERT_TRUE(uploaded) << uploaded.error().Message();
    // The leading slash is cut because joining an absolute path with `/` would discard the store's
    // root.
    EXPECT_EQ(readFile(store->Root() / path.substr(1)), content);

    const auto copy = dir / "local" / "copy.bin";
    auto downloaded = download(copy, url);
    ASSERT_TRUE(downloaded) << downloaded.error().Message();
    EXPECT_EQ(readFile(copy), content);
    EXPECT_THAT(filesIn(dir / "local"), ::testing::ElementsAre("copy.bin", "dump.bin"));
    // Without this the https pass would replace an existing copy instead of creating a new file.
    fs::remove(copy);
  }
  const std::string log = readFile(logSettings.file);
  EXPECT_THAT(log, HasSubstr(R"("msg":"File Upload successful URL:)" + store->URL("/store/plain/dump.bin?...")));
  // The log holds both passes by now, so this covers the signature sent over http and the one sent
  // over https.
  EXPECT_THAT(log, Not(HasSubstr("s3cr3t")));
}

TEST_F(TransferTest, UploadHeadIsPrintedAsSentWithoutTheQuery) {
  TestServer peer(io);
  const auto file = local("notes.txt", "short text");
  logging::CapturedFd out(STDOUT_FILENO);
  auto uploaded = upload(peer.URL("/upload/notes.txt?token=s3cr3t&x=1"), file);
  // The text is taken before the assertions, whose failure messages would go to stdout as well.
  const std::string printed = out.Text();
  ASSERT_TRUE(uploaded) << uploaded.error().Message();
  ASSERT_EQ(peer.Requests().size(), 1u);
  const std::string sentHead = peer.Requests()[0].head;
  EXPECT_THAT(sentHead, StartsWith("PUT /upload/notes.txt?token=s3cr3t&x=1 HTTP/1.1\r\n"));
  std::string expectedHead = sentHead;
  // The position of " HTTP/1.1" is also the length of the method and target before it, 38
  // characters here. Only those are swapped for the shortened form, so the printed header lines
  // must match the sent ones byte for byte.
  expectedHead.replace(0, sentHead.find(" HTTP/1.1"), "PUT /upload/notes.txt?...");
  EXPECT_EQ(printed, "Upload Request: " + expectedHead + "\n");
  EXPECT_EQ(peer.Requests()[0].body, "short text");
}

TEST_F(TransferTest, ContentTypeIsTheCallersOrSniffedFromTheFile) {
  TestServer peer(io);
  struct Case {
    std::string content;
    std::string given;
    std::string sent;
  };
  // The gzip text is given its length of 4 so that the zero byte is kept. 600 letters fill the
  // whole block and leave no zero bytes, hence text/plain. The PDF prefix is matched before the
  // check for binary bytes, so its short length does no harm. The CSV text would be sniffed as
  // binary if the caller's type were not used.
  const Case cases[] = {
      {std::string("\x1f\x8b\x08\x00", 4) + randomBytes(2000), "", "application/x-gzip"},
      // Shorter than the sniffed block: the zero bytes that fill it are binary.
      {"just a few words\n", "", "application/octet-stream"},
      {std::string(600, 'a'), "", "text/plain"},
      {"%PDF-1.7 ...", "", "application/pdf"},
      {"x,y\n1,2\n", "text/csv", "text/csv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    logging::CapturedFd out(STDOUT_FILENO);
    auto uploaded = upload(peer.URL("/f"), local("f", c.content), c.given);
    ASSERT_TRUE(uploaded) << uploaded.error().Message();
    // One server collects the requests of all cases, so the current one is the last.
    const auto& request = peer.Requests().back();
    EXPECT_THAT(request.headers, ::testing::Contains(http::Field{"Content-Type", c.sent}));
    // The length and the body cover the whole file, 2004 bytes in the gzip case, which shows that
    // reading its start for sniffing takes nothing away from what is sent.
    EXPECT_THAT(request.headers, ::testing::Contains(http::Field{"Content-Length", std::to_string(c.content.size())}));
    EXPECT_EQ(request.body, c.content);
  }
}

TEST_F(TransferTest, AnswersOtherThan200AreFailures) {
  const auto file = local("backup.tgz", "backup content");
  struct Case {
    std::string path;
    std::string uploadError;
    std::string downloadError;
  };
  // The order of the first two rows matters: the first PUT creates new.tgz and gets 201, the
  // second overwrites it and gets 204. Both are failures, since only 200 counts as success. An
  // empty `downloadError` skips the download.
  const Case cases[] = {
      {"/webdav/new.tgz", "Uploading File, bad Status: 201, body:", "Error while downloading file, Received 404"},
      {"/webdav/new.tgz", "Uploading File, bad Status: 204, body:", ""},
      {"/forbidden", "Uploading File, bad Status: 403, body:forbidden\n", "Error while downloading file, Received 403"},
      {"/broken", "Uploading File, bad Status: 500, body:boom", "Error while downloading file, Received 500"},
      {"/moved", "Uploading File, bad Status: 302, body:", "Error while downloading file, Received 302"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    logging::CapturedFd out(STDOUT_FILENO);
    auto uploaded = upload(store->URL(c.path), file);
    ASSERT_FALSE(uploaded);
    EXPECT_THAT(uploaded.error().Message(), StartsWith(c.uploadError));
    // For these two paths only the start of the message is checked; the others must match to the
    // end, including the answer's body.
    if (c.path != "/moved" && c.path != "/webdav/new.tgz") {
      EXPECT_EQ(uploaded.error().Message(), c.uploadError);
    }
    if (c.downloadError.empty()) continue;
    // new.tgz exists once it has been uploaded, so the 404 is provoked with a name that was never
    // stored.
    auto downloaded =
        download(dir / "local" / "fetched", store->URL(c.path == "/webdav/new.tgz" ? "/store/none" : c.path));
    ASSERT_FALSE(downloaded);
    EXPECT_EQ(downloaded.error().Message(), c.downloadError);
    EXPECT_FALSE(fs::exists(dir / "local" / "fetched"));
  }
  EXPECT_FALSE(fs::exists(store->Root() / "store" / "moved")) << "a redirect is not followed";
}

TEST_F(TransferTest, ServerIsVerifiedByNameAndByTheTrustedAuthorities) {
  const auto file = local("f", "content");
  testing::NginxStore otherName(dir / "other", "DNS:elsewhere.test");
  // With this authority trusted, the certificate's name is the only thing left to reject. The new
  // Server is built after the file is written, so its context can include it.
  writeFile(dir / "certs" / "other-ca.pem", otherName.CACertificate());
  Server trusting(TransferTLSContext((dir / "certs").string()));
  auto wrongName = RunFor(io, trusting.UploadFile(nullptr, otherName.SecureURL("/store/f"), file.string(), ""));
  ASSERT_FALSE(wrongName);
  EXPECT_THAT(wrongName.error().Message(), StartsWith("Uploading File: PUT"));
  EXPECT_THAT(wrongName.error().Message(), HasSubstr("certificate verification failed"));

  // The reverse case: the fixture's own store is contacted, but the certificate directory is
  // empty, so no authority vouches for it.
  fs::create_directories(dir / "no-certs");
  Server untrusting(TransferTLSContext((dir / "no-certs").string()));
  auto unknownCA =
      RunFor(io, untrusting.DownloadFile(nullptr, (dir / "local" / "g").string(), store->SecureURL("/store/x")));
  ASSERT_FALSE(unknownCA);
  EXPECT_THAT(unknownCA.error().Message(), HasSubstr("certificate verification failed"));
  EXPECT_FALSE(fs::exists(dir / "local" / "g"));
}

TEST_F(TransferTest, LocalFailuresAndBadURLs) {
  TestServer peer(io);
  const http::testing::RefusedPort closed(io);
  const auto empty = local("empty", "");
  const auto file = local("f", "content");
  logging::CapturedFd out(STDOUT_FILENO);

  auto emptyUpload = upload(peer.URL("/f"), empty);
  ASSERT_FALSE(emptyUpload);
  EXPECT_EQ(emptyUpload.error().Message(), "Cannot upload 0 byte file");
  // The size is checked before connecting, so the peer sees no connection at all.
  EXPECT_EQ(peer.Connections(), 0);

  auto missing = upload(peer.URL("/f"), dir / "local" / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            fmt::format("Opening file: open {}: no such file or directory", (dir / "local" / "missing").string()));
  auto noPath = upload(peer.URL("/f"), "");
  ASSERT_FALSE(noPath);
  EXPECT_EQ(noPath.error().Message(), "Opening file: open : no such file or directory");
  EXPECT_EQ(peer.Connections(), 0);

  // An unclosed IPv6 bracket, a scheme that is not supported and an empty URL. The errors lack the
  // "Uploading File" prefix that a failed request carries.
  for (const std::string bad : {"http://[::1", "ftp://127.0.0.1/f", ""}) {
    SCOPED_TRACE(bad);
    auto up = upload(bad, file);
    ASSERT_FALSE(up);
    EXPECT_THAT(up.error().Message(), Not(StartsWith("Uploading File")));
    EXPECT_FALSE(download(dir / "local" / "d", bad));
  }

  const std::string unreachable = fmt::format("http://127.0.0.1:{}/f", closed.Port());
  auto refused = upload(unreachable, file);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), StartsWith("Uploading File: PUT \"" + unreachable + "\": connect to"));
  auto refusedDownload = download(dir / "local" / "d", unreachable);
  ASSERT_FALSE(refusedDownload);
  // Unlike an upload error, a download error has no prefix before the method and URL.
  EXPECT_THAT(refusedDownload.error().Message(), StartsWith("GET \"" + unreachable + "\": connect to"));

  // The request was answered; the file cannot be created.
  writeFile(store->Root() / "store" / "there", "there");
  auto noDirectory = download(dir / "nowhere" / "there", store->URL("/store/there"));
  ASSERT_FALSE(noDirectory);
  EXPECT_EQ(noDirectory.error().Message(),
            fmt::format("open {}: no such file or directory", (dir / "nowhere" / "there").string()));
  // Neither the bad URLs nor the refused connection left a file at the download target.
  EXPECT_FALSE(fs::exists(dir / "local" / "d"));
}

TEST_F(TransferTest, DownloadReplacesAFileOnlyWhenTheWholeBodyArrived) {
  TestServer peer(io);
  const auto target = local("package.deb", "older package");
  // This mode differs from the 0644 that a new file gets under the common mask 022, so the later
  // check can tell a kept mode from a default one.
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);

  // The answer promises 1000 bytes and delivers 10, so a 200 status alone must not be enough to
  // replace the target.
  peer.Respond([](const auto&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\npart of it"); });
  auto cut = download(target, peer.URL("/package.deb"));
  ASSERT_FALSE(cut);
  EXPECT_EQ(readFile(target), "older package");
  EXPECT_THAT(filesIn(dir / "local"), ::testing::ElementsAre("package.deb"));

  peer.Respond([](const auto&) { return RawAnswer(200, "newer package"); });
  auto whole = download(target, peer.URL("/package.deb"));
  ASSERT_TRUE(whole) << whole.error().Message();
  EXPECT_EQ(readFile(target), "newer package");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u) << "a replaced file keeps its mode";

  // 0666 less 027 gives 0640. The mask belongs to the whole process, so it is restored right after
  // the download, before an assertion can leave the test.
  const mode_t mask = ::umask(027);
  auto fresh = download(dir / "local" / "fresh", peer.URL("/fresh"));
  ::umask(mask);
  ASSERT_TRUE(fresh) << fresh.error().Message();
  ASSERT_EQ(::stat((dir / "local" / "fresh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u) << "a new file gets 0666 less the file-creation mask";
}

TEST_F(TransferTest, EndOfTheContextEndsAStalledTransfer) {
  TestServer silent(io);
  silent.SetBehaviour(Behaviour::neverRead);
  // Far more than the socket buffers take in.
  const auto big = local("big", randomBytes(64 * 1024 * 1024));
  auto ctx = Context::Background(io.get_executor());
  // 300 ms is far below the 60 s limit of the helper, so the cancellation is what ends the
  // transfer.
  cancelAfter(ctx, 300ms);
  logging::CapturedFd out(STDOUT_FILENO);
  auto stalledUpload = upload(silent.URL("/big"), big, "", ctx);
  ASSERT_FALSE(stalledUpload);
  EXPECT_EQ(stalledUpload.error().Message(),
            fmt::format("Uploading File: PUT \"{}\": request cancelled", silent.URL("/big")));

  TestServer stalling(io);
  stalling.SetBehaviour(Behaviour::answerThenHold);
  // The answer starts a body of 100000 bytes, sends 9 and holds the connection, so the download
  // stalls while reading the body and not while waiting for the head.
  stalling.Respond(
      [](const auto&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nthe start"); });
  auto other = Context::Background(io.get_executor());
  cancelAfter(other, 300ms);
  auto stalledDownload = download(dir / "local" / "stalled", stalling.URL("/stalled"), other);
  ASSERT_FALSE(stalledDownload);
  EXPECT_THAT(stalledDownload.error().Message(), HasSubstr("request cancelled"));
  // Only the upload's source remains: the cancelled download left neither its target nor a
  // temporary file.
  EXPECT_THAT(filesIn(dir / "local"), ::testing::ElementsAre("big"));
}

}  // namespace
}  // namespace dravik::orbistra
