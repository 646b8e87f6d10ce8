// The rendezvous service actor and the proxy's renewal loop, in one actor
// system: requests the service must not answer, registrations it must refuse,
// and a registration kept alive (and the service re-resolved) by the proxy.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "Actors/ActorCall.h"
#include "Actors/TcpTransport/RecycleHostAddressMessage.h"
#include "HubServices.h"
#include "Rendezvous/RendezvousProxy.h"
#include "Rendezvous/RendezvousService/RendezvousServiceActor.h"
#include "RendezvousMessages.pb.h"
#include "ServiceTestSupport.h"

namespace {

using namespace service_test;

RegistrationInfo Registration() {
  RegistrationInfo info;
  info.nodeUuid.data[0] = 1;
  info.hostName = "hub";
  info.dataEndpoints = {"10.0.0.5:7000"};
  return info;
}

class RendezvousServiceTest : public ServiceFixture {
 protected:
  RendezvousServiceTest() {
    registry_ = Create("RendezvousRegistry", [] { return new TestHub::RendezvousRegistry(); });
    service_ = Create("RendezvousService", [this] { return CreateRendezvousServiceActor(registry_); });
    collector_ = CreateCollector();
  }

  // A request whose extension is `extension` on the wire, from the collector.
  void Send(uint64_t id, const std::string& extension) {
    auto request = std::make_unique<RequestMessage>();
    request->Envelope().set_request_id(id);
    request->SetSender(collector_);
    request->Envelope().MutableExtension(rendezvous_request)->ParsePartialFromString(extension);
    service_->Tell(std::move(request), nullptr);
  }

  ActorRef registry_;
  ActorRef service_;
  ActorRef collector_;
};

TEST_F(RendezvousServiceTest, RequestsWithoutAKnownTypeAreNotAnswered) {
  RendezvousMsg query;
  query.set_type(QUERY);
  query.mutable_query()->set_name("fs");
  Send(1, std::string());                       // no type at all
  Send(2, std::string("\x08\x07\x1A\x00", 4));  // type 7: not a type
  Send(3, query.SerializeAsString());
  ASSERT_TRUE(answers_->WaitFor(1));
  EXPECT_EQ(answers_->Size(), 1u) << "the two before were dropped, not answered";
  EXPECT_EQ(answers_->At(0).requestId, 3u);
  EXPECT_EQ(answers_->At(0).status, ServiceBaseProto::ResponseError::SUCCESS);
}

TEST_F(RendezvousServiceTest, ARegistrationWithoutASixteenByteUuidIsRefused) {
  for (const size_t length : {0u, 15u, 17u}) {
    RendezvousMsg request;
    request.set_type(REGISTER);
    RendezvousRegisterMsg* registration = request.mutable_registration();
    registration->set_name("fs");
    NodeMsg* node = registration->mutable_node();
    node->set_uuid(std::string(length, '\x01'));
    node->set_index(1);
    node->set_name("hub");
    node->set_version_major(1);
    node->set_version_minor(0);
    Send(length, request.SerializePartialAsString());
  }
  ASSERT_TRUE(answers_->WaitFor(3));
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(answers_->At(i).status, ServiceBaseProto::ResponseError::INVALID_ARGUMENT);
  }
  EXPECT_TRUE(IsEmptyRegistration(CallExternal(0, registry_, &RendezvousBase::Query, std::string("fs"))));
}

// A service that answers by its script and records the rebinding messages
// the proxy tells its service reference.
class RecordingService : public ScriptedService {
 public:
  RecordingService(Script script, std::shared_ptr<Inbox<Seen>> received, std::shared_ptr<Inbox<std::string>> rebinds)
      : ScriptedService(KeyStackUnknown, std::move(script), std::move(received)), rebinds_(std::move(rebinds)) {}
  void OnReceive(std::unique_ptr<Message> message) override {
    if (auto* rebind = dynamic_cast<RecycleHostAddressMessage*>(message.get())) {
      rebinds_->Add(rebind->GetAddress());
      return;
    }
    ScriptedService::OnReceive(std::move(message));
  }

 private:
  std::shared_ptr<Inbox<std::string>> rebinds_;
};

class RendezvousRenewalTest : public ServiceFixture {
 protected:
  ActorRef Proxy(Script script) {
    ActorRef service = Create("Service", [=, this] { return new RecordingService(script, received_, rebinds_); });
    service_ = service;
    return Create("RendezvousProxy", [service] { return new RendezvousProxyActor(service, 30000, 1); });
  }
  ActorRef service_;
  std::shared_ptr<Inbox<std::string>> rebinds_ = std::make_shared<Inbox<std::string>>();
};

TEST_F(RendezvousRenewalTest, AHeldRegistrationIsSentAgainUntilWithdrawn) {
  ActorRef proxy = Proxy([](const RequestMessage&) { return true; });
  CallExternal(0, proxy, &RendezvousBase::Register, std::string("fs"), Registration());
  ASSERT_TRUE(received_->WaitFor(3)) << "the registration and two renewals";
  CallExternal(0, proxy, &RendezvousBase::Deregister, std::string("ignored"));
  EXPECT_EQ(rebinds_->Size(), 0u) << "renewals that succeed never re-resolve";
}

TEST_F(RendezvousRenewalTest, TwoFailedRenewalsInARowReResolveTheService) {
  auto count = std::make_shared<std::atomic<int>>(0);
  ActorRef proxy = Proxy([count](const RequestMessage&) -> bool {
    if (++*count > 1) {
      throw IoException("down");
    }
    return true;
  });
  CallExternal(0, proxy, &RendezvousBase::Register, std::string("fs"), Registration());
  ASSERT_TRUE(rebinds_->WaitFor(1));
  EXPECT_GE(received_->Size(), 3u) << "the registration, then two failed renewals";
  EXPECT_EQ(rebinds_->At(0), service_->GetUri()) << "no host address set: the reference's own";
  const std::string elsewhere = "actor.tcp://elsewhere:1/RendezvousService";
  CallExternal(0, proxy, &RendezvousProxyControl::SetHostAddress, elsewhere);
  // The renewals keep failing meanwhile: rebinds asked for before the proxy
  // took the address may still reach the service after the call returned.
  // They name the reference's own address; the first one that does not must
  // name the new one.
  for (size_t next = 1;; ++next) {
    ASSERT_TRUE(rebinds_->WaitFor(next + 1)) << "no rebind to the host address set";
    if (rebinds_->At(next) != service_->GetUri()) {
      EXPECT_EQ(rebinds_->At(next), elsewhere);
      break;
    }
  }
  EXPECT_THROW(CallExternal(0, proxy, &RendezvousBase::Deregister, std::string("fs")), IoException);
}

}  // namespace
