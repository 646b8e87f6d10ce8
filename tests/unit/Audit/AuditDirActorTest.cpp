// Switching auditing on against the started file-system actor of a real
// client: the configuration step creates the reserved audit directory through
// the actor's own calls and appends the directory's keys, from a plain thread
// and from inside a resumable actor; the configuration entry point stores
// them; a foreign directory of that name and the actor's refusals end the
// change with their own type and text.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "Actors/ActorCall.h"
#include "AuditFsChain.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "ConfigManager/Client/ClientConfigEntryPoint.h"
#include "ConfigManager/Client/FileSystemActorSettings.h"
#include "ConfigManager/ConfigManagerBase.h"
#include "FileSystem/Actor/FileSystemActorInterfaces.h"
#include "FileSystem/Client/Audit/AuditDirCreator.h"
#include "FileSystem/Client/Audit/AuditTrailHelpers.h"
#include "FileStoreChain.h"
#include "LogCapture.h"
#include "ThrownBy.h"

namespace {

using audit_test::AuditFsChainTest;
using audit_test::FsClient;
using audit_test::Path;
using Settings = std::vector<Config::Setting>;

Config::Setting Auditing(bool on) { return Config::Setting("Audit.FsEvents", uint32_t{on ? 1u : 0u}); }

/// Accepts every caller; what the entry point adds to a global change is
/// the audit step, not the check.
class AcceptingAuthorizer final : public Auth::EntryPointAuthorizer {
 public:
  void Authorize(const AuthorizationParams& /*params*/) const override {}
  void ReportOperation(const std::optional<EntryPointOperation>& /*operation*/) const override {}
};

std::string TypeAndText(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return std::string(typeid(e).name()) + ": " + GetOriginalExceptionMessage(e);
  }
  return {};
}

class AuditDirActorTest : public AuditFsChainTest {
 protected:
  /// The value the setting must carry: the directory's keys as the actor
  /// has them.
  std::string ExpectedValue() {
    const ShareAccess::Access access =
        CallExternal(0, FileSystemOf(), &FileSystemControl::GetAccessData, FileId::ReservedId5());
    EXPECT_TRUE(access.bwdKey.has_value());
    return std::string(access.fwdKey.data(), access.fwdKey.size()) +
           (access.bwdKey ? std::string(access.bwdKey->data(), access.bwdKey->size()) : std::string());
  }

  FsEntry AuditDirEntry() {
    return CallExternal(0, FileSystemOf(), &FileSystem::GetEntry, Path("/.orvik_audit"),
                        FileSystem::GetFlags::Type{0});
  }

  bool AuditDirExists() { return CallExternal(0, FileSystemOf(), &FileSystem::DirExists, Path("/.orvik_audit")); }
};

TEST_F(AuditDirActorTest, SwitchingAuditingOnCreatesTheReservedDirectoryAndAppendsItsKeysLast) {
  const Settings change = {Config::Setting("Other.Thing", std::string("x")), Auditing(true)};
  const Settings stored = AddAuditDirCryptoKeySetting(FileSystemOf(), change);
  const FsEntry audit = AuditDirEntry();
  EXPECT_EQ(audit.fileId, FileId::ReservedId5());
  EXPECT_EQ(audit.type, FsEntry::Type::Dir);
  EXPECT_EQ(GetAuditDirState(FileSystemOf()), AuditDirState::Present);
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

  // Parsed back, they are the keys the actor holds for the directory.
  const ShareAccess::Access parsed = MakeAuditDirCryptoSettingParser(KelsumVersion::V11)->Parse(stored[2]);
  const ShareAccess::Access held =
      CallExternal(0, FileSystemOf(), &FileSystemControl::GetAccessData, FileId::ReservedId5());
  EXPECT_EQ(parsed.fwdKey, held.fwdKey);
  EXPECT_EQ(parsed.bwdKey, held.bwdKey);
}

TEST_F(AuditDirActorTest, ADirectoryAlreadyThereIsKeptAndAnEarlierKeySettingStaysBeforeTheComputedOne) {
  AddAuditDirCryptoKeySetting(FileSystemOf(), {Auditing(true)});
  fs_.First().WriteFile("/.orvik_audit/kept.log", "kept");
  // From inside a resumable actor this time: the calls are awaited there.
  const Config::Setting earlier(kAuditDirCryptoKeySetting, std::string("stale"));
  const Settings stored = InAuditor([&] {
    return AddAuditDirCryptoKeySetting(FileSystemOf(), Settings{Auditing(true), earlier});
  });
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[1], earlier);
  EXPECT_EQ(stored[2].GetStringValue(), ExpectedValue());
  EXPECT_EQ(AuditDirEntry().fileId, FileId::ReservedId5());
  EXPECT_EQ(fs_.First().ReadFile("/.orvik_audit/kept.log"), "kept");
}

