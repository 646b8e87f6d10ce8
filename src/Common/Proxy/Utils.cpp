#include "Common/Proxy/Utils.h"

#include <optional>
#include <stdexcept>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Utils/TextUtils.h"

namespace {

// The port text of an endpoint: absent when the text names no port.
struct HostAndPortText {
  std::string host;
  std::optional<std::string> port;
};

// An optional sign and decimal digits up to 65535, "-" negating modulo 2^16.
std::optional<uint16_t> ConvertPort(const std::string& text) {
  uint16_t port = 0;
  if (!TryParseUInt16(text, port)) {
    return std::nullopt;
  }
  return port;
}

HostAndPortText ParseIpV6Endpoint(const std::string& text) {
  const size_t close = text.find(']');
  if (close == std::string::npos) {
    ORVIK_THROW(std::invalid_argument("Malformed IPv6 endpoint."));
  }
  HostAndPortText result{text.substr(1, close - 1), std::nullopt};
  if (close + 1 == text.size()) {
    return result;
  }
  if (text[close + 1] != ':' || close + 2 == text.size()) {
    ORVIK_THROW(std::invalid_argument("Malformed IPv6 endpoint."));
  }
  result.port = text.substr(close + 2);
  return result;
}

HostAndPortText ParseIpV4Endpoint(const std::string& text) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos) {
    return {text, std::nullopt};
  }
  if (colon + 1 == text.size()) {
    ORVIK_THROW(std::invalid_argument("Malformed IPv4 endpoint."));
  }
  return {text.substr(0, colon), text.substr(colon + 1)};
}

std::pair<std::string, uint16_t> ParseEndpoint(const std::string& text, uint16_t defaultPort) {
  HostAndPortText parts = text.starts_with('[') ? ParseIpV6Endpoint(text) : ParseIpV4Endpoint(text);
  if (!parts.port) {
    return {std::move(parts.host), defaultPort};
  }
  const std::optional<uint16_t> port = ConvertPort(*parts.port);
  if (!port) {
    ORVIK_THROW(std::invalid_argument("Invalid port."));
  }
  return {std::move(parts.host), *port};
}

}  // namespace

boost::asio::ip::tcp::endpoint ParseIpPort(const std::string& text, uint16_t defaultPort) {
  if (text.empty()) {
    return boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4(), 0);
  }
  const auto [host, port] = ParseEndpoint(text, defaultPort);
  boost::system::error_code error;
  const boost::asio::ip::address address = boost::asio::ip::make_address(host, error);
  if (error) {
    ORVIK_THROW(std::invalid_argument("The IP address is malformed."));
  }
  return boost::asio::ip::tcp::endpoint(address, port);
}

std::pair<std::string, uint16_t> ParseHostPort(const std::string& text, uint16_t defaultPort) {
  if (text.empty()) {
    return {std::string(), defaultPort};
  }
  std::vector<std::string> pieces = SplitByDelimiter(text, ':');
  if (pieces.size() > 2) {
    ORVIK_THROW(std::invalid_argument("Malformed endpoint address."));
  }
  uint16_t port = defaultPort;
  if (pieces.size() == 2) {
    const std::optional<uint16_t> converted = ConvertPort(pieces[1]);
    if (!converted) {
      ORVIK_THROW(std::invalid_argument("Invalid port."));
    }
    port = *converted;
  }
  return {std::move(pieces[0]), port};
}

uint16_t ParsePort(const std::string& text) {
  const std::optional<uint16_t> port = ConvertPort(text);
  if (!port) {
    ORVIK_THROW(InvalidArgumentException("Invalid argument: \"" + text + "\""));
  }
  return *port;
}

std::string EndpointToString(const boost::asio::ip::tcp::endpoint& endpoint) {
  return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}
