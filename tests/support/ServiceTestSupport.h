// A service and a proxy whose behaviour each test scripts, in one actor
// system: the service hands every checked request to a script (answer, throw
// or hold it for later), the proxy's deadlines run on a clock the test moves.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Actors/Actor.h"
#include "Actors/ActorCall.h"
#include "Actors/ActorHost.h"
#include "Actors/ActorSystem.h"
#include "Actors/Mailbox.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "Service/ServiceBase/ProxyBase.h"
#include "Service/ServiceBase/ServiceBase.h"
#include "ManualClock.h"
#include "TestDeadline.h"

namespace service_test {

using namespace std::chrono_literals;

/// What a test sees of the requests that reached a service, and the answers
/// that reached a collector. Filled on actor threads, read by the test.
template <typename T>
class Inbox {
 public:
  void Add(T item) {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.push_back(std::move(item));
    changed_.notify_all();
  }
  /// Waits (bounded, so a broken test fails instead of hanging) until at
  /// least `count` items arrived; false when they did not. The bound is far
  /// beyond any sound run, also on a machine loaded by parallel builds.
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 60s, [&] { return items_.size() >= count; });
  }
  /// Waits, bounded by the tests' deadline, until an item that `match`
  /// accepts arrived; false when none did.
  template <typename Match>
  bool WaitForMatch(Match match) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, test_support::kDeadline,
                             [&] { return std::any_of(items_.begin(), items_.end(), match); });
  }
  T At(size_t index) {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.at(index);
  }
  size_t Size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<T> items_;
};

/// The fields of a request or answer that the tests look at.
struct Seen {
  uint64_t requestId = 0;
  int status = -1;
  std::string text;
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t build = 0;
  bool hasToken = false;
  std::string token;
  bool hasPriority = false;
  int priority = 0;
  uint64_t timeoutMs = 0;
};

inline Seen SeenOf(const RequestMessage& request) {
  Seen seen;
  seen.requestId = request.Envelope().request_id();
  seen.major = request.Envelope().version_major();
  seen.minor = request.Envelope().version_minor();
  seen.build = request.Envelope().version_build();
  seen.hasToken = request.Envelope().has_session_token();
  seen.token = request.Envelope().session_token();
  seen.hasPriority = request.Envelope().has_priority();
  seen.priority = request.Envelope().priority();
  seen.timeoutMs = request.Envelope().timeout_ms();
  return seen;
}

inline Seen SeenOf(const ResponseMessage& response) {
  Seen seen;
  seen.requestId = response.Envelope().request_id();
  seen.status = response.Envelope().error().status();
  seen.text = response.Envelope().error().message();
  seen.major = response.Envelope().version_major();
  seen.minor = response.Envelope().version_minor();
  seen.build = response.Envelope().version_build();
  return seen;
}

/// Releases the requests a scripted service holds.
class HeldRequests {
 public:
  virtual ~HeldRequests() = default;
  /// Answers every held request with SUCCESS; returns how many.
  virtual int AnswerHeld() = 0;
  /// Answers every held request with the given version; returns how many.
  virtual int AnswerHeldWithVersion(uint32_t major, uint32_t minor) = 0;
};

/// What a scripted service does with a checked request: answer it (return
/// true), hold it (return false), or throw.
using Script = std::function<bool(const RequestMessage&)>;

class ScriptedService : public ServiceBase<CallableActor<HeldRequests>> {
 public:
  ScriptedService(KeyStackVersion keyStack, Script script, std::shared_ptr<Inbox<Seen>> received)
      : ServiceBase(keyStack, 100), script_(std::move(script)), received_(std::move(received)) {}

  void HandleRequest(std::unique_ptr<RequestMessage> request) override {
    received_->Add(SeenOf(*request));
    if (script_(*request)) {
      Reply(std::make_unique<ResponseMessage>(*request), *request);
    } else {
      held_.push_back(std::move(request));
    }
  }

  void OnRequestFailed() override { ++failures; }

  bool HandleException(const std::exception& error) override {
    return std::string(error.what()).find("dealt with") != std::string::npos;
  }

  int AnswerHeld() override {
    const int count = static_cast<int>(held_.size());
    for (auto& request : held_) {
      Reply(std::make_unique<ResponseMessage>(*request), *request);
    }
    held_.clear();
    return count;
  }

  int AnswerHeldWithVersion(uint32_t major, uint32_t minor) override {
    const int count = static_cast<int>(held_.size());
    for (auto& request : held_) {
      auto response = std::make_unique<ResponseMessage>(*request);
      response->Envelope().set_version_major(major);
      response->Envelope().set_version_minor(minor);
      response->Envelope().set_version_build(1);
      request->GetSender()->Tell(std::move(response), GetHost());
    }
    held_.clear();
    return count;
  }

