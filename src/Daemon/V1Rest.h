// The daemon's public route "v1": the kelsums this daemon serves.
#pragma once

#include <string>

#include "Common/Utils/PocoJsonFwd.h"
#include "Rest/HttpHandler.h"

class Daemon;

/// GET "v1" answers a request that carries the daemon's REST secret with
/// {"kelsums": [<linked kelsum's name>]} (empty when there is none), any
/// other with {}: the route is open to every local process, and which
/// kelsum the daemon serves is its owner's to know. Any path below "v1" is
/// answered 404 with an empty body.
class V1Rest : public HttpHandler {
 public:
  explicit V1Rest(Daemon* daemon);

  void HttpGet(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
               std::istream* in, std::ostream* out) override;

  JsonArrayPtr ListKelsums();

 private:
  Daemon* const daemon_;
};
