// Several users' sessions of one kelsum, each on a client of its own, over
// the session fixture's principal service (the hub's or the mock): the root
// user made as kelsum initialisation makes it, logins and fresh logins, a
// file-system actor of the test that answers the sessions' questions about
// paths and hears the share notices and share lists, and a dump of every
// principal record, membership and access entry to tell that a refused call
// left everything as it was.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/uuid/uuid_io.hpp>

#include "Actors/ActorCall.h"
#include "Actors/CallableActor.h"
#include "Common/Exceptions.h"
#include "Common/FileId/FileId.h"
#include "FileSystem/Auth/AccessKvHelper.h"
#include "FileSystem/Auth/Interface/AccessChangeObserver.h"
#include "FileSystem/Auth/Interface/ShareTargets.h"
#include "FileSystem/Auth/UserSessionBase.h"
#include "FileSystem/Auth/V6/PrincipalManagerService/PrincipalManagerProxy.h"
#include "FileSystem/Auth/V6/PrincipalManagerService/PrincipalManagerProxyMock.h"
#include "FileSystem/Auth/V6/PrincipalStore.h"
#include "FileSystem/Auth/V6/UserSession/UserSessionActor.h"
#include "ServiceTestSupport.h"
#include "UserSessionV6TestSupport.h"

namespace SessionV6Test {

using namespace std::chrono_literals;
using Auth::PrincipalKey;
using Auth::PrincipalType;
using CacheClientTest::CacheClient;
using service_test::Inbox;

inline const PrincipalKey kRoot{"root", "", PrincipalType::User};
inline constexpr char kRootPassword[] = "Kelsum-Passw0rd!";

inline std::string Hex(const ConstTuple& tuple) {
  static const char* const kDigits = "0123456789abcdef";
  std::string text;
  for (uint64_t i = 0; i < tuple.DataSize(); ++i) {
    const auto byte = static_cast<uint8_t>(tuple.Data()[i]);
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 15]);
  }
  return text;
}

/// The file system as the sessions ask it: a few entries at fixed paths.
class TestFileSystem final : public CallableActor<Auth::ShareTargets, Auth::AccessChangeObserver> {
 public:
  struct Entry {
    std::string path;  ///< without the leading "/"
    FileId id;
    bool directory = true;
  };

  TestFileSystem(std::vector<Entry> entries, std::shared_ptr<Inbox<std::string>> notices,
                 std::shared_ptr<Inbox<ShareAccessList>> shares)
      : entries_(std::move(entries)), notices_(std::move(notices)), shares_(std::move(shares)) {}

  FileId GetEntryId(const std::string& path) override { return Find(path).id; }
  std::string GetEntryPath(const FileId& id) override {
    if (id == FileId::Root()) {
      return "";
    }
    for (const Entry& entry : entries_) {
      if (entry.id == id) {
        return "/" + entry.path;
      }
    }
    ORVIK_THROW(InvalidKeyException("Invalid key."));
  }
  bool IsDirectory(const std::string& path) override { return Find(path).directory; }
  ShareAccess::Access GetShareKeys(const FileId& id) override {
    ShareAccess::Access keys;
    keys.fwdKey = SecureString("forward key of " + id.ToString());
    return keys;
  }
  void ShareGranted(const FileId& id, const boost::uuids::uuid& principal) override {
    notices_->Add("granted " + GetEntryPath(id) + " " + boost::uuids::to_string(principal));
  }
  void ShareRevoked(const FileId& id, const boost::uuids::uuid& principal, bool noShareLeft) override {
    notices_->Add("revoked " + GetEntryPath(id) + " " + boost::uuids::to_string(principal) +
                  (noShareLeft ? " last" : ""));
  }
  void OnAccessChanged(const ShareAccessList& shares) override { shares_->Add(shares); }

 private:
  const Entry& Find(const std::string& path) {
    static const Entry kRootEntry{"", FileId::Root(), true};
    const std::string name = !path.empty() && path[0] == '/' ? path.substr(1) : path;
    if (name.empty()) {
      return kRootEntry;
    }
    for (const Entry& entry : entries_) {
      if (entry.path == name) {
        return entry;
      }
    }
    ORVIK_THROW(InvalidKeyException("Invalid key."));
  }

  std::vector<Entry> entries_;
  std::shared_ptr<Inbox<std::string>> notices_;
  std::shared_ptr<Inbox<ShareAccessList>> shares_;
};

