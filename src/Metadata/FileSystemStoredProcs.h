// The file-system stored procedures: functions that run inside a metadata
// store, next to the records, for a caller that names them in a procedure
// request. Each reads the node records of one kelsum through the procedure
// context and answers with result ranges (a key range with the records
// copied out of it, which the caller's cache keeps as fetched), a
// continuation cursor, and a result value.
//
// Every call is bounded: the context's key, size and time budgets, and the
// node and directory budgets of the arguments. A procedure keeps no state
// between calls; what the next call needs travels in the cursor. The
// procedures run on the actor of the store that serves the call.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Common/Buffers/MemRange.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Common/FileId/FileId.h"
#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/Tuple.h"
#include "KeyStore/Common/IteratorBase.h"
#include "KeyStore/Common/MetaStoreBase.h"
#include "MetaStore/Interface/MetaStoreStoredProc.h"
#include "Metadata/DirEntryRecords.h"
#include "Metadata/KvHelpers/KvTypes.h"

class CoalescingLogger;
class MetaStoreProcContext;
class NodeKvHelper;

class FileSystemStoredProcs {
 public:
  using RecordIterator = IteratorBase<ConstTuple, ConstTuple>;
  using Procedure = MetaStoreProcControl::Procedure;
  /// The continuation of a directory listing; empty when it is complete.
  using GetDirCursor = Tuple;

  /// The records of a directory's entries from a start key on.
  struct IteratorInfo {
    std::unique_ptr<RecordIterator> iterator;
    /// The first key of the range iterated.
    MutableBuffer begin;
    /// Its last key.
    MutableBuffer end;
  };

  // ---- Registration ---------------------------------------------------------

  /// The procedures a client registers with its own store: "ReadDir",
  /// "RefreshDir", "GetEntryInfo". Each shares the node helper.
  static std::vector<std::pair<std::string, Procedure>> ClientProcedures(std::shared_ptr<const NodeKvHelper> helper);
  /// The procedures the store that serves fetches registers: "GetDir",
  /// "GetDirRecursive", "GetDirPartialRecursive", "GetDirsRecursive",
  /// "GetParentDir", "GetParentChains", "GetFwdChains",
  /// "DeleteLocalMetadata".
  static std::vector<std::pair<std::string, Procedure>> ServingProcedures(
      std::shared_ptr<const NodeKvHelper> helper);

  // ---- Foundations ------------------------------------------------------------

  /// The directory's entries from the start key on (an empty start key: from
  /// the first). A start key that is no entry key of the directory throws
  /// InvalidArgumentException "Invalid start dirId" before anything is read.
  static IteratorInfo GetPathIterator(const NodeKvHelper& helper, const FileId& directory,
                                      const ConstTuple& startKey, uint32_t snapshotId,
                                      MetaStoreProcContext* context);
  /// Adds every record of the node as one result range; answers whether the
  /// context truncated it.
  static bool AddNodeRange(const NodeKvHelper& helper, const FileId& id, uint32_t snapshotId,
                           MetaStoreProcContext* context, bool forced);
  /// The root's own node range; nothing for any other directory (its records
  /// come with its parent's listing).
  static void AddRootNodeRange(const NodeKvHelper& helper, const FileId& directory, uint32_t snapshotId,
                               MetaStoreProcContext* context);

  // ---- "GetEntryInfo" -----------------------------------------------------------

  /// The procedure over the borrowed helper, which must outlive it: the first
  /// record of the range as the result value, and on request the entry's
  /// attribute records.
  static Procedure GetEntryInfoProc(const NodeKvHelper* helper);

  // ---- "ReadDir" and "RefreshDir" --------------------------------------------------

