// Every write of a stored profile, by both principal managers: the profile
// update of another principal (an own one, encrypted, and a single-sign-on
// one, in plain), the update of the logged-in user's own profile, the
// password change and the administrator's password reset. Each rewrites the
// profile's three elements of this client and keeps the elements that
// another client stored after them.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CallableTestSupport.h"
#include "Crypto/AESCrypto.h"
#include "Crypto/RSACryptoHelper.h"
#include "Crypto/TupleEncryption.h"
#include "FileSystem/Auth/V6/ClientPrincipalManagerImpl.h"
#include "FileSystem/Auth/V6/PrincipalKeyCrypto.h"
#include "FileSystem/Auth/V6/PrincipalManager.h"
#include "FileSystem/Common/UserCryptoConfig.h"
#include "PrincipalServiceActor.h"
#include "PrincipalTestKelsum.h"
#include "TestSession.h"

namespace {

using Auth::PrincipalKey;
using Auth::PrincipalType;
using Auth::V6::PrincipalKeyCrypto;
using Auth::V6::PrincipalProfile;
using PrincipalTest::PrincipalTestKelsum;
using PrincipalTest::TestSession;

// The provider decides how a profile is stored: those of root and bob, with the empty provider,
// are encrypted, that of sam is in plain. PlainProfile and AddForeignElements branch on it.
const PrincipalKey kRoot{"root", "", PrincipalType::User};
const PrincipalKey kBob{"bob", "", PrincipalType::User};
const PrincipalKey kSam{"sam", "sso", PrincipalType::User};
// The planted elements are a string and a number, so that values of both types must survive a
// rewrite.
constexpr char kKeptText[] = "stored by another client";
constexpr uint32_t kKeptNumber = 42;

Auth::UserCredentials Credentials(const PrincipalKey& key, const std::string& password) {
  Auth::UserCredentials credentials;
  // UserCredentials derives from PrincipalKey. The cast assigns just that part and leaves the
  // other fields alone.
  static_cast<PrincipalKey&>(credentials) = key;
  credentials.password = SecureString(password);
  return credentials;
}

// Leaves the master key and the profile unset. The tests add the master key for root and a profile
// for bob.
Auth::V6::UserParams User(const PrincipalKey& key, const std::string& password, const SecureString& configKey) {
  Auth::V6::UserParams params;
  params.key = key;
  params.password = SecureString(password);
  params.configKey = configKey;
  return params;
}

/// What a writer does, who does it, and the profile it leaves.
struct Writer {
  const char* name;
  PrincipalKey target;
  /// The user logged in for the write: the root user, or bob himself.
  bool byTarget;
  // The whole profile after the write, not the argument of the write. The cases run in order on
  // the same records, so it includes what earlier cases left.
  PrincipalProfile expected;
};

// An absent part means different things to the two managers when it is passed to an update: the
// legacy one clears the stored part, the client one leaves it as it is.
PrincipalProfile Profile(std::optional<std::string> text, std::optional<std::string> externalId,
                         std::optional<bool> change) {
  PrincipalProfile profile;
  profile.text = std::move(text);
  profile.externalId = std::move(externalId);
  profile.passwordChangeRequired = change;
  return profile;
}

/// The kelsum's principal records, with the elements another client keeps
/// in a profile and the checks that they are still there.
class ProfileRecords {
 public:
  // Kelsum and master key are kept by reference, so both must outlive this object.
  ProfileRecords(PrincipalTestKelsum& kelsum, const SecureString& master)
      : kelsum_(kelsum), master_(master), crypto_(kelsum.Helper(), KelsumVersion::V6) {}

  Tuple ValueOf(const boost::uuids::uuid& id) {
    const Tuple key = kelsum_.Helper()->MakePrincipalKey(id);
    // A range whose two ends are the same key finds just that one record.
    auto it = kelsum_.Store().GetIterator(KeyRangeQuery(TupleRange(key.GetRange(), key.GetRange()), kNoSnapshotId));
    EXPECT_TRUE(it->IsValid());
    return Tuple(it->GetValue());
  }

  /// The stored profile tuple of the principal, in plain.
  Tuple PlainProfile(const boost::uuids::uuid& id) {
    const Tuple value = ValueOf(id);
    if (kelsum_.Helper()->GetPrincipalProvider(value) == "sso") {
      return kelsum_.Helper()->GetSsoProfile(value);
    }
    // The profile is encrypted with the principal's own key pair, which the master key opens. No
    // password is needed, so this also works after a password change or reset.
    return DecryptFromTuple(*crypto_.OpenKeyPair(master_, value), kelsum_.Helper()->GetProfile(value));
  }

