#include "HubClient.h"

#include "Actors/ActorSystem.h"
#include "Actors/Mailbox.h"
#include "Actors/ProtoBufSerializer.h"
#include "Actors/TcpTransport/ConnectionHttpProxy.h"
#include "Actors/TcpTransport/TcpActorTransport.h"
#include "Actors/TcpTransport/TcpConnection.h"
#include "Actors/TcpTransport/TcpMessage.h"
#include "Actors/TcpTransport/TcpTransportConfig.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "Common/Proxy/ProxyResolver.h"
#include "Crypto/CertificateVerifier.h"
#include "Crypto/TLSContext.h"
#include "HubTransport.h"
#include "TestHub.h"

namespace TestHub {

HubClient::HubClient(const std::string& caPem, const std::string& kelsumId, uint16_t port,
                     const std::string& hostName)
    : kelsumId_(kelsumId) {
  TLSConfiguration tls;
  tls.clientVerification.caCertificates.push_back(caPem);
  // The hub is reached by address: its name is checked on the certificate.
  tls.clientVerification.verifyHandlers.push_back(std::make_shared<VerifyHostname>(hostName));
  system_ =
      std::make_unique<ActorSystem>(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(2));
  TcpTransportParams params = HubTransportParams(system_.get(), tls, "HubClient");
  transport_ = std::make_shared<TcpActorTransport>(std::move(params), std::make_unique<ProtoBufSerializer>());
  system_->RegisterTransport(transport_);
  SetHubPort(port);
}

HubClient::~HubClient() { system_->Stop(std::chrono::seconds(30)); }

void HubClient::SetHubPort(uint16_t port) {
  // The host keeps its identity (references made before hold it) and takes
  // the new endpoint.
  transport_->RegisterHost(kelsumId_, {"127.0.0.1:" + std::to_string(port)}, kelsumId_);
}

ActorRef HubClient::Service(const std::string& service) {
  return system_->GetActorRef(ServiceAddress(kelsumId_, service));
}

}  // namespace TestHub
