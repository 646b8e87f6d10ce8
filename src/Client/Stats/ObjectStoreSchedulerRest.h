// The object-store scheduler on the local REST API (route "objectstore"):
// its state and counters, new limits for its reads and writes, and its
// connection to the object store.
#pragma once

#include <iosfwd>
#include <string>

#include "Actors/ActorRef.h"
#include "Rest/HttpHandler.h"

/// GET "info": accessibility, windows and latency levels; GET "perf": the
/// counters of the four request kinds with their latency bands. PUT
/// "config": "maxRetryTime" (milliseconds, applied as it is met), then the
/// GET and PUT limits ("getMaxRequests", "getCongestionIncreaseAddend",
/// "getCongestionDecreaseFactor" and the "put" names alike), each record
/// sent only when it carries its maximum or both congestion values; other
/// names are skipped, a value that does not convert fails the request with
/// boost::bad_lexical_cast before any limit is sent. PUT "up" and "down"
/// connect and disconnect the scheduler. Replies of PUT are empty. Other
/// sub-paths and verbs: not implemented. Every call is blocking, priority 0,
/// no time limit; the scheduler's failure passes on unchanged and nothing is
/// written before the calls returned.
class ObjectStoreSchedulerRest : public HttpHandler {
 public:
  /// `scheduler` serves ObjectStoreSchedulerBase.
  explicit ObjectStoreSchedulerRest(ActorRef scheduler);
  ~ObjectStoreSchedulerRest() override;

  void HttpGet(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
               std::istream* in, std::ostream* out) override;
  void HttpPut(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
               std::istream* in, std::ostream* out) override;

  void GetInfo(std::ostream* out);
  void GetPerformance(std::ostream* out);
  void SetConfig(const HttpParameters& parameters);

 private:
  const ActorRef scheduler_;
};
