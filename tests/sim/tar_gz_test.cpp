// The field-diagnostics archive is one that tar reads back.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "sim/tar_gz.hpp"
#include "tests/support/temp_dir.hpp"

namespace dravik::sim {
namespace {

std::string run(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

TEST(TarGzTest, TarListsAndExtractsTheMembers) {
  if (!std::filesystem::exists("/bin/tar")) GTEST_SKIP() << "no tar on this host";
  // Larger than one stored deflate block, and not a multiple of the tar block.
  std::string big(70000, 'x');
  big.back() = '\n';
  const dravik::testing::TempDir dir;
  const auto path = dir.Path() / "node.tgz";
  {
    std::ofstream out(path, std::ios::binary);
    const auto archive = TarGz({{"node-1/node.json", "{\"a\":1}\n"}, {"node-1/syslog.txt", big}}, 1700000000);
    out.write(archive.data(), static_cast<std::streamsize>(archive.size()));
  }
  EXPECT_EQ(run("tar -tzf " + path.string() + " 2>&1"), "node-1/node.json\nnode-1/syslog.txt\n");
  EXPECT_EQ(run("tar -xzOf " + path.string() + " node-1/node.json 2>&1"), "{\"a\":1}\n");
  EXPECT_EQ(run("tar -xzOf " + path.string() + " node-1/syslog.txt 2>&1"), big);
}

}  // namespace
}  // namespace dravik::sim
