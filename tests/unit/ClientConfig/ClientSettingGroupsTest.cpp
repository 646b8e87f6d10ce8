// The setting groups the client knows from the start: those of the
// components below the configuration, which no component registers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "ConfigManager/Client/ClientSettingGroups.h"
#include "ConfigManager/Client/WebServiceSettings.h"
#include "ConfigManager/Settings/Setting.h"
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

// The web service's address is read through the client's catalogue from
// kelsum version 7 on, so its group must be there before any component runs.
TEST(ClientSettingGroupsTest, TheWebServiceGroupIsFilledWithoutRegistration) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const bool same =
            &Config::GetClientSettingGroup(ClientSettingGroup::WebService) == &Config::GetWebServiceSettings();
        std::exit(same && Config::GetWebServiceSettings().size() == 1 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(ClientSettingGroupsTest, TheWebServiceUrlIsPlainTextForAllNodes) {
  const Config::SettingDefinitionList& settings = Config::GetWebServiceSettings();
  ASSERT_EQ(settings.size(), 1u);
  const Config::SettingDefinition& url = settings[0];
  EXPECT_EQ(url.GetFullName(), "WebService.Url");
  EXPECT_EQ(url.GetType(), TupleElementType::String);
  EXPECT_TRUE(Config::MakeDefaultSetting(url).IsEmpty());
  EXPECT_EQ(Config::MakeDefaultSetting(url).GetStringValue(), "");
  EXPECT_EQ(url.effect, Config::SettingDefinition::Effect::Immediate);
  EXPECT_EQ(url.edit, Config::SettingDefinition::Edit::No);
  EXPECT_EQ(url.category, 2);
  EXPECT_EQ(url.encryption, Config::SettingDefinition::Encryption::None);
  EXPECT_EQ(url.localityFlags, Config::SettingDefinition::kGlobal);
  EXPECT_EQ(url.description, "The URL of the WebService");
  EXPECT_EQ(url.typeDescription, "An URL");
  EXPECT_TRUE(url.Validate(Config::Setting("WebService.Url", std::string("https://ws.example:8443/api"))));
  ASSERT_TRUE(url.validator);
  EXPECT_TRUE(url.validator(TupleElement(std::string())));
  EXPECT_FALSE(url.validator(TupleElement(uint32_t{8443})));
  EXPECT_FALSE(url.validator(TupleElement(uint8_t{1})));
  // The same object on every call, from however many threads.
  EXPECT_EQ(&Config::GetWebServiceSettings(), &settings);
}

}  // namespace
