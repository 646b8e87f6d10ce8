// A kelsum being initialised as its client meets it: the client's
// configuration manager before any login, and the user session of formats
// below 7 over the same metadata store, its principal service the in-memory
// principal manager of the in-memory kelsum.
#pragma once

#include <string>

#include "Common/Kelsum/KelsumCapabilities.h"
#include "FileSystem/Auth/UserSessionBase.h"
#include "FileSystem/Auth/V6/PrincipalManagerService/PrincipalManagerProxyMock.h"
#include "FileSystem/Auth/V6/UserSession/UserSessionActor.h"
#include "KelsumInit/FileSystemInitHelper.h"
#include "unit/KelsumInit/KelsumConfigFixture.h"
#include "TestDeadline.h"

namespace config_test {

class InitFlowFixture : public KelsumConfigFixture {
 protected:
  ~InitFlowFixture() override {
    if (session_ != nullptr) {
      system_.StopActor(session_, test_support::kDeadline);
    }
    if (principals_ != nullptr) {
      Auth::V6::StopPrincipalManagerProxyMock(&system_, principals_, test_support::kDeadline);
    }
    GetKelsumContext() = savedKelsum_;
  }

  /// A client of a new kelsum of `version`: no crypto handed over yet, the
  /// hub's public key stored as the hub stores it.
  void MakeNewKelsum(KelsumVersion version, bool withServerKey = true) {
    // The client links the kelsum before it is initialised.
    GetKelsumContext() = KelsumContext(version);
    MakeClient(version, false);
    if (withServerKey) {
      FileSystemInitHelper::ApplyInitParams(manager_, {{"serverRSAPublic", SharedRsaKey()->ExportKeyPair().first}},
                                            version, {});
    }
    principals_ = Auth::V6::CreatePrincipalManagerProxyMock(&system_);
    Auth::V6::UserSessionActorParams params;
    params.metaStore = clientStore_;
    params.metaStoreServices = clientStore_;
    params.principalManagerProxy = principals_;
    params.kelsumId = TestKelsumUuid();
    params.kelsumVersion = version;
    params.principalManagerValue = kNode;
    auto shared = std::make_shared<Auth::V6::UserSessionActorParams>(std::move(params));
    session_ = system_.CreateActorOf(system_.GetDispatcher(), "UserSessionActor",
                                     [shared] { return new Auth::V6::UserSessionActor(std::move(*shared)); });
  }

  void LogIn(const std::string& name, const char* password) {
    Auth::UserCredentials credentials;
    credentials.name = name;
    credentials.password = password;
    // The in-memory principal manager answers logins for one name.
    CallExternal(0, principals_, &Auth::V6::PrincipalManagerProxyMockControl::SetLoginName, name);
    CallExternal(0, session_, &Auth::UserSession::Login, credentials);
  }

  /// Stops the client's session, principal manager, configuration manager
  /// and metadata store; the store's contents stay.
  void StopKelsum() {
    system_.StopActor(session_, test_support::kDeadline);
    session_ = nullptr;
    Auth::V6::StopPrincipalManagerProxyMock(&system_, principals_, test_support::kDeadline);
    principals_ = nullptr;
    system_.StopActor(manager_, test_support::kDeadline);
    manager_ = nullptr;
    system_.StopActor(clientStore_, test_support::kDeadline);
  }

  /// Stops the client and empties its store, for a kelsum not initialised yet.
  void ResetKelsum() {
    StopKelsum();
    store_ = std::make_shared<MemStoreState>();
  }

  const KelsumContext savedKelsum_ = GetKelsumContext();
  ActorRef principals_;
  ActorRef session_;
};

}  // namespace config_test
