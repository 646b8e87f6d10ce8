// The key of a telemetry record in the kelsum's metadata:
//
//   element 0  8-bit integer (tag 2)   13, the telemetry key type
//   element 1  32-bit integer (tag 3)  node that wrote the record
//   element 2  string (tag 1)          record name, two-byte length form
#pragma once

#include <cstdint>
#include <string>

#include "Common/BasicTypes/Version.h"
#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/Tuple.h"

namespace V6 {

class TelemetryKeyValueHelper {
 public:
  static constexpr uint8_t kTelemetryKeyType = 13;

  /// The key of record `name` of `node`, built in one buffer.
  static Tuple MakeKey(NodeId node, const std::string& name);
  /// Element 2 of a key. AssertionFailedException unless the key has at
  /// least three elements and element 2 is a string (keys come from the hub,
  /// so this is checked in every build).
  static std::string GetMetricName(const ConstTuple& key);
  /// Element 1 of a key. AssertionFailedException unless the key has at
  /// least two elements and element 1 is a 32-bit integer.
  static NodeId GetNodeId(const ConstTuple& key);
};

}  // namespace V6
