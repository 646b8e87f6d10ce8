// The audit directory's rules as users meet them: the file-system facade
// over a started file-system actor on the real chain, for an administrator
// and for an ordinary user who reaches the directory through its share.
// Every operation, by path (every spelling: ".", "..", letter case, slashes)
// and by id, is either refused with AuthorizationException before it reaches
// the actor, or served.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include "Actors/ActorCall.h"
#include "Audit/Utils/Access.h"
#include "Common/Buffers/MemRange.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Common/Exceptions.h"
#include "Common/Kelsum/KelsumCapabilities.h"
#include "ConfigManager/Settings/Setting.h"
#include "FileSystem/Client/Audit/AuditDirCreator.h"
#include "FileSystem/Actor/FileSystemActorInterfaces.h"
#include "FileSystem/Facade/FileSystemAspects.h"
#include "FileSystem/Interface/FileSystem.h"
#include "FileStoreChain.h"
#include "FileSystemActorChain.h"
#include "Metadata/DirReaderCommon.h"
#include "Platform/Unix/FsPlatformHelperBase.h"
#include "ThrownBy.h"

namespace {

using fs_test::FileSystemActorChain;
using fs_test::FsClient;
using fs_test::Path;

constexpr uint32_t kLive = 0xFFFFFFFF;
const std::string kLog = "/.orvik_audit/log.json";

MemRange Bytes(const std::string& text) {
  return MemRange(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

/// What one side (administrator or ordinary user) works with.
struct Side {
  FsClient* client = nullptr;
  std::unique_ptr<FileSystemAspects> facade;
  /// The log file as this side's actor knows it, taken on the actor
  /// directly: a context the facade never handed out.
  FileContext log;
};

/// Refused: the audit directory's AuthorizationException. Served: no
/// failure at all. Passed: not refused by the rules, though the actor may
/// fail the call for a reason of its own.
enum class Verdict { Refused, Served, Passed };

struct Case {
  const char* name;
  Verdict user;
  Verdict admin;
  std::function<void(Side&)> call;
};

class FileSystemAuditAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs_.Ready()) << "The S3 server did not start: run ./dev deps";
    FsClient& first = fs_.First();
    // The audit trail's own writes reach the actor directly.
    first.Close(first.CreateDir("/.orvik_audit"));
    ASSERT_TRUE(first.Actor() != nullptr);
    ASSERT_EQ(
        CallExternal(0, first.Actor(), &FileSystem::GetEntry, Path("/.orvik_audit"), FileSystem::GetFlags::Type{0})
            .fileId,
        FileId::ReservedId5());
    first.Close(first.CreateDir("/.orvik_audit/2026"));
    first.Close(first.WriteFile(kLog, "{\"line\":1}\n"));
    first.Close(first.CreateDir("/docs"));
    first.Close(first.WriteFile("/docs/a.txt", "plain"));
    // Names that only look like the directory.
    first.Close(first.CreateDir("/docs/.orvik_audit"));
    first.Close(first.CreateDir("/.orvik_auditx"));

    admin_.client = &first;
    admin_.facade = std::make_unique<FileSystemAspects>(first.Actor(), nullptr);
    admin_.facade->SetAdministrator(true);
    admin_.log = FsClient::ContextOf(first.Open(kLog, DesiredAccess::kRead));

    const ShareAccess docs = fs_.ShareOf("/docs", Permissions(Permission::Full), "docs");
    const ShareAccess audit = fs_.ShareOf("/.orvik_audit", Permissions(Permission::Full), ".orvik_audit");
    fs_.Sync(first, first);
    FsClient& user = fs_.AddUser({docs, audit});
    user.Chain().Synchronize();
    user_.client = &user;
    user_.facade = std::make_unique<FileSystemAspects>(user.Actor(), nullptr);
    user_.log = FsClient::ContextOf(user.Open(kLog, DesiredAccess::kRead));
  }

  static std::vector<Case> Cases();

