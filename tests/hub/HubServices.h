// The hub's services for tests, one set per kelsum, registered under
// "<kelsum id>/<service name>" as the client addresses them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "Common/ThreadAnnotations.h"
#include "MetaStore/Common/StageRecords.h"
#include "HubSessions.h"
#include "HubState.h"
#include "Rendezvous/RendezvousService/RendezvousBase.h"
#include "Service/ServiceBase/ServiceBase.h"
#include "Service/TimeSyncService/TimeSyncService.h"

namespace TestHub {

/// Faults a test switches on, shared by every service of the hub. Any thread.
class HubFaults {
 public:
  /// While silent, requests are dropped without an answer.
  void SetSilent(bool silent) EXCLUDES(mutex_);
  bool IsSilent() const EXCLUDES(mutex_);
  /// While silent, requests to the service of that name (as "AtomicCounter",
  /// the kelsum's prefix left off) are dropped without an answer; the other
  /// services answer as before.
  void SetServiceSilent(const std::string& service, bool silent) EXCLUDES(mutex_);
  bool IsServiceSilent(const std::string& service) const EXCLUDES(mutex_);
  /// The next request, to any service, is answered with this error.
  void FailNextRequest(ServiceBaseProto::ResponseError::Status status, std::string text) EXCLUDES(mutex_);
  std::optional<std::pair<ServiceBaseProto::ResponseError::Status, std::string>> TakeFailure() EXCLUDES(mutex_);
  /// While set, every request is answered TERMINATE_CLIENT with the text.
  void SetTerminateClients(std::optional<std::string> text) EXCLUDES(mutex_);
  std::optional<std::string> TerminateText() const EXCLUDES(mutex_);
  /// The `count`-th request from now (1: the next one) is dropped without
  /// an answer and every connection is closed; the hub sets the closer.
  void DropConnectionsAtRequest(int count) EXCLUDES(mutex_);
  void SetConnectionCloser(std::function<void()> closer) EXCLUDES(mutex_);
  /// Counts one request; true when it is the one to drop (the connections
  /// are closed then).
  bool DropsThisRequest() EXCLUDES(mutex_);
  /// Every request that reaches a service counts once, before any fault.
  void CountRequest() EXCLUDES(mutex_);
  uint64_t RequestCount() const EXCLUDES(mutex_);
  /// While set, the metadata stores answer every request with the store
  /// time this gives for their own (a hub whose answers report a damaged
  /// time); empty: their own time.
  void SetStoreTimeDamage(std::function<StoreTime(const StoreTime&)> damage) EXCLUDES(mutex_);
  StoreTime AnsweredStoreTime(const StoreTime& time) const EXCLUDES(mutex_);
  /// The tokens whose session tokens the services accept; set once, before
  /// the services start.
  void SetTokens(std::shared_ptr<const HubTokens> tokens) EXCLUDES(mutex_);
  std::shared_ptr<const HubTokens> Tokens() const EXCLUDES(mutex_);

 private:
  mutable ThreadMutex mutex_;
  bool silent_ GUARDED_BY(mutex_) = false;
  std::set<std::string, std::less<>> silentServices_ GUARDED_BY(mutex_);
  std::optional<std::pair<ServiceBaseProto::ResponseError::Status, std::string>> failure_ GUARDED_BY(mutex_);
  std::optional<std::string> terminate_ GUARDED_BY(mutex_);
  int dropCountdown_ GUARDED_BY(mutex_) = 0;
  uint64_t requests_ GUARDED_BY(mutex_) = 0;
  std::function<void()> closer_ GUARDED_BY(mutex_);
  std::function<StoreTime(const StoreTime&)> storeTimeDamage_ GUARDED_BY(mutex_);
  std::shared_ptr<const HubTokens> tokens_ GUARDED_BY(mutex_);
};

/// A hub service with the faults applied before its own handling.
template <typename Service>
class WithFaults : public Service {
 public:
  template <typename... Args>
  explicit WithFaults(std::shared_ptr<HubFaults> faults, Args&&... args)
      : Service(std::forward<Args>(args)...), faults_(std::move(faults)) {}

