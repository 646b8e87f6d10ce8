// The HTTPS client session of the HTTP session. It opens the CONNECT tunnel
// through a proxy itself when a Negotiate token source is attached, so that
// it can answer the proxy's 407 with a token; everything else (direct
// connections, Poco's own tunnel with basic proxy credentials, requests,
// keep-alive) is Poco's.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/Session.h>
#include <Poco/Net/StreamSocket.h>

#include "Common/Logging/Logger.h"
#include "Platform/SecureString.h"
#include "Session/Http/NegotiateTokenProvider.h"

/// Used by one thread at a time (the pool thread running a request); no
/// locks.
class PocoHttpsClientSession : public Poco::Net::HTTPSClientSession, public Logger {
 public:
  PocoHttpsClientSession(const std::string& host, Poco::UInt16 port, Poco::Net::Context::Ptr context);
  ~PocoHttpsClientSession() override;

  /// Replaces the provider's service principal; nothing without a provider.
  void SetSpn(std::string spn);
  void SetNegotiateTokenProvider(std::unique_ptr<NegotiateTokenProvider> provider);

  /// Opens the tunnel (proxy errors as Poco::Net::HTTPException "Cannot
  /// establish proxy connection: ...").
  Poco::Net::StreamSocket ProxyConnect();
  /// One CONNECT exchange on the proxy session; the answer's body, if any,
  /// is read to its end so that the connection carries the next exchange.
  Poco::Net::HTTPResponse SendProxyConnect(Poco::Net::HTTPClientSession& proxy,
                                           const std::optional<SecureString>& token);
  /// Answers a 407 with one Negotiate token; returns only when the tunnel
  /// stands. Negotiate is tried once.
  void HandleProxyAuthenticateRequired(Poco::Net::HTTPClientSession& proxy, const Poco::Net::HTTPResponse& response);

 protected:
  void connect(const Poco::Net::SocketAddress& address) override;

 private:
  Poco::Net::Context::Ptr context_;
  Poco::Net::Session::Ptr tlsSession_;
  std::unique_ptr<NegotiateTokenProvider> provider_;
};
