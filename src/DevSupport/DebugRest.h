// The developer route "debug": lists the debug points, actions, events and
// conditions, arms and disarms points, fires events and sets conditions.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>

#include "DevSupport/DebugPointControl.h"
#include "Rest/HttpHandler.h"

/// GET info, points, actions, events, conditions (indented JSON objects);
/// PUT arm, disarm, trigger, set, reset (no body). A malformed request
/// throws InvalidArgumentException (400) before the registry changes; a
/// "times", "step" or "timesToOccur" that is not a 32-bit integer throws
/// boost::bad_lexical_cast (400). Other commands and verbs answer 405.
class DebugRest : public HttpHandler {
 public:
  /// A handler on the process-wide registry, or null while debugging is off.
  static std::shared_ptr<DebugRest> Create();

  /// A handler on the process-wide registry.
  DebugRest();
  /// A handler on `control`.
  explicit DebugRest(std::shared_ptr<DebugPointControl> control);
  ~DebugRest() override;

  void HttpGet(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
               std::istream* in, std::ostream* out) override;
  void HttpPut(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
               std::istream* in, std::ostream* out) override;

  /// "point", "action", "times" (default 0: unlimited), "step" (default 1);
  /// the last of a repeated name counts.
  void Arm(const HttpParameters& parameters);
  /// "point" (required; may be empty).
  void Disarm(const HttpParameters& parameters);
  /// "event": the name of a registered event; its handler runs here.
  void Trigger(const HttpParameters& parameters);
  /// "condition" (required), "timesToOccur" (optional count).
  void SetCondition(const HttpParameters& parameters);
  /// "condition" (required).
  void ResetCondition(const HttpParameters& parameters);

 private:
  // Set in the constructor, then read-only.
  const std::shared_ptr<DebugPointControl> control_;
};