  /// Gives the principal's stored profile two elements after its three, as
  /// a client that knows more fields would write them, in place of any
  /// there.
  void AddForeignElements(const boost::uuids::uuid& id) {
    const Tuple value = ValueOf(id);
    Tuple plain = PlainProfile(id);
    // The cut to three and the two additions make five elements, the number ExpectWritten asks
    // for. A failed assertion here ends only this function, and the test goes on.
    ASSERT_GE(plain.Size(), 3U);
    // Planted anew for every writer: kept by an earlier one, they would
    // tell nothing of this one.
    plain.ResizeElements(3);
    plain.Append(TupleElement(std::string(kKeptText))).Append(TupleElement(kKeptNumber));
    // Starts from the stored value, so that only the profile is replaced and the name, keys and
    // provider stay as the manager wrote them.
    Tuple updated(value);
    if (kelsum_.Helper()->GetPrincipalProvider(value) == "sso") {
      kelsum_.Helper()->SetSsoProfile(plain, updated);
    } else {
      kelsum_.Helper()->SetProfile(EncryptToTuple(*crypto_.OpenKeyPair(master_, value), plain), updated);
    }
    // Goes around the manager, which may still hold the earlier value in its cache. The client
    // manager's test therefore invalidates that cache before it writes.
    kelsum_.Put(kelsum_.Helper()->MakePrincipalKey(id), updated);
  }

  void ExpectWritten(const boost::uuids::uuid& id, const Writer& writer) {
    const Tuple plain = PlainProfile(id);
    // A writer that builds the profile anew from the three parts it knows leaves three elements
    // and fails here.
    ASSERT_EQ(plain.Size(), 5U) << writer.name << ": " << plain.ToString();
    const std::string text = plain.ToString();
    // The elements are compared in printed form, and the text must end in , "stored by another
    // client", 42) with the closing bracket. This checks their order and that nothing follows
    // them.
    const std::string kept = std::string(", \"") + kKeptText + "\", " + std::to_string(kKeptNumber) + ")";
    // With a shorter text the subtraction below would wrap around and substr would throw.
    ASSERT_GE(text.size(), kept.size());
    EXPECT_EQ(text.substr(text.size() - kept.size()), kept) << writer.name;
    // Shows that the write took place, since elements kept in an untouched profile would prove
    // nothing.
    const PrincipalProfile read = kelsum_.Helper()->DecodeProfile(plain);
    EXPECT_EQ(read.text, writer.expected.text) << writer.name;
    EXPECT_EQ(read.externalId, writer.expected.externalId) << writer.name;
    EXPECT_EQ(read.passwordChangeRequired, writer.expected.passwordChangeRequired) << writer.name;
  }

