// Telemetry records: small named facts that every node of a kelsum keeps
// about itself in the kelsum's metadata, under a key that holds the node, so
// that any node can read any other node's facts.
#pragma once

#include <string>
#include <unordered_map>
#include <utility>

#include "Common/BasicTypes/Version.h"
#include "Common/Tuple/Tuple.h"

namespace V6 {

/// A batch of records to write, one value per name. A plain value.
class TelemetryRecords {
 public:
  using Map = std::unordered_map<std::string, Tuple>;

  /// Stores a one-string tuple holding `value` under `name`, replacing an
  /// earlier value of that name; returns the batch for chaining.
  TelemetryRecords& Add(const std::string& name, std::string&& value);
  TelemetryRecords& Add(const std::string& name, const std::string& value);
  /// Stores a value tuple of any shape under `name`, replacing.
  TelemetryRecords& AddTuple(const std::string& name, Tuple value);
  /// Drops the record `name`, if there is one.
  void Remove(const std::string& name) { records_.erase(name); }

  const Map& GetRecords() const { return records_; }
  size_t Size() const { return records_.size(); }

 private:
  Map records_;
};

/// Names one record of one node.
struct TelemetryKey {
  std::string name;
  NodeId node = 0;
};

/// One record as read back, with its writer.
struct TelemetryRecord {
  std::string name;
  Tuple value;
  NodeId node = 0;
};

}  // namespace V6
