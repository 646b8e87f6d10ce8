// The route "trace": switches event tracing, starts tracers, sets the event
// limit, dumps the recorded events into a file, clears them and reports the
// status.
#pragma once

#include <iosfwd>
#include <string>

#include "Rest/HttpHandler.h"

/// GET status (indented JSON); PUT on, off, configure, dump, clear (no
/// body). Every command acts on the process-wide EventTracerManager; the
/// handler has no state of its own. Other commands and verbs answer 405.
class EventTracingRest : public HttpHandler {
 public:
  EventTracingRest();
  ~EventTracingRest() override;

  void HttpGet(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
               std::istream* in, std::ostream* out) override;
  void HttpPut(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
               std::istream* in, std::ostream* out) override;

  /// {"activeTracers": [enabled and started], "enabled": switch,
  ///  "inactiveTracers": [the others], "maxEvents": limit}.
  static void GetStatus(const HttpParameters& parameters, std::ostream* out);

  /// Switches tracing on; then starts the tracers of "tracers" ("all", or
  /// names separated by commas, blanks around them ignored). A name of no
  /// tracer throws InvalidArgumentException; the names before it stay
  /// started.
  static void StartTracing(const HttpParameters& parameters, std::ostream* out);
  /// Switches tracing off; events and started marks stay.
  static void StopTracing(const HttpParameters& parameters, std::ostream* out);
  /// "maxEvents" (optional, unsigned 64-bit; "-1" is the largest value):
  /// the limit of every tracer. A value that is not a number throws
  /// boost::bad_lexical_cast.
  static void Configure(const HttpParameters& parameters, std::ostream* out);
  /// "filename" and "tracers" (both required, may be empty) to the manager's
  /// dump, which throws InvalidStateException while tracing is off.
  static void DumpTracing(const HttpParameters& parameters, std::ostream* out);
  /// Drops the events of every tracer.
  static void ClearTracing(const HttpParameters& parameters, std::ostream* out);
};
