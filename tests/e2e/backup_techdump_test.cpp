// Backups and host tech dumps: the stand-in program produces a file in the
// working directory, the agent uploads it to a real nginx store, removes it
// and reports the outcome in exactly one FILE_UPLOAD notification.
#include <gmock/gmock.h>

#include "e2e/sys_cmd_answer.hpp"
#include "tests/e2e/sys_ops_fixture.hpp"
#include "tests/utils/nginx_store.hpp"

namespace dravik::e2e::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A missing file reads as empty, so comparing the content also fails when the file was never
// written.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ParseSysCmdStdoutTest, ReadsOnlyTheTrimmedLastLine) {
  struct Case {
    std::string output;
    int status;
    std::string filename;
    std::string msg;
    bool decoded;
  };
  // In the first case, trimming removes the trailing blank lines, which leaves the JSON line as
  // the last one. A member of the wrong type keeps its default while the others are still read:
  // status "1" gives 0 beside "b.tgz" and "m". The integer 200 is refused too, so the status field
  // is narrower than an int.
  const Case cases[] = {
      {"copying...\n50%\n  {\"message\":{\"status\":0,\"filename\":\"/tmp/b.tgz\",\"msg\":\"ok\"}}  \n\n", 0,
       "/tmp/b.tgz", "ok", true},
      {R"({"message":{"status":-3,"msg":"disk full"}})", -3, "", "disk full", true},
      {"{}", 0, "", "", true},
      {R"({"message":{"status":"1","filename":"b.tgz","msg":"m"}})", 0, "b.tgz", "m", false},
      {R"({"message":{"status":200,"filename":"b.tgz"}})", 0, "b.tgz", "", false},
      {"{\"message\":{\"status\":0,\"filename\":\"b.tgz\"}}\ndone", 0, "", "", false},
      {"", 0, "", "", false},
      {"[1,2]", 0, "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    const auto answer = parseSysCmdStdout(c.output);
    EXPECT_EQ(answer.message.status, c.status);
    EXPECT_EQ(answer.message.filename, c.filename);
    EXPECT_EQ(answer.message.msg, c.msg);
    // Status 0 alone doesn't mean success, because undecodable output leaves it at 0 as well. Both
    // "{}" and "" give 0, and only this flag tells them apart.
    EXPECT_EQ(static_cast<bool>(answer.decoded), c.decoded);
  }
}

TEST(ProducedFileInWorkDirTest, OnlyRegularFilesBelowTheWorkingDirectory) {
  dravik::testing::TempDir dir;
  const std::string work = dir.Path().string() + "/work";
  fs::create_directories(work + "/sub");
  writeFile(work + "/b.tgz", "x");
  writeFile(work + "/sub/c.tgz", "x");
  writeFile(dir.Path().string() + "/secret", "x");
  // Both links lie inside the working directory but lead out of it: one straight to the secret,
  // the other to the parent that holds it.
  fs::create_symlink(dir.Path().string() + "/secret", work + "/link.tgz");
  fs::create_directory_symlink(dir.Path(), work + "/out");

  EXPECT_EQ(*ProducedFileInWorkDir(work, work + "/b.tgz"), work + "/b.tgz");
  // The result is the normalized path, and a trailing slash on the working directory makes no
  // difference.
  EXPECT_EQ(*ProducedFileInWorkDir(work + "/", work + "/./sub/../sub/c.tgz"), work + "/sub/c.tgz");
  // Refused are paths that leave the directory by "..", by a link or by being absolute elsewhere,
  // directories including the working directory itself, missing files and relative names. A
  // trailing slash after a regular file is refused too.
  const std::string refused[] = {
      work + "/../secret",
      work + "/link.tgz",
      work + "/out/secret",
      work + "/sub",
      work,
      work + "/",
      work + "/missing",
      "b.tgz",
      "",
      "/etc/passwd",
      "/",
      work + "/b.tgz/",
  };
  for (const auto& path : refused) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(ProducedFileInWorkDir(work, path));
  }
}