  void HandleRequest(std::unique_ptr<RequestMessage> request) override {
    faults_->CountRequest();
    if (faults_->IsSilent() || faults_->IsServiceSilent(ServiceName()) || faults_->DropsThisRequest()) {
      return;
    }
    if (auto failure = faults_->TakeFailure()) {
      this->FailRequest(*request, failure->first, failure->second);
      return;
    }
    if (auto text = faults_->TerminateText()) {
      this->FailRequest(*request, ServiceBaseProto::ResponseError::TERMINATE_CLIENT, *text);
      return;
    }
    Service::HandleRequest(std::move(request));
  }

 protected:
  /// A session token must be one this hub issued; a request without one is
  /// served.
  void CheckSessionToken(const std::string& token) override {
    const std::shared_ptr<const HubTokens> tokens = faults_->Tokens();
    if (!tokens || !tokens->Verify(token, "session")) {
      ORVIK_THROW(InvalidSessionException(HubSessionTexts::kInvalidSession));
    }
  }

 private:
  /// The last component of the actor's registered name: services of a
  /// kelsum are registered under "<kelsum id>/<service name>".
  std::string ServiceName() const {
    const std::string name = this->GetHost()->GetName();
    return name.substr(name.rfind('/') + 1);
  }

  std::shared_ptr<HubFaults> faults_;
};

/// The registrations behind the hub's "RendezvousService": one per kelsum
/// name, kept in memory (registrants renew theirs, so a restarted hub learns
/// them again). A query for an unknown name answers the empty registration.
class RendezvousRegistry : public CallableActor<RendezvousBase> {
 public:
  void Register(const std::string& kelsumName, const RegistrationInfo& info) override {
    registrations_[kelsumName] = info;
  }
  void Deregister(const std::string& kelsumName) override { registrations_.erase(kelsumName); }
  RegistrationInfo Query(const std::string& kelsumName) override {
    const auto found = registrations_.find(kelsumName);
    return found == registrations_.end() ? RegistrationInfo() : found->second;
  }

 private:
  std::map<std::string, RegistrationInfo> registrations_;
};

/// "AtomicCounter": named counters kept in the hub's state. Increment
/// answers the counter's new value, Exchange its previous one.
class CounterService : public ServiceBase<CallableActor<>> {
 public:
  CounterService(KeyStackVersion keyStackVersion, std::string kelsumId, std::shared_ptr<HubState> state);
  void HandleRequest(std::unique_ptr<RequestMessage> request) override;

 private:
  const std::string kelsumId_;
  std::shared_ptr<HubState> state_;
};

/// The check of a change request's epoch against the chain "EpochService"
/// keeps: the connection must be the node's latest and the epoch not below
/// the one held (a change sent again keeps its epoch); a higher one becomes
/// the node's. Otherwise the refusal's text.
std::optional<std::string> CheckChangeEpoch(HubState& state, const std::string& kelsumId, uint32_t node,
                                            uint64_t epoch, uint64_t connection);

/// "EpochService": each node's chain of epochs. A connect hands out the
/// node's next connection; a report under the node's latest connection
/// stores a newer epoch and answers the one held before. A report under an
/// older connection is ERROR_OUT_OF_CONNECTION, one not newer than the
/// stored epoch ERROR_OUT_OF_DATE.
class EpochService : public ServiceBase<CallableActor<>> {
 public:
  EpochService(KeyStackVersion keyStackVersion, std::string kelsumId, std::shared_ptr<HubState> state);
  void HandleRequest(std::unique_ptr<RequestMessage> request) override;

 private:
  const std::string kelsumId_;
  std::shared_ptr<HubState> state_;
};

}  // namespace TestHub
