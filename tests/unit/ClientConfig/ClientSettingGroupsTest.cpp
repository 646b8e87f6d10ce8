// The setting groups the client knows from the start: those of the
// components below the configuration, which no component registers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "ConfigManager/Client/ClientSettingGroups.h"
#include "FileSystem/Auth/V6/PasswordComplexity.h"
#include "FileSystem/Auth/V6/SsoSettings.h"

namespace {

using Config::ClientSettingGroup;

// Other tests of this program fill every slot with stand-ins, so the check
// runs in a fresh process of its own, before anything was registered.
TEST(ClientSettingGroupsTest, SingleSignOnAndPasswordRulesAreFilledWithoutRegistration) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const bool sso = &Config::GetClientSettingGroup(ClientSettingGroup::Sso) == &Config::GetSsoSettings();
        const bool password = &Config::GetClientSettingGroup(ClientSettingGroup::PasswordComplexity) ==
                              &Config::GetPasswordComplexitySettings();
        std::exit(sso && password ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(ClientSettingGroupsTest, TheGroupsHoldTheirSettings) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        bool found = false;
        for (const auto& definition : Config::GetClientSettingGroup(ClientSettingGroup::Sso)) {
          found = found || definition.GetFullName() == "Sso.ClientSecret";
        }
        std::exit(found && !Config::GetClientSettingGroup(ClientSettingGroup::PasswordComplexity).empty() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