  /// Runs the case on one side: a refusal must be the audit directory's, and
  /// a served call must not fail at all.
  static void Expect(const Case& c, Side& side, Verdict verdict, const char* who) {
    SCOPED_TRACE(std::string(c.name) + " as " + who);
    if (verdict == Verdict::Refused) {
      const Thrown thrown = ThrownBy<AuthorizationException>([&] { c.call(side); });
      EXPECT_EQ(thrown.message, "Authorization exception.");
    } else {
      try {
        c.call(side);
      } catch (const AuthorizationException& e) {
        ADD_FAILURE() << "refused: " << GetOriginalExceptionMessage(e);
      } catch (const std::exception& e) {
        if (verdict == Verdict::Served) {
          ADD_FAILURE() << "failed: " << GetOriginalExceptionMessage(e);
        }
      }
    }
  }

  FileSystemActorChain fs_;
  Side admin_;
  Side user_;
};

std::vector<Case> FileSystemAuditAccessTest::Cases() {
  using V = Verdict;
  const auto read = [](const Path& path) {
    return [path](Side& s) { s.facade->GetEntry(path, FileSystem::GetFlags::Type{0}); };
  };
  std::vector<Case> cases = {
      // Reading: administrators only; every spelling of the directory.
      {"GetEntry dir", V::Refused, V::Served, read("/.orvik_audit")},
      {"GetEntry dir/", V::Refused, V::Served, read("/.orvik_audit/")},
      {"GetEntry relative", V::Refused, V::Served, read(".orvik_audit")},
      {"GetEntry dir/.", V::Refused, V::Served, read("/.orvik_audit/.")},
      {"GetEntry ./dir", V::Refused, V::Served, read("/./.orvik_audit")},
      {"GetEntry docs/../dir", V::Refused, V::Served, read("/docs/../.orvik_audit")},
      {"GetEntry ../dir", V::Refused, V::Passed, read("/../.orvik_audit")},
      {"GetEntry log", V::Refused, V::Served, read(kLog)},
      {"GetEntry dir/./log", V::Refused, V::Served, read("/.orvik_audit/./log.json")},
      {"GetEntry docs/../dir/log", V::Refused, V::Served, read("/docs/../.orvik_audit/log.json")},
      {"GetEntry upper case", V::Refused, V::Served, read("/.ORVIK_AUDIT/log.json")},
      {"FileExists log", V::Refused, V::Served, [](Side& s) { s.facade->FileExists(kLog); }},
      {"DirExists dir", V::Refused, V::Served, [](Side& s) { s.facade->DirExists("/.Orvik_Audit"); }},
      {"IsDirEmpty dir", V::Refused, V::Served, [](Side& s) { s.facade->IsDirEmpty("/.orvik_audit/2026"); }},
      {"ReadDir dir", V::Refused, V::Served, [](Side& s) { s.facade->ReadDir("/.orvik_audit"); }},
      {"ReadDirPartial dir", V::Refused, V::Served,
       [](Side& s) { s.facade->ReadDirPartial("/.orvik_audit/", Tuple(), 10); }},
      {"ReadLink log", V::Refused, V::Passed, [](Side& s) { s.facade->ReadLink(kLog); }},
      {"Open log to read", V::Refused, V::Served,
       [](Side& s) { s.facade->Close(s.facade->Open(kLog, DesiredAccess::kRead, {}, false)); }},
      {"ListAttributes log", V::Refused, V::Served, [](Side& s) { s.facade->ListAttributes(kLog); }},
      {"GetAttribute log", V::Refused, V::Served,
       [](Side& s) {
         MutableBuffer value;
         s.facade->GetAttribute(kLog, GetAttrParams{"user.x", 0, 0}, &value);
       }},
      {"IsPinned log", V::Refused, V::Served, [](Side& s) { s.facade->IsPinned(kLog); }},
      {"GetRemoteUploadState log", V::Refused, V::Served, [](Side& s) { s.facade->GetRemoteUploadState(kLog); }},
      {"GetEntriesState", V::Refused, V::Served,
       [](Side& s) {
         s.facade->GetEntriesState({Path("/docs/a.txt"), Path(kLog)});
       }},
      // Changing anything inside: nobody.
      {"Create inside", V::Refused, V::Refused, [](Side& s) { s.facade->Create("/.orvik_audit/new", {}); }},
      {"Create via ..", V::Refused, V::Refused, [](Side& s) { s.facade->Create("/docs/../.orvik_audit/new", {}); }},
      {"Open log to write", V::Refused, V::Refused,
       [](Side& s) { s.facade->Open(kLog, DesiredAccess::kWrite, {}, false); }},
      {"Open creating", V::Refused, V::Refused,
       [](Side& s) { s.facade->Open("/.orvik_audit/n", DesiredAccess::kRead, {}, true); }},
      {"CreateDir inside", V::Refused, V::Refused, [](Side& s) { s.facade->CreateDir("/.orvik_audit/d"); }},
      {"SetEndOfFile log", V::Refused, V::Refused, [](Side& s) { s.facade->SetEndOfFile(kLog, 0); }},
      {"SetEndOfFile dir/./log", V::Refused, V::Refused,
       [](Side& s) { s.facade->SetEndOfFile("/.orvik_audit/./log.json", 0); }},
      {"SetUpdateTime log", V::Refused, V::Refused, [](Side& s) { s.facade->SetUpdateTime(kLog, 1); }},
      {"SetUpdateTime dir", V::Refused, V::Refused, [](Side& s) { s.facade->SetUpdateTime("/.ORVIK_AUDIT", 1); }},
      {"SetUnixMode log", V::Refused, V::Refused, [](Side& s) { s.facade->SetUnixMode(kLog, 0600); }},
      {"SetUnixOwner log", V::Refused, V::Refused,
       [](Side& s) {
         s.facade->SetUnixOwner(kLog, UnixPermissions::Owner{1, 1});
       }},
      {"SetAttribute log", V::Refused, V::Refused,
       [](Side& s) {
         s.facade->SetAttribute(kLog, SetAttrParams{"user.x", 0, 0, 0}, Bytes("v"));
       }},
      {"RemoveAttribute log", V::Refused, V::Refused, [](Side& s) { s.facade->RemoveAttribute(kLog, "user.x"); }},
      {"ValidateRemoveAttribute log", V::Refused, V::Refused,
       [](Side& s) { s.facade->ValidateRemoveAttribute(kLog); }},
      {"PreHydrate log", V::Refused, V::Refused, [](Side& s) { s.facade->PreHydrate(kLog); }},
      {"GetDirectLink log", V::Refused, V::Refused, [](Side& s) { s.facade->GetDirectLink(kLog, 0); }},
      {"Move out", V::Refused, V::Refused, [](Side& s) { s.facade->Move(kLog, "/docs/moved", false); }},
      {"Move in", V::Refused, V::Refused,
       [](Side& s) { s.facade->Move("/docs/a.txt", "/docs/../.orvik_audit/a.txt", false); }},
      {"Move the dir", V::Refused, V::Refused,
       [](Side& s) { s.facade->Move("/.orvik_audit", "/docs/audit", false); }},
      {"CreateLink to inside", V::Refused, V::Refused,
       [](Side& s) { s.facade->CreateLink("/docs/l", "/.orvik_audit/log.json"); }},
      {"CreateLink inside", V::Refused, V::Refused,
       [](Side& s) { s.facade->CreateLink("/.orvik_audit/l", "/docs/a.txt"); }},
      // Files backed by outside objects: created, changed and read like any file.
      {"CreateHttpFile inside", V::Refused, V::Refused,
       [](Side& s) { s.facade->CreateHttpFile("/.orvik_audit/h", "http://127.0.0.1:9/x", std::nullopt); }},
      {"CreateSingleObjectFile inside", V::Refused, V::Refused,
       [](Side& s) { s.facade->CreateSingleObjectFile("/.Orvik_Audit/s", "store", "key", std::nullopt); }},
      {"UpdateHttpFileUrl log", V::Refused, V::Refused,
       [](Side& s) { s.facade->UpdateHttpFileUrl("/docs/../.orvik_audit/log.json", "http://127.0.0.1:9/y", 1); }},
      {"GetExternalFileInfo log", V::Refused, V::Passed, [](Side& s) { s.facade->GetExternalFileInfo(kLog); }},
      {"IsExternalFile log", V::Refused, V::Served, [](Side& s) { s.facade->IsExternalFile(kLog, kLive); }},
      // The directory itself is never deleted.
      {"DeleteDir dir", V::Refused, V::Refused, [](Side& s) { s.facade->DeleteDir("/.orvik_audit"); }},
      {"DeleteDir Dir/", V::Refused, V::Refused, [](Side& s) { s.facade->DeleteDir("/.Orvik_Audit/"); }},
      {"DeleteDir docs/../dir", V::Refused, V::Refused,
       [](Side& s) { s.facade->DeleteDir("/docs/../.orvik_audit"); }},
      {"ValidateDelete dir", V::Refused, V::Refused,
       [](Side& s) { s.facade->ValidateDelete("/.orvik_audit", FileId::ReservedId5()); }},
      {"ValidateDelete log", V::Refused, V::Served, [](Side& s) { s.facade->ValidateDelete(kLog, FileId()); }},
      // By id, with a context taken on the actor directly.
      {"GetEntryById log", V::Refused, V::Served, [](Side& s) { s.facade->GetEntryById(s.log); }},
      {"GetEntryByIdOptionallyDecrypted log", V::Refused, V::Served,
       [](Side& s) { s.facade->GetEntryByIdOptionallyDecrypted(s.log); }},
      {"GetEntryPath log", V::Refused, V::Served,
       [](Side& s) { s.facade->GetEntryPath(FileId(s.log.linkId), kLive); }},
      {"GetEntryPath dir", V::Refused, V::Served,
       [](Side& s) { s.facade->GetEntryPath(FileId::ReservedId5(), kLive); }},
      {"Read log", V::Refused, V::Served,
       [](Side& s) {
         std::string bytes(4, '\0');
         BasicMutableBuffer buffer(bytes.data(), bytes.size());
         s.facade->Read(s.log, &buffer, 0);
       }},
      {"ListAttributesById log", V::Refused, V::Served, [](Side& s) { s.facade->ListAttributesById(s.log); }},
      {"Write log", V::Refused, V::Refused, [](Side& s) { s.facade->Write(s.log, Bytes("x"), 0); }},
      {"SetEndOfFileById log", V::Refused, V::Refused, [](Side& s) { s.facade->SetEndOfFileById(s.log, 0); }},
      {"SetUpdateTimeById log", V::Refused, V::Refused, [](Side& s) { s.facade->SetUpdateTimeById(s.log, 1); }},
      {"SetUnixModeById log", V::Refused, V::Refused,
       [](Side& s) { s.facade->SetUnixModeById(FileId(s.log.linkId), 0600); }},
      // The entry's own id reaches the entry as its link does.
      {"SetUnixModeById log by its own id", V::Refused, V::Refused,
       [](Side& s) { s.facade->SetUnixModeById(s.log.fileId, 0600); }},
      {"SetUnixModeById dir", V::Refused, V::Refused,
       [](Side& s) { s.facade->SetUnixModeById(FileId::ReservedId5(), 0700); }},
      // Ordinary paths that only look like the directory are served.
      {"GetEntry docs/.orvik_audit", V::Served, V::Served, read("/docs/.orvik_audit")},
      {"CreateDir docs/.orvik_audit/x", V::Served, V::Served,
       [](Side& s) { s.facade->Close(s.facade->CreateDir("/docs/.orvik_audit/x")); }},
      {"GetEntry docs/a", V::Served, V::Served, read("/docs/a.txt")},
      {"SetEndOfFile docs/a", V::Served, V::Served, [](Side& s) { s.facade->SetEndOfFile("/docs/a.txt", 5); }},
      {"SetUpdateTime docs/a", V::Served, V::Served,
       [](Side& s) { s.facade->SetUpdateTime("/docs/a.txt", 1700000000000000); }},
  };
  return cases;
}

