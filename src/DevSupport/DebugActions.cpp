#include "DevSupport/DebugActions.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <boost/core/demangle.hpp>

#include "Common/Logging/Logger.h"
#include "Common/Logging/LoggingSystem.h"
#include "DevSupport/DebugPointManager.h"

namespace {

// Nothing ever sets it; volatile so the store below is a real store to
// address 0 (a store through a known null pointer may be compiled into a
// trap instruction, which would end the process with SIGILL instead).
volatile int* volatile g_never_set_target = nullptr;

// Never set; it keeps the compiler from proving the recursion endless.
volatile bool g_stop_recursion = false;

[[gnu::noinline]] int Recurse(volatile char* callerFrame) {
  volatile char frame[1024];
  frame[0] = callerFrame == nullptr ? 1 : static_cast<char>(callerFrame[0] + 1);
  if (g_stop_recursion) {
    return frame[0];
  }
  // Using the callee's result after the call keeps it from being a tail call.
  return Recurse(frame) + frame[0];
}

}  // namespace

namespace DevSupportInternal {

std::string DebugActionTypeName(const std::type_info& type) { return boost::core::demangle(type.name()); }

void DebugActionSleep(unsigned seconds) { std::this_thread::sleep_for(std::chrono::seconds(seconds)); }

}  // namespace DevSupportInternal

CrashAction::CrashAction() : DebugAction("Crash") {}

void CrashAction::DoFire() {
  ::kill(::getpid(), SIGKILL);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

SuspendAction::SuspendAction() : DebugAction("Suspend") {}

SuspendAction::~SuspendAction() = default;

void SuspendAction::DoFire() {
  ThreadMutexLock lock(mutex_);
  condition_.wait(lock.Native());
}

HoldAction::HoldAction() : DebugAction("Hold") {}

void HoldThreadWhileDebugCondition(const char* condition) {
  while (DevSupportInternal::CheckDebugCondition(condition)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void HoldAction::DoFire() { HoldThreadWhileDebugCondition(kCondition); }

SegfaultAction::SegfaultAction() : DebugAction("Segfault") {}

void SegfaultAction::DoFire() {
  ORVIK_LOG_FATAL(LoggingSystem::Instance(), "Generating a segfault...");
  *g_never_set_target = 1;
}

StackOverflowAction::StackOverflowAction() : DebugAction("StackOverflow") {}

void StackOverflowAction::DoFire() {
  ORVIK_LOG_FATAL(LoggingSystem::Instance(), "Generating a stack overflow...");
  Recurse(nullptr);
}

std::vector<std::shared_ptr<DebugAction>> CreateBuiltinDebugActions() {
  return {
      std::make_shared<CrashAction>(),
      std::make_shared<SuspendAction>(),
      std::make_shared<RaiseAction<DataCorruptedException>>(),
      std::make_shared<RaiseAction<ObjectStoreInjectedException>>(),
      std::make_shared<WaitAction<3>>(),
      std::make_shared<WaitAction<15>>(),
      std::make_shared<RaiseAction<ObjectStoreAccessDeniedException>>(),
      std::make_shared<RaiseAction<ObjectNotFoundException>>(),
      std::make_shared<RaiseAction<AssertionFailedException>>(),
      std::make_shared<RaiseAction<InvalidArgumentException>>(),
      std::make_shared<RaiseAction<InitException>>(),
      std::make_shared<RaiseAction<IoException>>(),
      std::make_shared<RaiseAction<KeyStoreCommitException>>(),
      std::make_shared<RaiseAction<UnsupportedLayoutFeatureException>>(),
      std::make_shared<RaiseAction<ExpiredPresignedUrlException>>(),
      std::make_shared<SegfaultAction>(),
      std::make_shared<StackOverflowAction>(),
      std::make_shared<HoldAction>(),
  };
}
