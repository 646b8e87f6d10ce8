// The client's actor for the hub's atomic-counter service "AtomicCounter".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "Common/Kelsum/AtomicCounterBase.h"
#include "Service/ServiceBase/ProxyBase.h"

/// Each Exchange or Increment is one request with a 30 s time-out; the value
/// of the answer is passed through (0 when the answer carries none). The
/// hub serves neither ClampToMin nor SetNodeIdReservedCount: both fail
/// without sending anything. Threading and failures: those of ProxyBase.
class AtomicCounterProxy : public ProxyBase<AtomicCounterBase> {
 public:
  static constexpr std::chrono::milliseconds kCallTimeout{30000};
  static constexpr int64_t kTimeoutCheckPeriodMilliseconds = 1000;

  AtomicCounterProxy(const ActorRef& service, const ActorRef& heartbeatSource, const ActorRef& sessionTokenSource);

  int64_t Exchange(const std::string& name, int64_t value) override;
  int64_t Increment(const std::string& name, int64_t amount) override;
  /// NotImplementedException "ClampToMin is not implemented for AtomicCounterProxy".
  int64_t ClampToMin(const std::string& name, int64_t minimum) override;
  /// NotImplementedException "SetNodeIdReservedCount is not supported for AtomicCounterProxy".
  void SetNodeIdReservedCount(int64_t count) override;

 private:
  int64_t Call(int type, const std::string& name, int64_t value);
};