TEST_F(FileSystemAuditAccessTest, EveryOperationOnTheDirectoryIsRefusedOrServedByWhoAsksAndHow) {
  for (const Case& c : Cases()) {
    Expect(c, user_, c.user, "user");
    Expect(c, admin_, c.admin, "administrator");
  }
}

TEST_F(FileSystemAuditAccessTest, OnlyAdministratorsSeeTheDirectoryInTheRootAndDeleteItsLogs) {
  const auto hasAuditDir = [](const std::vector<FsEntry>& entries) {
    for (const FsEntry& entry : entries) {
      if (entry.fileId == FileId::ReservedId5()) {
        return true;
      }
    }
    return false;
  };
  // The actor lists it for both; the facade hides it from the ordinary user.
  ASSERT_TRUE(hasAuditDir(CallExternal(0, user_.client->Actor(), &FileSystem::ReadDir, Path("/"))));
  EXPECT_FALSE(hasAuditDir(user_.facade->ReadDir("/")));
  EXPECT_FALSE(hasAuditDir(user_.facade->ReadDirPartial("/", Tuple(), 100).entries));
  EXPECT_TRUE(hasAuditDir(admin_.facade->ReadDir("/")));
  EXPECT_TRUE(hasAuditDir(admin_.facade->ReadDirPartial("/", Tuple(), 100).entries));

  // Log files go only by an administrator's hand; the directory stays.
  EXPECT_TRUE(ThrownBy<AuthorizationException>([&] { user_.facade->Delete("/.orvik_audit/./log.json"); }).thrown);
  EXPECT_TRUE(admin_.facade->FileExists(kLog));
  admin_.facade->Delete("/.orvik_audit/./log.json");
  EXPECT_FALSE(admin_.facade->FileExists(kLog));
  EXPECT_TRUE(ThrownBy<AuthorizationException>([&] { user_.facade->DeleteDir("/.orvik_audit/2026"); }).thrown);
  admin_.facade->DeleteDir("/.orvik_audit/2026");
  EXPECT_FALSE(admin_.facade->DirExists("/.orvik_audit/2026"));
  EXPECT_TRUE(ThrownBy<AuthorizationException>([&] { admin_.facade->DeleteDir("/.orvik_audit"); }).thrown);
  EXPECT_TRUE(admin_.facade->DirExists("/.orvik_audit"));
}