TEST_F(AuditDirActorTest, ChangesThatDoNotSwitchAuditingOnComeBackUnchangedAndCreateNothing) {
  const std::vector<Settings> changes = {
      {},
      {Auditing(false)},
      {Config::Setting("Other.FsEvents", uint32_t{1}), Config::Setting("Audit.Other", uint32_t{1})},
  };
  for (const Settings& change : changes) {
    EXPECT_EQ(AddAuditDirCryptoKeySetting(FileSystemOf(), change), change);
    EXPECT_EQ(InAuditor([&] { return AddAuditDirCryptoKeySetting(FileSystemOf(), change); }), change);
  }
  EXPECT_FALSE(AuditDirExists());
  EXPECT_EQ(GetAuditDirState(FileSystemOf()), AuditDirState::Missing);
}

TEST_F(AuditDirActorTest, ADirectoryOfThatNameWithAnOrdinaryIdBlocksAuditing) {
  // Renamed into place, it keeps the ordinary id it was made with.
  FsClient& client = fs_.First();
  client.Close(client.CreateDir("/older"));
  const FileId ordinary =
      CallExternal(0, FileSystemOf(), &FileSystem::GetEntry, Path("/older"), FileSystem::GetFlags::Type{0}).fileId;
  CallExternal(0, FileSystemOf(), &FileSystem::Move, Path("/older"), Path("/.orvik_audit"), false);
  EXPECT_EQ(GetAuditDirState(FileSystemOf()), AuditDirState::Foreign);
  EXPECT_EQ(InAuditor([&] { return GetAuditDirState(FileSystemOf()); }), AuditDirState::Foreign);
  LogCapture log("AuditDirCreator");
  const Thrown thrown =
      ThrownBy<InvalidAuditDirId>([&] { AddAuditDirCryptoKeySetting(FileSystemOf(), {Auditing(true)}); });
  EXPECT_EQ(thrown.message, "Directory .orvik_audit has invalid id.");
  EXPECT_TRUE(thrown.wrapped);
  EXPECT_EQ(log.Count("Reserved audit directory already exists. Cannot enable feature!"), 1) << log.Joined();
  EXPECT_EQ(AuditDirEntry().fileId, ordinary);
}

TEST_F(AuditDirActorTest, AFailureOfTheFileSystemReachesTheCallerOfTheChangeWithItsTypeAndText) {
  // A user who holds only a share below the root cannot create in the root.
  FsClient& admin = fs_.First();
  admin.Close(admin.CreateDir("/Shared"));
  FsClient& user = fs_.AddUser({fs_.ShareOf("/Shared", Permissions{Permission::Full}, "Shared")});
  const std::string direct = TypeAndText([&] { user.Close(user.CreateDir("/.orvik_audit")); });
  ASSERT_FALSE(direct.empty()) << "the user could create in the root";
  EXPECT_EQ(TypeAndText([&] { AddAuditDirCryptoKeySetting(user.Actor(), {Auditing(true)}); }), direct);
  EXPECT_EQ(TypeAndText([&] { InAuditor([&] { AddAuditDirCryptoKeySetting(user.Actor(), {Auditing(true)}); }); }),
            direct);
  EXPECT_FALSE(AuditDirExists());
}

TEST_F(AuditDirActorTest, TheEntryPointStoresTheKeysWithTheChangeThatSwitchesAuditingOn) {
  ClientConfigEntryPoint entryPoint(fs_.First().Chain().ConfigManager(), FileSystemOf(),
                                    std::make_shared<AcceptingAuthorizer>(), AddAuditDirCryptoKeySetting);
  const AuthorizationProvider admin = [] { return AuthorizationParams(PasswordAuthorization{SecureString("pw")}); };
  entryPoint.SetGlobalConfig(admin, {Auditing(true)});
  EXPECT_EQ(AuditDirEntry().fileId, FileId::ReservedId5());
  // Stored with the change, though no one may edit it.
  const ActorRef config = fs_.First().Chain().ConfigManager();
  const Config::Setting key = CallExternal(0, config, &ConfigManagerBase::GetTargetSetting,
                                           std::string("FileSystem"), std::string("AuditDirCryptoKey"));
  EXPECT_EQ(key.GetStringValue(), ExpectedValue());
  EXPECT_TRUE(
      CallExternal(0, config, &ConfigManagerBase::GetTargetSetting, std::string("Audit"), std::string("FsEvents"))
          .GetBool());
}

}  // namespace
