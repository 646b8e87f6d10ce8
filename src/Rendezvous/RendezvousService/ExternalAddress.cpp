#include "Rendezvous/RendezvousService/ExternalAddress.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <set>
#include <stdexcept>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "Common/Proxy/Utils.h"

namespace Rendezvous {
namespace {

constexpr size_t kMaxIpv6AddressText = 63;

bool NeedsInterfaceScope(const in6_addr& address) {
  const uint8_t* bytes = address.s6_addr;
  const bool linkLocalUnicast = bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80;
  const bool linkLocalMulticast = bytes[0] == 0xFF && (bytes[1] & 0x0F) == 0x02;
  return linkLocalUnicast || linkLocalMulticast;
}

std::optional<uint32_t> DecimalScope(const std::string& text) {
  uint32_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end) {
    return std::nullopt;
  }
  return value;
}

std::optional<boost::asio::ip::address> ParseIpv6(const std::string& text) {
  const size_t percent = text.find('%');
  const std::string addressText = text.substr(0, percent);
  if (addressText.size() > kMaxIpv6AddressText) {
    return std::nullopt;
  }
  in6_addr address{};
  if (inet_pton(AF_INET6, addressText.c_str(), &address) != 1) {
    return std::nullopt;
  }
  boost::asio::ip::address_v6::bytes_type bytes;
  std::memcpy(bytes.data(), address.s6_addr, bytes.size());
  uint32_t scope = 0;
  if (percent != std::string::npos) {
    const std::string scopeText = text.substr(percent + 1);
    unsigned int index = 0;
    if (NeedsInterfaceScope(address) && !scopeText.empty()) {
      index = if_nametoindex(scopeText.c_str());
    }
    if (index != 0) {
      scope = index;
    } else if (const std::optional<uint32_t> number = DecimalScope(scopeText)) {
      scope = *number;
    } else {
      return std::nullopt;
    }
  }
  return boost::asio::ip::address(boost::asio::ip::address_v6(bytes, scope));
}

bool IsLocalOnly(const boost::asio::ip::address& address) {
  if (address.is_v4()) {
    const boost::asio::ip::address_v4 v4 = address.to_v4();
    return (v4.to_uint() >> 24) == 127 || v4.is_unspecified();
  }
  const boost::asio::ip::address_v6 v6 = address.to_v6();
  return v6.is_unspecified() || v6.is_loopback();
}

}  // namespace

std::optional<boost::asio::ip::address> ParseExternalAddress(const std::string& text) {
  // The C parsers would stop at an embedded NUL and accept the text before it.
  if (text.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  if (std::optional<boost::asio::ip::address> v6 = ParseIpv6(text)) {
    return v6;
  }
  in_addr address{};
  if (inet_pton(AF_INET, text.c_str(), &address) != 1) {
    return std::nullopt;
  }
  return boost::asio::ip::address(boost::asio::ip::address_v4(ntohl(address.s_addr)));
}

bool AddExternalAddressEndpoints(std::vector<std::string>& dataEndpoints, const std::string& externalAddress) {
  const std::optional<boost::asio::ip::address> external = ParseExternalAddress(externalAddress);
  if (!external) {
    return false;
  }
  if (IsLocalOnly(*external)) {
    return true;
  }
  std::set<uint16_t> ports;
  for (const std::string& endpointText : dataEndpoints) {
    boost::asio::ip::tcp::endpoint endpoint;
    try {
      // Port 0 stands for "no port given": such a text names no endpoint.
      endpoint = ParseIpPort(endpointText, 0);
    } catch (const std::invalid_argument&) {
      continue;
    }
    // Address equality includes the family and, for IPv6, the scope.
    if (endpoint.address() == *external) {
      return true;
    }
    if (endpoint.port() != 0) {
      ports.insert(endpoint.port());
    }
  }
  // Written so that the system's own endpoint parser reads it back: an IPv6
  // address bare before ":port" would be ambiguous, and is refused there.
  const std::string host = external->is_v6() ? "[" + externalAddress + "]" : externalAddress;
  for (const uint16_t port : ports) {
    dataEndpoints.push_back(host + ":" + std::to_string(port));
  }
  return true;
}

}  // namespace Rendezvous
