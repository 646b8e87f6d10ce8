// The cache time up to which every cached range counts as stale.
#pragma once

#include <cstdint>
#include <optional>

#include "MetaStore/Common/StageInterfaces.h"

/// The single StaleTime record (index 85) of the stages below the cache,
/// mirrored in memory. Only Load reads the store; Set and Clear write the
/// record at once (prepared and committed on their own) and change the
/// memory copy only after the write succeeded, so the two never disagree.
///
/// Threading: on the metadata store's actor only; no locks. Errors of the
/// stages below propagate unchanged.
class StaleTimeRecord {
 public:
  /// Neither stage is owned; both must outlive the record. Reads nothing.
  StaleTimeRecord(MetaStoreUpdater* updater, StageAccessor* accessor);

  /// Takes the stored cache time, when a record is stored.
  void Load();
  std::optional<uint64_t> Get() const noexcept { return staleTime_; }
  void Set(uint64_t cacheTime);
  /// Deletes the record when a time is held; otherwise writes nothing.
  void Clear();

 private:
  MetaStoreUpdater* updater_;
  StageAccessor* accessor_;
  std::optional<uint64_t> staleTime_;
};
