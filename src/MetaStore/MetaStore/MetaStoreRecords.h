// The records that cross the metadata store between its callers and the
// stages that make them (synchronisers, version, hash, cache and snapshot
// stages). The store hands them through and reads none of their members, so
// each holds only what the store itself needs of it: nothing. A stage that
// fills one gives it its members. (Procedure parameters and results come
// with the key stores' procedure interface and the procedure stages.)
#pragma once

#include <cstdint>

#include "KeyStore/Common/MetaStoreBase.h"
#include "MetaStore/Interface/RemoteMetaStoreProcResult.h"
#include "MetaStore/Interface/SnapshotManager.h"
#include "MetaStore/MetaStore/StageProcInterfaces.h"

/// The store times that go with data to apply.
class StageStoreTime {};
/// The answer of an apply.
class ApplyDataResult {};
/// The store's performance and information records.
class MetaStorePerf {};
class MetaStoreInfo {};
/// The integrity-hash stage's data.
class IntegrityCheckData {};
/// One snapshot, the snapshot statistics and one snapshot as its observers
/// see it.
class SnapshotInfo {};
class SnapshotStats {};
struct SnapshotObservable::SnapshotEntry {};
