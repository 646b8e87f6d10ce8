// The value that describes one outgoing HTTP proxy, or the direct way without
// one, for every component that opens network connections.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/ip/tcp.hpp>

/// The protocol spoken with a proxy.
enum class TcpProxyType : int32_t {
  Http = 1,
};

/// One HTTP proxy reached by IP address, built from a proxy URI text such as
/// "http://user:secret@10.0.0.5:3128" or the bare "10.0.0.5:3128". A
/// configuration whose `host` is empty stands for a direct connection
/// ("DIRECT"); two empty texts build it. Host names are never resolved here:
/// the proxy resolver resolves them and builds one configuration per address,
/// passing the name as `hostName`.
///
/// A plain value: copy it freely, share no instance between threads that
/// change it.
class TcpProxyConfig {
 public:
  /// Parses `uri_text` and keeps `host_name` unchanged. Throws
  /// InvalidArgumentException (inside ExceptionWrapper) for a text the URI
  /// parser refuses or whose host is an empty "[]" ("Invalid proxy URI"), a
  /// scheme other than http ("Unsupported tcp proxy scheme: " + scheme) and a
  /// host that is not an IP address ("Invalid proxy host (only IP addresses
  /// are supported): " + host). A failed construction leaves nothing behind.
  TcpProxyConfig(std::string uriText, std::string hostName);

  TcpProxyConfig(const TcpProxyConfig&) = default;
  TcpProxyConfig(TcpProxyConfig&&) = default;
  TcpProxyConfig& operator=(const TcpProxyConfig&) = default;
  TcpProxyConfig& operator=(TcpProxyConfig&&) = default;
  ~TcpProxyConfig() = default;

  /// "DIRECT" for the direct configuration; otherwise the URI with the user
  /// name (if any) followed by ":*" when there is a password. The password
  /// itself is never part of the text.
  std::string ToString() const;

  /// The URI as parsed, password included: for handing the configuration on
  /// (never for a log line). Two configurations are equal when their URIs are.
  const std::string& GetUri() const { return uri_; }
  bool operator==(const TcpProxyConfig& other) const { return uri_ == other.uri_; }

  /// The proxy's address and port; 0.0.0.0 port 0 while `host` is empty.
  boost::asio::ip::tcp::endpoint endpoint;
  TcpProxyType type = TcpProxyType::Http;
  /// The URI's host; an IPv6 address in square brackets. Empty means DIRECT.
  std::string host;
  /// The name this configuration's address was resolved from; only carried.
  std::string hostName;
  /// The URI's port, or 80 when it names none.
  uint16_t port = 0;
  /// Basic credentials for the proxy, as found in the URI's user information.
  std::string user;
  std::string password;

 private:
  // The URI as parsed, in the URI parser's own text form.
  std::string uri_;
};

/// `text`, a proxy URI or a proxy entry of a resolver's answer as given,
/// whether it parses or not, with everything between the first ":" of its
/// user information and the last "@" shown as "*" (as ToString shows a
/// password): the form of a proxy text in a log line. A text without "@"
/// comes back unchanged.
std::string MaskProxyCredentials(const std::string& text);
