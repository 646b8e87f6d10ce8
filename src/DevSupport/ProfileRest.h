// The developer route "profile": switches profiling on and off for the whole
// process, resets the profilers and reports their statistics.
#pragma once

#include <iosfwd>
#include <string>

#include "Rest/HttpHandler.h"

/// GET info (indented JSON), profilers (compact JSON: a "profilers" array
/// with the parameter "json" in any letter case, else the text report as a
/// "text" array of lines; an empty object while profiling is off);
/// PUT enable, disable, reset (refused with 405 while profiling is off).
/// Other commands and verbs answer 405. No state of its own: it works on the
/// process-wide switch and ProfilerRegistry.
class ProfileRest : public HttpHandler {
 public:
  ProfileRest();
  ~ProfileRest() override;

  void HttpGet(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
               std::istream* in, std::ostream* out) override;
  void HttpPut(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
               std::istream* in, std::ostream* out) override;
};
