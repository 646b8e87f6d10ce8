// The kelsum's password rules and single-sign-on settings: their definition
// tables as the configuration layer takes them (full names, defaults,
// attributes, validators), the rules object fed from the settings, and the
// password check with the message that names every broken rule.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <Poco/Message.h>

#include "Common/Exceptions.h"
#include "ConfigManager/ConfigSettingsBuilder.h"
#include "ConfigManager/Settings/SettingExceptions.h"
#include "FileSystem/Auth/V6/PasswordComplexity.h"
#include "FileSystem/Auth/V6/SsoSettings.h"
#include "LogCapture.h"
#include "ThrownBy.h"

namespace {

using Auth::V6::PasswordComplexity;
using Config::SettingDefinition;

// The refusal's message, "" when the password passes.
std::string Refusal(const PasswordComplexity& rules, const std::string& user, const std::string& password) {
  // Only the exception type of a refusal is turned into text. Any other exception leaves the
  // function and fails the calling test instead of passing for a refusal.
  try {
    rules.ValidatePasswordComplexity(user, SecureString(password));
    return "";
  } catch (const InvalidArgumentException& e) {
    return GetOriginalExceptionMessage(e);
  }
}

Config::Setting Rule(const std::string& name, uint32_t value) {
  // Makes the setting from its definition in the table, so the value goes through the same
  // validator as a configured one: a length of 12 gives a setting, while a length of 65 would
  // throw here and never reach the rules object.
  Config::ConfigSettingsBuilder builder(Config::GetPasswordComplexitySettings());
  return builder.GetDefinition("PasswordComplexity", name).CreateSetting(static_cast<unsigned int>(value));
}

TEST(PasswordComplexityTest, TheTableDeclaresFiveGlobalAdminRules) {
  const Config::SettingDefinitionList& table = Config::GetPasswordComplexitySettings();
  // The same table object must come back from every call, since definitions are held by reference
  // after the call that returned them.
  ASSERT_EQ(&table, &Config::GetPasswordComplexitySettings());
  std::vector<std::string> names;
  for (const SettingDefinition& definition : table) {
    // Joins name and default into one string, such as "PasswordComplexity.MinimumLength=8", so
    // that the single comparison after the loop covers names, defaults, their order and the number
    // of rules.
    names.push_back(definition.GetFullName() + "=" +
                    std::to_string(Config::MakeDefaultSetting(definition).GetUInt32()));
    EXPECT_EQ(definition.GetType(), TupleElementType::UInt32);
    EXPECT_EQ(definition.effect, SettingDefinition::Effect::Immediate);
    EXPECT_EQ(definition.edit, SettingDefinition::Edit::Admin);
    EXPECT_EQ(definition.category, 0);
    EXPECT_EQ(definition.encryption, SettingDefinition::Encryption::Client);
    // Exactly the global flag: these rules cannot be set locally, unlike the single-sign-on
    // settings, which carry both flags.
    EXPECT_EQ(definition.localityFlags, SettingDefinition::kGlobal);
  }
  EXPECT_EQ(names, (std::vector<std::string>{
                       "PasswordComplexity.MinimumLength=8", "PasswordComplexity.DifferentCaseRequired=1",
                       "PasswordComplexity.DigitRequired=1", "PasswordComplexity.SpecialCharacterRequired=0",
                       "PasswordComplexity.NotContainUsername=1"}));
  // The indexes follow the order just compared: 0 is the length, 3 the special character, 4 the
  // user name.
  EXPECT_EQ(table[0].description, "Minimum password length required. Defaults to 8.");
  EXPECT_EQ(table[0].typeDescription, "Integer between 1 and 64.");
  EXPECT_EQ(table[3].description,
            "At least one special character required (e.g. !,$,#,%, etc.). Defaults to 0 (not enforced).");
  EXPECT_EQ(table[4].typeDescription, "0 = disabled, 1 = enabled.");

  Config::ConfigSettingsBuilder builder(table);
  struct Case {
    const char* fullName;
    unsigned int value;
    bool accepted;
  };
  // The length is tried on both sides of its limits: 1 and 64 pass, 0 and 65 fail. A switch takes
  // 0 and 1 but not 2, so it is not read as "anything but zero". The first row is written in lower
  // case because definitions are found by full name ignoring case.
  const std::vector<Case> cases = {
      {"passwordcomplexity.minimumlength", 1, true},      {"PasswordComplexity.MinimumLength", 64, true},
      {"PasswordComplexity.MinimumLength", 0, false},     {"PasswordComplexity.MinimumLength", 65, false},
      {"PasswordComplexity.DigitRequired", 0, true},      {"PasswordComplexity.DigitRequired", 2, false},
      {"PasswordComplexity.NotContainUsername", 1, true},
  };
  for (const Case& c : cases) {
    const SettingDefinition& definition = builder.GetDefinition(c.fullName);
    if (c.accepted) {
      EXPECT_EQ(definition.CreateSetting(c.value).GetUInt32(), c.value) << c.fullName;
    } else {
      // The refusal comes from CreateSetting itself, so no setting object with a value outside its
      // range comes into being.
      const Thrown thrown = ThrownBy<SettingValidationFailedException>([&] { definition.CreateSetting(c.value); });
      EXPECT_EQ(thrown.message, "Invalid value! Setting validation failed.") << c.fullName << "=" << c.value;
    }
  }
  // Called directly, the validators answer false for a wrong element type and do not throw. The
  // text "1" is no switch value, and 8 is within the length's range but is refused as a 64-bit
  // element, since the type has to be a 32-bit number.
  EXPECT_FALSE(table[1].validator(TupleElement(std::string("1"))));
  EXPECT_FALSE(table[0].validator(TupleElement(uint64_t{8})));
}

TEST(PasswordComplexityTest, ANewRulesObjectHoldsTheDefaultsAndTakesOnlyItsNames) {
  // No setting is applied yet, so these are the object's own defaults. They have to agree with
  // those in the definition table, or a kelsum without stored settings would be judged by other
  // rules than the configuration shows.
  PasswordComplexity rules;
  EXPECT_EQ(rules.GetMinimumLength(), 8u);
  EXPECT_TRUE(rules.IsDifferentCaseRequired());
  EXPECT_TRUE(rules.IsDigitRequired());
  EXPECT_FALSE(rules.IsSpecialCharacterRequired());
  EXPECT_TRUE(rules.IsUsernameForbidden());

  // Names are compared exactly here, although the definition lookup ignores case. Both settings
  // carry the value 0, so if either the lower-case or the unknown name were taken, the digit rule
  // would be off at the next check. Names that do not match are passed over without an exception.
  rules.ApplySetting("digitrequired", Rule("DigitRequired", 0));
  rules.ApplySetting("Unknown", Rule("DigitRequired", 0));
  EXPECT_TRUE(rules.IsDigitRequired());
  rules.ApplySetting("DigitRequired", Rule("DigitRequired", 0));
  rules.ApplySetting("SpecialCharacterRequired", Rule("SpecialCharacterRequired", 1));
  rules.ApplySetting("MinimumLength", Rule("MinimumLength", 12));
  EXPECT_FALSE(rules.IsDigitRequired());
  EXPECT_TRUE(rules.IsSpecialCharacterRequired());
  EXPECT_EQ(rules.GetMinimumLength(), 12u);
  // This rule was never applied, so it must still hold its default after three others changed.
  EXPECT_TRUE(rules.IsDifferentCaseRequired());
}

// One row of the message test. The settings are laid over the defaults, so an empty list means the
// default rules, and an empty refusal means the password must pass.
struct PasswordCase {
  const char* name;
  std::vector<std::pair<std::string, uint32_t>> settings;
  std::string user;
  std::string password;
  std::string refusal;
};

// The broken rules are gathered into one sentence, in the order length, uppercase, lowercase,
// digit, special character. The user name gets wording of its own: a separate "It should also not
// contain" sentence after other failures, or the main sentence when it is the only one.
TEST(PasswordComplexityTest, TheMessageNamesEveryBrokenRuleInOrder) {
  // One character of three bytes, and below it one of two bytes, so that byte and character counts
  // differ.
  const std::string euro = "\xE2\x82\xAC";
  const std::string eAcute = "\xC3\xA9";
  // The code point row holds 3 + 1 + 1 + 3 = 8 characters in 11 bytes and passes a minimum of 8.
  // The euro sign does not count as a special character, but a space and a tilde do. The user name
  // is searched ignoring case, for É as well as for ASCII letters, and an empty name is contained
  // in no password. The last row's password is split into two literals because the letters "abc"
  // after \x89 would otherwise be read as further hexadecimal digits.
  const std::vector<PasswordCase> cases = {
      {"good", {}, "alice", "Secret12", ""},
      {"lower case only",
       {},
       "alice",
       "secret12",
       "The given password should contain at least one uppercase character."},
      {"short", {}, "alice", "Ab1", "The given password should contain at least 8 characters."},
      {"short, no upper, no digit",
       {},
       "alice",
       "abc",
       "The given password should contain at least 8 characters, one uppercase character, one digit."},
      {"digits only",
       {},
       "alice",
       "12345678",
       "The given password should contain at least one uppercase character, one lowercase character."},
      {"code points, not bytes: 8 characters", {}, "alice", "Ab1" + eAcute + euro + "xyz", ""},
      {"user name in capitals", {}, "alice", "XALICE9y", "The given password should not contain the username."},
      {"user name and length",
       {{"MinimumLength", 10}},
       "bob",
       "Bob12xyz",
       "The given password should contain at least 10 characters. It should also not contain the username."},
      {"only non-ASCII symbols",
       {{"SpecialCharacterRequired", 1}, {"DigitRequired", 0}},
       "alice",
       "Abcdefg" + euro,
       "The given password should contain at least one special character."},
      {"a space is special", {{"SpecialCharacterRequired", 1}}, "alice", "Abc def1", ""},
      {"every symbol counts",
       {{"SpecialCharacterRequired", 1}, {"DifferentCaseRequired", 0}, {"DigitRequired", 0}},
       "alice",
       "~~~~~~~~",
       ""},
      {"minimum of one",
       {{"MinimumLength", 1}, {"DifferentCaseRequired", 0}, {"DigitRequired", 0}},
       "alice",
       "x",
       ""},
      {"rules off",
       {{"DifferentCaseRequired", 0}, {"DigitRequired", 0}, {"NotContainUsername", 0}},
       "alice",
       "alicealice",
       ""},
      {"no name: nothing to contain", {}, "", "Secret12", ""},
      {"lower-cased by Unicode",
       {},
       "j" + eAcute,
       "J\xC3\x89"
       "abc12x",
       "The given password should not contain the username."},
  };
  for (const PasswordCase& c : cases) {
    // A fresh object for each row, so a rule changed for one password cannot leak into the next.
    PasswordComplexity rules;
    for (const auto& [name, value] : c.settings) {
      rules.ApplySetting(name, Rule(name, value));
    }
    EXPECT_EQ(Refusal(rules, c.user, c.password), c.refusal) << c.name;
  }
  // Eight bytes, fewer than eight characters.
  PasswordComplexity rules;
  // The string has 3 + 3 + 2 = 8 bytes but only 6 characters, so a check that counted bytes would
  // let it pass.
  EXPECT_EQ(Refusal(rules, "alice", "Ab1" + euro + "xy"),
            "The given password should contain at least 8 characters.");
}

TEST(PasswordComplexityTest, ARefusalIsLoggedAtErrorWithoutThePassword) {
  // Must exist before the first check, as it sees what is logged during its lifetime.
  LogCapture log;
  const PasswordComplexity rules;
  // "hunter" has six characters, no uppercase letter and no digit, so three rules are broken at
  // once and the logged line has to list all three.
  EXPECT_THROW(rules.ValidatePasswordComplexity("alice", SecureString("hunter")), InvalidArgumentException);
  EXPECT_EQ(log.Count(Poco::Message::PRIO_ERROR,
                      "Password validation failed. The given password should contain at least 8 characters, one "
                      "uppercase character, one digit."),
            1);
  // The text of the password must not turn up in any captured line, whatever its level.
  EXPECT_EQ(log.Count("hunter"), 0);
  rules.ValidatePasswordComplexity("alice", SecureString("Hunter2000"));
  // The second password satisfies the default rules, so it adds no failure line and the count
  // stays at one.
  EXPECT_EQ(log.Count("Password validation failed."), 1);
}

TEST(SsoSettingsTest, TheTableDeclaresSevenTextSettingsWithTheirValidators) {
  const Config::SettingDefinitionList& table = Config::GetSsoSettings();
  ASSERT_EQ(&table, &Config::GetSsoSettings());
  std::vector<std::string> names;
  for (const SettingDefinition& definition : table) {
    // The defaults are read as text, including the Okta switch, whose "0" is a string here and not
    // a number as in the password table.
    names.push_back(definition.GetFullName() + "=" + Config::MakeDefaultSetting(definition).GetStringValue());
    EXPECT_EQ(definition.GetType(), TupleElementType::String);
    EXPECT_EQ(definition.effect, SettingDefinition::Effect::Immediate);
    EXPECT_EQ(definition.edit, SettingDefinition::Edit::Admin);
    EXPECT_EQ(definition.category, 0);
    // Both flags, so these settings may be given locally as well as globally.
    EXPECT_EQ(definition.localityFlags, SettingDefinition::kLocal | SettingDefinition::kGlobal);
    // The client secret is the one setting marked Hidden; the other six are Common. A new setting
    // that holds a secret would need its own branch here.
    EXPECT_EQ(definition.encryption, definition.name == "ClientSecret" ? SettingDefinition::Encryption::Hidden
                                                                       : SettingDefinition::Encryption::Common);
    // A number is refused by each validator, even by the Okta switch, which accepts the text "0"
    // but not the number 0.
    EXPECT_FALSE(definition.validator(TupleElement(uint32_t{0}))) << definition.name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{
                       "Sso.Provider=", "Sso.Workflow=", "Sso.OpenIdConnectUrl=", "Sso.OpenIdClientId=",
                       "Sso.ClientSecret=", "Sso.AppId=", "Sso.OktaUseAppProfile=0"}));
  // The client id and the client secret describe their type in the same words.
  EXPECT_EQ(table[4].typeDescription, table[3].typeDescription);
  EXPECT_EQ(table[6].typeDescription, "0 = disabled, 1 = enabled");
  EXPECT_EQ(table[6].description, "Okta only. Use Application User Profile for storing the custom attribute");

