#include "KeyStore/Common/SnapshotValidator.h"

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Common/Exceptions.h"
#include "ConfigManager/Settings/Setting.h"
#include "KeyStore/Common/SnapshotDeleteCoordinator.h"
#include "KeyStore/Common/SnapshotSettings.h"
#include "KeyStoreTestSupport.h"

namespace {

// A snapshot record as the snapshot stage keeps them: the id comes first.
struct Record {
  uint32_t id;
  std::string label;
};
using RecordList = std::vector<Record>;

const char* const kLabelError = "Invalid snapshot label (allowed chars: a-z, A-Z, 0-9, '-_ ()', max size 40).";

TEST(SnapshotValidatorTest, LabelsOfAllowedCharactersUpToFortyPass) {
  const std::string accepted[] = {
      "", "daily", "Before upgrade (v2)", "a-b_c d", std::string(40, 'x'), "0123456789",
  };
  for (const std::string& label : accepted) {
    EXPECT_NO_THROW(SnapshotValidator::ValidateSnapshotLabel(label)) << label;
  }
  const std::string refused[] = {
      std::string(41, 'x'), "a.b", "a/b", "it's", "quote\"", "tab\there", "semi;colon", "new\nline", "braces{}",
  };
  for (const std::string& label : refused) {
    EXPECT_EQ(MessageOf<InvalidArgumentException>([&] { SnapshotValidator::ValidateSnapshotLabel(label); }),
              kLabelError);
  }
}

TEST(SnapshotValidatorTest, DisabledSnapshotsFailBeforeTheLabelIsLookedAt) {
  SnapshotValidator validator;
  EXPECT_NO_THROW(validator.ValidateCreation("ok"));
  validator.ApplySettings({Config::Setting("Snapshots.Enabled", uint32_t{0})});
  EXPECT_EQ(MessageOf<InvalidStateException>([&] { validator.ValidateCreation("bad.label"); }),
            "Snapshots are disabled");
  validator.ApplySettings({Config::Setting("Snapshots.Enabled", uint32_t{1})});
  EXPECT_EQ(MessageOf<InvalidArgumentException>([&] { validator.ValidateCreation("bad.label"); }), kLabelError);
}

TEST(SnapshotValidatorTest, SettingsWithoutEitherValueChangeNothing) {
  SnapshotValidator validator;
  validator.ApplySettings(
      {Config::Setting("FsMigration.Snapshot", uint32_t{7}), Config::Setting("Snapshots.Enabled", uint32_t{0})});
  validator.ApplySettings({Config::Setting("FsMigration.State", uint32_t{2}),
                           Config::Setting("Other.Enabled", uint32_t{1}),
                           Config::Setting("Snapshots.Other", uint32_t{1})});
  EXPECT_EQ(validator.GetProtectedSnapshotId(), 7u);
  EXPECT_FALSE(validator.AreSnapshotsEnabled());
}

TEST(SnapshotValidatorTest, DeleteChecksExistenceBeforeProtection) {
  RecordList list = {{3, "c"}, {1, "a"}, {7, "g"}, {5, "e"}};
  SnapshotValidator validator;
  validator.ApplySettings({Config::Setting("FsMigration.Snapshot", uint32_t{7})});

  // Out of id order, every record is still found.
  for (const uint32_t id : {1u, 3u, 5u}) {
    EXPECT_EQ(validator.FindForDelete(id, list)->id, id);
  }
  try {
    validator.FindForDelete(9, list);
    ADD_FAILURE() << "no exception";
  } catch (const SnapshotDoesNotExistException& e) {
    EXPECT_STREQ(GetOriginalExceptionMessage(e), "Snapshot does not exist");
    EXPECT_EQ(e.SnapshotId(), 9u);
  }
  EXPECT_EQ(MessageOf<AuthorizationException>([&] { validator.FindForDelete(7, list); }), "Snapshot is protected");

  // The protected id that does not exist is reported as missing.
  RecordList withoutProtected = {{1, "a"}};
  EXPECT_THROW(validator.FindForDelete(7, withoutProtected), SnapshotDoesNotExistException);

  // With 0 protected, every existing snapshot may go.
  validator.ApplySettings({Config::Setting("FsMigration.Snapshot", uint32_t{0})});
  EXPECT_EQ(validator.FindForDelete(7, list)->label, "g");
}

TEST(SnapshotValidatorTest, FindSnapshotByIdUsesBinarySearchThenScan) {
  RecordList sorted;
  for (uint32_t id = 1; id <= 100; id += 3) {
    sorted.push_back({id, std::to_string(id)});
  }
  for (const Record& record : sorted) {
    EXPECT_EQ(FindSnapshotById(record.id, sorted)->label, record.label);
  }
  EXPECT_EQ(FindSnapshotById(2, sorted), sorted.end());
  EXPECT_EQ(FindSnapshotById(1000, sorted), sorted.end());
  RecordList empty;
  EXPECT_EQ(FindSnapshotById(1, empty), empty.end());
}

TEST(SnapshotDeleteCoordinatorTest, OneDeletionAtATime) {
  SnapshotDeleteCoordinator coordinator;
  coordinator.SetDeletion(4);
  try {
    coordinator.SetDeletion(9);
    ADD_FAILURE() << "no exception";
  } catch (const SnapshotException& e) {
    EXPECT_STREQ(GetOriginalExceptionMessage(e), "Snapshot deletion in progress");
    const auto* details = dynamic_cast<const ExceptionDetails*>(&e);
    ASSERT_NE(details, nullptr);
    EXPECT_EQ(details->AdditionalArguments(), (std::list<std::string>{"9", "4"}));
  }
  EXPECT_EQ(coordinator.GetRunningDeletion(), 4u);
  coordinator.ClearDeletion();
  coordinator.SetDeletion(9);
  EXPECT_EQ(coordinator.GetRunningDeletion(), 9u);
}

// ---- The settings ------------------------------------------------------------

TEST(SnapshotSettingsTest, DefinitionsAreGlobalOnlyAndNotEditable) {
  const Config::SettingDefinitionList& migration = Config::GetFsMigrationSettings();
  EXPECT_EQ(&migration, &Config::GetFsMigrationSettings());
  ASSERT_EQ(migration.size(), 5u);
  const char* names[] = {"Snapshot", "State", "StatsSync", "InitialFSVersion", "PreMigrationAuditFsEvents"};
  for (size_t i = 0; i < migration.size(); ++i) {
    EXPECT_EQ(migration[i].target, "FsMigration");
    EXPECT_EQ(migration[i].name, names[i]);
  }
  std::vector<Config::SettingDefinition> all = migration;
  ASSERT_EQ(Config::GetSnapshotsSettings().size(), 1u);
  all.push_back(Config::GetSnapshotsSettings()[0]);
  EXPECT_EQ(all.back().GetFullName(), "Snapshots.Enabled");
  EXPECT_EQ(all.back().typeDescription, " 0 - Disabled; 1 - Enabled (Default)");
  for (const Config::SettingDefinition& definition : all) {
    SCOPED_TRACE(definition.GetFullName());
    EXPECT_EQ(definition.GetType(), TupleElementType::UInt32);
    EXPECT_EQ(definition.effect, Config::SettingDefinition::Effect::Immediate);
    EXPECT_EQ(definition.edit, Config::SettingDefinition::Edit::No);
    EXPECT_EQ(definition.category, 2);
    EXPECT_EQ(definition.encryption, Config::SettingDefinition::Encryption::None);
    EXPECT_EQ(definition.localityFlags, Config::SettingDefinition::kGlobal);
    EXPECT_FALSE(definition.displayFormatter);
  }
  EXPECT_EQ(migration[4].defaultValue.Get(0).GetUInt32(), 0xFFFFFFFFu);
  EXPECT_EQ(all.back().defaultValue.Get(0).GetUInt32(), 1u);
  EXPECT_EQ(migration[3].description, "Keeps initial source stack version before migration");
}

TEST(SnapshotSettingsTest, ValidatorsAndConverter) {
  const Config::SettingDefinitionList& migration = Config::GetFsMigrationSettings();
  const Config::SettingDefinition& stateDefinition = migration[1];
  const Config::SettingDefinition& statsSync = migration[2];
  const Config::SettingDefinition& enabled = Config::GetSnapshotsSettings()[0];

  EXPECT_FALSE(enabled.validator(TupleElement(uint32_t{2})));
  EXPECT_TRUE(enabled.validator(TupleElement(uint32_t{1})));
  EXPECT_FALSE(statsSync.validator(TupleElement(uint32_t{2})));
  EXPECT_FALSE(stateDefinition.validator);
  EXPECT_NO_THROW(stateDefinition.CreateSetting(std::string("4000000000")));
  EXPECT_THROW(enabled.CreateSetting(std::string("2")), SettingValidationFailedException);
  EXPECT_TRUE(migration[0].validator(TupleElement(uint32_t{123})));
  EXPECT_FALSE(migration[0].validator(TupleElement(uint64_t{123})));

  EXPECT_EQ(statsSync.ParseInput("Yes", "Parsing legacy setting"), "1");
  EXPECT_EQ(statsSync.ParseInput("FALSE", "Parsing legacy setting"), "0");
  EXPECT_FALSE(enabled.inputParser);
}

TEST(SnapshotSettingsTest, FindersTakeTheFirstMatch) {
  const std::vector<Config::Setting> settings = {
      Config::Setting("Other.Snapshot", uint32_t{1}),
      Config::Setting("FsMigration.Snapshot", uint32_t{12}),
      Config::Setting("FsMigration.Snapshot", uint32_t{13}),
      Config::Setting("Snapshots.Enabled", uint32_t{2}),
  };
  EXPECT_EQ(FindMigrationSnapshotId(settings), 12u);
  EXPECT_EQ(FindSnapshotsEnabled(settings), true);
  EXPECT_EQ(FindMigrationSnapshotId({}), std::nullopt);
  EXPECT_EQ(FindSnapshotsEnabled({Config::Setting("FsMigration.Snapshot", uint32_t{1})}), std::nullopt);
}

}  // namespace
