// Reaching the peer of an outgoing connection through an HTTP CONNECT proxy,
// and the connection factories of the transports. Internal to the transports
// (brings in Boost.Asio and Poco Net).
#pragma once

#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "Actors/TcpTransport/TcpConnection.h"
#include "Actors/TcpTransport/TcpTransportConfig.h"
#include "Common/Proxy/TcpProxyConfig.h"
#include "Platform/Base64.h"

/// A connection of class T (TcpConnection or the WebSocket connection) whose
/// TCP connect goes through an HTTP/1.1 CONNECT tunnel: it opens a plain
/// TcpConnection to the proxy, sends the CONNECT request for the target,
/// reads the response head and, on status 200, moves the proxy connection's
/// socket into itself and continues as T does after a direct TCP connect
/// (TLS handshake when configured, then connected). Everything after that is
/// T's own.
///
/// The tunnelled connection's connect timer bounds the whole exchange; the
/// connection to the proxy has its own 10 s connect time-out. Every failure
/// ends in Disconnect. One tunnel attempt per connection object.
///
/// Lifetime: the callbacks installed on the proxy connection and every
/// pending operation hold a std::shared_ptr to this connection; releasing
/// the proxy connection breaks the cycle. Decisions that depend on the state
/// are taken under the connection's (recursive) mutex.
template <class T>
class ConnectionHttpProxy : public T {
 public:
  ConnectionHttpProxy(boost::asio::io_context* ioContext, const RemoteTcpEndpoint& target,
                      TcpProxyConfig&& proxy, const TcpMessageFactory& factory,
                      std::shared_ptr<TLSContext> tlsContext,
                      std::shared_ptr<TcpTransportConfig> config)
      : T(ioContext, target, factory, std::move(tlsContext), std::move(config)),
        ioContext(ioContext),
        proxyConfig(std::move(proxy)),
        logPrefix("[Proxy " + FormatEndpoint(proxyConfig.endpoint) + " -> " + target.name + "] ") {}

  ~ConnectionHttpProxy() override { DisconnectProxy(); }

  void Disconnect() override {
    DisconnectProxy();
    this->DisconnectInternal();
    T::Disconnect();
  }

  /// Opens the tunnel instead of connecting to the target.
  void AsyncConnect() override {
    {
      std::lock_guard<std::recursive_mutex> lock(this->mutex);
      if (this->state != TcpConnectionState::Connecting) {
        return;
      }
      const RemoteTcpEndpoint proxyEndpoint{FormatEndpoint(proxyConfig.endpoint), proxyConfig.endpoint};
      // A fresh default configuration: the connect to the proxy is bounded
      // by 10 s whatever the transport's own setting.
      proxyConnection = std::make_shared<TcpConnection>(ioContext, proxyEndpoint, this->messageFactory,
                                                        nullptr, std::make_shared<TcpTransportConfig>());
      std::shared_ptr<ConnectionHttpProxy> self = Self();
      TcpConnectionCallbacks callbacks;
      callbacks.onConnected.Set([self](TcpConnectionBase*) { self->OnProxyConnected(); });
      callbacks.onDisconnected.Set([self](TcpConnectionBase*) { self->OnProxyDisconnected(); });
      proxyConnection->SetCallbacks(std::move(callbacks));
      proxyConnection->Connect(std::nullopt);
    }
    ORVIK_LOG_DEBUG(Log(), logPrefix << "Connecting to proxy");
  }

  /// The CONNECT request for `target` as it goes on the wire.
  static std::string BuildConnectRequest(const std::string& target, const TcpProxyConfig& proxy) {
    Poco::Net::HTTPRequest request("CONNECT", target, "HTTP/1.1");
    request.setHost(target);
    request.set("Proxy-Connection", "keep-alive");
    if (!proxy.user.empty()) {
      const std::string credentials = proxy.user + ":" + proxy.password;
      request.set("Proxy-Authorization",
                  "Basic " + Base64EncodeSingleLine(MemRange(credentials.data(), credentials.size())));
    }
    std::ostringstream text;
    request.write(text);
    return text.str();
  }

 private:
  std::shared_ptr<ConnectionHttpProxy> Self() {
    return std::static_pointer_cast<ConnectionHttpProxy>(this->GetSharedPtr());
  }

  const Logger& Log() const { return static_cast<const Logger&>(*this); }

  static std::string ErrorText(const boost::system::error_code& error) {
    return std::string(error.category().name()) + ":" + std::to_string(error.value());
  }

  void OnProxyConnected() {
    ORVIK_LOG_TRACE(Log(), logPrefix << "Connected to proxy");
    SendConnectRequest();
  }

  void SendConnectRequest() {
    ORVIK_LOG_TRACE(Log(), logPrefix << "Setting up CONNECT tunnel to " << this->GetName());
    std::ostream request(&requestBuffer);
    request << BuildConnectRequest(this->GetName(), proxyConfig);
    std::lock_guard<std::recursive_mutex> lock(this->mutex);
    if (this->state != TcpConnectionState::Connecting || !proxyConnection ||
        proxyConnection->GetSocket() == nullptr) {
      return;
    }
    std::shared_ptr<ConnectionHttpProxy> self = Self();
    boost::asio::async_write(*proxyConnection->GetSocket(), requestBuffer,
                             [self](const boost::system::error_code& error, std::size_t) {
                               self->OnProxyRequestSent(error);
                             });
  }

