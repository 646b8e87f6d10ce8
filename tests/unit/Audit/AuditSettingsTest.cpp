// The switch of auditing: its definition, the parsing of setting lists and
// the auditor's reports on the audit directory's state.
#include "Audit/Actors/AuditSettings.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "ConfigManager/Client/ClientSettingGroups.h"
#include "ConfigManager/Settings/SettingDefinition.h"
#include "FileSystem/Client/Audit/AuditTrailHelpers.h"

namespace {

using Config::Setting;
using Config::SettingDefinition;

// Pins the audit switch down step by step, with settings built by this helper as a target name
// plus ".FsEvents". The definition's defaults, parsing and range come first, then two readings of
// a setting list that differ when the list repeats or misnames an entry. AuditSettingsState takes
// such lists through Apply, keeps its last value, and combines it with a directory state fetched
// through a callback to produce the two reports.
Setting On(const std::string& target, uint32_t value) { return Setting(target + ".FsEvents", value); }

TEST(AuditSettingsTest, TheSwitchIsAGlobalAdminFlag) {
  const Config::SettingDefinitionList& definitions = Config::GetAuditSettingDefinitions();
  ASSERT_EQ(definitions.size(), 1U);
  // Compares addresses, not contents: repeated calls must hand out the same list object, which the
  // group lookup at the end of this test relies on too.
  EXPECT_EQ(&definitions, &Config::GetAuditSettingDefinitions());
  const SettingDefinition& definition = definitions[0];
  EXPECT_EQ(definition.GetFullName(), "Audit.FsEvents");
  EXPECT_EQ(definition.effect, SettingDefinition::Effect::Immediate);
  EXPECT_EQ(definition.edit, SettingDefinition::Edit::Admin);
  EXPECT_EQ(definition.category, 0);
  EXPECT_EQ(definition.encryption, SettingDefinition::Encryption::None);
  EXPECT_EQ(definition.localityFlags, SettingDefinition::kGlobal);
  EXPECT_EQ(definition.description,
            "Flag denoting whether the audit log for filesystem events is enabled. The option must always be "
            "preceded by the '--global' option. ");
  EXPECT_EQ(definition.typeDescription, "Boolean flag, 0 - False (default), 1 - True");
  EXPECT_FALSE(Config::MakeDefaultSetting(definition).GetBool());
  const std::vector<std::pair<std::string, bool>> texts = {{"true", true},   {"YES", true}, {"1", true},
                                                           {"false", false}, {"No", false}, {"0", false}};
  for (const auto& [text, value] : texts) {
    EXPECT_EQ(definition.CreateSetting(definition.ParseInput(text, "")).GetBool(), value) << text;
  }
  // The same bad value 2 is met in two ways: CreateSetting throws on it, while Validate further
  // down returns false.
  EXPECT_THROW(definition.CreateSetting(2U), SettingValidationFailedException);
  EXPECT_THROW(definition.CreateSetting(definition.ParseInput("maybe", "")), SettingNonNumericValueException);
  EXPECT_TRUE(definition.Validate(MakeAuditFsEventsSetting(1)));
  EXPECT_FALSE(definition.Validate(MakeAuditFsEventsSetting(2)));

  // Registration has to come before the lookup, which must then return this very list and not a
  // copy.
  Config::RegisterAuditSettingGroup();
  EXPECT_EQ(&Config::GetClientSettingGroup(Config::ClientSettingGroup::Audit), &definitions);
}

TEST(AuditSettingsTest, ListsAreParsedLastValueWinning) {
  struct Case {
    Config::SettingList settings;
    std::optional<bool> parsed;
    bool switchedOn;  // as the directory creation reads it
  };
  // The two readings part in two rows. For 1 then 0 the parser takes the last value, false, while
  // IsAuditingSwitchedOn is satisfied by the earlier 1. For "Other.FsEvents" the parser goes by
  // the setting name and yields true, while the other reading also wants the target "Audit".
  const std::vector<Case> cases = {
      {{}, std::nullopt, false},
      {{On("Audit", 1)}, true, true},
      {{On("Audit", 0)}, false, false},
      {{On("Audit", 1), On("Audit", 0)}, false, true},
      {{On("Audit", 0), On("Audit", 1)}, true, true},
      {{On("Other", 1)}, true, false},
      {{Setting("Audit.Other", 1U)}, std::nullopt, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseAuditSettings(c.settings).fsEvents, c.parsed) << c.settings.size();
    EXPECT_EQ(IsAuditingSwitchedOn(c.settings), c.switchedOn);
    // The second argument is a fallback: it shows through when the list holds no value, so an
    // empty list gives true, but a list with 0 gives false.
    EXPECT_EQ(MergeAuditSettings(c.settings, {true}).fsEvents, c.parsed ? c.parsed : std::optional<bool>(true));
  }
  std::ostringstream out;
  out << ParseAuditSettings({}) << '|' << ParseAuditSettings({On("Audit", 1)}) << '|'
      << ParseAuditSettings({On("Audit", 0)});
  EXPECT_EQ(out.str(), "fsEvents: <nullopt> |fsEvents: 1 |fsEvents: 0 ");
  EXPECT_EQ(MakeAuditFsEventsSetting(1).GetFullName(), "Audit.FsEvents");
}

TEST(AuditSettingsTest, TheStateKeepsItsValueUntilAListHoldsOne) {
  AuditSettingsState state([] { return uint8_t{0}; });
  EXPECT_FALSE(state.IsFsEventsEnabled());
  state.Apply({On("Audit", 1)});
  EXPECT_TRUE(state.IsFsEventsEnabled());
  // An empty list is no request to switch off; the earlier 1 stays.
  state.Apply({});
  EXPECT_TRUE(state.IsFsEventsEnabled());
  state.Apply({On("Audit", 1), On("Audit", 0)});
  EXPECT_FALSE(state.IsFsEventsEnabled());
}

TEST(AuditSettingsTest, ReportsTellWhyTheSwitchIsNotInEffect) {
  struct Case {
    bool on;
    uint8_t dirState;
    bool reportedOff;
    std::string errorCode;
    std::string errorText;
  };
  // With the switch on, states 1 and 2 produce a report and an error, while 0 and 3 stay silent.
  // With it off, nothing is reported whatever the state.
  const std::vector<Case> cases = {
      {false, 0, false, "", ""},
      {false, 1, false, "", ""},
      {false, 2, false, "", ""},
      {true, 0, false, "", ""},
      {true, 1, true, "Audit.Directory.AlreadyPresent",
       "Audit directory was already present before enabling the audit feature. Please contact support."},
      {true, 2, true, "Audit.Directory.Preparing", "Audit directory is being prepared"},
      {true, 3, false, "", ""},
  };
  for (const Case& c : cases) {
    int calls = 0;
    AuditSettingsState state([&] {
      ++calls;
      return c.dirState;
    });
    state.Apply({On("Audit", c.on ? 1 : 0)});
    const Config::EffectiveConfigMap report = state.GetSettingsReport();
    EXPECT_EQ(report.size(), c.reportedOff ? 1U : 0U) << int(c.dirState);
    // The size is checked again because the EXPECT above does not stop the test, and begin() of an
    // empty map must not be dereferenced.
    if (c.reportedOff && report.size() == 1) {
      const auto& [name, entry] = *report.begin();
      EXPECT_EQ(name, "Audit.FsEvents");
      ASSERT_TRUE(entry.effective.has_value());
      EXPECT_FALSE(entry.effective->GetBool());
      EXPECT_FALSE(entry.evalDefault.has_value());
    }
    const auto status = state.GetApplyStatus();
    EXPECT_EQ(status.size(), c.errorCode.empty() ? 0U : 1U) << int(c.dirState);
    if (status.size() == 1) {
      EXPECT_EQ(status[0].first, "Audit.FsEvents");
      EXPECT_TRUE(status[0].second.failed);
      EXPECT_EQ(status[0].second.errorCode, c.errorCode);
      EXPECT_EQ(status[0].second.errorMessage, c.errorText);
      EXPECT_FALSE(status[0].second.restartNeeded);
    }
    // Off, the directory is not looked at.
    EXPECT_EQ(calls, c.on ? 2 : 0);
  }
}

}  // namespace