TEST_F(FileSystemAuditAccessTest, AnAdministratorDemotedLosesTheDirectory) {
  admin_.facade->SetAdministrator(false);
  EXPECT_TRUE(ThrownBy<AuthorizationException>([&] {
                admin_.facade->GetEntry(kLog, FileSystem::GetFlags::Type{0});
              }).thrown);
  admin_.facade->SetAdministrator(true);
  EXPECT_EQ(admin_.facade->GetEntry(kLog, FileSystem::GetFlags::Type{0}).fileId, admin_.log.fileId);
}

TEST_F(FileSystemAuditAccessTest, AUserHoldingOnlyTheAuditShareReachesTheDirectoryOnTheActorAndNotThroughTheFacade) {
  // The share as the client adds it to every list: the audit principal, no
  // name from format 6 on.
  const ShareAccessList shares = AddAuditShare(
      Logger("FileSystem"), fs_.ShareOf("/.orvik_audit", Permissions(Permission::Full), ".orvik_audit").access, {});
  ASSERT_EQ(shares.size(), 1u);
  ASSERT_TRUE(IsAuditShare(shares[0]));
  FsClient& user = fs_.AddUser(shares);
  user.Chain().Synchronize();
  // The audit trail writes through the actor: the directory, its logs and a
  // new month directory with a log in it.
  EXPECT_EQ(
      CallExternal(0, user.Actor(), &FileSystem::GetEntry, Path("/.orvik_audit"), FileSystem::GetFlags::Type{0})
          .fileId,
      FileId::ReservedId5());
  EXPECT_EQ(user.ReadFile(kLog), "{\"line\":1}\n");
  user.Close(user.CreateDir("/.orvik_audit/2027"));
  user.Close(user.WriteFile("/.orvik_audit/2027/next.json", "{\"line\":2}\n"));
  EXPECT_EQ(user.ReadFile("/.orvik_audit/2027/next.json"), "{\"line\":2}\n");
  // The user, through the facade, neither sees nor reads it.
  FileSystemAspects facade(user.Actor(), nullptr);
  EXPECT_EQ(ThrownBy<AuthorizationException>([&] { facade.GetEntry(kLog, FileSystem::GetFlags::Type{0}); }).message,
            "Authorization exception.");
  for (const FsEntry& entry : facade.ReadDir("/")) {
    EXPECT_NE(entry.fileId, FileId::ReservedId5()) << entry.name;
  }
}

