// Reaching the peer of an outgoing connection through an HTTP CONNECT proxy,
// and the connection factories of the transports. Internal to the transports
// (brings in Boost.Asio).
#pragma once

#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "Actors/TcpTransport/TcpConnection.h"
#include "Actors/TcpTransport/TcpTransportConfig.h"
#include "Common/Proxy/TcpProxyConfig.h"
#include "Common/ThreadAnnotations.h"

/// The CONNECT request for `target` through `proxy` as it goes on the wire,
/// with Basic credentials when the proxy has a user.
std::string BuildHttpConnectRequest(const std::string& target, const TcpProxyConfig& proxy);

/// The head of a proxy's answer to CONNECT.
struct HttpConnectResponse {
  /// False when the head could not be parsed; `error` then says why.
  bool parsed = false;
  int status = 0;
  std::string reason;
  std::string error;
};

/// Reads the response head (up to and including the empty line) from `head`.
HttpConnectResponse ParseHttpConnectResponse(std::istream& head);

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
/// the proxy connection breaks the cycle. Its own lock guards the proxy
/// connection; the exchange on the proxy's socket runs under the proxy
/// connection's lock, taken after this one.
template <class T>
class ConnectionHttpProxy : public T {
 public:
  ConnectionHttpProxy(boost::asio::io_context* ioContext, const RemoteTcpEndpoint& target, TcpProxyConfig&& proxy,
                      const TcpMessageFactory& factory, std::shared_ptr<TLSContext> tlsContext,
                      std::shared_ptr<TcpTransportConfig> config)
      : T(ioContext, target, factory, std::move(tlsContext), std::move(config)),
        proxyConfig_(std::move(proxy)),
        logPrefix_("[Proxy " + FormatEndpoint(proxyConfig_.endpoint) + " -> " + target.name + "] ") {}

  ~ConnectionHttpProxy() override { DisconnectProxy(); }

  /// The CONNECT request for `target` as it goes on the wire.
  static std::string BuildConnectRequest(const std::string& target, const TcpProxyConfig& proxy) {
    return BuildHttpConnectRequest(target, proxy);
  }

 private:
  /// Closes the tunnel's proxy connection, then T's own release.
  void OnDisconnecting() override {
    DisconnectProxy();
    T::OnDisconnecting();
  }

  /// Opens the tunnel instead of connecting to the target.
  void StartTcpConnect() override {
    if (this->GetState() != TcpConnectionState::Connecting) {
      return;
    }
    const RemoteTcpEndpoint proxyEndpoint{FormatEndpoint(proxyConfig_.endpoint), proxyConfig_.endpoint};
    // A fresh default configuration: the connect to the proxy is bounded by
    // 10 s whatever the transport's own setting.
    auto proxy = std::make_shared<TcpConnection>(this->IoContext(), proxyEndpoint, this->MessageFactory(), nullptr,
                                                 std::make_shared<TcpTransportConfig>());
    std::shared_ptr<ConnectionHttpProxy> self = Self();
    TcpConnectionCallbacks callbacks;
    callbacks.onConnected.Set([self](TcpConnectionBase*) { self->OnProxyConnected(); });
    callbacks.onDisconnected.Set([self](TcpConnectionBase*) { self->OnProxyDisconnected(); });
    proxy->SetCallbacks(std::move(callbacks));
    {
      ThreadMutexLock lock(tunnelMutex_);
      proxyConnection_ = proxy;
    }
    proxy->Connect(std::nullopt);
    ORVIK_LOG_DEBUG(Log(), logPrefix_ << "Connecting to proxy");
  }

  std::shared_ptr<ConnectionHttpProxy> Self() { return this->template SharedAs<ConnectionHttpProxy>(); }

  const Logger& Log() const { return static_cast<const Logger&>(*this); }

  static std::string ErrorText(const boost::system::error_code& error) {
    return std::string(error.category().name()) + ":" + std::to_string(error.value());
  }

  /// Runs `work` on the proxy connection's socket while the tunnel is being
  /// set up; false when it is gone.
  template <typename Work>
  bool WithProxySocket(Work&& work) {
    ThreadMutexLock lock(tunnelMutex_);
    if (this->GetState() != TcpConnectionState::Connecting || !proxyConnection_) {
      return false;
    }
    return proxyConnection_->WithSocket(std::forward<Work>(work));
  }

  void OnProxyConnected() {
    ORVIK_LOG_TRACE(Log(), logPrefix_ << "Connected to proxy");
    SendConnectRequest();
  }

  void SendConnectRequest() {
    ORVIK_LOG_TRACE(Log(), logPrefix_ << "Setting up CONNECT tunnel to " << this->GetName());
    std::ostream request(&requestBuffer_);
    request << BuildConnectRequest(this->GetName(), proxyConfig_);
    std::shared_ptr<ConnectionHttpProxy> self = Self();
    WithProxySocket([&](boost::asio::ip::tcp::socket& socket) {
      boost::asio::async_write(socket, requestBuffer_, [self](const boost::system::error_code& error, std::size_t) {
        self->OnProxyRequestSent(error);
      });
    });
  }

  void OnProxyRequestSent(const boost::system::error_code& error) {
    ORVIK_LOG_TRACE(Log(), logPrefix_ << "OnProxyRequestSent");
    if (error) {
      ORVIK_LOG_ERROR(Log(), logPrefix_ << "Error connecting to proxy: " << ErrorText(error));
      this->Disconnect();
      return;
    }
    std::shared_ptr<ConnectionHttpProxy> self = Self();
    WithProxySocket([&](boost::asio::ip::tcp::socket& socket) {
      boost::asio::async_read_until(
          socket, responseBuffer_, "\r\n\r\n",
          [self](const boost::system::error_code& result, std::size_t) { self->OnProxyResponse(result); });
    });
  }