 private:
  PrincipalTestKelsum& kelsum_;
  const SecureString& master_;
  const PrincipalKeyCrypto crypto_;
};

// ---- The legacy principal manager ------------------------------------------------

TEST(ProfileWritersTest, TheLegacyManagersWritesKeepTheElementsOfAnotherClient) {
  PrincipalTestKelsum kelsum;
  const SecureString master = AESCrypto().GenerateKey();
  const SecureString configKey = AESCrypto().GenerateKey();
  // The manager gets a pointer to the session, so assigning session.user below switches the
  // logged-in user without a new manager.
  TestSession session;
  Auth::V6::PrincipalManagerParams params;
  params.sessionInfo = &session;
  params.metaStore = &kelsum.Store();
  params.keyValueHelper = kelsum.Helper();
  params.kelsumVersion = KelsumVersion::V6;
  Auth::V6::PrincipalManager manager(params);
  ProfileRecords records(kelsum, master);

  Auth::V6::UserParams root = User(kRoot, "root password", configKey);
  root.masterKey = master;
  manager.CreateRootUser(master, root);
  Auth::V6::UserParams bob = User(kBob, "bob password", configKey);
  bob.profile = Profile(std::string("Bob"), std::string("bob-1"), std::nullopt);
  const boost::uuids::uuid bobId = manager.CreateUser(master, bob).id;
  // Root and bob were created before the session was given a user. From here on root is logged in,
  // for the set-up of single sign-on and of sam.
  session.user = manager.CryptoUnlock(Credentials(kRoot, "root password"));
  manager.StoreSsoConfigKey(configKey, master);
  Auth::V6::SsoUserParams sam;
  sam.key = kSam;
  sam.profile = Profile(std::string("Sam"), std::string("sam-1"), std::nullopt);
  const boost::uuids::uuid samId = manager.CreateSsoUser(sam).id;
  manager.EnsureSsoPrincipalKeys(kSam);

  // Bob's password at the moment. The writers change it through their capture by reference, and
  // the loop logs bob in with it: "bob password" at first, "reset by root" after the third case,
  // "bob's own" after the fifth.
  std::string bobPassword = "bob password";
  struct Case {
    // The legacy manager replaces the whole profile. Bob starts with Bob and bob-1, and an update
    // that gives only Robert leaves no external id. The reset then sets just the flag, the next
    // update gives bob-2 and so drops Robert and the flag, and the password change stores the flag
    // as false.
    Writer writer;
    std::function<void()> write;
  };
  const std::vector<Case> cases = {
      {{"UpdatePrincipal", kBob, false, Profile(std::string("Robert"), std::nullopt, std::nullopt)},
       [&] { manager.UpdatePrincipal(master, kBob, Profile(std::string("Robert"), std::nullopt, std::nullopt)); }},
      {{"UpdatePrincipal of a single-sign-on user", kSam, false, Profile(std::nullopt, std::string("sam-2"), true)},
       [&] { manager.UpdatePrincipal(master, kSam, Profile(std::nullopt, std::string("sam-2"), true)); }},
      {{"ResetPassword", kBob, false, Profile(std::string("Robert"), std::nullopt, true)},
       [&] {
         // Set before the call, because the credentials take the new password from it.
         bobPassword = "reset by root";
         manager.ResetPassword(master, Credentials(kBob, bobPassword), true);
       }},
      {{"UpdateCurrentPrincipal", kBob, true, Profile(std::nullopt, std::string("bob-2"), std::nullopt)},
       [&] { manager.UpdateCurrentPrincipal(Profile(std::nullopt, std::string("bob-2"), std::nullopt)); }},
      {{"ChangePassword", kBob, true, Profile(std::nullopt, std::string("bob-2"), false)},
       [&] {
         manager.ChangePassword(SecureString(bobPassword), SecureString("bob's own"));
         bobPassword = "bob's own";
       }},
  };
  for (const Case& c : cases) {
    const boost::uuids::uuid id = c.writer.target.provider == "sso" ? samId : bobId;
    // Logs in anew for each case, as the writers of the own profile act on the session's user and
    // bob's password changes along the way.
    session.user = c.writer.byTarget ? manager.CryptoUnlock(Credentials(kBob, bobPassword))
                                     : manager.CryptoUnlock(Credentials(kRoot, "root password"));
    // Planted after the login and right before the write, so that the writer under test is the one
    // that has to keep them.
    records.AddForeignElements(id);
    c.write();
    records.ExpectWritten(id, c.writer);
  }
}

// ---- The client principal manager ------------------------------------------------

class ClientProfileWritersTest : public callable_test::SystemFixture {
 protected:
  ClientProfileWritersTest() {
    // The actor serves the store that the manager is also given as its metadata and that
    // ProfileRecords reads, so all three work on the same records.
    service_ = system_.CreateActorOf(system_.GetDispatcher(), "PrincipalService", [this] {
      return new PrincipalTest::PrincipalServiceActor(kelsum_.Principals());
    });
    Auth::V6::ClientPrincipalManagerParams params;
    params.version = KelsumVersion::V6;
    params.helper = kelsum_.Helper();
    params.session = &session_;
    params.isAdmin = [] { return false; };
    params.metadata = &kelsum_.Store();
    params.principalService = service_;
    params.node = 7;
    params.scram = true;
    manager_ = std::make_unique<Auth::V6::ClientPrincipalManagerImpl>(params);
  }
  ~ClientProfileWritersTest() override {
    // The manager goes first, as it was given the service. The actor is then stopped while its
    // store is still alive, since members are destroyed only after this body has run.
    manager_.reset();
    system_.StopActor(service_, std::chrono::seconds(60));
  }

  void LogIn(const PrincipalKey& key, const std::string& password, const boost::uuids::uuid& id) {
    // The service answers a listing of login items that names nobody for its session user. It must
    // know the new user before the manager unlocks him, or it would list the items of the previous
    // one.
    CallExternal(0, service_, &PrincipalTest::ServiceControl::SetSessionUser, std::optional<boost::uuids::uuid>(id));
    RunInActor([&] {
      // Drops what the cache holds from an earlier user or password before the unlock needs the
      // principal.
      manager_->ResetPrincipalCache();
      session_.user = manager_->CryptoUnlock(Credentials(key, password));
    });
  }

