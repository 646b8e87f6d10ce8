// A hub-side service whose answers each test writes, and a fixture that runs
// it with the proxy under test in one actor system.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "ServiceTestSupport.h"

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

inline std::string Text(const SecureString& text) { return std::string(text.data(), text.size()); }

}  // namespace session_test
