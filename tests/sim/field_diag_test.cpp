// Field diagnostics: generation, readiness after a few polls, the real file.
#include <filesystem>
#include <fstream>
#include <iterator>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "sim_fixture.hpp"

namespace dravik::sim::testing {
namespace {
namespace json = boost::json;

class FieldDiagTest : public SimTest {
 protected:
  // The name is put into the JSON text without escaping, so it must hold no quotes or backslashes.
  // The same goes for the filename in download.
  json::value generate(std::string_view node) {
    return Json(Call("POST", "/internal/api/v2/getFieldDiag", "{\"node\": \"" + std::string(node) + "\"}"));
  }
  // One call is one poll and counts towards the file's readiness, so a test has to keep track of
  // how often it calls this.
  json::value download(std::string_view filename) {
    return Json(Call("POST", "/internal/api/v2/fieldDiagDownload",
                     "{\"filename\": \"" + std::string(filename) + "\", \"contentDownload\": false}"));
  }
  // Returns a reference into `mesh`, so the caller must keep the mesh alive while using it. If no
  // node matches, the test is marked as failed but goes on with the first node, which requires a
  // mesh that is not empty.
  const Node& nodeWhere(const Mesh& mesh, bool online) {
    for (const auto& node : mesh.Nodes())
      if (node.Online() == online) return node;
    ADD_FAILURE() << "no node with online " << online;
    return mesh.Nodes().front();
  }
};

// The fixture's simulator makes a file ready at the third poll (the default).
TEST_F(FieldDiagTest, FileIsReadyAtTheThirdPollAndExists) {
  const Mesh mesh = sim_.Topology();
  const auto started = generate(nodeWhere(mesh, true).name);
  ASSERT_EQ(started.at("success"), true);
  EXPECT_EQ(started.at("error"), "");
  const std::string filename(started.at("filename").as_string());
  ASSERT_FALSE(filename.empty());

  // A file still in the making answers with success true and an empty path. It is the path, not
  // the success flag, that tells a client the file is ready.
  for (int poll = 1; poll <= 2; ++poll) {
    const auto status = download(filename);
    EXPECT_EQ(status.at("success"), true) << poll;
    EXPECT_EQ(status.at("path"), "") << poll;
    EXPECT_TRUE(status.at("message").is_string());
  }
  const auto ready = download(filename);
  ASSERT_EQ(ready.at("success"), true);
  const std::filesystem::path path(std::string(ready.at("path").as_string()));
  // The answer names a real file on this machine, inside the simulator's own directory, so the
  // test can open it directly.
  EXPECT_EQ(path.parent_path(), sim_.FieldDiagDir());
  std::ifstream file(path, std::ios::binary);
  ASSERT_TRUE(file) << path;
  const std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  ASSERT_GT(content.size(), 1024u);
  // Every gzip file starts with these two bytes. The stream was opened in binary mode so that the
  // content is compared unchanged.
  EXPECT_EQ(content.substr(0, 2), "\x1f\x8b");
  // Later polls keep answering the same path.
  EXPECT_EQ(download(filename).at("path"), ready.at("path"));
}

TEST_F(FieldDiagTest, RefusalsCarryTheControllersText) {
  const Mesh mesh = sim_.Topology();
  // A refusal is an ordinary JSON answer with success false and an empty filename. The reason
  // stands in "error" here, while a refused download gives it in "message".
  const auto unknown = generate("no-such-node");
  EXPECT_EQ(unknown.at("success"), false);
  EXPECT_EQ(unknown.at("filename"), "");
  EXPECT_EQ(unknown.at("error"), "Node no-such-node not found");

  // The node exists but is offline. Only the presence of a reason is checked, not its wording.
  const auto offline = generate(nodeWhere(mesh, false).name);
  EXPECT_EQ(offline.at("success"), false);
  EXPECT_NE(offline.at("error"), "");

  const auto missing = download("fielddiag-nothing.tgz");
  EXPECT_EQ(missing.at("success"), false);
  EXPECT_EQ(missing.at("path"), "");
  EXPECT_NE(missing.at("message"), "");
}

TEST_F(FieldDiagTest, FilesOfTwoGenerationsAreDistinct) {
  const Mesh mesh = sim_.Topology();
  const std::string node = nodeWhere(mesh, true).name;
  const std::string first(generate(node).at("filename").as_string());
  // Asks for the same node again at once, before the first file has been polled, so a name built
  // from the node alone would fail.
  const std::string second(generate(node).at("filename").as_string());
  EXPECT_NE(first, second);
}

}  // namespace
}  // namespace dravik::sim::testing
