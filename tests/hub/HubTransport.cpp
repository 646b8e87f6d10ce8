/*
 * Builds the parameters of one TCP transport, with new message and TLS factories and a new config
 * on each call, so two transports made from it share none of these objects.
 */
#include "HubTransport.h"

#include "Actors/TcpTransport/ConnectionHttpProxy.h"
#include "Actors/TcpTransport/TcpConnection.h"
#include "Actors/TcpTransport/TcpMessage.h"
#include "Actors/TcpTransport/TcpTransportConfig.h"
#include "Common/Proxy/ProxyResolver.h"
#include "Crypto/TLSContext.h"

namespace TestHub {

TcpTransportParams HubTransportParams(ActorSystem* system, const TLSConfiguration& tls, const std::string& name) {
  TcpTransportParams params;
  params.actorSystem = system;
  params.messageFactory = std::make_unique<TcpActorMessageFactory>();
  params.tlsContextFactory = std::make_unique<TLSContextFactory>(tls);
  params.scheme = "actor.tcp";
  params.config = std::make_shared<TcpTransportConfig>();
  // "DIRECT" goes along with whatever resolver name comes in, and the second argument is dropped,
  // so it cannot steer connections to a proxy.
  params.proxyResolverFactory = [](const std::string& resolverName, const std::string&) {
    return CreateProxyResolver(resolverName, "DIRECT");
  };
  params.acceptedConnectionFactory = &CreateIncomingConnection<TcpConnection>;
  params.connectionFactory = &CreateOutgoingConnection<TcpConnection>;
  params.name = name;
  return params;
}

}  // namespace TestHub
