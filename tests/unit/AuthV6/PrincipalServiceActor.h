// The principal service as a client's principal cache reaches it: an actor
// serving the principal changes and listings over a kelsum's principal
// records in a real metadata store. Like the hub's service it lists the
// login items of its session's user when a request names nobody. A test may
// hold its next answer of memberships or login items, read from the records
// as they were when it was asked, until it lets it pass; and may have
// its next change or listing fail the way a call fails that the hub never
// answers or whose connection drops.
#pragma once

#include <functional>
#include <optional>
#include <utility>

#include <boost/uuid/uuid.hpp>

#include "Actors/CallableActor.h"
#include "Actors/Semaphore.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "FileSystem/Auth/V6/PrincipalStore.h"

namespace PrincipalTest {

class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  virtual void SetSessionUser(std::optional<boost::uuids::uuid> user) = 0;
  /// The next call (change or listing) throws this instead of running.
  virtual void FailNext(std::function<void()> failure) = 0;
  /// The next ListMemberships, or ListLoginItems, parks with its answer
  /// until Release.
  virtual void HoldMemberships() = 0;
  virtual void HoldLoginItems() = 0;
  virtual void Release() = 0;
  virtual int Parked() = 0;
  /// Calls that reached the service, failed ones included.
  virtual int Calls() = 0;
};

class PrincipalServiceActor : public CallableActor<Auth::V6::RemotePrincipalManager, ServiceControl> {
 public:
  explicit PrincipalServiceActor(Auth::V6::RemotePrincipalManager& store) : store_(store) {}

  void CreatePrincipal(const ConstKeyValue& principal, const ConstKeyValue& scram, NodeId node) override {
    Enter();
    store_.CreatePrincipal(principal, scram, node);
  }
  void UpdatePrincipal(const ConstKeyValue& principal, const ConstKeyValue& scram, NodeId node) override {
    Enter();
    store_.UpdatePrincipal(principal, scram, node);
  }
  void DeletePrincipal(const ConstTuple& key, NodeId node) override {
    Enter();
    store_.DeletePrincipal(key, node);
  }
  void AddMembership(const ConstKeyValue& membership, NodeId node) override {
    Enter();
    store_.AddMembership(membership, node);
  }
  void RemoveMembership(const ConstTuple& key, NodeId node) override {
    Enter();
    store_.RemoveMembership(key, node);
  }
  ListResponse ListPrincipals(const ListPrincipalsParams& params) override {
    Enter();
    return store_.ListPrincipals(params);
  }
  ListResponse ListMemberships(const ListMembershipsParams& params) override {
    Enter();
    ListResponse answer = store_.ListMemberships(params);
    ParkIf(holdMemberships_);
    return answer;
  }
  ListLoginItemsResponse ListLoginItems(const ListLoginItemsParams& params) override {
    Enter();
    ListLoginItemsParams named = params;
    if (!named.principalId) {
      named.principalId = sessionUser_;
    }
    ListLoginItemsResponse answer = store_.ListLoginItems(named);
    ParkIf(holdLoginItems_);
    return answer;
  }

  void SetSessionUser(std::optional<boost::uuids::uuid> user) override { sessionUser_ = user; }
  void FailNext(std::function<void()> failure) override { failure_ = std::move(failure); }
  void HoldMemberships() override { holdMemberships_ = true; }
  void HoldLoginItems() override { holdLoginItems_ = true; }
  void Release() override { gate_.Release(1); }
  int Parked() override { return parked_; }
  int Calls() override { return calls_; }

 private:
  void Enter() {
    ++calls_;
    if (failure_) {
      auto failure = std::move(failure_);
      failure_ = nullptr;
      failure();
    }
  }
  void ParkIf(bool& hold) {
    if (!hold) {
      return;
    }
    hold = false;
    ++parked_;
    gate_.Acquire(1);
    --parked_;
  }

  Auth::V6::RemotePrincipalManager& store_;
  std::optional<boost::uuids::uuid> sessionUser_;
  std::function<void()> failure_;
  bool holdMemberships_ = false;
  bool holdLoginItems_ = false;
  Semaphore gate_{this, 0};
  int parked_ = 0;
  int calls_ = 0;
};

}  // namespace PrincipalTest
