// The built-in actions of armed debug points: raise an exception into the
// code that passed the point, wait, block the thread, or end the process.
#pragma once

#include <condition_variable>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/ThreadAnnotations.h"
#include "DevSupport/DebugPoint.h"

namespace DevSupportInternal {

/// The class name of `type` as written in the code ("IoException").
std::string DebugActionTypeName(const std::type_info& type);

/// Sleeps `seconds` on the calling thread.
void DebugActionSleep(unsigned seconds);

/// The exception a raise action throws: the class's default message, and for
/// the object-store errors the flag their default constructors set.
template <typename E>
struct InjectedException {
  static E Make() { return E(); }
};
template <>
struct InjectedException<DataCorruptedException> {
  static DataCorruptedException Make() { return DataCorruptedException("Detected data corruption."); }
};
template <>
struct InjectedException<ObjectStoreInjectedException> {
  static ObjectStoreInjectedException Make() { return ObjectStoreInjectedException("Injected failure!", 1); }
};
template <>
struct InjectedException<ObjectStoreAccessDeniedException> {
  static ObjectStoreAccessDeniedException Make() { return ObjectStoreAccessDeniedException("Access denied!", 1); }
};
template <>
struct InjectedException<IoException> {
  static IoException Make() { return IoException("I/O error."); }
};
template <>
struct InjectedException<KeyStoreCommitException> {
  static KeyStoreCommitException Make() { return KeyStoreCommitException("Commit failed!"); }
};
template <>
struct InjectedException<UnsupportedLayoutFeatureException> {
  static UnsupportedLayoutFeatureException Make() {
    return UnsupportedLayoutFeatureException("Unsupported file layout feature.");
  }
};
template <>
struct InjectedException<ExpiredPresignedUrlException> {
  static ExpiredPresignedUrlException Make() {
    return ExpiredPresignedUrlException("Access Denied - Request has expired", 0);
  }
};

}  // namespace DevSupportInternal

/// "Raise" and the class name of E: throws E with its default message,
/// wrapped, with the extra value "RAISED BY DEBUGPOINT!!!".
template <typename E>
class RaiseAction : public DebugAction {
 public:
  RaiseAction() : DebugAction("Raise" + DevSupportInternal::DebugActionTypeName(typeid(E))) {}

 protected:
  void DoFire() override {
    ORVIK_THROW(DevSupportInternal::InjectedException<E>::Make(), "RAISED BY DEBUGPOINT!!!");
  }
};

/// "Wait" and N: sleeps N seconds on the firing thread.
template <unsigned N>
class WaitAction : public DebugAction {
 public:
  WaitAction() : DebugAction("Wait" + std::to_string(N)) {}

 protected:
  void DoFire() override { DevSupportInternal::DebugActionSleep(N); }
};

/// "Crash": sends SIGKILL to the own process; nothing else runs.
class CrashAction : public DebugAction {
 public:
  CrashAction();

 protected:
  void DoFire() override;
};

/// "Suspend": blocks the firing thread on a condition variable that nothing
/// signals, so in practice for the rest of the process (a spurious wake-up
/// lets it go on). Any number of threads may be suspended at once.
class SuspendAction : public DebugAction {
 public:
  SuspendAction();
  ~SuspendAction() override;

 protected:
  void DoFire() override;

 private:
  ThreadMutex mutex_;
  std::condition_variable condition_;
};

/// Holds the calling thread while the debug condition is set, looking once a
/// millisecond (a condition is a flag that nothing signals); returns at once
/// when it is not set.
void HoldThreadWhileDebugCondition(const char* condition);

/// "Hold": holds the firing thread while the condition "DebugPoint.Hold" is
/// set (HoldThreadWhileDebugCondition). A test
/// sets the condition, arms a point, changes the world around the operation
/// stopped there (cuts a connection, say) and resets the condition to let it
/// go on.
class HoldAction : public DebugAction {
 public:
  static constexpr char kCondition[] = "DebugPoint.Hold";

  HoldAction();

 protected:
  void DoFire() override;
};

/// "Segfault": logs "Generating a segfault..." at fatal level to the root
/// logger, then stores through a null pointer (SIGSEGV on the firing thread).
class SegfaultAction : public DebugAction {
 public:
  SegfaultAction();

 protected:
  void DoFire() override;
};

/// "StackOverflow": logs "Generating a stack overflow..." at fatal level to
/// the root logger, then recurses until the firing thread's stack runs out.
class StackOverflowAction : public DebugAction {
 public:
  StackOverflowAction();

 protected:
  void DoFire() override;
};

/// One instance of every built-in action, in registration order.
std::vector<std::shared_ptr<DebugAction>> CreateBuiltinDebugActions();
