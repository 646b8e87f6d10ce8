// The client process's session as the hub-facing actors hear of it, with a
// switch of its connection state in the test's hand.
#pragma once

#include <utility>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/CallableActor.h"
#include "Session/Interfaces/SessionInterfaces.h"

namespace test_support {

/// The test's switch of the session's connection state.
class ConnectionSwitch {
 public:
  virtual ~ConnectionSwitch() = default;
  virtual void SetConnected(bool connected) = 0;
};

/// A new observer is told the state at once, and a change returns only once
/// every observer has taken it.
class SessionActor final : public CallableActor<Heartbeat, ConnectionSwitch> {
 public:
  explicit SessionActor(bool connected) : connected_(connected) {}

  void AddObserver(ActorRef observer) override {
    SendCall(observer, &HeartbeatObserver::OnHeartbeat, connected_);
    observers_.push_back(std::move(observer));
  }
  // A stopped client's proxy leaves; a client started again joins anew.
  void RemoveObserver(ActorRef observer) override { std::erase(observers_, observer); }
  void SetConnected(bool connected) override {
    connected_ = connected;
    for (const ActorRef& observer : observers_) {
      AwaitCall(*this, 0, observer, &HeartbeatObserver::OnHeartbeat, connected);
    }
  }

 private:
  bool connected_;
  std::vector<ActorRef> observers_;
};

}  // namespace test_support
