#include "FileSystem/Client/Audit/AuditDirCreator.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/CallableActor.h"
#include "Actors/Mailbox.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "Common/Exceptions.h"
#include "ConfigManager/Client/FileSystemActorSettings.h"
#include "FileSystem/Client/Audit/AuditFileSystem.h"
#include "FileSystem/Client/Audit/AuditTrailHelpers.h"
#include "LogCapture.h"
#include "Metadata/VersionFileIdGenerator.h"
#include "ThrownBy.h"
#include "unit/FileSystemClient/PathTestSupport.h"

namespace {

using PathTest::PathFixture;
using Settings = std::vector<Config::Setting>;

/// The file-system actor's side of the calls, over the administrator's path
/// manager and metadata manager of a real kelsum.
class KelsumFileSystem final : public CallableActor<AuditFileSystem> {
 public:
  KelsumFileSystem(PathManager& paths, FileSystemManager& manager) : paths_(paths), manager_(manager) {}

  bool DirExists(const Path& path) override {
    try {
      return paths_.GetEntry(path, 0).type == FsEntry::Type::Dir;
    } catch (const InvalidPathException&) {
      return false;
    }
  }
  FsEntry GetEntry(const Path& path, uint8_t /*flags*/) override { return paths_.GetEntry(path, 0); }
  void CreateDir(const Path& path) override {
    LinkId parent;
    paths_.CheckCreatePath(path, false, &parent);
    CreateEntryParams params;
    params.type = FsEntry::Type::Dir;
    params.parent = FileId(parent);
    params.name = path.filename().string();
    manager_.Create(params);
    ++created;
  }
  ShareAccess::Access GetAccessData(const FileId& id) override { return manager_.GetAccessData(LinkId(id)); }

  int created = 0;

 private:
  PathManager& paths_;
  FileSystemManager& manager_;
};

/// Applies a configuration change from inside a resumable actor.
class ConfigApplier {
 public:
  virtual ~ConfigApplier() = default;
  virtual Settings Apply(ActorRef fileSystem, Settings settings) = 0;
};

class ConfigApplierActor final : public CallableActor<ConfigApplier> {
 public:
  Settings Apply(ActorRef fileSystem, Settings settings) override {
    return AddAuditDirCryptoKeySetting(fileSystem, settings);
  }
};

Config::Setting Auditing(bool on) { return Config::Setting("Audit.FsEvents", uint32_t{on ? 1u : 0u}); }

// A kelsum whose metadata manager gives ".orvik_audit" in the root the
// reserved id, as the file-system actor's does, and a file-system actor over
// it on real threads.
class AuditDirTest : public PathFixture {
 protected:
  void SetUp() override {
    kelsum_.Manager().Stop();
    generator_ = std::make_unique<VersionFileIdGenerator>(
        kelsum_.Store(), kelsum_.Kelsum().Store().Node(), std::nullopt,
        std::vector<VersionFileIdGenerator::ReservedId>{AuditReservedEntry()});
    kelsum_.Manager().Start(generator_.get());
    fileSystemActor_ = new KelsumFileSystem(Admin(), kelsum_.Manager());
    fileSystem_ = system_.CreateActorOf(system_.GetDispatcher(), "FileSystem", [this] { return fileSystemActor_; });
    applier_ = system_.CreateActorOf(system_.GetDispatcher(), "Applier", [] { return new ConfigApplierActor(); });
  }
  void TearDown() override {
    system_.Stop(std::chrono::seconds(30));
    kelsum_.Manager().Stop();
  }

  /// The setting with the directory's keys as this kelsum has them.
  std::string ExpectedValue() {
    const ShareAccess::Access access = kelsum_.Manager().GetAccessData(LinkId(FileId::ReservedId5()));
    return std::string(access.fwdKey.data(), access.fwdKey.size()) +
           std::string(access.bwdKey->data(), access.bwdKey->size());
  }

