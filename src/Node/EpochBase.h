// The hub's record of each node's chain of epochs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "Common/BasicTypes/Version.h"

/// An actor interface, served by EpochProxy.
class EpochBase {
 public:
  virtual ~EpochBase() = default;
  /// Announces the epoch the node starts from; returns the connection the
  /// hub hands out.
  virtual uint64_t ConnectEpoch(NodeId nodeId, uint64_t startEpoch) = 0;
  /// Reports the node's new epoch under `connection`; returns the epoch the
  /// hub held for the node before.
  virtual uint64_t ReportEpoch(NodeId nodeId, uint64_t newEpoch, uint64_t connection) = 0;
};

/// Replaces the handler an epoch proxy calls before it raises an epoch
/// failure.
class EpochProxyControl {
 public:
  using FailureHandler = std::function<void(const std::string&)>;
  virtual ~EpochProxyControl() = default;
  virtual void SetEpochFailureHandler(FailureHandler handler) = 0;
};
