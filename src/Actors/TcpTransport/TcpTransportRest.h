// The TCP transport's statistics on the local REST API (route "net").
#pragma once

#include <iosfwd>
#include <string>

#include "Rest/HttpHandler.h"

class TcpTransport;

/// Serves GET "active", "conns" / "connections", "compression" and "errors"
/// as JSON (keys sorted, indentation 4): the hosts and their connections with
/// traffic counters, the LZ4 counters and the refused-frame counters. Every
/// request reads the transport afresh; the handler keeps no state. Other
/// paths and verbs get "This operation is not implemented.".
///
/// The transport must stay valid, and running, while the handler is
/// registered. Requests may arrive on several REST threads at once.
class TcpTransportRest : public HttpHandler {
 public:
  explicit TcpTransportRest(TcpTransport* transport);

  void HttpGet(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
               std::istream* in, std::ostream* out) override;

 private:
  TcpTransport* const transport_;
};