  std::unique_ptr<VersionFileIdGenerator> generator_;
  ActorSystem system_{std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(2)};
  KelsumFileSystem* fileSystemActor_ = nullptr;
  ActorRef fileSystem_;
  ActorRef applier_;
};

TEST_F(AuditDirTest, SwitchingAuditingOnCreatesTheReservedDirectoryAndAppendsItsKeysLast) {
  const Settings change = {Config::Setting("Other.Thing", std::string("x")), Auditing(true)};
  const Settings stored = AddAuditDirCryptoKeySetting(fileSystem_, change);
  const FsEntry audit = Admin().GetEntry(".orvik_audit", 0);
  EXPECT_EQ(audit.fileId, FileId::ReservedId5());
  EXPECT_EQ(audit.type, FsEntry::Type::Dir);
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0], change[0]);
  EXPECT_EQ(stored[1], change[1]);
  EXPECT_EQ(stored[2].target, "FileSystem");
  EXPECT_EQ(stored[2].name, "AuditDirCryptoKey");
  EXPECT_EQ(stored[2].GetStringValue().size(), 64u);
  EXPECT_EQ(stored[2].GetStringValue(), ExpectedValue());
  // The configuration manager takes it as its definition says.
  const Config::SettingDefinitionList& definitions = Config::GetFileSystemActorSettings();
  const auto definition = std::find_if(definitions.begin(), definitions.end(), [](const auto& candidate) {
    return candidate.GetFullName() == kAuditDirCryptoKeySetting;
  });
  ASSERT_NE(definition, definitions.end());
  EXPECT_TRUE(stored[2].Fits(*definition));

  // Parsed back, the keys open the directory for a user who holds nothing
  // but the audit share.
  EntryKey auditDir;
  auditDir.fileId = audit.fileId;
  auditDir.linkId = audit.linkId;
  File(auditDir, "trail.log");
  const ShareAccess::Access parsed = MakeAuditDirCryptoSettingParser(KelsumVersion::V11)->Parse(stored[2]);
  const ShareAccessList shares = AddAuditShare(Logger("AuditDirTest"), parsed, {});
  ASSERT_EQ(shares.size(), 1u);
  EXPECT_EQ(User(shares).GetEntry(".orvik_audit/TRAIL.log", 0).name, "trail.log");
}

TEST_F(AuditDirTest, ADirectoryAlreadyThereIsKeptAndAnEarlierKeySettingStaysBeforeTheComputedOne) {
  AddAuditDirCryptoKeySetting(fileSystem_, {Auditing(true)});
  ASSERT_EQ(fileSystemActor_->created, 1);
  // From inside a resumable actor this time: the calls are awaited there.
  const Config::Setting earlier(kAuditDirCryptoKeySetting, std::string("stale"));
  const Settings stored =
      CallExternal(0, applier_, &ConfigApplier::Apply, fileSystem_, Settings{Auditing(true), earlier});
  EXPECT_EQ(fileSystemActor_->created, 1);
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[1], earlier);
  EXPECT_EQ(stored[2].GetStringValue(), ExpectedValue());
}

TEST_F(AuditDirTest, ChangesThatDoNotSwitchAuditingOnComeBackUnchangedAndCreateNothing) {
  const std::vector<Settings> changes = {
      {},
      {Auditing(false)},
      {Config::Setting("Other.FsEvents", uint32_t{1}), Config::Setting("Audit.Other", uint32_t{1})},
  };
  for (const Settings& change : changes) {
    EXPECT_EQ(AddAuditDirCryptoKeySetting(fileSystem_, change), change);
    EXPECT_EQ(CallExternal(0, applier_, &ConfigApplier::Apply, fileSystem_, change), change);
  }
  EXPECT_EQ(fileSystemActor_->created, 0);
  EXPECT_EQ(GetAuditDirState(fileSystem_), AuditDirState::Missing);
}

TEST_F(AuditDirTest, ADirectoryOfThatNameWithAnOrdinaryIdBlocksAuditing) {
  CreateEntryParams params;
  params.type = FsEntry::Type::Dir;
  params.parent = FileId::Root();
  params.name = ".orvik_audit";
  params.presetId = FileId(777, kelsum_.Kelsum().Store().Node());
  params.hasPresetId = true;
  kelsum_.Manager().Create(params);
  EXPECT_EQ(GetAuditDirState(fileSystem_), AuditDirState::Foreign);
  LogCapture log("AuditDirCreator");
  const Thrown thrown =
      ThrownBy<InvalidAuditDirId>([&] { AddAuditDirCryptoKeySetting(fileSystem_, {Auditing(true)}); });
  EXPECT_EQ(thrown.message, "Directory .orvik_audit has invalid id.");
  EXPECT_TRUE(thrown.wrapped);
  EXPECT_EQ(log.Count("Reserved audit directory already exists. Cannot enable feature!"), 1) << log.Joined();
  EXPECT_EQ(fileSystemActor_->created, 0);
}

TEST(AuditDirCryptoSetting, TheValueSplitsIntoKeysByFormat) {
  const std::string k1(32, 'a');
  const std::string k2(32, 'b');
  struct Case {
    KelsumVersion version;
    std::string value;
    std::string key;
    std::optional<std::string> second;
  };
  const std::vector<Case> cases = {
      {KelsumVersion::V11, k1 + k2, k1, k2},
      {KelsumVersion::V6, k1 + k2 + "tail", k1, k2},
      {KelsumVersion::V11, k1, k1, std::string()},
      {KelsumVersion::V11, k1 + "short", k1, std::string("short")},
      {KelsumVersion::V11, "", "", std::nullopt},
      {KelsumVersion::V4, k1 + k2 + "tail", k1 + k2 + "tail", std::nullopt},
      {KelsumVersion::V3, "seven b", "seven b", std::nullopt},
      {KelsumVersion::V4, "", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version.ToString() + " " + std::to_string(c.value.size()));
    const ShareAccess::Access access =
        MakeAuditDirCryptoSettingParser(c.version)->Parse(Config::Setting(kAuditDirCryptoKeySetting, c.value));
    EXPECT_EQ(std::string(access.fwdKey.data(), access.fwdKey.size()), c.key);
    ASSERT_EQ(access.bwdKey.has_value(), c.second.has_value());
    if (c.second) {
      EXPECT_EQ(std::string(access.bwdKey->data(), access.bwdKey->size()), *c.second);
    }
    EXPECT_TRUE(access.permissions.IsEmpty());
  }
  EXPECT_THROW(MakeAuditDirCryptoSettingParser(KelsumVersion::V11)
                   ->Parse(Config::Setting(kAuditDirCryptoKeySetting, std::string(31, 'x'))),
               std::out_of_range);
}

