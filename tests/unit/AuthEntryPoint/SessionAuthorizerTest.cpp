// The authorizer of administrative operations between a user session actor
// and the real telemetry client writing into a metadata-store actor on
// LMDB: which proof asks the session what, that a refusal passes unchanged,
// and what record of an operation the kelsum keeps. The user session is a
// stand-in serving the session's two interfaces, since the check of a proof
// is the session's own.
#include "FileSystem/Auth/EntryPoint/SessionAuthorizer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/CallableActor.h"
#include "Actors/Mailbox.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/ThreadAnnotations.h"
#include "Common/Tuple/TupleElement.h"
#include "FileSystem/Auth/UserSessionBase.h"
#include "KeyStore/Common/AwaitingTupleKeyStore.h"
#include "KeyStore/Common/KeyRangeQuery.h"
#include "LogCapture.h"
#include "MetaStoreActors.h"
#include "Telemetry/V6/TelemetryClient.h"
#include "Telemetry/V6/TelemetryKeyValueHelper.h"
#include "TempDir.h"

namespace {

constexpr NodeId kNode = 7;

// What the session saw, read by the test once its calls have returned.
struct SessionLog {
  mutable ThreadMutex mutex;
  int principalLookups GUARDED_BY(mutex) = 0;
  std::vector<Auth::UserCredentials> checks GUARDED_BY(mutex);
};

// Alice is signed in; she proves administrator rights with the token
// "good-token" or with her password "admin-secret" under her own key.
class SessionStandIn final : public CallableActor<Auth::UserSession, Auth::SessionInfoProvider> {
 public:
  explicit SessionStandIn(std::shared_ptr<SessionLog> log) : log_(std::move(log)) {}

  std::shared_ptr<UserCryptoConfig> Login(const Auth::UserCredentials&) override { return nullptr; }
  void Logout() override {}
  ShareAccessList ListShares() const override { return {}; }
  void CheckAdminPrivileges(const Auth::UserCredentials& credentials) const override {
    {
      ThreadMutexLock lock(log_->mutex);
      log_->checks.push_back(credentials);
    }
    const bool token = credentials.workspaceAccessToken == SecureString("good-token");
    const bool password = credentials.name == "alice@example.com" && credentials.provider == "orvik" &&
                          credentials.type == Auth::PrincipalType::User &&
                          credentials.password == SecureString("admin-secret");
    if (!token && !password) {
      ORVIK_THROW(UnauthorizedException("Admin access required"));
    }
  }
  bool IsAdmin() const override { return true; }
  std::shared_ptr<Auth::LoggedInUser> GetLoggedInUser() const override { return nullptr; }
  std::shared_ptr<UserCryptoConfig> GetUserCryptoConfig() const override { return nullptr; }
  Auth::Principal GetCurrentPrincipal() const override {
    ThreadMutexLock lock(log_->mutex);
    ++log_->principalLookups;
    Auth::Principal principal;
    principal.name = "alice@example.com";
    principal.provider = "orvik";
    principal.type = Auth::PrincipalType::User;
    return principal;
  }

 private:
  std::shared_ptr<SessionLog> log_;
};

class SessionAuthorizerTest : public ::testing::Test {
 protected:
  SessionAuthorizerTest() {
    store_ = StoreActorsTest::StartHubStore(system_, StoreActorsTest::OpenTupleLmdb(dir_.Path() / "meta"));
    telemetry_ = system_.CreateActorOf(system_.GetDispatcher(), "TelemetryClient",
                                       [this] { return new V6::TelemetryClient(kNode, store_, store_, true); });
    session_ = system_.CreateActorOf(system_.GetDispatcher(), "UserSessionActor",
                                     [this] { return new SessionStandIn(log_); });
    authorizer_ = std::make_unique<Auth::SessionAuthorizer>(session_, telemetry_);
  }
  ~SessionAuthorizerTest() override {
    authorizer_.reset();
    system_.Stop(std::chrono::seconds(30));
  }

  int PrincipalLookups() const {
    ThreadMutexLock lock(log_->mutex);
    return log_->principalLookups;
  }
  std::vector<Auth::UserCredentials> Checks() const {
    ThreadMutexLock lock(log_->mutex);
    return log_->checks;
  }
  // The stored record of that name of this node, empty when there is none.
  std::optional<Tuple> StoredRecord(const std::string& name) {
    BlockingTupleKeyStore store(store_, 0);
    const Tuple key = V6::TelemetryKeyValueHelper::MakeKey(kNode, name);
    auto it = store.GetIterator(KeyRangeQuery(TupleRange(key.GetRange(), key.GetRange()), kNoSnapshotId));
    if (!it->IsValid()) {
      return std::nullopt;
    }
    return Tuple(it->GetValue());
  }

