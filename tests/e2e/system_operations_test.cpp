// System operations that answer at once: the pass-through of further
// operations to the host's tooling (local stand-in programs onboard, a real
// sshd docker host otherwise) and the status files in the working directory.
#include <boost/json/parse.hpp>
#include <gmock/gmock.h>

#include "tests/e2e/sys_ops_fixture.hpp"
#include "tests/utils/nginx_store.hpp"

namespace dravik::e2e::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Posts system operation requests to an E2E adapter and checks the JSON reply together with what
// reached the host's programs. A test puts a shell script in the place of a host program, or a
// file in the working directory, then sends a body and compares "success" and "message", often
// with the arguments the script recorded. Onboard tests use the adapter that the fixture's SetUp
// has built; external ones build theirs with external() once the working directory is set. An
// onboard restore ends in the background, so its result is awaited on the event queue.
TEST_F(OnboardSysOpsTest, KnownOperationsArePassedOnWithTheWholeBodyAndOthersRefused) {
  const std::string args = dir.Path().string() + "/args";
  // The script also writes to stderr; the exact reply below holds only if that text stays out of
  // the JSON answer. Mode 0755 is needed because writeFile's default of 0644 would leave the
  // script without execute permission.
  writeFile(settings.onboardProgramDir + "/internal_sys_operations",
            "#!/bin/sh\n" + RecordArgumentsTo(args) +
                "\necho 'progress is not printed here'  >&2\n"
                "printf '%s' '{\"saved\":true}'\n",
            fs::perms(0755));
  // The literal needs the delimiter x because the body itself contains a parenthesis followed by a
  // quote, which would end a plain raw string. The semicolon and the $(id) would be split off or
  // expanded if a shell ever read the body as part of a command.
  const std::string body = R"x({"cmdKey":"backupFtpSettings","server":"ftp.example.test; rm -rf /","pass":"$(id)"})x";
  const auto passed = reply("/agent/sys/operations", body);
  EXPECT_EQ(json::serialize(passed), R"({"success":true,"message":{"saved":true}})");
  // A single element equal to the body: the program gets the whole request, cmdKey included, as
  // one unchanged argument.
  EXPECT_THAT(RecordedArguments(args), ElementsAre(body));

  // Drops the record of the accepted call, so that a record found after the loop could only come
  // from a refused one.
  fs::remove(args);
  struct Case {
    std::string body;
    std::string message;
  };
  // A body that decodes but names no permitted operation gets the deployment message; JSON null
  // and a cmdKey that is an array count as that too. Text that is no JSON, or a top-level array,
  // fails earlier, at decoding.
  const Case refused[] = {
      {R"({"cmdKey":"factoryReset"})", "Operation allowed only for external deployment"},
      {R"({"cmdKey":["backupFtpSettings"]})", "Operation allowed only for external deployment"},
      {"null", "Operation allowed only for external deployment"},
      {"not json", "Error while decoding payload"},
      {R"(["backupFtpSettings"])", "Error while decoding payload"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.body);
    // reply() also expects status 200, so a refusal is told by the "success" member and not by the
    // HTTP status.
    const auto answer = reply("/agent/sys/operations", c.body);
    EXPECT_EQ(answer.at("success"), false);
    EXPECT_EQ(answer.at("message"), json::value(c.message));
  }
  EXPECT_FALSE(fs::exists(args)) << "a refused operation runs nothing";
}

// The exit status decides before the output does: the first script prints well-formed JSON with
// its own error text, yet the message reports the status. The second ends with status 0, so its
// unparsable output alone makes the failure.
TEST_F(OnboardSysOpsTest, AProgramThatFailsOrAnswersGarbageIsAFailure) {
  const std::string program = settings.onboardProgramDir + "/internal_sys_operations";
  const std::string body = R"({"cmdKey":"scheduledBackupOperations"})";
  writeFile(program, "#!/bin/sh\necho '{\"error\":{\"message\":\"no disk\"}}'\nexit 1\n", fs::perms(0755));
  auto failed = reply("/agent/sys/operations", body);
  EXPECT_EQ(failed.at("success"), false);
  EXPECT_EQ(failed.at("message"), json::value("process finished with error exit status 1"));

  writeFile(program, "#!/bin/sh\necho 'all done'\n", fs::perms(0755));
  auto garbage = reply("/agent/sys/operations", body);
  EXPECT_EQ(garbage.at("success"), false);
  EXPECT_TRUE(garbage.at("message").is_string());
}

