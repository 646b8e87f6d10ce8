#include "Actors/TcpTransport/RemoteTcpEndpoint.h"

#include <sstream>

#include <boost/container_hash/hash.hpp>

bool RemoteTcpEndpoint::IsUnspecified() const { return endpoint == boost::asio::ip::tcp::endpoint(); }

size_t RemoteTcpEndpointHash::operator()(const RemoteTcpEndpoint& remote) const noexcept {
  const boost::asio::ip::address& address = remote.endpoint.address();
  size_t seed = 0;
  if (address.is_v4()) {
    boost::hash_combine(seed, address.to_v4().to_uint());
  } else {
    const boost::asio::ip::address_v6 v6 = address.to_v6();
    const auto bytes = v6.to_bytes();
    boost::hash_range(seed, bytes.begin(), bytes.end());
    boost::hash_combine(seed, v6.scope_id());
  }
  boost::hash_combine(seed, remote.endpoint.port());
  return seed;
}

std::string FormatEndpoint(const boost::asio::ip::tcp::endpoint& endpoint) {
  std::ostringstream text;
  text << endpoint;
  return text.str();
}
