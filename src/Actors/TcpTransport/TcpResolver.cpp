#include "Actors/TcpTransport/TcpResolver.h"

#include <Poco/URI.h>
#include <boost/asio/io_context.hpp>

using boost::asio::ip::tcp;

namespace {

TcpResolver::Endpoints ToEndpoints(const tcp::resolver::results_type& results) {
  TcpResolver::Endpoints endpoints;
  for (const auto& entry : results) {
    const tcp::endpoint endpoint = entry.endpoint();
    const auto family = endpoint.protocol().family();
    if (family == AF_INET || family == AF_INET6) {
      endpoints.push_back(endpoint);
    }
  }
  return endpoints;
}

}  // namespace

TcpResolver::TcpResolver(boost::asio::io_context& ioContext, uint16_t defaultPort)
    : resolver_(ioContext), defaultPort_(defaultPort) {}

TcpResolver::Endpoints TcpResolver::Resolve(const std::string& host, uint16_t port) {
  boost::system::error_code error;
  const tcp::resolver::results_type results =
      resolver_.resolve(host, std::to_string(port), tcp::resolver::address_configured, error);
  if (error) {
    return {};
  }
  return ToEndpoints(results);
}

TcpResolver::Endpoints TcpResolver::ResolveUri(const Poco::URI& uri) {
  uint16_t port = uri.getPort();
  if (port == 0) {
    port = defaultPort_;
  }
  boost::system::error_code error;
  const boost::asio::ip::address address = boost::asio::ip::make_address(uri.getHost(), error);
  if (!error) {
    return {tcp::endpoint(address, port)};
  }
  return Resolve(uri.getHost(), port);
}

void TcpResolver::ResolveAsync(const std::string& host, int port, Callback callback) {
  resolver_.async_resolve(host, std::to_string(port), tcp::resolver::address_configured,
                          [callback = std::move(callback)](const boost::system::error_code& error,
                                                           const tcp::resolver::results_type& results) {
                            callback(error, error ? TcpResolver::Endpoints() : ToEndpoints(results));
                          });
}