// A test installs a program, posts a request, and then waits in uploadNotification(), because the
// reply only says that the operation was started.
class OnboardBackupTest : public OnboardSysOpsTest {
 protected:
  // A backup program that leaves `content` in the working directory and
  // answers with `answer` after some progress lines.
  void backupProgram(const std::string& answer, const std::string& content = "backup bytes") {
    // The answer comes last because only the last line is decoded. Content and answer are pasted
    // between single quotes, so neither may contain one. printf adds no newline, which lets the
    // stored bytes be compared exactly.
    writeFile(settings.onboardProgramDir + "/internal_backup_sys_config",
              "#!/bin/sh\nprintf '%s' '" + content + "' > '" + settings.onboardWorkDir + "/b.tgz'\n" +
                  "echo 'collecting'\necho '50%'\necho '" + answer + "'\n",
              fs::perms(0755));
  }
  // Path and message are inserted without JSON escaping, so they must not contain quotes or
  // backslashes.
  std::string answerNaming(const std::string& path, int status = 0, const std::string& msg = "done") {
    return R"({"message":{"status":)" + std::to_string(status) + R"(,"filename":")" + path + R"(","msg":")" + msg +
           R"("}})";
  }
  std::string request(const std::string& url) {
    return R"({"url":")" + url +
           R"(","filename":"site-backup.tgz","contentType":"application/gzip",)"
           R"("operation":"backup"})";
  }
  // The one notification of a started operation, and that no second follows.
  json::object uploadNotification() {
    auto texts = notificationsWithin(std::chrono::seconds(10));
    EXPECT_EQ(texts.size(), 1u);
    // The wrong count is already recorded as a failure, and the empty object lets a caller skip
    // its own checks.
    if (texts.size() != 1) return {};
    EXPECT_THAT(notificationsWithin(std::chrono::milliseconds(100)), IsEmpty());
    auto notification = json::parse(texts[0]).as_object();
    EXPECT_EQ(notification.at("msgType"), 650);
    EXPECT_EQ(notification.at("mode"), json::value("e2e"));
    EXPECT_EQ(notification.at("type"), json::value("FILE_UPLOAD"));
    return notification.at("data").as_object();
  }

  // Where backupProgram leaves its file.
  std::string produced() const { return settings.onboardWorkDir + "/b.tgz"; }

  // The base class owns `dir`, so the directory exists before the store starts and outlives it.
  dravik::testing::NginxStore store{dir.Path() / "nginx"};
};

TEST_F(OnboardBackupTest, UploadsTheProducedFileThenRemovesItAndNotifiesOnce) {
  backupProgram(answerNaming(settings.onboardWorkDir + "/b.tgz"));
  const auto started = reply("/agent/sys/config/backup", request(store.URL("/store/site-backup.tgz")));
  EXPECT_EQ(json::serialize(started), R"({"success":true,"message":"Initiated successfully"})");

  const auto data = uploadNotification();
  EXPECT_EQ(json::serialize(data), R"({"operation":"backup","filename":"site-backup.tgz","success":true,"msg":""})");
  EXPECT_EQ(readFile(store.Root() / "store" / "site-backup.tgz"), "backup bytes");
  EXPECT_FALSE(fs::exists(produced())) << "removed after the upload";
}