  void OnProxyResponse(const boost::system::error_code& error) {
    ORVIK_LOG_TRACE(Log(), logPrefix_ << "OnProxyResponse");
    if (error) {
      if (error == boost::asio::error::operation_aborted) {
        ORVIK_LOG_DEBUG(Log(), logPrefix_ << "OnProxyResponse: operation aborted, possibly due to timeout");
      } else if (error == boost::asio::error::not_found) {
        ORVIK_LOG_ERROR(
            Log(), logPrefix_ << "Error reading proxy response: its head exceeds " << kMaxResponseHead << " bytes");
      } else {
        ORVIK_LOG_ERROR(Log(), logPrefix_ << "Error reading proxy response: " << ErrorText(error));
      }
      this->Disconnect();
      return;
    }
    if (ParseProxyResponse()) {
      OnTunnelEstablished();
    }
  }

  bool ParseProxyResponse() {
    std::istream head(&responseBuffer_);
    const HttpConnectResponse response = ParseHttpConnectResponse(head);
    if (!response.parsed) {
      ORVIK_LOG_ERROR(Log(), logPrefix_ << "Error parsing proxy HTTP response " << response.error);
      this->Disconnect();
      return false;
    }
    if (response.status == 200) {
      return true;
    }
    ORVIK_LOG_INFO(Log(), logPrefix_ << "Got HTTP error from proxy: " << response.status << " " << response.reason);
    this->Disconnect();
    return false;
  }

  void OnTunnelEstablished() {
    bool tunnelLost = false;
    std::shared_ptr<TcpConnection> proxy;
    {
      ThreadMutexLock lock(tunnelMutex_);
      if (this->GetState() != TcpConnectionState::Connecting || !proxyConnection_) {
        return;
      }
      std::unique_ptr<boost::asio::ip::tcp::socket> socket = proxyConnection_->ReleaseSocket();
      if (socket) {
        this->AdoptSocket(std::move(socket));
        // Released outside the lock: it may hold the last references.
        proxy = std::move(proxyConnection_);
      } else {
        tunnelLost = true;
      }
    }
    if (tunnelLost) {
      // The proxy connection closed between the answer and now.
      ORVIK_LOG_ERROR(Log(), logPrefix_ << "Proxy connection closed before the tunnel was taken over");
      this->Disconnect();
      return;
    }
    if (proxy) {
      // Its callbacks hold this connection; the socket it had is ours now.
      proxy->SetCallbacks(TcpConnectionCallbacks());
      proxy.reset();
    }
    this->TcpConnected();
    ORVIK_LOG_DEBUG(Log(), logPrefix_ << "Proxy tunnel established");
  }

  void OnProxyDisconnected() {
    ORVIK_LOG_TRACE(Log(), logPrefix_ << "Proxy disconnected ");
    this->Disconnect();
  }

  void DisconnectProxy() {
    std::shared_ptr<TcpConnection> proxy;
    {
      ThreadMutexLock lock(tunnelMutex_);
      if (!proxyConnection_ || this->GetState() != TcpConnectionState::Connecting) {
        return;
      }
      proxy = std::move(proxyConnection_);
    }
    // Outside the lock: its disconnection calls back into Disconnect (which
    // then finds no proxy connection) and on to the owner.
    proxy->Disconnect();
    ORVIK_LOG_DEBUG(Log(), logPrefix_ << "Disconnected proxy connection");
  }

  // Set in the constructor, then read-only.
  const TcpProxyConfig proxyConfig_;
  const std::string logPrefix_;

  // The proxy is outside input: a response head that never ends must not
  // grow without bound. Reading stops with not_found once this much arrived
  // without the blank line.
  static constexpr std::size_t kMaxResponseHead = 64 * 1024;

  ThreadMutex tunnelMutex_;
  std::shared_ptr<TcpConnection> proxyConnection_ GUARDED_BY(tunnelMutex_);
  // Used by one step of the exchange at a time.
  boost::asio::streambuf requestBuffer_;
  boost::asio::streambuf responseBuffer_{kMaxResponseHead};
};

/// The outgoing-connection factory of a transport whose connections are T:
/// a tunnel through `proxy` when one is given (even with an empty host),
/// else a plain T. Nothing is connected yet.
template <class T>
std::shared_ptr<TcpConnectionBase> CreateOutgoingConnection(boost::asio::io_context* ioContext,
                                                            const RemoteTcpEndpoint& target,
                                                            std::optional<TcpProxyConfig> proxy,
                                                            const TcpMessageFactory& factory,
                                                            std::shared_ptr<TLSContext> tlsContext,
                                                            std::shared_ptr<TcpTransportConfig> config) {
  if (proxy) {
    return std::make_shared<ConnectionHttpProxy<T>>(ioContext, target, std::move(*proxy), factory,
                                                    std::move(tlsContext), std::move(config));
  }
  return std::make_shared<T>(ioContext, target, factory, std::move(tlsContext), std::move(config));
}

/// The accepted-connection factory of a transport whose connections are T.
template <class T>
std::shared_ptr<TcpConnectionBase> CreateIncomingConnection(std::unique_ptr<boost::asio::ip::tcp::socket> socket,
                                                            const TcpMessageFactory& factory) {
  return std::make_shared<T>(std::move(socket), factory);
}