TEST_F(FileSystemAuditAccessTest, TheCheckByIdAsksTheActorForEveryKindAndItsFailureEndsTheOperation) {
  // An entry outside the user's shares: the actor has no access data for it.
  FsClient& first = *admin_.client;
  first.Close(first.WriteFile("/private.txt", "mine"));
  const FileId privateId =
      CallExternal(0, first.Actor(), &FileSystem::GetEntry, Path("/private.txt"), FileSystem::GetFlags::Type{0})
          .fileId;
  fs_.Sync(first, *user_.client);
  const FileId logId(user_.log.linkId);
  const auto failure = [&](const FileId& id) {
    try {
      static_cast<void>(CallExternal(0, user_.client->Actor(), &FileSystemControl::GetAccessData, id));
    } catch (const std::exception& e) {
      return std::string(typeid(e).name()) + ": " + GetOriginalExceptionMessage(e);
    }
    return std::string();
  };
  const std::string expected = failure(privateId);
  ASSERT_FALSE(expected.empty()) << "the actor gives access data for an entry outside the user's shares";
  const auto thrown = [](const std::function<void()>& call) {
    try {
      call();
    } catch (const std::exception& e) {
      return std::string(typeid(e).name()) + ": " + GetOriginalExceptionMessage(e);
    }
    return std::string();
  };
  const std::string refused = thrown([] { ORVIK_THROW(AuthorizationException()); });
  const std::string notOffered = thrown([] { ORVIK_THROW(NotImplementedException()); });
  struct Case {
    AuditRestrictType type;
    const char* user;  // on the log inside the directory
    const char* admin;
  };
  const char* const r = refused.c_str();
  const char* const n = notOffered.c_str();
  const char* const ok = "";
  const std::vector<Case> cases = {
      {AuditRestrictType::Create, r, r},          {AuditRestrictType::Read, r, ok},
      {AuditRestrictType::ReadAttributes, r, ok}, {AuditRestrictType::WriteAttributes, r, r},
      {AuditRestrictType::DirectLink, r, r},      {AuditRestrictType::Pin, r, ok},
      {AuditRestrictType::PreHydrate, r, r},      {AuditRestrictType::Move, n, n},
      {AuditRestrictType::CreateLink, n, n},      {AuditRestrictType::Delete, r, ok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    for (const bool administrator : {false, true}) {
      SCOPED_TRACE(administrator ? "administrator" : "user");
      const ActorRef actor = user_.client->Actor();
      // The actor's failure comes first, whatever the kind and the caller.
      EXPECT_EQ(thrown([&] { AwaitCheckAuditDirAccessById(actor, c.type, administrator, privateId); }), expected);
      EXPECT_EQ(thrown([&] { AwaitCheckAuditDirAccessById(actor, c.type, administrator, logId); }),
                administrator ? c.admin : c.user);
    }
  }
  // Through the facade: the failure reaches the caller before the operation
  // is watched, counted or sent, and the mode stays as it was.
  const FileSystemPerformance before = user_.facade->CopyPerformance();
  EXPECT_EQ(thrown([&] { user_.facade->SetUnixModeById(privateId, 0600); }), expected);
  const FileSystemPerformance after = user_.facade->CopyPerformance();
  EXPECT_EQ(after.all.count + after.all.failures, before.all.count + before.all.failures);
  EXPECT_EQ(thrown([&] { user_.facade->SetUnixModeById(logId, 0600); }), refused);
}

TEST_F(FileSystemAuditAccessTest, AUserWhoseSettingsCarryTheAuditKeysReachesTheDirectoryFromTheStart) {
  // The keys as the setting carries them: the key, then the second key from
  // format 5 on.
  const ShareAccess::Access keys =
      fs_.ShareOf("/.orvik_audit", Permissions(Permission::Full), ".orvik_audit").access;
  std::string value(keys.fwdKey.begin(), keys.fwdKey.end());
  if (GetKelsumContext().GetKelsumVersion() > KelsumVersion::V4 && keys.bwdKey.has_value()) {
    value.append(keys.bwdKey->begin(), keys.bwdKey->end());
  }
  // A user who holds no share of their own: the directory is theirs only
  // through the keys of the settings, and nothing changes their access
  // after the start.
  fs_test::FsClientOptions options;
  options.shares = ShareAccessList{};
  options.settings = {Config::Setting(kAuditDirCryptoKeySetting, value)};
  FsClient& user = fs_.AddClient(options);
  user.Chain().Synchronize();
  EXPECT_EQ(
      CallExternal(0, user.Actor(), &FileSystem::GetEntry, Path("/.orvik_audit"), FileSystem::GetFlags::Type{0})
          .fileId,
      FileId::ReservedId5());
  EXPECT_EQ(user.ReadFile(kLog), "{\"line\":1}\n");
  // The audit trail's next log lands beside it.
  user.Close(user.WriteFile("/.orvik_audit/2026/next.json", "{\"line\":2}\n"));
  EXPECT_EQ(user.ReadFile("/.orvik_audit/2026/next.json"), "{\"line\":2}\n");
}

TEST_F(FileSystemAuditAccessTest, APathThroughLinksGetsTheAnswerOfThePlaceItLeadsTo) {
  FsClient& first = *admin_.client;
  // Made on the actor, as another client may have made them: a link to the
  // root, one to the directory itself, and a second log to delete.
  first.Close(first.CreateLink("/docs/r", "/"));
  first.Close(first.CreateLink("/docs/in", "/.orvik_audit"));
  first.Close(first.WriteFile("/.orvik_audit/old.json", "{\"line\":0}\n"));
  fs_.Sync(first, *user_.client);
  const std::string log = "/docs/r/.orvik_audit/log.json";
  const auto read = [](const Path& path, FileSystem::GetFlags::Type flags) {
    return [path, flags](Side& s) { s.facade->GetEntry(path, flags); };
  };
  using V = Verdict;
  const std::vector<Case> cases = {
      {"GetEntry log", V::Refused, V::Served, read(log, 0)},
      {"GetEntry dir", V::Refused, V::Served, read("/docs/r/.orvik_audit", 0)},
      {"GetEntry the link into it, followed", V::Refused, V::Served,
       read("/docs/in", FileSystem::GetFlags::kFollowLinks)},
      {"GetEntry the link into it itself", V::Served, V::Served, read("/docs/in", 0)},
      {"GetEntry log through the link into it", V::Refused, V::Served, read("/docs/in/log.json", 0)},
      {"FileExists log", V::Refused, V::Served, [&](Side& s) { s.facade->FileExists(log); }},
      {"ReadDir dir", V::Refused, V::Served, [](Side& s) { s.facade->ReadDir("/docs/r/.orvik_audit"); }},
      {"Open log to read", V::Refused, V::Served,
       [&](Side& s) { s.facade->Close(s.facade->Open(log, DesiredAccess::kRead, {}, false)); }},
      {"GetAttribute log", V::Refused, V::Served,
       [&](Side& s) {
         MutableBuffer value;
         s.facade->GetAttribute(log, GetAttrParams{"user.x", 0, 0}, &value);
       }},
      {"IsExternalFile log", V::Refused, V::Served,
       [](Side& s) { s.facade->IsExternalFile("/docs/in/log.json", kLive); }},
      {"Create inside", V::Refused, V::Refused, [](Side& s) { s.facade->Create("/docs/r/.orvik_audit/new", {}); }},
      {"Create through the link into it", V::Refused, V::Refused,
       [](Side& s) { s.facade->Create("/docs/in/new", {}); }},
      {"Open creating", V::Refused, V::Refused,
       [](Side& s) { s.facade->Open("/docs/in/n", DesiredAccess::kRead, {}, true); }},
      {"Open log to write", V::Refused, V::Refused,
       [&](Side& s) { s.facade->Open(log, DesiredAccess::kWrite, {}, false); }},
      {"CreateDir inside", V::Refused, V::Refused, [](Side& s) { s.facade->CreateDir("/docs/r/.orvik_audit/d"); }},
      {"SetEndOfFile log", V::Refused, V::Refused, [&](Side& s) { s.facade->SetEndOfFile(log, 0); }},
      {"SetUpdateTime log", V::Refused, V::Refused, [&](Side& s) { s.facade->SetUpdateTime(log, 1); }},
      {"SetAttribute log", V::Refused, V::Refused,
       [&](Side& s) {
         s.facade->SetAttribute(log, SetAttrParams{"user.x", 0, 0, 0}, Bytes("v"));
       }},
      {"SetUnixMode log", V::Refused, V::Refused, [](Side& s) { s.facade->SetUnixMode("/docs/in/log.json", 0600); }},
      {"Move out", V::Refused, V::Refused, [&](Side& s) { s.facade->Move(log, "/docs/moved", false); }},
      {"Move in", V::Refused, V::Refused, [](Side& s) { s.facade->Move("/docs/a.txt", "/docs/in/a.txt", false); }},
      {"CreateLink to inside through a link", V::Refused, V::Refused,
       [&](Side& s) { s.facade->CreateLink("/docs/l2", log); }},
      {"CreateLink to the link into it", V::Refused, V::Refused,
       [](Side& s) { s.facade->CreateLink("/docs/l3", "/docs/in"); }},
      {"DeleteDir the directory", V::Refused, V::Refused,
       [](Side& s) { s.facade->DeleteDir("/docs/r/.orvik_audit"); }},
      {"PreHydrate log", V::Refused, V::Refused, [&](Side& s) { s.facade->PreHydrate(log); }},
      // Elsewhere the links lead where they lead.
      {"GetEntry docs/a through the root link", V::Served, V::Served, read("/docs/r/docs/a.txt", 0)},
      {"SetUpdateTime docs/a through the root link", V::Served, V::Served,
       [](Side& s) { s.facade->SetUpdateTime("/docs/r/docs/a.txt", 1700000000000000); }},
  };
  for (const Case& c : cases) {
    Expect(c, user_, c.user, "user");
    Expect(c, admin_, c.admin, "administrator");
  }
  // A listing through the link to the root hides the directory as the
  // root's listing does.
  for (const FsEntry& entry : user_.facade->ReadDir("/docs/r")) {
    EXPECT_NE(entry.fileId, FileId::ReservedId5()) << entry.name;
  }
  // Logs go only by an administrator's hand, whatever the path.
  EXPECT_EQ(MessageOf<AuthorizationException>([&] { user_.facade->Delete("/docs/r/.orvik_audit/old.json"); }),
            "Authorization exception.");
  EXPECT_TRUE(admin_.facade->FileExists("/.orvik_audit/old.json"));
  admin_.facade->Delete("/docs/in/old.json");
  EXPECT_FALSE(admin_.facade->FileExists("/.orvik_audit/old.json"));
  // The link itself is the user's to remove; the directory stays.
  user_.facade->Delete("/docs/in");
  EXPECT_TRUE(admin_.facade->DirExists("/.orvik_audit"));
  EXPECT_EQ(admin_.facade->GetEntry(kLog, FileSystem::GetFlags::Type{0}).fileId, admin_.log.fileId);
}

}  // namespace