TEST(AuditShare, IsAddedOnceWithItsKeysAndNamedOnlyBelowFormat6) {
  KvHelpersTest::KelsumScope version(KelsumVersion::V11);
  const Logger logger("AuditShareTest");
  ShareAccess::Access keys;
  keys.fwdKey = SecureString(32, 'f');
  keys.bwdKey = SecureString(32, 'b');
  keys.permissions = Permissions{Permission::Read};
  ShareAccess other;
  other.rootId = FileId(12, 3);
  other.principals.push_back({{7}, Permissions{Permission::Read}});

  const ShareAccessList added = AddAuditShare(logger, keys, {other});
  ASSERT_EQ(added.size(), 2u);
  const ShareAccess& audit = added[1];
  EXPECT_EQ(audit.rootId, FileId::ReservedId5());
  ASSERT_EQ(audit.principals.size(), 1u);
  EXPECT_EQ(audit.principals[0].principalId, (std::array<uint8_t, 16>{}));
  EXPECT_EQ(audit.principals[0].permissions, Permissions{Permission::Full});
  EXPECT_EQ(audit.access.permissions, Permissions{Permission::Full}) << "not taken from the keys' access";
  EXPECT_EQ(audit.access.fwdKey, keys.fwdKey);
  EXPECT_EQ(audit.access.bwdKey, keys.bwdKey);
  EXPECT_FALSE(audit.name.has_value());
  EXPECT_TRUE(IsAuditShare(audit));
  EXPECT_EQ(AddAuditShare(logger, keys, added).size(), 2u) << "already there";

  ShareAccess::Access noKeys;
  EXPECT_EQ(AddAuditShare(logger, noKeys, {other}).size(), 1u);

  // The reserved id alone does not make the audit share.
  ShareAccess twoEntries = audit;
  twoEntries.principals.push_back(audit.principals[0]);
  ShareAccess otherEntry = audit;
  otherEntry.principals[0].permissions = Permissions{Permission::Read};
  for (const ShareAccess& lookalike : {twoEntries, otherEntry}) {
    EXPECT_FALSE(IsAuditShare(lookalike));
    const ShareAccessList beside = AddAuditShare(logger, keys, {lookalike});
    ASSERT_EQ(beside.size(), 2u);
    EXPECT_TRUE(IsAuditShare(beside[1]));
  }

  KvHelpersTest::KelsumScope older(KelsumVersion::V4);
  EXPECT_EQ(AddAuditShare(logger, keys, {}).at(0).name, std::optional<std::string>(".orvik_audit"));
}

TEST_F(AuditDirTest, AFailureOfTheFileSystemReachesTheCallerOfTheChangeWithItsTypeAndText) {
  // A user who holds only a share below the root cannot create in the root.
  const EntryKey shared = Dir(Root(), "Shared");
  PathManager& user = User({ShareOf(shared, "Shared")});
  auto* userSide = new KelsumFileSystem(user, UserMetadata());
  const ActorRef userFileSystem =
      system_.CreateActorOf(system_.GetDispatcher(), "UserFileSystem", [userSide] { return userSide; });
  std::string direct;
  try {
    LinkId parent;
    user.CheckCreatePath(".orvik_audit", false, &parent);
    UserMetadata().Create(FsManagerTest::Entry(FsEntry::Type::Dir, FileId(parent), ".orvik_audit"));
  } catch (const std::exception& e) {
    direct = std::string(typeid(e).name()) + GetOriginalExceptionMessage(e);
  }
  ASSERT_FALSE(direct.empty()) << "the user could create in the root";
  for (const bool fromActor : {false, true}) {
    SCOPED_TRACE(fromActor);
    std::string thrown;
    try {
      if (fromActor) {
        CallExternal(0, applier_, &ConfigApplier::Apply, userFileSystem, Settings{Auditing(true)});
      } else {
        AddAuditDirCryptoKeySetting(userFileSystem, {Auditing(true)});
      }
    } catch (const std::exception& e) {
      thrown = std::string(typeid(e).name()) + GetOriginalExceptionMessage(e);
    }
    EXPECT_EQ(thrown, direct);
  }
  EXPECT_EQ(userSide->created, 0);
}

}  // namespace