TEST_F(OnboardSysOpsTest, StatusIsReadOnlyFromARegularFileOfTheWorkingDirectory) {
  writeFile(settings.onboardWorkDir + "/restore.log", "Restore complete\n");
  writeFile(dir.Path().string() + "/secret", "outside");
  // The target of the link exists and can be read, so the failure expected for planted.log comes
  // from the link itself.
  fs::create_symlink(dir.Path().string() + "/secret", settings.onboardWorkDir + "/planted.log");
  // On Linux a directory can be opened for reading, which is why this one is expected to fail with
  // "read ..." and not with "open ...".
  fs::create_directories(settings.onboardWorkDir + "/folder.log");

  const auto read = reply("/agent/sys/config/restoreStatus", R"({"filename":"restore.log"})");
  // The file's final newline is part of the message: the text comes back untrimmed.
  EXPECT_EQ(json::serialize(read), R"({"success":true,"message":"Restore complete\n"})");
  // Directory parts are dropped: only the base name inside the working
  // directory is read.
  const auto climbing = reply("/agent/sys/config/restoreStatus", R"({"filename":"../../../x/restore.log"})");
  EXPECT_EQ(climbing.at("message"), json::value("Restore complete\n"));

  struct Case {
    std::string body;
    std::string message;  // the start of it
  };
  // A filename of the wrong type is a decoding error, while an empty and an absent one are both
  // "missing". The last two bodies have ".." and nothing as their last path part, so no base name
  // is left to read.
  const Case failures[] = {
      {"not json", "Invalid json"},
      {R"({"filename":7})", "Invalid json"},
      {R"({"filename":""})", "Filename missing to read status"},
      {"{}", "Filename missing to read status"},
      {R"({"filename":"missing.log"})", "open " + settings.onboardWorkDir + "/missing.log: no such file or directory"},
      {R"({"filename":"planted.log"})", "open " + settings.onboardWorkDir + "/planted.log: too many levels"},
      {R"({"filename":"folder.log"})", "read " + settings.onboardWorkDir + "/folder.log: not a regular file"},
      {R"({"filename":"/etc/.."})", "invalid file name"},
      {R"({"filename":"logs/"})", "invalid file name"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.body);
    const auto answer = reply("/agent/sys/config/restoreStatus", c.body);
    EXPECT_EQ(answer.at("success"), false);
    EXPECT_THAT(std::string(answer.at("message").as_string()), StartsWith(c.message));
    // "outside" is the content of the link's target; it would turn up here if the link were
    // followed.
    EXPECT_THAT(std::string(answer.at("message").as_string()), ::testing::Not(HasSubstr("outside")));
  }

  // Package upgrades belong to the external deployment.
  EXPECT_EQ(call(*e2e, "/agent/sys/packages/upgradeStatus", "POST", R"({"filename":"restore.log"})").status, 400u);
}

TEST_F(ExternalSysOpsTest, EveryOperationIsPassedOnAndStatusComesFromTheSharedDirectory) {
  auto settings = host.Settings();
  // Has to be set before external(), which takes the settings by value and builds the adapter from
  // them.
  settings.dockerHostWorkDir = work.Path().string();
  auto e2e = external(settings);
  const std::string args = host.Scratch() + "/sysops.args";
  host.AddProgram("internal_sys_operations", RecordArgumentsTo(args) + "\necho '{\"scheduled\":1}'");
  // No filter on cmdKey applies here, unlike onboard. The apostrophe, semicolon and backquotes
  // would break or change a remote command line that was not quoted, since sshd hands the command
  // to the user's shell. The \\n stays a backslash and an n in the body.
  const std::string body = "{\"cmdKey\":\"anything at all\",\"note\":\"it's; `id`\\n\"}";
  const auto passed = json::parse(call(*e2e, "/agent/sys/operations", "POST", body).body).as_object();
  EXPECT_EQ(json::serialize(passed), R"({"success":true,"message":{"scheduled":1}})");
  EXPECT_THAT(RecordedArguments(args), ElementsAre(body));

  writeFile(work.Path().string() + "/pkg-package-1.log", "upgrading\n");
  const auto status =
      json::parse(call(*e2e, "/agent/sys/packages/upgradeStatus", "POST", R"({"filename":"pkg-package-1.log"})").body)
          .as_object();
  EXPECT_EQ(json::serialize(status), R"({"success":true,"message":"upgrading\n"})");
}

