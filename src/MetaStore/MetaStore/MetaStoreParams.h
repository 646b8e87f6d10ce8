// The records a metadata store and its builders are made from. The
// metadata-store actor factories fill one MetaStoreParams and hand it, by
// const reference, to the store factory, which passes the same record to
// the store and to its builder. The records carry no behaviour: the store
// and its stages copy what they keep, so a record may go once the factory
// has returned.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "Common/BasicTypes/Version.h"
#include "Common/Time/TimeSource.h"
#include "Common/Tuple/ConstTuple.h"
#include "KeyStore/Common/KeyStore.h"
#include "KeyStore/Common/TupleRange.h"
#include "MetaStore/Interface/MetaStoreFwd.h"
#include "MetaStore/Interface/MetaStoreStageParams.h"

class Settings;

/// What the snapshot stage is built with.
struct MetaStoreSnapshotParams {
  /// Passed on unchanged to the snapshot stage.
  uint32_t transformBatchSize = 0;
  /// True for a plain key and value whose live values snapshots keep; empty
  /// accepts everything.
  std::function<bool(const ConstKeyValue&)> filter;
};

/// Which keys the server synchroniser's fetches may return: the plain key
/// and the fetch it is asked for.
using ServerSyncCallback = std::function<bool(const ConstTuple&, const FetchQuery&)>;

struct MetaStoreParams {
  /// The persistent store under the metadata store; the adapter stage and
  /// the store keep copies.
  std::shared_ptr<KeyStore> keyStore;
  /// This node's id, for the synchroniser and version stages.
  NodeId nodeId = 0;
  /// May be empty; the store keeps a copy and gives every stage its raw
  /// pointer.
  std::shared_ptr<Settings> settings;
  MetaStoreSnapshotParams snapshotParams;
  /// The key ranges this node only writes.
  std::vector<TupleRange> writeOnlyRanges;
  /// For the server synchroniser only; empty on every client path.
  ServerSyncCallback serverSyncCallback;
  /// Set on the hub: the adapter does not quiesce its key store and the
  /// store does not flush on close. False on every client path.
  bool stageFlag = false;
  /// Copied unchanged to the client's integrity-hash stage.
  MetaStoreHashParams hashParams;
  /// For the client synchroniser, which reads the client builder's copy.
  ClientSynchronizerParams clientSyncParams;
  /// The clock of the store's own timings (its system clock); null means
  /// the machine's clocks.
  TimeSourcePtr time;
};
