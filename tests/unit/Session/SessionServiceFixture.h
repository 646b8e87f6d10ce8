// A hub-side service whose answers each test writes, and a fixture that runs
// it with the proxy under test in one actor system.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "ServiceTestSupport.h"
#include "Session/Interfaces/SessionInterfaces.h"

namespace session_test {

/// Fills the answer to a request (its extension, or an error status).
using Answer = std::function<void(const RequestMessage&, ResponseMessage&)>;

/// Answers every checked request through the test's Answer and keeps a copy
/// of each request's envelope.
class AnsweringService : public ServiceBase<CallableActor<>> {
 public:
  AnsweringService(Answer answer, std::shared_ptr<service_test::Inbox<ServiceBaseProto::RequestMsg>> received)
      : ServiceBase(KeyStackUnknown, 100), answer_(std::move(answer)), received_(std::move(received)) {}

  void HandleRequest(std::unique_ptr<RequestMessage> request) override {
    received_->Add(request->Envelope());
    auto response = std::make_unique<ResponseMessage>(*request);
    answer_(*request, *response);
    Reply(std::move(response), *request);
  }

 private:
  Answer answer_;
  std::shared_ptr<service_test::Inbox<ServiceBaseProto::RequestMsg>> received_;
};

class SessionServiceFixture : public service_test::ServiceFixture {
 protected:
  /// The service and a proxy made by `makeProxy` from its reference.
  template <typename MakeProxy>
  ActorRef ProxyFor(Answer answer, const std::string& proxyName, MakeProxy makeProxy) {
    ActorRef service = Create("Service", [this, answer] { return new AnsweringService(answer, requests_); });
    return Create(proxyName, [service, makeProxy] { return makeProxy(service); });
  }

  ServiceBaseProto::RequestMsg Request(size_t index) {
    EXPECT_TRUE(requests_->WaitFor(index + 1));
    return requests_->At(index);
  }

  std::shared_ptr<service_test::Inbox<ServiceBaseProto::RequestMsg>> requests_ =
      std::make_shared<service_test::Inbox<ServiceBaseProto::RequestMsg>>();
};

// Records every heartbeat it is told.
class HeartbeatRecorder : public CallableActor<HeartbeatObserver> {
 public:
  explicit HeartbeatRecorder(std::shared_ptr<service_test::Inbox<bool>> heard) : heard_(std::move(heard)) {}
  void OnHeartbeat(bool connected) override { heard_->Add(connected); }

 private:
  std::shared_ptr<service_test::Inbox<bool>> heard_;
};

// Hands every message on to the hub's service and keeps a copy of each
// request, so that the test knows the proofs and tokens that travelled.
class Relay : public Actor {
 public:
  Relay(ActorRef target, std::shared_ptr<service_test::Inbox<ServiceBaseProto::RequestMsg>> seen)
      : target_(std::move(target)), seen_(std::move(seen)) {}
  void OnReceive(std::unique_ptr<Message> message) override {
    if (auto* request = dynamic_cast<RequestMessage*>(message.get())) {
      seen_->Add(request->Envelope());
    }
    target_->Tell(std::move(message), GetHost());
  }

 private:
  ActorRef target_;
  std::shared_ptr<service_test::Inbox<ServiceBaseProto::RequestMsg>> seen_;
};

inline std::string Text(const SecureString& text) { return std::string(text.data(), text.size()); }

}  // namespace session_test
