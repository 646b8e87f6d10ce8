// The hub's durable state: one LMDB store in the state directory holding
// every kelsum's counters and epoch chains, so that a restart on the same
// directory finds everything a client wrote before.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "Common/ThreadAnnotations.h"

class LMDBStore;

namespace TestHub {

/// Every write is flushed before it returns: a hub killed right after an
/// answer must not lose what the answer reported. Any thread; one lock
/// serialises the store's users, as LMDBStore asks.
class HubState {
 public:
  /// Opens (or creates) the store in `directory`/state.
  explicit HubState(const boost::filesystem::path& directory);
  ~HubState();
  HubState(const HubState&) = delete;
  HubState& operator=(const HubState&) = delete;

  std::optional<int64_t> GetInteger(const std::string& key) const EXCLUDES(mutex_);
  void PutInteger(const std::string& key, int64_t value) EXCLUDES(mutex_);
  /// Adds `amount` and returns the new value (absent counts as 0).
  int64_t AddInteger(const std::string& key, int64_t amount) EXCLUDES(mutex_);
  /// Stores `value` and returns the previous one (absent counts as 0).
  int64_t ExchangeInteger(const std::string& key, int64_t value) EXCLUDES(mutex_);

  void AddKelsum(const std::string& kelsumId) EXCLUDES(mutex_);
  std::vector<std::string> Kelsums() const EXCLUDES(mutex_);

 private:
  std::optional<int64_t> GetIntegerLocked(const std::string& key) const REQUIRES(mutex_);
  void PutIntegerLocked(const std::string& key, int64_t value) REQUIRES(mutex_);

  mutable ThreadMutex mutex_;
  std::unique_ptr<LMDBStore> store_ PT_GUARDED_BY(mutex_);
};

}  // namespace TestHub
