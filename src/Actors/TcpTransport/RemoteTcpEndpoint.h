// The value that names one way of reaching a remote host of the TCP actor
// transport.
#pragma once

#include <cstddef>
#include <string>

#include <boost/asio/ip/tcp.hpp>

/// A name of the peer and a TCP endpoint. Two remote endpoints are equal when
/// their endpoints are (family, address, IPv6 scope id and port); the name
/// takes no part in equality or hashing, so a table keyed by it keeps the name
/// an entry was first inserted with. The unspecified endpoint (0.0.0.0, port
/// 0) stands for a peer known only by its name. A plain value.
struct RemoteTcpEndpoint {
  std::string name;
  boost::asio::ip::tcp::endpoint endpoint;

  friend bool operator==(const RemoteTcpEndpoint& a, const RemoteTcpEndpoint& b) { return a.endpoint == b.endpoint; }

  /// Whether this is the placeholder of a peer known only by its name.
  bool IsUnspecified() const;
};

/// The hash of the endpoint alone, agreeing with operator==.
struct RemoteTcpEndpointHash {
  size_t operator()(const RemoteTcpEndpoint& remote) const noexcept;
};

/// Address, ":" and port, an IPv6 address in square brackets: the way
/// Boost.Asio writes an endpoint.
std::string FormatEndpoint(const boost::asio::ip::tcp::endpoint& endpoint);