TEST_F(OnboardSysOpsTest, RestoreDownloadsByBaseNameAndReportsTheProgramsEndOnce) {
  dravik::testing::NginxStore store(dir.Path() / "nginx");
  writeFile((store.Root() / "store" / "backup.tar.gz").string(), "backup bytes");
  const std::string args = dir.Path().string() + "/restore.args";
  const std::string program = settings.onboardProgramDir + "/internal_restore_sys_config";
  writeFile(program, "#!/bin/sh\n" + RecordArgumentsTo(args) + "\n", fs::perms(0755));
  // The directory parts of the filename must not matter: the download lands in the working
  // directory as backup.tar.gz, and the program gets that base name too.
  const std::string request =
      R"({"filename":"../../elsewhere/backup.tar.gz","url":")" + store.URL("/store/backup.tar.gz") + R"("})";

  const auto started = reply("/agent/sys/config/restoreRequest", request);
  EXPECT_EQ(json::serialize(started), R"({"success":true,"message":"Dravik_restore_e2e_config.log"})");
  // Checked straight after the reply, so the download must be complete before the request is
  // answered; what is left for the background is the program's run.
  EXPECT_EQ(fs::exists(settings.onboardWorkDir + "/backup.tar.gz") ? "downloaded" : "missing",
            std::string("downloaded"));
  // Returns as soon as something is queued. A second report of the same run would be caught by a
  // later size check or by the final drain.
  auto notified = notificationsWithin(std::chrono::milliseconds(5000));
  ASSERT_EQ(notified.size(), 1u);
  const auto restored = json::parse(notified[0]).as_object();
  EXPECT_EQ(restored.at("msgType"), 650);
  EXPECT_EQ(restored.at("type"), json::value("RESTORE_STATUS"));
  EXPECT_THAT(notified[0], HasSubstr(R"(Successfully restored e2e config, controller will reboot.)"));
  EXPECT_THAT(RecordedArguments(args), ElementsAre("backup.tar.gz", "Dravik_restore_e2e_config.log"));

  // From here the program fails. The request still answers success, because the reply goes out
  // before the program's end is known; the failure shows in the notification alone.
  writeFile(program, "#!/bin/sh\nexit 3\n", fs::perms(0755));
  EXPECT_EQ(reply("/agent/sys/config/restoreRequest", request).at("success"), true);
  notified = notificationsWithin(std::chrono::milliseconds(5000));
  ASSERT_EQ(notified.size(), 1u);
  EXPECT_THAT(notified[0], HasSubstr("Failed to restore e2e config")) << notified[0];
  EXPECT_THAT(notified[0], ::testing::Not(HasSubstr("Successfully")));

  // Kept for a later restore: nothing runs.
  fs::remove(args);
  const std::string skip =
      R"({"filename":"backup.tar.gz","skipRestore":true,"url":")" + store.URL("/store/backup.tar.gz") + R"("})";
  // With skipRestore the reply is a fixed text and not the name of a log file.
  EXPECT_EQ(json::serialize(reply("/agent/sys/config/restoreRequest", skip)),
            R"({"success":true,"message":"Downloaded successfully"})");
  EXPECT_FALSE(fs::exists(args));

  struct Case {
    std::string body;
    std::string message;
  };
  // The second message prints the decoded request, where the absent url shows as empty text and
  // the absent skipRestore as false. The third url names a file that was not put in the store.
  const Case failures[] = {
      {"not json", "Invalid json"},
      {R"({"filename":"b.tar.gz"})",
       "filename/url is not present in the request payload &{FileName:b.tar.gz URL: SkipRestore:false}"},
      {R"({"filename":"b.tar.gz","url":")" + store.URL("/store/missing.tar.gz") + R"("})",
       "Error while downloading the package"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.body);
    const auto answer = reply("/agent/sys/config/restoreRequest", c.body);
    EXPECT_EQ(answer.at("success"), false);
    EXPECT_EQ(answer.at("message"), json::value(c.message));
  }
  EXPECT_FALSE(fs::exists(args));
  EXPECT_THAT(drain(), IsEmpty());
  // The same body was accepted by the restore resource above, so the 400 comes from the resource
  // and not from the request.
  EXPECT_EQ(call(*e2e, "/agent/sys/packages/upgradeRequest", "POST", skip).status, 400u) << "external only";
}

