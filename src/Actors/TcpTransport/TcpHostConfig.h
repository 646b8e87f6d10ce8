// What a TCP transport hands every host it creates: its I/O loop, factories
// and settings.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

#include "Actors/TcpTransport/RemoteTcpEndpoint.h"

class ProxyResolverBase;
class SecureContextFactory;
class TLSContext;
class TcpConnectionBase;
class TcpMessageCompressor;
class TcpMessage;
class TcpMessageFactory;
class TcpProxyConfig;
struct TcpTransportConfig;

/// Makes a host's proxy resolver from (name, proxy setting text).
using ProxyResolverFactory =
    std::function<std::unique_ptr<ProxyResolverBase>(const std::string&, const std::string&)>;

/// Turns a socket the listener accepted into a connection.
using AcceptedConnectionFactory = std::function<std::shared_ptr<TcpConnectionBase>(
    std::unique_ptr<boost::asio::ip::tcp::socket>, const TcpMessageFactory&)>;

/// Makes an outgoing connection, tunnelled through the proxy when one is
/// given; nothing is connected yet.
using OutgoingConnectionFactory = std::function<std::shared_ptr<TcpConnectionBase>(
    boost::asio::io_context*, const RemoteTcpEndpoint&, std::optional<TcpProxyConfig>, const TcpMessageFactory&,
    std::shared_ptr<TLSContext>, std::shared_ptr<TcpTransportConfig>)>;

/// Takes the frames a host gives up on because its peer was refused, with
/// the refusal; called without the host's lock.
using RefusedFramesHandler = std::function<void(std::vector<std::unique_ptr<TcpMessage>>&, const std::string&)>;

/// A plain value built once by the transport and copied into every host (and
/// the host manager). The pointers are borrowed from the transport, which
/// outlives its hosts' use of them.
struct TcpHostConfig {
  /// The transport's I/O loop: timers, name lookups and connections run on it.
  boost::asio::io_context* ioContext = nullptr;
  /// Makes the empty message of each incoming frame.
  const TcpMessageFactory* messageFactory = nullptr;
  /// TLS contexts of outgoing and accepted connections; null, or a factory
  /// that gives no context, means plain TCP.
  const SecureContextFactory* tlsContextFactory = nullptr;
  /// The proxy setting text, handed to the proxy-resolver factory.
  std::string proxySettings;
  /// LZ4 compression of frame bodies; may be empty.
  std::shared_ptr<TcpMessageCompressor> compressor;
  /// Completes endpoint texts and host names without a port.
  uint16_t defaultPort = 0;
  /// Time-outs shared with every connection.
  std::shared_ptr<TcpTransportConfig> transportConfig;
  ProxyResolverFactory proxyResolverFactory;
  AcceptedConnectionFactory acceptedConnectionFactory;
  OutgoingConnectionFactory connectionFactory;
  /// The transport's name: the parent of the hosts' and manager's loggers.
  std::string loggerName;
  /// May be empty: the frames are dropped.
  RefusedFramesHandler refusedFrames;
};
