// The telemetry client of kelsums of format 4 and later.
#pragma once

#include <vector>

#include "Actors/ActorRef.h"
#include "Actors/CallableActor.h"
#include "Common/BasicTypes/Version.h"
#include "Telemetry/V6/TelemetryClientBase.h"

namespace V6 {

/// A resumable callable actor holding nothing but its construction
/// arguments; its calls park while they await the stores.
class TelemetryClient : public CallableActor<TelemetryClientBase> {
 public:
  /// `keyStore` serves TupleKeyStore (the node's local metadata store);
  /// `remoteStore` is the hub's store, read by GetRecords.
  TelemetryClient(NodeId node, const ActorRef& keyStore, const ActorRef& remoteStore, bool writeEnabled);
  ~TelemetryClient() override;

  void SendRecords(const TelemetryRecords& records) override;
  /// One FetchData per key on `remoteStore`, all in flight at once; the
  /// first entry of each answer is the key's record. The first failed fetch
  /// (in key order) fails the call; so does a malformed key in an answer
  /// (BadValueException) or a stored key of another shape
  /// (AssertionFailedException).
  std::vector<TelemetryRecord> GetRecords(std::vector<TelemetryKey> keys) override;

 protected:
  // Set in the constructor, then read-only.
  ActorRef remoteStore_;
  ActorRef keyStore_;
  NodeId node_;
  bool writeEnabled_;
};

}  // namespace V6
