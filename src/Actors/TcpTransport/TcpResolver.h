// Host names and ports to TCP endpoints, on the TCP transport's I/O loop.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace Poco {
class URI;
}

/// Wraps the I/O library's resolver on one I/O loop, with a default port.
/// Lookups go to the system's name resolution (stream sockets, TCP, any
/// family, AI_ADDRCONFIG only), results in the system's order; nothing is
/// cached. Used by its holder only, one call at a time.
class TcpResolver {
 public:
  using Endpoints = std::vector<boost::asio::ip::tcp::endpoint>;
  using Callback = std::function<void(const boost::system::error_code&, const Endpoints&)>;

  TcpResolver(boost::asio::io_context& ioContext, uint16_t defaultPort);
  TcpResolver(const TcpResolver&) = delete;
  TcpResolver& operator=(const TcpResolver&) = delete;

  /// Blocking lookup on the calling thread; empty when it fails.
  Endpoints Resolve(const std::string& host, uint16_t port);

  /// The endpoints of the URI's host and port (the default port when the URI
  /// gives none); an IP literal is taken as it is, without a lookup.
  Endpoints ResolveUri(const Poco::URI& uri);

  /// Starts a lookup and returns; `callback` runs once on the I/O loop with
  /// the result (an error and no endpoints when it fails). Destroying the loop
  /// first drops the callback uncalled.
  void ResolveAsync(const std::string& host, int port, Callback callback);

  uint16_t GetDefaultPort() const { return defaultPort_; }

 private:
  boost::asio::ip::tcp::resolver resolver_;
  const uint16_t defaultPort_;
};
