#include "Session/Http/Internal/PocoHttpsClientSession.h"

#include <string_view>
#include <utility>

#include <Poco/NullStream.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/StreamCopier.h>
#include <Poco/String.h>

#include "Common/ExceptionWrapper.h"

namespace {

constexpr const char* kCannotConnect = "Cannot establish proxy connection";

// "Cannot establish proxy connection: " and `detail`, with no argument.
[[noreturn]] void RefuseBecause(std::string_view detail, std::string_view more = {}) {
  std::string message(kCannotConnect);
  message.append(": ").append(detail).append(more);
  ORVIK_THROW(Poco::Net::HTTPException(message, 0));
}

[[noreturn]] void Refuse(const std::string& message, const std::string& argument) {
  ORVIK_THROW(Poco::Net::HTTPException(message, argument, 0));
}

}  // namespace

PocoHttpsClientSession::PocoHttpsClientSession(const std::string& host, Poco::UInt16 port,
                                               Poco::Net::Context::Ptr context)
    : Poco::Net::HTTPSClientSession(host, port, context),
      Logger("PocoHttpsClientSession"),
      context_(std::move(context)) {}

PocoHttpsClientSession::~PocoHttpsClientSession() = default;

void PocoHttpsClientSession::SetSpn(std::string spn) {
  if (provider_) {
    provider_->SetSpn(std::move(spn));
  }
}

void PocoHttpsClientSession::SetNegotiateTokenProvider(std::unique_ptr<NegotiateTokenProvider> provider) {
  provider_ = std::move(provider);
}

void PocoHttpsClientSession::connect(const Poco::Net::SocketAddress& address) {
  if (getProxyHost().empty() || bypassProxy() || !provider_) {
    Poco::Net::HTTPSClientSession::connect(address);
    return;
  }
  ORVIK_LOG_TRACE(*this, "Connecting to " << getHost() << ":" << getPort() << " via proxy " << getProxyHost() << ":"
                                          << getProxyPort());
  const Poco::Net::StreamSocket tunnel = ProxyConnect();
  Poco::Net::SecureStreamSocket secure =
      Poco::Net::SecureStreamSocket::attach(tunnel, getHost(), context_, tlsSession_);
  attachSocket(secure);
  if (context_->sessionCacheEnabled()) {
    tlsSession_ = secure.currentSession();
  }
  ORVIK_LOG_TRACE(*this, "Proxy tunnel to " << getHost() << ":" << getPort() << " established");
}

Poco::Net::StreamSocket PocoHttpsClientSession::ProxyConnect() {
  Poco::Net::HTTPClientSession proxy(getProxyHost(), getProxyPort());
  proxy.setTimeout(getTimeout());
  proxy.setKeepAlive(true);
  const Poco::Net::HTTPResponse response = SendProxyConnect(proxy, std::nullopt);
  ORVIK_LOG_TRACE(*this, "Proxy CONNECT initial response status: " << static_cast<int>(response.getStatus()) << " "
                                                                   << response.getReason());
  if (response.getStatus() == Poco::Net::HTTPResponse::HTTP_PROXY_AUTHENTICATION_REQUIRED) {
    HandleProxyAuthenticateRequired(proxy, response);
  } else if (response.getStatus() != Poco::Net::HTTPResponse::HTTP_OK) {
    Refuse(kCannotConnect, response.getReason());
  }
  return proxy.detachSocket();
}

Poco::Net::HTTPResponse PocoHttpsClientSession::SendProxyConnect(Poco::Net::HTTPClientSession& proxy,
                                                                 const std::optional<SecureString>& token) {
  const std::string target = getHost() + ":" + std::to_string(getPort());
  Poco::Net::HTTPRequest request("CONNECT", target, Poco::Net::HTTPMessage::HTTP_1_1);
  request.set("Host", target);
  request.set("Proxy-Connection", "Keep-Alive");
  if (token) {
    request.set("Proxy-Authorization", "Negotiate " + std::string(token->data(), token->size()));
  } else if (!getProxyUsername().empty()) {
    // Poco's own basic credentials, only when the configuration names a user.
    proxyAuthenticateImpl(request, getProxyConfig());
  }
  ORVIK_LOG_TRACE(*this,
                  "Sending proxy CONNECT to " << target << (token ? " with Negotiate token" : " without auth"));
  proxy.sendRequest(request);
  Poco::Net::HTTPResponse response;
  std::istream& body = proxy.receiveResponse(response);
  if ((response.hasContentLength() && response.getContentLength64() > 0) || response.getChunkedTransferEncoding()) {
    Poco::NullOutputStream discard;
    Poco::StreamCopier::copyStream(body, discard, 8192);
  }
  return response;
}

void PocoHttpsClientSession::HandleProxyAuthenticateRequired(Poco::Net::HTTPClientSession& proxy,
                                                             const Poco::Net::HTTPResponse& response) {
  bool offered = false;
  bool negotiate = false;
  for (const auto& [name, value] : response) {
    if (Poco::icompare(name, "Proxy-Authenticate") != 0) {
      continue;
    }
    offered = true;
    if (Poco::toLower(value).find("negotiate") != std::string::npos) {
      negotiate = true;
      break;
    }
  }
  if (!offered) {
    RefuseBecause("407 without Proxy-Authenticate header");
  }
  if (!negotiate) {
    RefuseBecause("no supported auth scheme in Proxy-Authenticate headers");
  }
  if (!provider_) {
    RefuseBecause("407 but no Negotiate provider");
  }
  ORVIK_LOG_TRACE(*this, "Generating Negotiate token for SPN: " << provider_->GetSpn());
  const std::optional<SecureString> token = provider_->GenerateToken();
  if (!token) {
    RefuseBecause("Negotiate token generation failed for SPN ", provider_->GetSpn());
  }
  ORVIK_LOG_TRACE(*this, "Negotiate token generated (" << token->size() << " bytes base64)");
  const Poco::Net::HTTPResponse authed = SendProxyConnect(proxy, token);
  ORVIK_LOG_TRACE(*this, "Proxy CONNECT authed response status: " << static_cast<int>(authed.getStatus()) << " "
                                                                  << authed.getReason());
  if (authed.getStatus() != Poco::Net::HTTPResponse::HTTP_OK) {
    Refuse(kCannotConnect, authed.getReason());
  }
}
