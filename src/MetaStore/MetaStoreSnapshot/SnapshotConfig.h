// Where a metadata store keeps the list of its snapshots: ordinary records in
// the snapshot bookkeeping key space (MetaStore/Common/SnapshotKeys.h), read
// and written through the store's plain tuple interface, and the value
// encoding of those records in the current format.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/uuid/uuid.hpp>

#include "Common/Kelsum/KelsumVersion.h"
#include "Common/Kelsum/VersionVector.h"
#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/Tuple.h"
#include "MetaStore/Common/SnapshotKeys.h"
#include "MetaStore/Interface/SnapshotManager.h"
#include "MetaStore/Interface/SnapshotRecords.h"

class TupleKeyStore;
class TupleWriteBatch;
class MetaStoreCacheControl;

/// The record value of the current format, five elements:
///   0 u8 state, 1 blob label, 2 Version (node 0, the version's node-0
///   counter), 3 u64 creationTime, 4 16-byte scheduleId.
/// Only the node-0 entry of the version is kept: a record read back carries
/// exactly {counter, node 0}. Stateless; any thread.
class SnapshotKvHelper final : public SnapshotKvHelperBase {
 public:
  Tuple EncodeSnapshotValue(const SnapshotInfo& info) const override;
  /// A value of four elements, or whose element 4 is "__empty__", has a nil
  /// scheduleId (records written before schedules existed). A missing
  /// element 0 to 3 throws the tuple's std::out_of_range (wrapped).
  SnapshotInfo DecodeSnapshot(const ConstTuple& key, const ConstTuple& value) const override;
};

/// Reads, adds, rewrites and erases the snapshot records of a store and hands
/// out snapshot ids. Ids only grow: the counter is never lowered, so an id is
/// never reused.
///
/// Threading: no lock. The snapshot stage that owns it calls it on the
/// metadata store's actor, one call at a time; WriteNewSnapshot reads the
/// counter and then writes it, and relies on that.
/// Errors of the store pass through unchanged; nothing is retried.
class SnapshotConfigBase {
 public:
  virtual ~SnapshotConfigBase() = default;
  /// Every record, ascending id.
  virtual SnapshotList ReadSnapshots() = 0;
  /// Stores a record under the next id (state ACTIVE) together with the
  /// advanced counter, in one commit, and returns it with the whole version
  /// vector given.
  virtual SnapshotInfo WriteNewSnapshot(const std::string& label, const VersionVector& version,
                                        uint64_t creationTime, const boost::uuids::uuid& scheduleId) = 0;
  /// Stores (replaces) the record of the info's id.
  virtual void WriteSnapshot(const SnapshotInfo& info) = 0;
  /// Deletes the record; the counter stays.
  virtual void EraseSnapshot(uint32_t id) = 0;
  /// The id the next snapshot gets: 1 in a store that never had one.
  virtual uint32_t ReadNextSnapshotId() = 0;
};

class SnapshotConfig : public SnapshotConfigBase {
 public:
  /// A format below 4 keeps the V3 record values (V3::SnapshotKvHelper),
  /// 4 and above the current ones; the keys are the same. The store is not
  /// owned and must outlive the configuration.
  SnapshotConfig(TupleKeyStore* store, const KelsumVersion& format);
  ~SnapshotConfig() override;

  SnapshotList ReadSnapshots() override;
  SnapshotInfo WriteNewSnapshot(const std::string& label, const VersionVector& version, uint64_t creationTime,
                                const boost::uuids::uuid& scheduleId) override;
  void WriteSnapshot(const SnapshotInfo& info) override;
  void EraseSnapshot(uint32_t id) override;
  uint32_t ReadNextSnapshotId() override;

  Tuple EncodeSnapshotValue(const SnapshotInfo& info) const { return helper_->EncodeSnapshotValue(info); }
  SnapshotInfo DecodeSnapshot(const ConstTuple& key, const ConstTuple& value) const {
    return helper_->DecodeSnapshot(key, value);
  }

 private:
  void PutSnapshotRecord(TupleWriteBatch& batch, const SnapshotInfo& info) const;

  TupleKeyStore* store_;
  std::unique_ptr<SnapshotKvHelperBase> helper_;
};

/// The client's configuration: before each read it has the cache fetch the
/// records from the hub, so that the read sees the hub's current list, and
/// the first successful read also hard-pins their range so that eviction
/// never drops them. A failing fetch or pin passes through before anything
/// is read; the pin is tried again by the next read until it succeeds.
class ClientSnapshotConfig final : public SnapshotConfig {
 public:
  /// Neither the store nor the cache control is owned.
  ClientSnapshotConfig(TupleKeyStore* store, MetaStoreCacheControl* cacheControl, const KelsumVersion& format);

  SnapshotList ReadSnapshots() override;

  bool IsPinned() const noexcept { return pinned_; }

 private:
  MetaStoreCacheControl* cacheControl_;
  bool pinned_ = false;
};