inline const FileId kProjects(20, 1);
inline const FileId kPlanFile(21, 1);

/// One user's session with its file system.
struct UserSide {
  std::string login;
  /// The user's password, or a single-sign-on user's secret of the kelsum.
  std::string password;
  /// Empty: "orvik" ("" for the root user).
  std::string provider;
  Side side;
  ActorRef fileSystem;
  std::shared_ptr<Inbox<std::string>> notices = std::make_shared<Inbox<std::string>>();
  std::shared_ptr<Inbox<ShareAccessList>> shares = std::make_shared<Inbox<ShareAccessList>>();
  const ActorRef& Session() const { return side.session; }
};

class SessionKelsum : public SessionV6Fixture {
 protected:
  static std::vector<TestFileSystem::Entry> DefaultEntries() {
    return {{"projects", kProjects, true}, {"projects/plan.txt", kPlanFile, false}};
  }

  /// `login`'s session on client `node`, its access entries in `store` (the
  /// client's own when empty), with the file system attached; nobody is
  /// logged in yet.
  UserSide StartUser(NodeId node, const std::string& login, const std::string& password,
                     const ActorRef& store = nullptr, std::vector<TestFileSystem::Entry> entries = DefaultEntries(),
                     const std::string& provider = "") {
    UserSide user;
    user.login = login;
    user.password = password;
    user.provider = provider;
    user.side = StartSide(node, login, store, nullptr, provider);
    user.fileSystem =
        Make("FileSystem" + std::to_string(node), [entries, notices = user.notices, shares = user.shares] {
          return new TestFileSystem(entries, notices, shares);
        });
    CallExternal(0, user.Session(), &Auth::UserSessionControl::SetAccessObserver, user.fileSystem);
    return user;
  }

  static Auth::UserCredentials Credentials(const PrincipalKey& key, const std::string& password) {
    Auth::UserCredentials credentials;
    static_cast<PrincipalKey&>(credentials) = key;
    credentials.password = SecureString(password);
    return credentials;
  }

  void LogIn(const UserSide& user) {
    LoggingIn(user.login);
    const std::string provider = !user.provider.empty() ? user.provider : user.login == "root" ? "" : "orvik";
    const PrincipalKey key{user.login, provider, PrincipalType::User};
    CallExternal(0, user.Session(), &Auth::UserSession::Login, Credentials(key, user.password));
  }
  /// A fresh login: the session reads the principals anew.
  void LogInAgain(const UserSide& user) {
    CallExternal(0, user.Session(), &Auth::UserSession::Logout);
    LogIn(user);
  }

  /// The root user of a new kelsum, created and logged in on client `node`.
  UserSide StartRoot(NodeId node, std::vector<TestFileSystem::Entry> entries = DefaultEntries()) {
    UserSide root = StartUser(node, "root", kRootPassword, nullptr, std::move(entries));
    LoggingIn("root");
    CallExternal(0, root.Session(), &Auth::V6::AuthInitializer::CreateRootUser, SecureString(kRootPassword));
    LogIn(root);
    return root;
  }

  /// Every principal and membership the service holds, and every access
  /// entry of the client's store, "key=value" in hex.
  std::vector<std::string> Records(const UserSide& reader, CacheClient& client) {
    using Remote = Auth::V6::RemotePrincipalManager;
    std::vector<std::string> records;
    for (const Remote::KeyValue& record :
         CallExternal(0, reader.side.principals, &Remote::ListPrincipals, Remote::ListPrincipalsParams{}).records) {
      records.push_back(Hex(record.key) + "=" + Hex(record.value));
    }
    for (const Remote::KeyValue& record :
         CallExternal(0, reader.side.principals, &Remote::ListMemberships, Remote::ListMembershipsParams{})
             .records) {
      records.push_back(Hex(record.key) + "=" + Hex(record.value));
    }
    const Auth::KeyRangeBytes entries =
        Auth::AccessEntryKeyRange(Auth::KeyFormatForKelsumVersion(Version().Value()));
    On(client, [&] {
      auto found = client.store->GetIterator(
          KeyRangeQuery(TupleRange(entries.first.GetRange(), entries.second.GetRange()), kNoSnapshotId));
      for (found->MoveFirst(); found->IsValid(); found->MoveNext()) {
        records.push_back(Hex(found->GetKey()) + "=" + Hex(found->GetValue()));
      }
    });
    return records;
  }
};

}  // namespace SessionV6Test