  TempDir dir_;
  std::shared_ptr<SessionLog> log_ = std::make_shared<SessionLog>();
  ActorSystem system_{std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(2)};
  ActorRef store_;
  ActorRef telemetry_;
  ActorRef session_;
  std::unique_ptr<Auth::SessionAuthorizer> authorizer_;
};

TEST_F(SessionAuthorizerTest, ATokenIsCheckedAloneAndAPasswordUnderTheSignedInPrincipalsKey) {
  authorizer_->Authorize(AuthorizationParams(WorkspaceTokenAuthorization{SecureString("good-token")}));
  EXPECT_EQ(PrincipalLookups(), 0) << "a token proof does not look up the principal";
  ASSERT_EQ(Checks().size(), 1u);
  const Auth::UserCredentials byToken = Checks()[0];
  EXPECT_EQ(byToken.workspaceAccessToken, SecureString("good-token"));
  EXPECT_EQ(byToken.name, "");
  EXPECT_EQ(byToken.provider, "");
  EXPECT_EQ(byToken.type, Auth::PrincipalType::User);
  EXPECT_TRUE(byToken.password.empty());

  authorizer_->Authorize(AuthorizationParams(PasswordAuthorization{SecureString("admin-secret")}));
  EXPECT_EQ(PrincipalLookups(), 1);
  ASSERT_EQ(Checks().size(), 2u);
  const Auth::UserCredentials byPassword = Checks()[1];
  EXPECT_EQ(byPassword.name, "alice@example.com");
  EXPECT_EQ(byPassword.provider, "orvik");
  EXPECT_EQ(byPassword.password, SecureString("admin-secret"));
  EXPECT_TRUE(byPassword.workspaceAccessToken.empty());
}

TEST_F(SessionAuthorizerTest, ARefusedProofReachesTheCallerUnchanged) {
  const std::vector<AuthorizationParams> refused = {
      AuthorizationParams(WorkspaceTokenAuthorization{SecureString("stale-token")}),
      AuthorizationParams(PasswordAuthorization{SecureString("wrong")}),
  };
  for (const AuthorizationParams& params : refused) {
    SCOPED_TRACE(params.index());
    try {
      authorizer_->Authorize(params);
      ADD_FAILURE() << "accepted";
    } catch (const UnauthorizedException& error) {
      EXPECT_STREQ(GetOriginalExceptionMessage(error), "Admin access required");
    }
  }
  EXPECT_EQ(Checks().size(), 2u);
}

TEST_F(SessionAuthorizerTest, AnOperationsRecordNamesTheUserAndTheUtcTimeBeforeItsDetails) {
  authorizer_->ReportOperation(std::nullopt);
  EXPECT_EQ(PrincipalLookups(), 0) << "an operation without a record asks nobody";

  const std::string setting = "keyStore.Setting";
  const Tuple details = BuildTuple({TupleElement(setting), TupleElement(uint64_t{42})});
  authorizer_->ReportOperation(EntryPointOperation{"SetConfig", details});
  const std::optional<Tuple> stored = StoredRecord("SetConfig");
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->Size(), 4u);
  EXPECT_EQ(stored->Get(0).TextAsString(), "alice@example.com");
  const std::string time = stored->Get(1).TextAsString();
  ASSERT_EQ(time.size(), 20u) << time;
  EXPECT_EQ(time[4], '-');
  EXPECT_EQ(time[10], 'T');
  EXPECT_EQ(time.back(), 'Z');
  EXPECT_EQ(stored->Get(2).TextAsString(), "keyStore.Setting");
  EXPECT_EQ(stored->Get(3).ScalarAsUint64(), 42u);
  EXPECT_EQ(authorizer_->GetCurrentUserName(), "alice@example.com");
}

TEST_F(SessionAuthorizerTest, ARecordThatCannotBeStoredFailsTheReportButNotTheCompletedOperation) {
  system_.StopActor(telemetry_, std::chrono::seconds(30));
  const std::string label = "nightly";
  const EntryPointOperation operation{"CreateSnapshot", BuildTuple({TupleElement(label)})};
  EXPECT_ANY_THROW(authorizer_->ReportOperation(operation));

  LogCapture capture("EntryPointAuthorizer");
  EXPECT_NO_THROW(authorizer_->ReportCompletedOperation(operation));
  EXPECT_EQ(capture.Count(4, "The operation CreateSnapshot took effect, but its record could not be stored"), 1)
      << capture.Joined();
  EXPECT_FALSE(StoredRecord("CreateSnapshot").has_value());
}

}  // namespace
