// Named counters kept as meta records (0, 6, name) -> (i64 value) of a
// consistent store instead of through the hub's counter service: read into
// memory once when the owner starts, written back with a flush on every
// change. "NodeIndex" may not pass the node-index limit.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "Common/Kelsum/AtomicCounterBase.h"
#include "Common/Kelsum/NodeIdReservedCount.h"
#include "Common/Logging/Logger.h"

namespace V3 {

class ConsistentKeyStoreBase;

/// Not synchronised: the owner calls it from one actor's turn at a time.
class KeyStoreAtomicCounter : public AtomicCounterBase, public Logger {
 public:
  /// The store must outlive the counter. `defaults` are counters that must
  /// exist, created with their value at Load. Nothing is read yet.
  KeyStoreAtomicCounter(ConsistentKeyStoreBase* store, int64_t initialValue,
                        const std::map<std::string, int64_t>& defaults);
  ~KeyStoreAtomicCounter() override;

  /// Reads every counter into memory and writes the missing defaults. A
  /// counter key with fewer than three elements throws
  /// AssertionFailedException.
  void Load();

  int64_t Exchange(const std::string& name, int64_t value) override;
  int64_t Increment(const std::string& name, int64_t delta) override;
  int64_t ClampToMin(const std::string& name, int64_t lowerBound) override;
  void SetNodeIdReservedCount(int64_t count) override;

  /// The cached value; none when the counter is unknown.
  std::optional<int64_t> GetCached(const std::string& name) const;

 private:
  // Returns the value before the change; none when refused. The cache
  // changes only after the store has taken the new value, so a failed write
  // leaves both as they were.
  std::optional<int64_t> Change(const std::string& name, const std::function<int64_t(int64_t)>& step);
  void Write(const std::string& name, int64_t value, std::optional<int64_t> previous);

  ConsistentKeyStoreBase* store_;
  int64_t initialValue_;
  std::map<std::string, int64_t> defaults_;
  std::map<std::string, int64_t> cache_;
  NodeIdReservedCount nodeIdReservedCount_;
};

}  // namespace V3
