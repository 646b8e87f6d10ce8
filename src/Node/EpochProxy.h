// The client's actor for the hub's epoch service "EpochService".
#pragma once

#include <chrono>
#include <cstdint>

#include "Node/EpochBase.h"
#include "Service/ServiceBase/ProxyBase.h"

/// Each call is one request with a 30 s time-out. An answer whose epoch
/// status is not OK calls the failure handler with "Epoch failure." and then
/// fails with ReportEpochExtendedException (the handler installed by the
/// client raises its own failure first); an OK answer without the expected
/// field fails with InternalErrorException. Threading and the other
/// failures: those of ProxyBase.
class EpochProxy : public ProxyBase<EpochBase, EpochProxyControl> {
 public:
  static constexpr std::chrono::milliseconds kCallTimeout{30000};
  static constexpr int64_t kTimeoutCheckPeriodMilliseconds = 1000;

  EpochProxy(const ActorRef& service, const ActorRef& heartbeatSource, const ActorRef& sessionTokenSource,
             FailureHandler failureHandler);

  uint64_t ConnectEpoch(NodeId nodeId, uint64_t startEpoch) override;
  uint64_t ReportEpoch(NodeId nodeId, uint64_t newEpoch, uint64_t connection) override;
  void SetEpochFailureHandler(FailureHandler handler) override;

 private:
  [[noreturn]] void HandleEpochResponseException(NodeId nodeId, int status) const;

  FailureHandler failureHandler_;
};