  static void ReadDirStoredProc(const NodeKvHelper& helper, MetaStoreProcContext* context, const ProcParams& params);
  /// The synthetic record of the entry at the iterator's position; false
  /// when its child has no metadata record.
  static bool MakeReadDirEntry(const NodeKvHelper& helper, MetaStoreProcContext* context,
                               RecordIterator& dirIterator, uint32_t snapshotId, uint32_t nodeIndex, KeyValue& out);
  /// Sorts the attribute record at the iterator's position into the special
  /// attributes ("$ov.g", "$ov.c") or the list of the others.
  static void CollectEntryAttribute(const NodeKvHelper& helper, RecordIterator& nodeIterator, Tuple& special,
                                    Tuple& attributes, uint32_t nodeIndex, bool compact);
  /// Runs "GetDirRecursive" with the caller's arguments, no node budget and
  /// a directory budget of 1, on the store that serves this store's fetches
  /// (the hub's, through the client's cache, which takes the answer in).
  static void RefreshDirStoredProc(MetaStoreProcContext* context, const ProcParams& params);

  // ---- Directory pages -----------------------------------------------------------

  /// One page in two phases: the children's node ranges, then the entry
  /// records under the context's budget. Appends the LinkIds of
  /// sub-directory entries to `subDirs` while it holds at most
  /// `subDirBudget` of them.
  static GetDirCursor GetDir(const NodeKvHelper& helper, MetaStoreProcContext* context, uint32_t snapshotId,
                             const FileId& directory, uint32_t& nodeBudget, uint32_t subDirBudget,
                             const ConstTuple& cursor, std::vector<FileId>& subDirs);
  /// One page entry by entry: node range, budgets, and at the end the entry
  /// records of exactly the entries handled. The cursor is the key of the
  /// last entry handled.
  static GetDirCursor GetDirPartial(const NodeKvHelper& helper, MetaStoreProcContext* context, uint32_t snapshotId,
                                    const FileId& directory, uint32_t& nodeBudget, uint32_t subDirBudget,
                                    const ConstTuple& cursor, std::vector<FileId>& subDirs);
  static void GetDirStoredProc(const NodeKvHelper& helper, MetaStoreProcContext* context, const ProcParams& params);
  /// The lister of one directory's page: GetDir or GetDirPartial.
  using DirLister = GetDirCursor (*)(const NodeKvHelper& helper, MetaStoreProcContext* context, uint32_t snapshotId,
                                     const FileId& directory, uint32_t& nodeBudget, uint32_t subDirBudget,
                                     const ConstTuple& cursor, std::vector<FileId>& subDirs);

  // ---- Recursive listings ---------------------------------------------------------

  /// The walk of both recursive listings, each directory's page made by
  /// `list`: the directory from the cursor on, then its sub-directories depth
  /// first while both budgets last. Returns the cursor of the first page left
  /// unfinished; empty when none is, or once the time limit is reached.
  static GetDirCursor WalkDir(DirLister list, const NodeKvHelper& helper, MetaStoreProcContext* context,
                              uint32_t snapshotId, const FileId& directory, uint32_t& nodeBudget,
                              uint32_t& dirBudget, const ConstTuple& cursor);
  /// WalkDir of each directory in order from its start, one unit of the
  /// directory budget each.
  static GetDirCursor WalkDirs(DirLister list, const NodeKvHelper& helper, uint32_t snapshotId,
                               const std::vector<FileId>& directories, uint32_t& nodeBudget, uint32_t& dirBudget,
                               MetaStoreProcContext* context);

  static GetDirCursor GetDirRecursive(const NodeKvHelper& helper, MetaStoreProcContext* context, uint32_t snapshotId,
                                      const FileId& directory, uint32_t& nodeBudget, uint32_t& dirBudget,
                                      const ConstTuple& cursor);
  static GetDirCursor GetDirsRecursive(const NodeKvHelper& helper, uint32_t snapshotId,
                                       const std::vector<FileId>& directories, uint32_t& nodeBudget,
                                       uint32_t& dirBudget, MetaStoreProcContext* context);
  static GetDirCursor GetDirPartialRecursive(const NodeKvHelper& helper, MetaStoreProcContext* context,
                                             uint32_t snapshotId, const FileId& directory, uint32_t& nodeBudget,
                                             uint32_t& dirBudget, const ConstTuple& cursor);
  static GetDirCursor GetSubDirsPartialRecursive(const NodeKvHelper& helper, uint32_t snapshotId,
                                                 const std::vector<FileId>& directories, uint32_t& nodeBudget,
                                                 uint32_t& dirBudget, MetaStoreProcContext* context);
  static void GetDirRecursiveStoredProc(const NodeKvHelper& helper, MetaStoreProcContext* context,
                                        const ProcParams& params);
  static void GetDirPartialRecursiveStoredProc(const NodeKvHelper& helper, MetaStoreProcContext* context,
                                               const ProcParams& params);
  static void GetDirsRecursiveStoredProc(const NodeKvHelper& helper, MetaStoreProcContext* context,
                                         const ProcParams& params);
  /// Throws InvalidArgumentException "Directory not found!" or "Not a
  /// directory!" (extra: the id as a one-element tuple); reads are not added
  /// to the answer.
  static void ValidateIsDirectory(const NodeKvHelper& helper, MetaStoreProcContext* context, const FileId& directory,
                                  uint32_t snapshotId);

