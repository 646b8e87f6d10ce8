// The parameters from which the HTTP store's accessors make their clients.
#pragma once

#include <cstdint>
#include <string>

#include "Common/Proxy/TcpProxyConfig.h"

struct HttpClientParams {
  /// 0 HTTP, 1 HTTPS.
  uint32_t scheme = 1;
  uint32_t maxConnections = 25;
  /// Longest time without any data moving while a request is under way.
  int64_t requestTimeoutMs = 3000;
  int64_t connectTimeoutMs = 1000;
  /// Longest time of one whole exchange: a peer that keeps a few bytes
  /// trickling never trips the inactivity limit, and would otherwise hold a
  /// pool thread for as long as it likes.
  int64_t totalTimeoutMs = 60000;
  /// The outgoing proxy; empty (no host) for none.
  TcpProxyConfig proxy{"", ""};
  bool verifySsl = true;
  /// A PEM file of the CAs to trust instead of the system's; empty for the
  /// system's.
  std::string caFile;
};
