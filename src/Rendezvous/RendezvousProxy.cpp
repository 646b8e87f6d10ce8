#include "Rendezvous/RendezvousProxy.h"

#include <algorithm>

#include <Poco/URI.h>

#include "Actors/ActorSystem.h"
#include "Actors/TcpTransport/RecycleHostAddressMessage.h"
#include "Common/Logging/LoggingSystem.h"
#include "Rendezvous/RendezvousService/RendezvousMapping.h"
#include "RendezvousMessages.pb.h"

RendezvousProxyActor::RendezvousProxyActor(const ActorRef& service, int64_t callTimeoutMs, int64_t renewPeriodMs)
    : ProxyBase(service, nullptr, nullptr, kTimeoutCheckPeriodMilliseconds),
      callTimeout_(callTimeoutMs),
      renewPeriodMs_(renewPeriodMs),
      retryDelayMs_(std::min(renewPeriodMs, kMaxRetryDelayMilliseconds)) {}

void RendezvousProxyActor::Register(const std::string& kelsumName, const RegistrationInfo& info) {
  const bool wasEmpty = IsEmptyRegistration(registration_);
  registration_ = info;
  kelsumName_ = kelsumName;
  try {
    SendRegistration();
  } catch (const std::exception& e) {
    ORVIK_LOG_WARNING(GetHost()->GetLogger(), "Failed to register: " << e.what());
    if (wasEmpty) {
      ScheduleRenewal(renewPeriodMs_);
    }
    throw;
  }
  ORVIK_LOG_INFO(GetHost()->GetLogger(), "Kelsum " << kelsumName << " registered");
  if (wasEmpty) {
    ScheduleRenewal(renewPeriodMs_);
  }
}

void RendezvousProxyActor::Deregister(const std::string& /*kelsumName*/) {
  registration_ = RegistrationInfo();
  std::unique_ptr<RequestMessage> request = CreateRequest();
  RendezvousMsg* body = request->Envelope().MutableExtension(rendezvous_request);
  body->set_type(DEREGISTER);
  body->mutable_deregistration()->set_name(kelsumName_);
  SendAndAwait(std::move(request), callTimeout_);
}

RegistrationInfo RendezvousProxyActor::Query(const std::string& kelsumName) {
  std::unique_ptr<RequestMessage> request = CreateRequest();
  RendezvousMsg* body = request->Envelope().MutableExtension(rendezvous_request);
  body->set_type(QUERY);
  body->mutable_query()->set_name(kelsumName);
  const Response response = SendAndAwait(std::move(request), callTimeout_);
  const RendezvousResponseMsg& answer = response->Envelope().GetExtension(rendezvous_response);
  return Rendezvous::ReadRegistration(answer.has_node() ? &answer.node() : nullptr,
                                      answer.has_kelsum() ? &answer.kelsum() : nullptr);
}

void RendezvousProxyActor::SetHostAddress(const std::string& address) { hostAddress_ = address; }

void RendezvousProxyActor::RenewRegistration() {
  Logger& log = GetHost()->GetLogger();
  if (IsEmptyRegistration(registration_)) {
    ORVIK_LOG_WARNING(log, "Ending the registration loop");
    return;
  }
  int64_t delay = renewPeriodMs_;
  try {
    SendRegistration();
    ORVIK_LOG_DEBUG(log, "Kelsum " << kelsumName_ << " registration renewed.");
    failedRenewals_ = 0;
  } catch (const std::exception& e) {
    ORVIK_LOG_WARNING(log, "Failed to renew registration: " << e.what());
    delay = retryDelayMs_;
    if (++failedRenewals_ > 1) {
      ORVIK_LOG_WARNING(log,
                        "Failed registration counter limit exceeded. The Rendezvous service will be re-resolved");
      RecycleHostAddress();
      failedRenewals_ = 0;
    }
  }
  ScheduleRenewal(delay);
}

void RendezvousProxyActor::RecycleHostAddress() {
  const ActorRef& service = GetService();
  if (!service) {
    return;
  }
  const std::string address = hostAddress_.empty() ? service->GetUri() : hostAddress_;
  service->Tell(std::make_unique<RecycleHostAddressMessage>(address), nullptr);
}

bool RendezvousProxyActor::CheckVersion(const ResponseMessage& /*response*/) { return true; }

bool RendezvousProxyActor::IsSuccess(ServiceBaseProto::ResponseError::Status status) {
  // An answer without an error record reads as status 0.
  return static_cast<int>(status) == 0 || status == ServiceBaseProto::ResponseError::SUCCESS;
}

void RendezvousProxyActor::SendRegistration() {
  std::unique_ptr<RequestMessage> request = CreateRequest();
  RendezvousMsg* body = request->Envelope().MutableExtension(rendezvous_request);
  body->set_type(REGISTER);
  RendezvousRegisterMsg* registration = body->mutable_registration();
  registration->set_name(kelsumName_);
  Rendezvous::FillNodeMsg(registration_, registration->mutable_node());
  Rendezvous::FillKelsumMsg(registration_, registration->mutable_kelsum());
  SendAndAwait(std::move(request), callTimeout_);
}

void RendezvousProxyActor::ScheduleRenewal(int64_t delayMs) {
  const ActorRef self = GetSelf().lock();
  if (!self) {
    return;
  }
  static_cast<void>(
      CallAsyncDelayed(*this, GetCurrentPriority(), delayMs, self, &RendezvousProxyControl::RenewRegistration));
}

namespace RendezvousHelper {

std::string ServiceUri(const std::string& address) {
  // Port 0 names no port; the URI parser refuses it outright.
  std::string authority = address;
  if (authority.size() > 2 && authority.ends_with(":0") && authority[authority.size() - 3] != ':') {
    authority.resize(authority.size() - 2);
  }
  Poco::URI uri("actor.tcp://" + authority + "/" + kRendezvousServiceName);
  if (uri.getPort() == 0) {
    uri.setPort(443);
  }
  return uri.toString();
}

ActorRef CreateRendezvous(const std::string& address, ActorSystem& system) {
  const ActorRef service = system.GetActorRef(ServiceUri(address));
  ORVIK_LOG_INFO(LoggingSystem::Instance(), "Using rendezvous server on address: " << address);
  return system.CreateActorOf(system.GetDispatcher(), kProxyName, [service] {
    return new RendezvousProxyActor(service, RendezvousProxyActor::kCallTimeoutMilliseconds,
                                    RendezvousProxyActor::kRenewPeriodMilliseconds);
  });
}

}  // namespace RendezvousHelper
