// Debug actions that raise chosen failures (those the daemon tells apart by
// code, those its edges answer by type), each with a text of its own,
// registered beside the built-in actions of the process-wide debug-point
// registry: a test arms a point with one by its name ("Raise" and the class
// name, as the built-in raise actions are named). Header-only.
#pragma once

#include <memory>
#include <string>
#include <typeinfo>
#include <utility>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "DevSupport/DebugActions.h"
#include "DevSupport/DebugPointManager.h"

namespace test_support {

/// Throws a copy of its exception, wrapped, as the code that raises E for
/// real does.
template <typename E>
class RaiseFailureAction : public DebugAction {
 public:
  explicit RaiseFailureAction(E failure) : DebugAction(ActionName()), failure_(std::move(failure)) {}

  static std::string ActionName() { return "Raise" + DevSupportInternal::DebugActionTypeName(typeid(E)); }

 protected:
  void DoFire() override { ORVIK_THROW(E(failure_)); }

 private:
  const E failure_;
};

/// Throws a copy of its exception as it is, unwrapped, as a library does;
/// named "RaisePlain" and the class name.
template <typename E>
class RaisePlainFailureAction : public DebugAction {
 public:
  explicit RaisePlainFailureAction(E failure) : DebugAction(ActionName()), failure_(std::move(failure)) {}

  static std::string ActionName() { return "RaisePlain" + DevSupportInternal::DebugActionTypeName(typeid(E)); }

 protected:
  void DoFire() override { throw E(failure_); }

 private:
  const E failure_;
};

/// Registers the action that throws `failure` unwrapped (once, as below)
/// and returns its name.
template <typename E>
std::string RegisterPlainRaiseAction(E failure) {
  DebugPointManager::Instance().RegisterAction(std::make_shared<RaisePlainFailureAction<E>>(std::move(failure)));
  return RaisePlainFailureAction<E>::ActionName();
}

/// Registers the raise action of `failure`'s type in the process-wide
/// registry (once: a later call keeps the first exception) and returns its
/// name.
template <typename E>
std::string RegisterRaiseAction(E failure) {
  DebugPointManager::Instance().RegisterAction(std::make_shared<RaiseFailureAction<E>>(std::move(failure)));
  return RaiseFailureAction<E>::ActionName();
}

}  // namespace test_support