TEST_F(OnboardBackupTest, FailuresAreReportedInTheNotification) {
  struct Case {
    std::string name;
    std::string program;  // the stand-in's script; empty for backupProgram(answer)
    std::string answer;
    std::string url;
    std::string msg;  // the start of it
    bool removed;
  };
  const std::string work = settings.onboardWorkDir;
  // The file is removed once an upload was attempted, even if the store refused it with 403, but
  // it stays when the operation fails earlier. An empty `msg` matches any text, so those cases
  // require only a failure. In "program fails" the printed "no config" is lost and the message is
  // built from exit status 4.
  const Case cases[] = {
      {"non-zero status", "", answerNaming(work + "/b.tgz", 2, "disk full"), "/store/x", "disk full", false},
      // A local program's output is dropped when it fails.
      {"program fails", "#!/bin/sh\necho '" + answerNaming("", 1, "no config") + "'\nexit 4\n", "", "/store/x",
       "process finished with error exit status 4", false},
      {"garbage answer", "", "all went well", "/store/x", "", false},
      {"file outside the working directory", "", answerNaming(work + "/../secret"), "/store/x", "", false},
      {"relative file name", "", answerNaming("b.tgz"), "/store/x", "b.tgz is not a regular file", false},
      {"upload refused", "", answerNaming(work + "/b.tgz"), "/forbidden", "Uploading File, bad Status: 403", true},
  };
  writeFile(dir.Path().string() + "/secret", "keep me");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases that fail before the upload leave their file behind, which would falsify the next
    // check. Removing a missing file is no error.
    fs::remove(produced());
    if (c.program.empty()) {
      backupProgram(c.answer);
    } else {
      writeFile(settings.onboardProgramDir + "/internal_backup_sys_config", c.program, fs::perms(0755));
    }
    // The request itself succeeds in every case, since the failure only shows up later in the
    // notification.
    EXPECT_EQ(reply("/agent/sys/config/backup", request(store.URL(c.url))).at("success"), true);
    const auto data = uploadNotification();
    if (data.empty()) continue;
    EXPECT_EQ(data.at("success"), false);
    // A failed operation reports an empty file name, although the request gave one.
    EXPECT_EQ(data.at("filename"), json::value(""));
    EXPECT_EQ(data.at("operation"), json::value("backup"));
    EXPECT_THAT(std::string(data.at("msg").as_string()), ::testing::StartsWith(c.msg));
    // A case with its own script never creates the file, so its absence would prove nothing.
    if (c.program.empty()) {
      EXPECT_EQ(fs::exists(produced()), !c.removed);
    }
  }
  // The file outside the working directory must be neither uploaded nor removed.
  EXPECT_EQ(readFile(dir.Path().string() + "/secret"), "keep me");
  EXPECT_FALSE(fs::exists(store.Root() / "store" / "x"));
}

TEST_F(OnboardBackupTest, AProgramThatNeverEndsIsKilledAtTheLimit) {
  // The 1 second limit and the 30 second sleep lie on either side of the 5 second bound below, so
  // passing it shows that the program was cut short.
  E2ETestAccess::setHostCommandTiming(*e2e, hostCommandTiming{std::chrono::seconds(1)});
  writeFile(settings.onboardProgramDir + "/internal_backup_sys_config", "#!/bin/sh\nexec sleep 30\n", fs::perms(0755));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(reply("/agent/sys/config/backup", request(store.URL("/store/x"))).at("success"), true);
  const auto data = uploadNotification();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(json::serialize(data), R"({"operation":"backup","filename":"","success":false,"msg":"process timedout"})");
}