// The recorded arguments are read right after each reply, so here the program has run by the time
// the request is answered, unlike the onboard restore.
TEST_F(ExternalSysOpsTest, UpgradeAndRestoreRunOnTheDockerHostWithTheirStatusFileNames) {
  dravik::testing::NginxStore store(work.Path() / "nginx");
  writeFile((store.Root() / "store" / "P.tar.gz").string(), "package bytes");
  auto settings = host.Settings();
  settings.dockerHostWorkDir = work.Path().string();
  auto e2e = external(settings);
  const std::string upgradeArgs = host.Scratch() + "/upgrade.args";
  host.AddProgram("internal_upgrade_sys_package", RecordArgumentsTo(upgradeArgs));
  const std::string restoreArgs = host.Scratch() + "/restore.args";
  host.AddProgram("internal_restore_sys_config", RecordArgumentsTo(restoreArgs));
  const std::string body = R"({"filename":"dir/P.tar.gz","url":")" + store.URL("/store/P.tar.gz") + R"("})";

  // The status file name ends in the time in seconds. Taking the clock before and after the call
  // allows for a second passing meanwhile: with 100 and 101, both P-package-100 and P-package-101
  // are accepted.
  const auto before =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const auto upgrade = json::parse(call(*e2e, "/agent/sys/packages/upgradeRequest", "POST", body).body).as_object();
  const auto after =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_EQ(upgrade.at("success"), true) << json::serialize(upgrade);
  const std::string name(upgrade.at("message").as_string());
  // Fatal on purpose: the substr and stoll below would throw on a name of another form.
  ASSERT_THAT(name, StartsWith("P-package-"));
  const auto at = std::stoll(name.substr(std::string("P-package-").size()));
  EXPECT_GE(at, before);
  EXPECT_LE(at, after);
  EXPECT_THAT(RecordedArguments(upgradeArgs), ElementsAre("P.tar.gz", name));
  EXPECT_TRUE(fs::exists(work.Path().string() + "/P.tar.gz"));

  // P.tar.gz is already in the working directory from the upgrade, so this also shows that an
  // existing file of that name does not stop a request.
  const auto restore = json::parse(call(*e2e, "/agent/sys/config/restoreRequest", "POST", body).body).as_object();
  ASSERT_EQ(restore.at("success"), true) << json::serialize(restore);
  const std::string restoreName(restore.at("message").as_string());
  EXPECT_THAT(restoreName, StartsWith("P-restore-"));
  EXPECT_THAT(RecordedArguments(restoreArgs), ElementsAre("P.tar.gz", restoreName));

  // Takes the place of the recording program of the same name. As onboard, the reply gives the
  // exit status and not the program's own "no space".
  host.AddAnsweringProgram("internal_upgrade_sys_package", "{\"error\":{\"message\":\"no space\"}}", 1);
  const auto failed = json::parse(call(*e2e, "/agent/sys/packages/upgradeRequest", "POST", body).body).as_object();
  EXPECT_EQ(failed.at("success"), false);
  EXPECT_EQ(failed.at("message"), json::value("process finished with error exit status 1"));
}

}  // namespace
}  // namespace dravik::e2e::testing