  std::atomic<int> failures{0};

 private:
  Script script_;
  std::shared_ptr<Inbox<Seen>> received_;
  std::vector<std::unique_ptr<RequestMessage>> held_;
};

/// A bare service without the service base's checks: records each request
/// and answers it with SUCCESS and this program's version.
class RawService : public Actor {
 public:
  explicit RawService(std::shared_ptr<Inbox<Seen>> received) : received_(std::move(received)) {}
  void OnReceive(std::unique_ptr<Message> message) override {
    auto* request = dynamic_cast<RequestMessage*>(message.get());
    if (request == nullptr) {
      return;
    }
    received_->Add(SeenOf(*request));
    auto response = std::make_unique<ResponseMessage>(*request);
    const ExecutableVersion::SemVer& own = CurrentExecutableVersion.version;
    response->Envelope().set_version_major(own.Major());
    response->Envelope().set_version_minor(own.Minor());
    response->Envelope().set_version_build(own.Build());
    request->GetSender()->Tell(std::move(response), GetHost());
  }

 private:
  std::shared_ptr<Inbox<Seen>> received_;
};

/// An actor that keeps every answer it is told.
class Collector : public Actor {
 public:
  explicit Collector(std::shared_ptr<Inbox<Seen>> answers) : answers_(std::move(answers)) {}
  void OnReceive(std::unique_ptr<Message> message) override {
    if (auto* response = dynamic_cast<ResponseMessage*>(message.get())) {
      answers_->Add(SeenOf(*response));
    }
  }

 private:
  std::shared_ptr<Inbox<Seen>> answers_;
};

/// The proxy's one operation: one request, the answer's request id back.
class Pinger {
 public:
  virtual ~Pinger() = default;
  virtual uint64_t Ping(int64_t timeoutMs) = 0;
};

class TestProxy : public ProxyBase<Pinger> {
 public:
  TestProxy(ActorRef service, ActorRef heartbeat, ActorRef tokens, std::shared_ptr<ManualClock> clock)
      : ProxyBase(std::move(service), std::move(heartbeat), std::move(tokens), 0), clock_(std::move(clock)) {}

  uint64_t Ping(int64_t timeoutMs) override {
    Response response = SendAndAwait(CreateRequest(), std::chrono::milliseconds(timeoutMs));
    return response->Envelope().request_id();
  }

 protected:
  Clock::time_point Now() const override { return clock_->SteadyNow(); }

 private:
  std::shared_ptr<ManualClock> clock_;
};

/// A heartbeat and session-token source that records its observers and
/// hands out a fixed token.
class SessionSource : public CallableActor<SessionTokenObservable, ServerSession> {
 public:
  explicit SessionSource(std::string token) : token_(std::move(token)) {}
  void AddObserver(const ActorRef& observer) override { observers.push_back(observer); }
  void RemoveObserver(const ActorRef& /*observer*/) override { ++removed; }
  std::string GetSessionToken() override { return token_; }

  std::vector<ActorRef> observers;
  std::atomic<int> removed{0};

 private:
  std::string token_;
};

class HeartbeatSource : public CallableActor<Heartbeat> {
 public:
  void AddObserver(ActorRef observer) override { observers.push_back(std::move(observer)); }
  void RemoveObserver(ActorRef /*observer*/) override { ++removed; }

  std::vector<ActorRef> observers;
  std::atomic<int> removed{0};
};

/// One actor system on two workers, stopped with the fixture.
class ServiceFixture : public ::testing::Test {
 protected:
  ServiceFixture() : system_(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(2)) {}

  template <typename Builder>
  ActorRef Create(const std::string& name, Builder builder) {
    return system_.CreateActorOf(system_.GetDispatcher(), name, std::move(builder));
  }

  ActorRef CreateService(Script script, KeyStackVersion keyStack = KeyStackUnknown) {
    return Create("Service", [this, keyStack, script] { return new ScriptedService(keyStack, script, received_); });
  }

  ActorRef CreateCollector() {
    return Create("Collector", [this] { return new Collector(answers_); });
  }

  ActorSystem system_;
  std::shared_ptr<Inbox<Seen>> received_ = std::make_shared<Inbox<Seen>>();
  std::shared_ptr<Inbox<Seen>> answers_ = std::make_shared<Inbox<Seen>>();
};

}  // namespace service_test