TEST_F(OnboardBackupTest, BadRequestsAnswerAtOnceAndRunNothing) {
  const std::string ran = dir.Path().string() + "/ran";
  // The program is installed and would leave a trace, so the missing marker shows that it was
  // never started.
  writeFile(settings.onboardProgramDir + "/internal_backup_sys_config", "#!/bin/sh\ntouch '" + ran + "'\n",
            fs::perms(0755));
  struct Case {
    std::string body;
    std::string message;
  };
  // A member of the wrong type makes the whole body invalid, whereas null decodes to a record with
  // empty fields. A missing value and an empty one give the same message.
  const Case cases[] = {
      {"not json", "Invalid json"},
      {R"({"url":7,"filename":"b"})", "Invalid json"},
      {R"([1])", "Invalid json"},
      {"null", "filename/url is not present"},
      {R"({"url":"http://127.0.0.1:1/x"})", "filename/url is not present"},
      {R"({"filename":"b.tgz","url":""})", "filename/url is not present"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(json::serialize(reply("/agent/sys/config/backup", c.body)),
              R"({"success":false,"message":")" + c.message + R"("})");
  }
  // Operations run after the reply, so the marker is checked only once this wait has passed.
  EXPECT_THAT(notificationsWithin(std::chrono::milliseconds(200)), IsEmpty());
  EXPECT_FALSE(fs::exists(ran));
  EXPECT_EQ(call(*e2e, "/agent/sys/techdump", "POST", request(store.URL("/store/t"))).status, 400u)
      << "host tech dumps belong to the external deployment";
}

TEST_F(ExternalSysOpsTest, BackupsAndTechDumpsUploadFromTheSharedDirectory) {
  dravik::testing::NginxStore store(work.Path() / "nginx");
  auto settings = host.Settings();
  // The adapter has to be built with the directory the host programs write to, because it picks up
  // their files there.
  settings.dockerHostWorkDir = host.Scratch();
  auto e2e = external(settings);
  for (const std::string program : {"internal_backup_sys_config", "internal_download_sys_techdump"}) {
    // These programs answer with a bare file name, which is accepted here although the onboard
    // deployment refuses relative names.
    host.AddProgram(program, "printf '%s' '" + program + " bytes' > '" + settings.dockerHostWorkDir + "/" + program +
                                 ".tgz'\necho 'working'\necho '{\"message\":{\"status\":0,\"filename\":\"" + program +
                                 ".tgz\",\"msg\":\"\"}}'");
  }
  struct Case {
    std::string path;
    std::string program;
  };
  const Case cases[] = {{"/agent/sys/config/backup", "internal_backup_sys_config"},
                        {"/agent/sys/techdump", "internal_download_sys_techdump"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The URL decides the name in the store, while "dump.tgz" is only echoed in the notification.
    // The operation text is echoed as well, so each notification can be matched to its request.
    const std::string body = R"({"url":")" + store.URL("/store/" + c.program) +
                             R"(","filename":"dump.tgz","operation":"op of )" + c.program + R"("})";
    EXPECT_EQ(reply(*e2e, c.path, body).at("success"), true);
    const auto texts = notificationsWithin(std::chrono::seconds(15));
    // This is fatal because the text is indexed next.
    ASSERT_EQ(texts.size(), 1u);
    const auto data = json::parse(texts[0]).at("data");
    EXPECT_EQ(json::serialize(data),
              R"({"operation":"op of )" + c.program + R"(","filename":"dump.tgz","success":true,"msg":""})");
    EXPECT_EQ(readFile(store.Root() / "store" / c.program), c.program + " bytes");
    EXPECT_FALSE(fs::exists(settings.dockerHostWorkDir + "/" + c.program + ".tgz"));
  }

  // A docker host program's answer is read even when it fails.
  host.AddAnsweringProgram("internal_backup_sys_config", R"({"message":{"status":1,"filename":"","msg":"no config"}})",
                           1);
  // Nothing needs to listen at this URL, since the program's status 1 ends the operation before
  // any upload.
  EXPECT_EQ(reply(*e2e, "/agent/sys/config/backup", R"({"url":"http://127.0.0.1:1/x","filename":"b"})").at("success"),
            true);
  const auto texts = notificationsWithin(std::chrono::seconds(15));
  ASSERT_EQ(texts.size(), 1u);
  // The program's own "no config" arrives here, unlike in the onboard case, where only the exit
  // status is reported. The request named no operation, so that field is empty.
  EXPECT_EQ(json::serialize(json::parse(texts[0]).at("data")),
            R"({"operation":"","filename":"","success":false,"msg":"no config"})");
}

}  // namespace
}  // namespace dravik::e2e::testing