  // Declared before the service and the manager, which use its store. Members are destroyed in
  // reverse order, so it outlives them.
  PrincipalTestKelsum kelsum_;
  ActorRef service_;
  TestSession session_;
  std::unique_ptr<Auth::V6::ClientPrincipalManagerImpl> manager_;
  const SecureString master_ = AESCrypto().GenerateKey();
  const SecureString configKey_ = AESCrypto().GenerateKey();
};

TEST_F(ClientProfileWritersTest, TheClientManagersWritesKeepTheElementsOfAnotherClient) {
  ProfileRecords records(kelsum_, master_);
  // The ids stay zero until the actor calls below fill them through the captured references, so
  // LogIn can only follow those calls.
  boost::uuids::uuid rootId{};
  boost::uuids::uuid bobId{};
  boost::uuids::uuid samId{};
  RunInActor([&] {
    Auth::V6::UserParams root = User(kRoot, "root password", configKey_);
    root.masterKey = master_;
    rootId = manager_->CreateFirstUser(master_, root).id;
    manager_->ResetPrincipalCache();
    Auth::V6::UserParams bob = User(kBob, "bob password", configKey_);
    bob.profile = Profile(std::string("Bob"), std::string("bob-1"), std::nullopt);
    bobId = manager_->CreateUser(master_, bob).id;
  });
  LogIn(kRoot, "root password", rootId);
  RunInActor([&] {
    manager_->SetUpSsoKeys(configKey_, master_);
    Auth::V6::SsoUserParams sam;
    sam.key = kSam;
    sam.profile = Profile(std::string("Sam"), std::string("sam-1"), std::nullopt);
    samId = manager_->CreateSsoUser(sam).id;
    manager_->EnsureSsoPrincipalCrypto(kSam);
  });

  std::string bobPassword = "bob password";
  struct Case {
    // Bob's expected profile builds up from case to case: Robert replaces Bob while bob-1 stays,
    // the reset adds the flag, bob-2 replaces bob-1 and leaves Robert and the flag, and the
    // password change turns the flag to false.
    Writer writer;
    std::function<void()> write;
  };
  // The client's writers change only the parts the given profile holds.
  const std::vector<Case> cases = {
      {{"SetPrincipalProfile", kBob, false, Profile(std::string("Robert"), std::string("bob-1"), std::nullopt)},
       [&] {
         // Only the text is given, so bob-1 from the creation must stay. The legacy manager's
         // update with the same argument clears it.
         manager_->SetPrincipalProfile(master_, kBob, Profile(std::string("Robert"), std::nullopt, std::nullopt));
       }},
      {{"SetPrincipalProfile of a single-sign-on user", kSam, false,
        Profile(std::string("Sam"), std::string("sam-2"), true)},
       [&] { manager_->SetPrincipalProfile(master_, kSam, Profile(std::nullopt, std::string("sam-2"), true)); }},
      {{"ResetPassword", kBob, false, Profile(std::string("Robert"), std::string("bob-1"), true)},
       [&] {
         bobPassword = "reset by root";
         manager_->ResetPassword(master_, Credentials(kBob, bobPassword), true);
       }},
      {{"SetCurrentUserProfile", kBob, true, Profile(std::string("Robert"), std::string("bob-2"), true)},
       [&] { manager_->SetCurrentUserProfile(Profile(std::nullopt, std::string("bob-2"), std::nullopt)); }},
      {{"ChangePassword", kBob, true, Profile(std::string("Robert"), std::string("bob-2"), false)},
       [&] {
         // The variable changes after the call. The other way round, the new password would be
         // passed as the old one.
         manager_->ChangePassword(SecureString(bobPassword), SecureString("bob's own"));
         bobPassword = "bob's own";
       }},
  };
  for (const Case& c : cases) {
    const boost::uuids::uuid id = c.writer.target.provider == "sso" ? samId : bobId;
    if (c.writer.byTarget) {
      LogIn(kBob, bobPassword, bobId);
    } else {
      LogIn(kRoot, "root password", rootId);
    }
    records.AddForeignElements(id);
    // The copy the manager reads is the service's, as it is now.
    RunInActor([&] {
      // The login may have cached the profile before the elements were planted around the manager.
      // A write that started from that copy would store three elements, and the check for five
      // would fail for the wrong reason.
      manager_->Cache().Invalidate();
      c.write();
    });
    // Reads the store and not the manager, so it shows what was stored rather than what a cache
    // holds.
    records.ExpectWritten(id, c.writer);
  }
}

}  // namespace