  // ---- Parent chains -------------------------------------------------------------

  /// The parent of the entry (the root is its own parent) and whether one was
  /// found. Adds the entry's parent-link range, and without a parent link its
  /// node range, so that the range a fetch asked for arrives.
  static std::pair<FileId, bool> FindParent(const NodeKvHelper& helper, MetaStoreProcContext* context,
                                            const FileId& entry, uint32_t snapshotId);
  /// Adds the record that names the entry (by its LinkId) in its parent;
  /// answers whether it was truncated, the parent, and when asked the
  /// entry's FileId as that record names it. A missing parent link or entry
  /// record throws InvalidKeyException "Invalid key Missing BWD key" / "...
  /// FWD key".
  static bool AddFwdRange(const NodeKvHelper& helper, const FileId& entry, uint32_t snapshotId,
                          MetaStoreProcContext* context, FileId& parent, FileId* entryFile = nullptr);
  /// At most kMaxChainDepth levels up to the root: per level the record that
  /// names it and its node under its FileId, then the root's node.
  static void AddParentChain(const FileId& entry, const NodeKvHelper& helper, MetaStoreProcContext* context,
                             uint32_t snapshotId);
  static void GetParentDirStoredProc(const NodeKvHelper& helper, MetaStoreProcContext* context,
                                     const ProcParams& params);
  static void GetParentChainStoredProc(const NodeKvHelper& helper, MetaStoreProcContext* context,
                                       const ProcParams& params);
  /// The process-wide coalescing logger of the chain warnings.
  static CoalescingLogger& GetParentChainLogger();
  static constexpr int kMaxChainDepth = 16;

  // ---- Forward chains ---------------------------------------------------------------

  /// Records the entry of the named child (or its absence); answers its type
  /// (0 when missing) and identifiers.
  static std::pair<uint8_t, DirEntryRecords::EntryIds> AddChildEntry(const NodeKvHelper& helper, uint32_t snapshotId,
                                                                     const FileId& parent, MemRange childName,
                                                                     MetaStoreProcContext* context);
  static void AddFwdChain(const NodeKvHelper& helper, uint32_t snapshotId, const FileId& first, uint32_t& dirBudget,
                          uint32_t& nodeBudget, MetaStoreProcContext* context);
  static bool AddDirEntriesAndQueueSubDirs(const NodeKvHelper& helper, MetaStoreProcContext* context,
                                           uint32_t snapshotId, const FileId& directory, uint32_t& nodeBudget,
                                           std::deque<FileId>& queue);
  static void GetFwdChainsStoredProc(const NodeKvHelper& helper, MetaStoreProcContext* context,
                                     const ProcParams& params);

  // ---- Local metadata deletion ----------------------------------------------------------

  static constexpr uint64_t kDeleteBatchSize = 1000;
  static void DeleteLocalMetadataStoredProc(const NodeKvHelper& helper, MetaStoreProcContext* context,
                                            const ProcParams& params);
  static std::vector<Tuple> CollectLocalMetadataKeys(const NodeKvHelper& helper, uint64_t batchSize,
                                                     RecordIterator& iterator);
  static void DeleteKeys(const std::vector<Tuple>& keys, MetaStoreProcContext* context);
};