  void OnProxyRequestSent(const boost::system::error_code& error) {
    ORVIK_LOG_TRACE(Log(), logPrefix << "OnProxyRequestSent");
    if (error) {
      ORVIK_LOG_ERROR(Log(), logPrefix << "Error connecting to proxy: " << ErrorText(error));
      Disconnect();
      return;
    }
    std::lock_guard<std::recursive_mutex> lock(this->mutex);
    if (this->state != TcpConnectionState::Connecting || !proxyConnection ||
        proxyConnection->GetSocket() == nullptr) {
      return;
    }
    std::shared_ptr<ConnectionHttpProxy> self = Self();
    boost::asio::async_read_until(*proxyConnection->GetSocket(), responseBuffer, "\r\n\r\n",
                                  [self](const boost::system::error_code& result, std::size_t) {
                                    self->OnProxyResponse(result);
                                  });
  }

  void OnProxyResponse(const boost::system::error_code& error) {
    ORVIK_LOG_TRACE(Log(), logPrefix << "OnProxyResponse");
    if (error) {
      if (error == boost::asio::error::operation_aborted) {
        ORVIK_LOG_DEBUG(Log(), logPrefix << "OnProxyResponse: operation aborted, possibly due to timeout");
      } else if (error == boost::asio::error::not_found) {
        ORVIK_LOG_ERROR(Log(), logPrefix << "Error reading proxy response: its head exceeds "
                                         << kMaxResponseHead << " bytes");
      } else {
        ORVIK_LOG_ERROR(Log(), logPrefix << "Error reading proxy response: " << ErrorText(error));
      }
      Disconnect();
      return;
    }
    if (ParseProxyResponse()) {
      OnTunnelEstablished();
    }
  }

  bool ParseProxyResponse() {
    Poco::Net::HTTPResponse response;
    try {
      std::istream head(&responseBuffer);
      response.read(head);
    } catch (const std::exception& e) {
      ORVIK_LOG_ERROR(Log(), logPrefix << "Error parsing proxy HTTP response " << e.what());
      Disconnect();
      return false;
    }
    if (response.getStatus() == Poco::Net::HTTPResponse::HTTP_OK) {
      return true;
    }
    ORVIK_LOG_INFO(Log(), logPrefix << "Got HTTP error from proxy: " << static_cast<int>(response.getStatus())
                                    << " " << response.getReason());
    Disconnect();
    return false;
  }

  void OnTunnelEstablished() {
    bool tunnelLost = false;
    {
      std::lock_guard<std::recursive_mutex> lock(this->mutex);
      if (this->state != TcpConnectionState::Connecting || !proxyConnection) {
        return;
      }
      std::unique_ptr<boost::asio::ip::tcp::socket> socket = proxyConnection->ReleaseSocket();
      if (socket) {
        this->AdoptSocket(std::move(socket));
        proxyConnection.reset();
      } else {
        tunnelLost = true;
      }
    }
    if (tunnelLost) {
      // The proxy connection closed between the answer and now.
      ORVIK_LOG_ERROR(Log(), logPrefix << "Proxy connection closed before the tunnel was taken over");
      Disconnect();
      return;
    }
    this->OnTcpConnect(boost::system::error_code());
    ORVIK_LOG_DEBUG(Log(), logPrefix << "Proxy tunnel established");
  }

  void OnProxyDisconnected() {
    ORVIK_LOG_TRACE(Log(), logPrefix << "Proxy disconnected ");
    Disconnect();
  }

  void DisconnectProxy() {
    std::shared_ptr<TcpConnection> proxy;
    {
      std::lock_guard<std::recursive_mutex> lock(this->mutex);
      if (!proxyConnection || this->state != TcpConnectionState::Connecting) {
        return;
      }
      proxy = std::move(proxyConnection);
    }
    // Outside the mutex: its disconnection calls back into Disconnect (which
    // then finds no proxy connection) and on to the owner, whose lock comes
    // before the connection's.
    proxy->Disconnect();
    ORVIK_LOG_DEBUG(Log(), logPrefix << "Disconnected proxy connection");
  }

  // Set in the constructor, then read-only.
  boost::asio::io_context* const ioContext;
  const TcpProxyConfig proxyConfig;
  // Guarded by the connection's mutex.
  std::shared_ptr<TcpConnection> proxyConnection;
  const std::string logPrefix;
  // The proxy is outside input: a response head that never ends must not
  // grow without bound. Reading stops with not_found once this much arrived
  // without the blank line.
  static constexpr std::size_t kMaxResponseHead = 64 * 1024;
  // Used by one step of the exchange at a time.
  boost::asio::streambuf requestBuffer;
  boost::asio::streambuf responseBuffer{kMaxResponseHead};
};

/// The outgoing-connection factory of a transport whose connections are T:
/// a tunnel through `proxy` when one is given (even with an empty host),
/// else a plain T. Nothing is connected yet.
template <class T>
std::shared_ptr<TcpConnectionBase> CreateOutgoingConnection(
    boost::asio::io_context* ioContext, const RemoteTcpEndpoint& target,
    std::optional<TcpProxyConfig> proxy, const TcpMessageFactory& factory,
    std::shared_ptr<TLSContext> tlsContext, std::shared_ptr<TcpTransportConfig> config) {
  if (proxy) {
    return std::make_shared<ConnectionHttpProxy<T>>(ioContext, target, std::move(*proxy), factory,
                                                    std::move(tlsContext), std::move(config));
  }
  return std::make_shared<T>(ioContext, target, factory, std::move(tlsContext), std::move(config));
}

/// The accepted-connection factory of a transport whose connections are T.
template <class T>
std::shared_ptr<TcpConnectionBase> CreateIncomingConnection(
    std::unique_ptr<boost::asio::ip::tcp::socket> socket, const TcpMessageFactory& factory) {
  return std::make_shared<T>(std::move(socket), factory);
}
