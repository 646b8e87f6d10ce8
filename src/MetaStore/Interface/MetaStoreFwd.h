// Forward declarations of the value types that cross the metadata store's
// interfaces, for headers that only name them in signatures. Their
// definitions live with the code that makes them: the boxed keys, ranges,
// update sets and fetch records with the store's common layer, procedure
// parameters and results with the procedure stage, the stage records with
// the stages that fill them.
#pragma once

// Boxed keys, values, update sets and stage records.
class ConstBoxedKey;
class ConstBoxedValue;
class BoxedRange;
class MetaStoreUpdate;
struct FetchQuery;
class FetchResult;

// Stored procedures.
struct ProcParams;
class StageProcResult;
struct MetaStoreProcResult;
class RemoteMetaStoreProcResult;
class MetaStoreProcContext;

// Records and collaborators of the synchroniser, version and cache stages.
class StageKeyRangeData;
class StageStoreTime;
class ApplyDataResult;
class ConflictResolutionProvider;
class IntegrityCheckData;
class AwaitableSyncStoreAdapter;
class CachePrefetcher;
class MetaStoreKvGenerator;
class MetaStoreStaleNotifications;

// The store's own statistics records.
class MetaStorePerf;
class MetaStoreInfo;

// A plain key with its value, as index builders and snapshot filters see it.
class ConstKeyValue;
