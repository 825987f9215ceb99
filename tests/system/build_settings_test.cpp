#include "system/build_settings.hpp"

#include <gtest/gtest.h>

#include "system/system.hpp"

namespace dravik::system {
namespace {

TEST(BuildSettingsTest, EmptySettingsFallBack) {
  EXPECT_EQ(deploymentOrDefault(""), "external");
  EXPECT_EQ(deploymentOrDefault("onboard"), "onboard");
  EXPECT_EQ(versionOrDefault(""), "dev");
  EXPECT_EQ(versionOrDefault("1.4.0-r1"), "1.4.0-r1");

  const auto standard = hostProgramsWith("", "");
  EXPECT_EQ(standard.onboardProgramDir, "/usr/sbin");
  EXPECT_EQ(standard.privilegePrefix, "sudo");
  const auto demo = hostProgramsWith("/opt/demo/sbin", "env");
  EXPECT_EQ(demo.onboardProgramDir, "/opt/demo/sbin");
  EXPECT_EQ(demo.privilegePrefix, "env");
  EXPECT_EQ(demo.dockerHostProgramDir, standard.dockerHostProgramDir);
}

TEST(BuildSettingsTest, SystemReportsTheBuildsSettings) {
  System system;
  EXPECT_EQ(system.GetDeployment(), deploymentOrDefault(DRAVIK_TEST_DEPLOYMENT));
  EXPECT_EQ(system.GetVersion(), versionOrDefault(DRAVIK_TEST_VERSION));
}

}  // namespace
}  // namespace dravik::system
