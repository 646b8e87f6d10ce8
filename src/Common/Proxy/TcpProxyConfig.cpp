#include "Common/Proxy/TcpProxyConfig.h"

#include <utility>

#include <Poco/Exception.h>
#include <Poco/URI.h>
#include <boost/asio/ip/address.hpp>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

namespace {

Poco::URI ParseUri(std::string uriText) {
  // Remembered before parsing: the parser turns "[]" into an empty host,
  // which would otherwise pass as the direct configuration.
  const bool emptyIpv6Literal = uriText.find("[]") != std::string::npos;
  if (uriText.find("://") == std::string::npos) {
    uriText.insert(0, "http://");
  }
  Poco::URI uri;
  try {
    uri = uriText;
  } catch (const Poco::Exception&) {
    ORVIK_THROW(InvalidArgumentException("Invalid proxy URI"));
  }
  if (uri.getHost().empty() && emptyIpv6Literal) {
    ORVIK_THROW(InvalidArgumentException("Invalid proxy URI"));
  }
  return uri;
}

}  // namespace

TcpProxyConfig::TcpProxyConfig(std::string uriText, std::string hostName) : hostName(std::move(hostName)) {
  const Poco::URI uri = ParseUri(std::move(uriText));
  port = uri.getPort();
  host = uri.getHost();

  const std::string& scheme = uri.getScheme();
  if (scheme != "http") {
    ORVIK_THROW(InvalidArgumentException("Unsupported tcp proxy scheme: " + scheme));
  }
  type = TcpProxyType::Http;

  const std::string& userInfo = uri.getUserInfo();
  const size_t colon = userInfo.find(':');
  if (colon == std::string::npos) {
    user = userInfo;
  } else {
    user = userInfo.substr(0, colon);
    password = userInfo.substr(colon + 1);
  }

  if (!host.empty()) {
    boost::system::error_code error;
    const boost::asio::ip::address address = boost::asio::ip::make_address(host, error);
    if (error) {
      ORVIK_THROW(InvalidArgumentException("Invalid proxy host (only IP addresses are supported): " + host));
    }
    endpoint = boost::asio::ip::tcp::endpoint(address, port);
    if (address.is_v6() && !host.starts_with('[') && !host.ends_with(']')) {
      host = "[" + host + "]";
    }
  }
  uri_ = uri.toString();
}

std::string TcpProxyConfig::ToString() const {
  if (host.empty()) {
    return "DIRECT";
  }
  Poco::URI shown(uri_);
  if (!user.empty()) {
    shown.setUserInfo(password.empty() ? user : user + ":*");
  } else if (!password.empty()) {
    shown.setUserInfo(":*");
  }
  return shown.toString();
}

std::string MaskProxyCredentials(const std::string& text) {
  const std::size_t at = text.rfind('@');
  if (at == std::string::npos) {
    return text;
  }
  const std::size_t scheme = text.find("://");
  const std::size_t userStart = scheme != std::string::npos && scheme < at ? scheme + 3 : 0;
  const std::size_t colon = text.find(':', userStart);
  if (colon == std::string::npos || colon > at) {
    return text;
  }
  return text.substr(0, colon + 1) + "*" + text.substr(at);
}