  Config::ConfigSettingsBuilder builder(table);
  struct Case {
    const char* fullName;
    std::string value;
    bool accepted;
  };
  // Setting names ignore case but values do not: "sso.provider" finds its definition, while
  // "Azure" is refused where "azure" is accepted. Provider and workflow may be left empty, but the
  // Okta switch must be "0" or "1". The connection address is not checked for its form, so any
  // mistake in it passes this stage.
  const std::vector<Case> cases = {
      {"Sso.Provider", "", true},
      {"sso.provider", "azure", true},
      {"Sso.Provider", "okta", true},
      {"Sso.Provider", "Azure", false},
      {"Sso.Provider", "OKTA", false},
      {"Sso.Provider", "google", false},
      {"Sso.Workflow", "", true},
      {"Sso.Workflow", "JustInTime", true},
      {"Sso.Workflow", "ManualSync", true},
      {"Sso.Workflow", "manualsync", false},
      {"Sso.OktaUseAppProfile", "0", true},
      {"Sso.OktaUseAppProfile", "1", true},
      {"Sso.OktaUseAppProfile", "", false},
      {"Sso.OktaUseAppProfile", "2", false},
      {"Sso.OktaUseAppProfile", "yes", false},
      {"Sso.OpenIdConnectUrl", "not an address", true},
      {"Sso.ClientSecret", "s3cr3t", true},
      {"SSO.APPID", "", true},
  };
  for (const Case& c : cases) {
    const SettingDefinition& definition = builder.GetDefinition(c.fullName);
    if (c.accepted) {
      // An accepted text comes back unchanged, with no trimming or change of case.
      EXPECT_EQ(definition.CreateSetting(c.value).GetStringValue(), c.value) << c.fullName;
    } else {
      // The message is the general one and does not say which values are allowed, so the test adds
      // name and value to its own output.
      const Thrown thrown = ThrownBy<SettingValidationFailedException>([&] { definition.CreateSetting(c.value); });
      EXPECT_EQ(thrown.message, "Invalid value! Setting validation failed.") << c.fullName << "=" << c.value;
    }
  }
}

}  // namespace
