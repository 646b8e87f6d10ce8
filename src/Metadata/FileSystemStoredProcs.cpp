/*
 * Answers metadata fetches inside the store: the procedures walk directory entries, node records
 * and parent links and hand key ranges to the MetaStoreProcContext, which collects them and
 * reports when one was cut short. The listings share GetPathIterator and AddNodeRange; the
 * recursive ones run GetDir or GetDirPartial through WalkDir and WalkDirs, with both budgets
 * passed by reference so that the whole walk draws on them. A listing that stops early sends its
 * cursor out as the second result and takes it back as the second argument of the next call.
 * DeleteLocalMetadataStoredProc is the one that deletes records, in committed batches.
 */
#include "Metadata/FileSystemStoredProcs.h"

#include <algorithm>
#include <utility>

#include "Actors/ResumableActor.h"
#include "Actors/ResumableActorHostBase.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Kelsum/KelsumCapabilities.h"
#include "Common/Logging/CoalescingLogger.h"
#include "Common/Logging/Logger.h"
#include "Common/Logging/LoggingSystem.h"
#include "Common/Profile/Profiler.h"
#include "Common/Tuple/TupleElement.h"
#include "Common/Utils/TextUtils.h"
#include "KeyStore/Common/KeyRangeQuery.h"
#include "KeyStore/Common/TupleKeyStore.h"
#include "KeyStore/Common/TupleRange.h"
#include "MetaStore/Common/CursorValidation.h"
#include "MetaStore/Interface/MetaStoreProcContext.h"
#include "MetaStore/Interface/RemoteMetaStoreProcResult.h"
#include "Metadata/FileSystemProcArgs.h"
#include "Metadata/KvHelpers/KvParse.h"
#include "Metadata/KvHelpers/NodeKvHelper.h"
#include "Metadata/StoredProcNames.h"

namespace {

using RecordIterator = FileSystemStoredProcs::RecordIterator;

const Logger& RootLogger() { return LoggingSystem::Instance(); }

TupleRange RangeOf(const MutableBufferPair& range) {
  return TupleRange(range.first.GetRange(), range.second.GetRange());
}

// Caps the number of keys read at maxKeys; the second limit stays at its maximum. Callers that
// take the default leave it to AddFetchResult to cut the answer short.
KeyRangeQuery Query(const MutableBufferPair& range, uint32_t snapshotId, uint64_t maxKeys = UINT64_MAX) {
  return KeyRangeQuery(RangeOf(range), snapshotId, KeyRangeLimits(maxKeys, UINT64_MAX));
}

ConstTuple View(const MutableBuffer& buffer) { return ConstTuple(buffer.GetRange()); }

// An empty tuple has two readings here: as a request cursor it means start at the beginning, and
// as a returned cursor it means that there is no place to resume.
bool IsEmpty(const ConstTuple& tuple) { return tuple.DataSize() == 0; }

// MakeReadDirEntry settles the flag once per record from the kelsum version, so that the nested
// tuples and the record around them use the same encoding.
void Append(Tuple& tuple, const TupleElement& element, bool compact) {
  if (compact) {
    tuple.AppendCompact(element);
  } else {
    tuple.Append(element);
  }
}

/// Owned records in key order, for result ranges that a procedure builds
/// itself.
class OwnedRecordIterator final : public RecordIterator {
 public:
  explicit OwnedRecordIterator(std::vector<KeyValue>&& records) : records_(std::move(records)) {}

  bool IsValid() override { return position_ < records_.size(); }
  // ReadDirStoredProc reports the rest of a directory through its cursor, so the page itself never
  // claims to have more.
  bool HasMore() override { return false; }
  bool IsOffline() override { return false; }
  // GetKey and GetValue need IsValid() to be true, as the index is not checked.
  ConstTuple GetKey() const override { return records_[position_].key; }
  ConstTuple GetValue() const override { return records_[position_].value; }
  void MoveFirst() override { position_ = 0; }
  void MoveNext() override { ++position_; }

 private:
  std::vector<KeyValue> records_;
  size_t position_ = 0;
};

// -1, -2 and -4 show the attribute to every client node, -3 and -5 to none. Any other value is
// taken as the index of the one node that may see it: visibility 7 matches nodeIndex 7 and no
// other.
bool IsVisibleTo(AttributeVisibility visibility, uint32_t nodeIndex) {
  switch (visibility) {
    case -1:
    case -2:
    case -4:
      return true;
    case -3:
    case -5:
      return false;
    default:
      return static_cast<uint32_t>(visibility) == nodeIndex;
  }
}

// A sub-directory entry's children live under its LinkId.
void CollectSubDir(const NodeKvHelper& helper, const ConstTuple& value, uint32_t subDirBudget,
                   std::vector<FileId>& subDirs) {
  if (DirEntryRecords::ParseEntryType(helper, value) == DirEntryRecords::kDirectoryType &&
      subDirs.size() <= subDirBudget) {
    subDirs.push_back(DirEntryRecords::ParseEntryIds(helper, value).link);
  }
}

// Adds the node records of each remaining child and returns a node-phase cursor if it has to stop.
// The cursor names the entry at which it stopped, and the next page begins with that entry again:
// if the second of three children does not fit, the next page handles the second and the third.
// The node budget is only counted down here and never ends the loop; WalkDirs reads it before it
// opens another directory.
FileSystemStoredProcs::GetDirCursor AddChildNodeRanges(const NodeKvHelper& helper, RecordIterator& iterator,
                                                       uint32_t& nodeBudget, uint32_t subDirBudget,
                                                       uint32_t snapshotId, std::vector<FileId>& subDirs,
                                                       MetaStoreProcContext* context) {
  // The time limit is not looked at for the first entry, so a page that starts late is not stopped
  // by time before it has handled one child.
  for (bool first = true; iterator.IsValid(); iterator.MoveNext(), first = false) {
    const ConstTuple key = iterator.GetKey();
    const ConstTuple value = iterator.GetValue();
    CollectSubDir(helper, value, subDirBudget, subDirs);
    const FileId child = DirEntryRecords::ParseEntryIds(helper, value).file;
    if (FileSystemStoredProcs::AddNodeRange(helper, child, snapshotId, context, false) ||
        (!first && context->IsTimeLimitReached())) {
      return FileSystemProcArgs::MakeNodePhaseCursor(key);
    }
    // Held at 0, since an unsigned wrap would give WalkDirs a huge budget for the sub-directories.
    if (nodeBudget != 0) {
      --nodeBudget;
    }
  }
  return {};
}

// Differs from AddChildNodeRanges in two ways: the node budget ends the page, and the cursor names
// the last finished entry instead of the next one. With a budget of 2 and entries A, B and C, A
// brings the budget to 1 and B to 0; the step to C shows that more follows, so B is returned and
// GetDirPartial starts the next page behind it. With only A and B the step finds nothing, and the
// empty result means done.
FileSystemStoredProcs::GetDirCursor AddChildNodeRangesPartial(const NodeKvHelper& helper, RecordIterator& iterator,
                                                              uint32_t& nodeBudget, uint32_t subDirBudget,
                                                              uint32_t snapshotId, std::vector<FileId>& subDirs,
                                                              MetaStoreProcContext* context) {
  Tuple last;
  for (bool first = true; iterator.IsValid(); first = false) {
    // An owned copy, because the key is still returned after the iterator has moved on.
    const Tuple key(iterator.GetKey());
    const ConstTuple value = iterator.GetValue();
    CollectSubDir(helper, value, subDirBudget, subDirs);
    const FileId child = DirEntryRecords::ParseEntryIds(helper, value).file;
    // The first entry of a page is always handled, so every page moves on.
    if (FileSystemStoredProcs::AddNodeRange(helper, child, snapshotId, context, first)) {
      // This entry's node records did not fit, so the cursor stays on the entry before it. The
      // next page takes this one first, with the forced flag.
      return last;
    }
    last = key;
    // The entry records themselves are added later, by a forced call in AddCoveredEntryRange, so
    // each one is accounted for here while the loop can still stop.
    context->AccountKeyValue(key, value);
    // Unlike in the truncated case above, this entry is finished, so its own key is the cursor.
    if (!first && context->IsTimeLimitReached()) {
      return key;
    }
    if (nodeBudget != 0) {
      --nodeBudget;
    }
    if (nodeBudget == 0) {
      iterator.MoveNext();
      return iterator.IsValid() ? key : Tuple();
    }
    iterator.MoveNext();
  }
  return {};
}

// The entry records of the entries a GetDirPartial page handled: from the
// request's cursor (or the first entry) to the page's cursor (or the last).
void AddCoveredEntryRange(const NodeKvHelper& helper, const FileId& directory, const ConstTuple& requestCursor,
                          const ConstTuple& pageCursor, uint32_t snapshotId, MetaStoreProcContext* context) {
  // The page cursor is the last handled entry, and the next page's range starts at that same key,
  // so consecutive ranges meet without a gap. For the cursors B and then D the ranges run from the
  // directory's start to B, from B to D, and from D to the directory's end.
  const MutableBufferPair children = helper.MakeChildrenRange(directory);
  const MutableBufferPair covered(IsEmpty(requestCursor) ? children.first : MutableBuffer(requestCursor.GetRange()),
                                  IsEmpty(pageCursor) ? children.second : MutableBuffer(pageCursor.GetRange()));
  auto iterator = context->GetIterator(Query(covered, snapshotId));
  // Forced, since the page's cursor already counts these entries as handled: a record cut off here
  // would not be sent by the next page.
  context->AddFetchResult(RangeOf(covered), View(covered.first), *iterator, false, true);
}

}  // namespace

// ---- Registration -------------------------------------------------------------

std::vector<std::pair<std::string, FileSystemStoredProcs::Procedure>> FileSystemStoredProcs::ClientProcedures(
    std::shared_ptr<const NodeKvHelper> helper) {
  std::vector<std::pair<std::string, Procedure>> procedures;
  // The closure holds its own reference to the helper, so the procedure stays usable after the
  // caller has let go of it.
  procedures.emplace_back(StoredProcNames::kReadDir,
                          [helper](MetaStoreProcContext* context, const ProcParams& params) {
                            ReadDirStoredProc(*helper, context, params);
                          });
  procedures.emplace_back(StoredProcNames::kRefreshDir, [](MetaStoreProcContext* context, const ProcParams& params) {
    RefreshDirStoredProc(context, params);
  });
  // GetEntryInfoProc keeps a bare pointer to the helper. Capturing the shared pointer next to the
  // procedure keeps that pointer valid for as long as the procedure can be called.
  procedures.emplace_back(
      StoredProcNames::kGetEntryInfo,
      [helper, procedure = GetEntryInfoProc(helper.get())](MetaStoreProcContext* context, const ProcParams& params) {
        procedure(context, params);
      });
  return procedures;
}

std::vector<std::pair<std::string, FileSystemStoredProcs::Procedure>> FileSystemStoredProcs::ServingProcedures(
    std::shared_ptr<const NodeKvHelper> helper) {
  using Body = void (*)(const NodeKvHelper&, MetaStoreProcContext*, const ProcParams&);
  // Plain function pointers of one signature let a single loop wrap them all, so a further
  // procedure of this shape needs only its own row.
  const std::pair<const char*, Body> table[] = {
      {StoredProcNames::kGetDir, &GetDirStoredProc},
      {StoredProcNames::kGetDirRecursive, &GetDirRecursiveStoredProc},
      {StoredProcNames::kGetDirPartialRecursive, &GetDirPartialRecursiveStoredProc},
      {StoredProcNames::kGetDirsRecursive, &GetDirsRecursiveStoredProc},
      {StoredProcNames::kGetParentDir, &GetParentDirStoredProc},
      {StoredProcNames::kGetParentChains, &GetParentChainStoredProc},
      {StoredProcNames::kGetFwdChains, &GetFwdChainsStoredProc},
      {StoredProcNames::kDeleteLocalMetadata, &DeleteLocalMetadataStoredProc},
  };
  std::vector<std::pair<std::string, Procedure>> procedures;
  for (const auto& [name, body] : table) {
    // The capture body = body makes a new variable, since C++17 does not let a lambda capture a
    // structured binding by its name.
    procedures.emplace_back(name, [helper, body = body](MetaStoreProcContext* context, const ProcParams& params) {
      body(*helper, context, params);
    });
  }
  return procedures;
}

// ---- Foundations ----------------------------------------------------------------

FileSystemStoredProcs::IteratorInfo FileSystemStoredProcs::GetPathIterator(const NodeKvHelper& helper,
                                                                           const FileId& directory,
                                                                           const ConstTuple& startKey,
                                                                           uint32_t snapshotId,
                                                                           MetaStoreProcContext* context) {
  // Without a start key the range covers all entries of the directory. With one, the begin moves
  // to that key, which is itself included, so a caller that has already finished the key's entry
  // must step over it, as GetDirPartial does. The end always stays that of the directory.
  MutableBufferPair range = helper.MakeChildrenRange(directory);
  if (!IsEmpty(startKey)) {
    // A start key of another kind than a directory entry would begin the
    // walk among the directory's own node records.
    const bool isEntryKey = KvKeyIsKind40(startKey) && startKey.Size() == 4;
    // The id is read only from a key of the right shape; for any other key the log line shows a
    // default FileId.
    const FileId startDirectory = isEntryKey ? helper.GetNodeId(startKey) : FileId();
    if (!isEntryKey || startDirectory != directory) {
      ORVIK_LOG_ERROR(RootLogger(),
                      "Start dirId: " << startDirectory << " differs from the request dirId: " << directory);
      ORVIK_THROW(InvalidArgumentException("Invalid start dirId"));
    }
    range.first = MutableBuffer(startKey.GetRange());
  }
  IteratorInfo info;
  // The query is built before the two moves below, which take the buffers out of range. The caller
  // gets both ends back because it may need them again: ReadDirStoredProc for a second query,
  // GetDir for the start key of its result.
  info.iterator = context->GetIterator(Query(range, snapshotId));
  info.begin = std::move(range.first);
  info.end = std::move(range.second);
  return info;
}

// Adds the records of one node to the answer and returns whether they were cut short. The paging
// loops take true as the signal to stop and make a cursor, and AddParentChain ends its climb on
// it; AddRootNodeRange and FindParent ignore it.
bool FileSystemStoredProcs::AddNodeRange(const NodeKvHelper& helper, const FileId& id, uint32_t snapshotId,
                                         MetaStoreProcContext* context, bool forced) {
  const MutableBufferPair range = helper.MakeNodeRange(id);
  auto iterator = context->GetIterator(Query(range, snapshotId));
  return context->AddFetchResult(RangeOf(range), View(range.first), *iterator, false, forced).isTruncated;
}

void FileSystemStoredProcs::AddRootNodeRange(const NodeKvHelper& helper, const FileId& directory,
                                             uint32_t snapshotId, MetaStoreProcContext* context) {
  // A listing adds the nodes of a directory's children, not the directory's own. The root is no
  // other directory's child, so its records have to be added separately.
  if (directory.IsRoot()) {
    AddNodeRange(helper, directory, snapshotId, context, false);
  }
}

// ---- "GetEntryInfo" ---------------------------------------------------------------

FileSystemStoredProcs::Procedure FileSystemStoredProcs::GetEntryInfoProc(const NodeKvHelper* helper) {
  // Takes the first record in the key range and sets its value as the result, wrapped as one
  // element. When the range is empty it returns with no result set.
  return [helper](MetaStoreProcContext* context, const ProcParams& params) {
    const FileSystemProcArgs::EntryInfoArgs args = FileSystemProcArgs::ReadEntryInfoArgs(params.argument);
    const KeyRangeQuery query(TupleRange(args.first.GetRange(), args.last.GetRange()), args.snapshotId);
    auto iterator = context->GetIterator(query);
    if (!iterator->IsValid()) {
      return;
    }
    const ConstTuple value = iterator->GetValue();
    // Compact: a record another client or an older version stored may be
    // longer than a fixed-size element holds, and must still be found (to
    // be deleted, at least).
    Tuple result;
    result.AppendCompact(TupleElement(value));
    context->SetResult(result);
    // The attributes are looked up under the entry's file id, not under its link id.
    const FileId entry = DirEntryRecords::ParseEntryIds(*helper, value).file;
    if (!args.withAttributes) {
      return;
    }
    const MutableBufferPair attributes = helper->MakeAttrRange(entry);
    auto attributeIterator = context->GetIterator(Query(attributes, kNoSnapshotId));
    // A full budget leaves the attributes out; the entry alone still answers.
    context->AddFetchResult(RangeOf(attributes), View(attributes.first), *attributeIterator, false, false);
  };
}

// ---- "ReadDir" and "RefreshDir" ------------------------------------------------------

void FileSystemStoredProcs::ReadDirStoredProc(const NodeKvHelper& helper, MetaStoreProcContext* context,
                                              const ProcParams& params) {
  ORVIK_PROFILE_FUNCTION();
  // Builds one page of joined records, one for each entry that has metadata, so a reader needs no
  // further lookup for each child. The cursor is the key of the first entry not handled, and the
  // next page includes it.
  const FileSystemProcArgs::ReadDirArgs args = FileSystemProcArgs::ReadReadDirArgs(params.argument);
  const ConstTuple& cursor = params.secondArgument;
  // The cursor comes from the caller: it must be an entry key of this
  // directory, or the page would take in the records of other nodes.
  IteratorInfo info = GetPathIterator(helper, args.directory, cursor, args.snapshotId, context);
  // With a limit of 2 in a directory of three entries the query reads three: two go through the
  // loop, and the third stays under the iterator and becomes the cursor. With two entries the
  // iterator ends together with the loop and no cursor is set. A limit of UINT64_MAX keeps the
  // first iterator, because limit + 1 would wrap to 0.
  const uint64_t limit = params.maxKeys;
  if (limit != UINT64_MAX) {
    // One record past the page tells whether a cursor is needed.
    KeyRangeQuery query(TupleRange(info.begin.GetRange(), info.end.GetRange()), args.snapshotId,
                        KeyRangeLimits(limit + 1, UINT64_MAX));
    info.iterator = context->GetIterator(query);
  }
  RecordIterator& directory = *info.iterator;
  // With no entry from the start key on, the call ends without a fetch result and without a
  // cursor.
  if (!directory.IsValid()) {
    return;
  }
  std::vector<KeyValue> records;
  // The counter also goes up for entries that yield no record, so a page may hold fewer records
  // than the limit and still need a cursor.
  for (uint64_t counter = 0; directory.IsValid() && counter < limit; directory.MoveNext(), ++counter) {
    KeyValue record;
    if (MakeReadDirEntry(helper, context, directory, args.snapshotId, args.nodeIndex, record)) {
      records.push_back(std::move(record));
    }
  }
  const MutableBufferPair range = DirEntryRecords::MakeReadDirRange(args.directory);
  OwnedRecordIterator page(std::move(records));
  // Forced: the key limit is also the call's key budget, and a page of no
  // records (a limit of 0, or entries without metadata) must still arrive
  // with its cursor, or the reader would take the listing for complete.
  context->AddFetchResult(RangeOf(range), View(range.first), page, false, true);
  if (directory.IsValid()) {
    context->SetSecondResult(Tuple(directory.GetKey()));
  }
}

// Joins a directory entry with its child's node records into one record of four elements: the
// entry value, the metadata, the special attributes and the other attributes. Returns false and
// leaves out untouched when no metadata record was chosen, and the entry is then missing from the
// page.
bool FileSystemStoredProcs::MakeReadDirEntry(const NodeKvHelper& helper, MetaStoreProcContext* context,
                                             RecordIterator& dirIterator, uint32_t snapshotId, uint32_t nodeIndex,
                                             KeyValue& out) {
  const ConstTuple key = dirIterator.GetKey();
  const ConstTuple value = dirIterator.GetValue();
  const FileId child = DirEntryRecords::ParseEntryIds(helper, value).file;
  const bool compact = GetKelsumContext().GetKelsumVersion() >= KelsumVersion::V4;

  auto node = context->GetIterator(Query(helper.MakeNodeRange(child), snapshotId));
  Tuple metadata;
  bool chosen = false;
  Tuple special;
  Tuple attributes;
  for (; node->IsValid(); node->MoveNext()) {
    const ConstTuple nodeKey = node->GetKey();
    // The local record of this client node wins over the global one,
    // whichever comes first.
    if (helper.IsKind20KeyWithSuffix(nodeKey) && helper.GetKind20Suffix(nodeKey) == nodeIndex) {
      metadata = Tuple(node->GetValue());
      chosen = true;
    } else if (!chosen && helper.IsKind20Key(nodeKey)) {
      // Reached only while nothing is chosen, so it cannot replace a local record. The branch
      // above has no such test and does replace a global one.
      metadata = Tuple(node->GetValue());
      chosen = true;
    } else if (helper.IsAttrKey(nodeKey)) {
      CollectEntryAttribute(helper, *node, special, attributes, nodeIndex, compact);
    }
  }
  if (!chosen) {
    return false;
  }
  // The name is the last of the four elements that GetPathIterator requires of a directory-entry
  // key.
  const TupleElement name = KvElementAt(key, 3);
  out.key = DirEntryRecords::MakeReadDirKey(helper.GetNodeId(key), name.GetMemRange());
  Tuple record;
  // The reader goes by position: special and attributes are written even when they hold nothing,
  // so the record has four elements in every case.
  Append(record, TupleElement(value), compact);
  Append(record, TupleElement(static_cast<const ConstTuple&>(metadata)), compact);
  Append(record, TupleElement(static_cast<const ConstTuple&>(special)), compact);
  Append(record, TupleElement(static_cast<const ConstTuple&>(attributes)), compact);
  out.value = std::move(record);
  return true;
}

// Sorts one attribute record into one of two tuples. The two special names get fixed places, 0 for
// $ov.g and 1 for $ov.c, and carry the value alone. Any other name is appended to attributes as a
// nested (name, value) pair, in the order of the node's records. An attribute that nodeIndex may
// not see goes into neither.
void FileSystemStoredProcs::CollectEntryAttribute(const NodeKvHelper& helper, RecordIterator& nodeIterator,
                                                  Tuple& special, Tuple& attributes, uint32_t nodeIndex,
                                                  bool compact) {
  FsEntryAttribute attribute;
  helper.Attr().ParseKey(nodeIterator.GetKey(), attribute);
  if (!IsVisibleTo(attribute.visibility, nodeIndex)) {
    return;
  }
  const TupleElement value(nodeIterator.GetValue());
  if (attribute.name == "$ov.g" || attribute.name == "$ov.c") {
    const uint64_t index = attribute.name == "$ov.g" ? 0 : 1;
    if (compact) {
      special.SetCompact(index, value);
    } else {
      special.Set(index, value);
    }
    return;
  }
  Tuple pair;
  Append(pair, TupleElement(attribute.name), compact);
  Append(pair, value, compact);
  Append(attributes, TupleElement(static_cast<const ConstTuple&>(pair)), compact);
}

void FileSystemStoredProcs::RefreshDirStoredProc(MetaStoreProcContext* context, const ProcParams& params) {
  // Works on a copy and appends a node budget and a directory budget, which completes a (snapshot,
  // directory) argument to the four elements that GetDirRecursive requires. The directory budget
  // of 1 is used up by the directory itself: GetDirRecursiveStoredProc lowers it to 0, WalkDirs
  // stops at once, and no sub-directory is listed.
  ProcParams forwarded = params;
  forwarded.name = StoredProcNames::kGetDirRecursive;
  forwarded.argument.AppendCompact(TupleElement(uint32_t{0xFFFFFFFF})).AppendCompact(TupleElement(uint32_t{1}));
  // Run by the store that serves fetches, through this store's cache, which
  // takes the answer in: the client itself registers no "GetDirRecursive".
  context->InvokeRemoteProc(forwarded);
}

// ---- Directory pages ---------------------------------------------------------------

FileSystemStoredProcs::GetDirCursor FileSystemStoredProcs::GetDir(const NodeKvHelper& helper,
                                                                  MetaStoreProcContext* context, uint32_t snapshotId,
                                                                  const FileId& directory, uint32_t& nodeBudget,
                                                                  uint32_t subDirBudget, const ConstTuple& cursor,
                                                                  std::vector<FileId>& subDirs) {
  ORVIK_PROFILE_FUNCTION();
  // Lists one directory in two passes over the same entries: first the children's node records,
  // then the entry records. The phase in the cursor says which pass was cut. An empty cursor runs
  // both from the start; phase 2 resumes the nodes at its key and then runs the whole entry pass;
  // phase 1 goes straight to the entry records from its key, so it collects no sub-directories.
  const ConstTuple startKey = FileSystemProcArgs::CursorEntryKey(cursor);
  IteratorInfo info = GetPathIterator(helper, directory, startKey, snapshotId, context);
  const uint8_t phase = FileSystemProcArgs::GetCursorPhase(cursor);
  // Done on the first page only, so that later pages do not send the root's records again.
  if (IsEmpty(cursor)) {
    AddRootNodeRange(helper, directory, snapshotId, context);
  }
  if (phase == FileSystemProcArgs::kFreshPhase || phase == FileSystemProcArgs::kNodePhase) {
    GetDirCursor next =
        AddChildNodeRanges(helper, *info.iterator, nodeBudget, subDirBudget, snapshotId, subDirs, context);
    if (!IsEmpty(next)) {
      ORVIK_LOG_TRACE(RootLogger(), "Node range limit reach at: " << next);
      return next;
    }
    if (phase == FileSystemProcArgs::kFreshPhase) {
      // The node pass has run the iterator to its end. On a fresh listing it began at the
      // directory's first entry, so rewinding is enough.
      info.iterator->MoveFirst();
    } else {
      // The entry records begin at the directory's first entry.
      info = GetPathIterator(helper, directory, ConstTuple(), snapshotId, context);
    }
  }
  const MutableBufferPair children = helper.MakeChildrenRange(directory);
  // The range named is the whole directory, while info.begin tells where this page's records
  // start; the two differ when the entry pass is resumed.
  const MetaStoreProcContext::TruncatedMarker marker =
      context->AddFetchResult(RangeOf(children), View(info.begin), *info.iterator, true, false);
  if (marker.isTruncated) {
    ORVIK_LOG_TRACE(RootLogger(), "Truncated marker: " << marker.resumeKey);
    return FileSystemProcArgs::MakeEntryPhaseCursor(marker.resumeKey);
  }
  return {};
}

FileSystemStoredProcs::GetDirCursor FileSystemStoredProcs::GetDirPartial(
    const NodeKvHelper& helper, MetaStoreProcContext* context, uint32_t snapshotId, const FileId& directory,
    uint32_t& nodeBudget, uint32_t subDirBudget, const ConstTuple& cursor, std::vector<FileId>& subDirs) {
  ORVIK_PROFILE_FUNCTION();
  // Handles nodes and entry records page by page, so that a page brings both for the entries it
  // covers. Its cursor is a bare directory-entry key without a phase and stands for the last
  // finished entry.
  if (IsEmpty(cursor)) {
    AddRootNodeRange(helper, directory, snapshotId, context);
  }
  IteratorInfo info = GetPathIterator(helper, directory, cursor, snapshotId, context);
  if (!IsEmpty(cursor) && info.iterator->IsValid()) {
    // The cursor's entry was finished by the previous page.
    info.iterator->MoveNext();
  }
  GetDirCursor next =
      AddChildNodeRangesPartial(helper, *info.iterator, nodeBudget, subDirBudget, snapshotId, subDirs, context);
  // Has to follow the node loop, since only the cursor from that loop tells how far this page's
  // entry range reaches.
  AddCoveredEntryRange(helper, directory, cursor, next, snapshotId, context);
  return next;
}

void FileSystemStoredProcs::GetDirStoredProc(const NodeKvHelper& helper, MetaStoreProcContext* context,
                                             const ProcParams& params) {
  const FileSystemProcArgs::DirArgs args = FileSystemProcArgs::ReadGetDirArgs(params.argument);
  // Neither the budget nor the list steers anything here: GetDir does not stop at the node budget,
  // and the collected sub-directories are dropped because this procedure does not descend.
  uint32_t nodeBudget = 0x7FFFFFFF;
  const uint32_t subDirBudget = 0;
  std::vector<FileId> subDirs;
  const GetDirCursor cursor = GetDir(helper, context, args.snapshotId, args.directory, nodeBudget, subDirBudget,
                                     params.secondArgument, subDirs);
  ORVIK_LOG_TRACE(RootLogger(), "GetDirStoredProc called for dir: " << args.directory << ", maxNodes: " << nodeBudget
                                                                    << ", maxSubDirs: " << subDirBudget
                                                                    << ", cursor: " << cursor);
  if (!IsEmpty(cursor)) {
    ORVIK_LOG_TRACE(RootLogger(), "Setting cursor for GetDirStoredProc to " << cursor);
    context->SetSecondResult(cursor);
  }
}

// ---- Recursive listings ------------------------------------------------------------

FileSystemStoredProcs::GetDirCursor FileSystemStoredProcs::WalkDir(DirLister list, const NodeKvHelper& helper,
                                                                   MetaStoreProcContext* context,
                                                                   uint32_t snapshotId, const FileId& directory,
                                                                   uint32_t& nodeBudget, uint32_t& dirBudget,
                                                                   const ConstTuple& cursor) {
  std::vector<FileId> subDirs;
  // The lister is GetDir or GetDirPartial. It gets the directory budget by value, as a bound for
  // what it collects, and the node budget by reference. Sub-directories are opened only once this
  // directory is complete; a cursor ends the walk and goes up to the procedure unchanged.
  GetDirCursor next = list(helper, context, snapshotId, directory, nodeBudget, dirBudget, cursor, subDirs);
  if (!IsEmpty(next)) {
    return next;
  }
  // Out of time with this directory complete: the empty cursor gives nothing to resume, and the
  // sub-directories are left out of the answer.
  if (context->IsTimeLimitReached()) {
    return {};
  }
  return WalkDirs(list, helper, snapshotId, subDirs, nodeBudget, dirBudget, context);
}

FileSystemStoredProcs::GetDirCursor FileSystemStoredProcs::WalkDirs(DirLister list, const NodeKvHelper& helper,
                                                                    uint32_t snapshotId,
                                                                    const std::vector<FileId>& directories,
                                                                    uint32_t& nodeBudget, uint32_t& dirBudget,
                                                                    MetaStoreProcContext* context) {
  // WalkDir and WalkDirs call each other, so the walk goes depth first on one shared budget. Let D
  // hold E and F, let E hold G, and let the request allow 3 directories: D takes one and leaves 2,
  // E leaves 1, G leaves 0, and F is not listed although it lies nearer to D than G does.
  for (const FileId& directory : directories) {
    if (nodeBudget == 0 || dirBudget == 0) {
      break;
    }
    // Taken before the call, because WalkDir passes the same counter on to the directory's
    // children.
    --dirBudget;
    GetDirCursor next = WalkDir(list, helper, context, snapshotId, directory, nodeBudget, dirBudget, ConstTuple());
    if (!IsEmpty(next)) {
      return next;
    }
    if (context->IsTimeLimitReached()) {
      return {};
    }
  }
  return {};
}

FileSystemStoredProcs::GetDirCursor FileSystemStoredProcs::GetDirRecursive(
    const NodeKvHelper& helper, MetaStoreProcContext* context, uint32_t snapshotId, const FileId& directory,
    uint32_t& nodeBudget, uint32_t& dirBudget, const ConstTuple& cursor) {
  return WalkDir(&GetDir, helper, context, snapshotId, directory, nodeBudget, dirBudget, cursor);
}

FileSystemStoredProcs::GetDirCursor FileSystemStoredProcs::GetDirsRecursive(
    const NodeKvHelper& helper, uint32_t snapshotId, const std::vector<FileId>& directories, uint32_t& nodeBudget,
    uint32_t& dirBudget, MetaStoreProcContext* context) {
  return WalkDirs(&GetDir, helper, snapshotId, directories, nodeBudget, dirBudget, context);
}

FileSystemStoredProcs::GetDirCursor FileSystemStoredProcs::GetDirPartialRecursive(
    const NodeKvHelper& helper, MetaStoreProcContext* context, uint32_t snapshotId, const FileId& directory,
    uint32_t& nodeBudget, uint32_t& dirBudget, const ConstTuple& cursor) {
  return WalkDir(&GetDirPartial, helper, context, snapshotId, directory, nodeBudget, dirBudget, cursor);
}

FileSystemStoredProcs::GetDirCursor FileSystemStoredProcs::GetSubDirsPartialRecursive(
    const NodeKvHelper& helper, uint32_t snapshotId, const std::vector<FileId>& directories, uint32_t& nodeBudget,
    uint32_t& dirBudget, MetaStoreProcContext* context) {
  return WalkDirs(&GetDirPartial, helper, snapshotId, directories, nodeBudget, dirBudget, context);
}

void FileSystemStoredProcs::GetDirRecursiveStoredProc(const NodeKvHelper& helper, MetaStoreProcContext* context,
                                                      const ProcParams& params) {
  // The reader throws for a directory budget of 0, so the decrement below cannot wrap.
  FileSystemProcArgs::RecursiveArgs args = FileSystemProcArgs::ReadGetDirRecursiveArgs(params.argument);
  // The requested directory counts.
  --args.maxDirs;
  const GetDirCursor cursor = GetDirRecursive(helper, context, args.snapshotId, args.directory, args.maxNodes,
                                              args.maxDirs, params.secondArgument);
  ORVIK_LOG_TRACE(RootLogger(), "GetDirRecursiveStoredProc called for dir: "
                                    << args.directory << ", maxNodes: " << args.maxNodes
                                    << ", maxDirs: " << args.maxDirs << ", cursor: " << cursor);
  // A cursor inside a sub-directory is dropped: the caller resumes the
  // directory it asked for.
  if (!IsEmpty(cursor) && FileSystemProcArgs::CursorMatchesDir(cursor, args.directory)) {
    ORVIK_LOG_TRACE(RootLogger(), "Setting cursor for GetDirRecursiveStoredProc to " << cursor);
    context->SetSecondResult(cursor);
  }
}

void FileSystemStoredProcs::GetDirPartialRecursiveStoredProc(const NodeKvHelper& helper,
                                                             MetaStoreProcContext* context,
                                                             const ProcParams& params) {
  // The cursor is checked before the store is read, and the directory before the budgets. When
  // several things are wrong, the caller sees the first error in this order.
  EnsureWellFormedCursor(params.secondArgument);
  FileSystemProcArgs::EnsureValidGetDirPartialCursor(params.secondArgument);
  FileSystemProcArgs::RecursiveArgs args = FileSystemProcArgs::ReadGetDirPartialRecursiveArgs(params.argument);
  // ValidateIsDirectory proves a directory through its parent link and its entry in the parent;
  // the root is accepted without that.
  if (!args.directory.IsRoot()) {
    ValidateIsDirectory(helper, context, args.directory, args.snapshotId);
  }
  FileSystemProcArgs::CheckGetDirPartialRecursiveBudgets(args, params.argument);
  // Must follow the check above, which throws on 0: an earlier decrement would turn 0 into
  // 4294967295, and the check would let it pass.
  --args.maxDirs;
  const GetDirCursor cursor = GetDirPartialRecursive(helper, context, args.snapshotId, args.directory, args.maxNodes,
                                                     args.maxDirs, params.secondArgument);
  ORVIK_LOG_TRACE(RootLogger(), "GetDirPartialRecursiveStoredProc called for dir: "
                                    << args.directory << ", maxNodes: " << args.maxNodes
                                    << ", maxDirs: " << args.maxDirs << ", cursor: " << cursor);
  // This cursor is a bare entry key, so its directory can be read from it directly. A cursor that
  // belongs to a sub-directory is dropped, since a caller resumes only the directory it named.
  if (!IsEmpty(cursor) && helper.GetNodeId(cursor) == args.directory) {
    ORVIK_LOG_TRACE(RootLogger(), "Setting cursor for GetDirPartialRecursiveStoredProc to " << cursor);
    context->SetSecondResult(cursor);
  }
}

void FileSystemStoredProcs::GetDirsRecursiveStoredProc(const NodeKvHelper& helper, MetaStoreProcContext* context,
                                                       const ProcParams& params) {
  FileSystemProcArgs::RecursiveArgs args = FileSystemProcArgs::ReadGetDirsRecursiveArgs(params.argument);
  ORVIK_LOG_TRACE(RootLogger(), "GetDirsRecursiveStoredProc called for dirs: "
                                    << KvElementAt(params.argument, 1).ToString() << ", maxNodes: " << args.maxNodes
                                    << ", maxDirs: " << args.maxDirs);
  // Nothing is taken off the directory budget beforehand, unlike in the single-directory
  // procedures, because WalkDirs takes one for each requested directory. The returned cursor is
  // not passed on, so the caller gets no place to resume.
  GetDirsRecursive(helper, args.snapshotId, args.directories, args.maxNodes, args.maxDirs, context);
}

void FileSystemStoredProcs::ValidateIsDirectory(const NodeKvHelper& helper, MetaStoreProcContext* context,
                                                const FileId& directory, uint32_t snapshotId) {
  // The type is read from the entry in the parent directory, and the way there is the parent link:
  // its key yields the parent and the name tag, and these two give the range of the entry. One
  // link is enough, hence the key limit of 1. The id is packed first because each of the throws
  // carries it.
  Tuple id;
  id.AppendCompact(TupleElement(static_cast<const Version&>(directory)));
  auto links = context->GetIterator(Query(helper.MakeParentLinkRange(directory), snapshotId, 1));
  if (!links->IsValid()) {
    ORVIK_THROW(InvalidArgumentException("Directory not found!"), id);
  }
  FileId parent;
  MutableBuffer nameTag;
  helper.ParseChildKeyWithSuffix(links->GetKey(), &parent, nullptr, &nameTag);
  auto entries = context->GetIterator(Query(helper.BuildChildKey(parent, nameTag.GetRange()), snapshotId));
  if (!entries->IsValid()) {
    ORVIK_THROW(InvalidArgumentException("Directory not found!"), id);
  }
  if (DirEntryRecords::ParseEntryType(helper, entries->GetValue()) != DirEntryRecords::kDirectoryType) {
    ORVIK_THROW(InvalidArgumentException("Not a directory!"), id);
  }
}

// ---- Parent chains -------------------------------------------------------------------

std::pair<FileId, bool> FileSystemStoredProcs::FindParent(const NodeKvHelper& helper, MetaStoreProcContext* context,
                                                          const FileId& entry, uint32_t snapshotId) {
  // The root counts as its own parent, and nothing is added for it here; GetParentDirStoredProc
  // then lists the root itself.
  if (entry.IsRoot()) {
    return {entry, true};
  }
  // The caller's cache asked for the entry's parent links or its node and
  // waits until that range has arrived: the parent links go with the answer,
  // whether there are any or not, and so do the node's records when there is
  // no parent to list them with.
  const MutableBufferPair linkRange = helper.MakeParentLinkRange(entry);
  auto links = context->GetIterator(Query(linkRange, snapshotId));
  FileId parent;
  // Noted before the iterator goes to AddFetchResult, which may move it.
  const bool found = links->IsValid();
  if (found) {
    helper.ParseChildKeyWithSuffix(links->GetKey(), &parent, nullptr, nullptr);
  }
  context->AddFetchResult(RangeOf(linkRange), View(linkRange.first), *links, false, false);
  if (!found) {
    AddNodeRange(helper, entry, snapshotId, context, false);
  }
  return {parent, found};
}

bool FileSystemStoredProcs::AddFwdRange(const NodeKvHelper& helper, const FileId& entry, uint32_t snapshotId,
                                        MetaStoreProcContext* context, FileId& parent, FileId* entryFile) {
  // Follows the entry's parent link to its record in the parent directory and adds the range of
  // that record. The caller gets the parent and, if it asks, the entry's FileId; true means that
  // the range was cut short. A missing link or record throws, since the climb has no next step
  // without it.
  const MutableBufferPair linkRange = helper.MakeParentLinkRange(entry);
  auto links = context->GetIterator(Query(linkRange, snapshotId));
  if (!links->IsValid()) {
    GetParentChainLogger().Log(LogLevel::kFatal, "Unable to construct parent chain as it's missing BWD range:",
                               RangeOf(linkRange).ToString());
    ORVIK_THROW(InvalidKeyException("Invalid key Missing BWD key"));
  }
  MutableBuffer nameTag;
  helper.ParseChildKeyWithSuffix(links->GetKey(), &parent, nullptr, &nameTag);
  const MutableBufferPair entryRange = helper.BuildChildKey(parent, nameTag.GetRange());
  auto entries = context->GetIterator(Query(entryRange, snapshotId));
  if (!entries->IsValid()) {
    GetParentChainLogger().Log(LogLevel::kFatal, "Unable to construct parent chain as it's missing FWD range:",
                               RangeOf(entryRange).ToString());
    ORVIK_THROW(InvalidKeyException("Invalid key Missing FWD key"));
  }
  if (entryFile != nullptr) {
    // Names that share the tag share the range: the entry's own record is
    // the one that names its link.
    *entryFile = FileId(entry);
    for (; entries->IsValid(); entries->MoveNext()) {
      const DirEntryRecords::EntryIds ids = DirEntryRecords::ParseEntryIds(helper, entries->GetValue());
      if (static_cast<const FileId&>(ids.link) == entry) {
        *entryFile = ids.file;
        break;
      }
    }
  }
  return context->AddFetchResult(RangeOf(entryRange), View(entryRange.first), *entries, false, false).isTruncated;
}

void FileSystemStoredProcs::AddParentChain(const FileId& entry, const NodeKvHelper& helper,
                                           MetaStoreProcContext* context, uint32_t snapshotId) {
  // Climbs from the entry to the root and adds two ranges for each level: the entry record in the
  // parent, then the node's own records. For b in a in the root, that is b's record and node, a's
  // record and node, and last the root's node. kMaxChainDepth ends the climb if the links should
  // form a loop.
  FileId id = entry;
  for (int level = 0; level < kMaxChainDepth && !id.IsRoot(); ++level) {
    FileId parent;
    FileId file;
    // An early return leaves a shorter chain and no cursor; what was added up to here stays in the
    // answer.
    if (AddFwdRange(helper, id, snapshotId, context, parent, &file) || context->IsTimeLimitReached()) {
      return;
    }
    // The level's own records live under its FileId, which the record just
    // added names; the parent link names it by its LinkId only.
    if (AddNodeRange(helper, file, snapshotId, context, false)) {
      return;
    }
    id = parent;
  }
  // False only when the depth bound ended the loop; the root's records are then left out.
  if (id.IsRoot()) {
    AddNodeRange(helper, id, snapshotId, context, false);
  }
}

void FileSystemStoredProcs::GetParentDirStoredProc(const NodeKvHelper& helper, MetaStoreProcContext* context,
                                                   const ProcParams& params) {
  ORVIK_PROFILE_FUNCTION();
  const FileSystemProcArgs::ParentDirArgs args = FileSystemProcArgs::ReadGetParentDirArgs(params.argument);
  ORVIK_LOG_TRACE(RootLogger(), "GetParentDirStoredProc called for entry: " << args.entry);
  const ConstTuple& requestCursor = params.secondArgument;
  FileId parent;
  // Only the first page looks up the parent, which also adds the entry's links and the parent's
  // node. A later page takes the parent from the directory in its cursor's key and goes on with
  // the listing.
  if (IsEmpty(requestCursor)) {
    const auto [found, exists] = FindParent(helper, context, args.entry, args.snapshotId);
    if (!exists) {
      return;
    }
    parent = found;
    // GetDir adds the root's records itself on a first page, so adding them here as well would
    // send them twice.
    if (!parent.IsRoot()) {
      AddNodeRange(helper, parent, args.snapshotId, context, false);
    }
  } else {
    parent = helper.GetNodeId(FileSystemProcArgs::CursorEntryKey(requestCursor));
  }
  uint32_t nodeBudget = 0x7FFFFFFF;
  std::vector<FileId> subDirs;
  const GetDirCursor cursor =
      GetDir(helper, context, args.snapshotId, parent, nodeBudget, 0, requestCursor, subDirs);
  ORVIK_LOG_TRACE(RootLogger(), "GetParentDirStoredProc called for dir: "
                                    << args.entry << ", parent dir: " << parent << ", maxNodes: " << nodeBudget
                                    << ", maxSubDirs: " << 0 << ", cursor: " << cursor);
  if (IsEmpty(cursor)) {
    // The chain waits for the page that completes the listing, so a listing spread over several
    // pages carries it once.
    if (args.addChain) {
      AddParentChain(parent, helper, context, args.snapshotId);
    }
  } else {
    ORVIK_LOG_TRACE(RootLogger(), "Setting cursor for GetParentDirStoredProc to " << cursor);
    context->SetSecondResult(cursor);
  }
}

void FileSystemStoredProcs::GetParentChainStoredProc(const NodeKvHelper& helper, MetaStoreProcContext* context,
                                                     const ProcParams& params) {
  ORVIK_PROFILE_FUNCTION();
  const FileSystemProcArgs::ParentChainArgs args = FileSystemProcArgs::ReadGetParentChainArgs(params.argument);
  ORVIK_LOG_TRACE(RootLogger(), "GetParentChainStoredProc called for entry: " << args.entry);
  // Called for the links it adds and for whether there is a parent; the parent's id is not used,
  // as AddParentChain finds it again. Without a parent there is no chain to build, and FindParent
  // has by then added the node's records.
  if (!FindParent(helper, context, args.entry, args.snapshotId).second) {
    return;
  }
  if (AddNodeRange(helper, args.entry, args.snapshotId, context, false)) {
    return;
  }
  AddParentChain(args.entry, helper, context, args.snapshotId);
}

CoalescingLogger& FileSystemStoredProcs::GetParentChainLogger() { return CoalescingLogger::Instance(); }

// ---- Forward chains ---------------------------------------------------------------------

std::pair<uint8_t, DirEntryRecords::EntryIds> FileSystemStoredProcs::AddChildEntry(const NodeKvHelper& helper,
                                                                                   uint32_t snapshotId,
                                                                                   const FileId& parent,
                                                                                   MemRange childName,
                                                                                   MetaStoreProcContext* context) {
  // A range whose two ends are the same key reads just that record. The range is added even when
  // nothing is found, so the request for this name is answered either way; the type is then 0 and
  // the ids are default ones.
  const Tuple key = helper.MakeChildKey(parent, childName);
  const TupleRange range(key.GetRange(), key.GetRange());
  auto iterator = context->GetIterator(KeyRangeQuery(range, snapshotId));
  std::pair<uint8_t, DirEntryRecords::EntryIds> found{0, {}};
  // The type and the ids are read before the iterator goes to AddFetchResult, which may move it.
  if (iterator->IsValid()) {
    found.first = DirEntryRecords::ParseEntryType(helper, iterator->GetValue());
    found.second = DirEntryRecords::ParseEntryIds(helper, iterator->GetValue());
  }
  context->AddFetchResult(range, key, *iterator, false, false);
  return found;
}

void FileSystemStoredProcs::AddFwdChain(const NodeKvHelper& helper, uint32_t snapshotId, const FileId& first,
                                        uint32_t& dirBudget, uint32_t& nodeBudget, MetaStoreProcContext* context) {
  // Breadth first, in contrast to WalkDirs: with a directory budget of 2 and D holding E and F, D
  // and E are listed and F stays in the queue. The queue starts with one directory and the loop
  // returns once it is empty, so front() always has an element.
  std::deque<FileId> queue{first};
  while (dirBudget > 0 && nodeBudget > 0) {
    --dirBudget;
    const FileId directory = queue.front();
    queue.pop_front();
    if (!AddDirEntriesAndQueueSubDirs(helper, context, snapshotId, directory, nodeBudget, queue) ||
        context->IsTimeLimitReached() || queue.empty()) {
      return;
    }
  }
}

bool FileSystemStoredProcs::AddDirEntriesAndQueueSubDirs(const NodeKvHelper& helper, MetaStoreProcContext* context,
                                                         uint32_t snapshotId, const FileId& directory,
                                                         uint32_t& nodeBudget, std::deque<FileId>& queue) {
  const MutableBufferPair children = helper.MakeChildrenRange(directory);
  // The remaining node budget is also the key limit of the read, so a large directory cannot bring
  // in more entries than are left.
  auto iterator = context->GetIterator(Query(children, snapshotId, nodeBudget));
  if (context->AddFetchResult(RangeOf(children), View(children.first), *iterator, true, false).isTruncated) {
    return false;
  }
  // The iterator has already served AddFetchResult, so this second pass, which counts the entries
  // and queues the sub-directories, starts over from the first.
  for (iterator->MoveFirst(); iterator->IsValid() && nodeBudget > 0; iterator->MoveNext()) {
    --nodeBudget;
    const ConstTuple value = iterator->GetValue();
    if (DirEntryRecords::ParseEntryType(helper, value) == DirEntryRecords::kDirectoryType) {
      queue.push_back(DirEntryRecords::ParseEntryIds(helper, value).link);
    }
  }
  // With 5 left and 3 entries the budget goes to 2 and the walk goes on. With 5 entries it goes to
  // 0 and the walk ends, even if directories are still queued.
  return nodeBudget > 0;
}

void FileSystemStoredProcs::GetFwdChainsStoredProc(const NodeKvHelper& helper, MetaStoreProcContext* context,
                                                   const ProcParams& params) {
  ORVIK_PROFILE_FUNCTION();
  FileSystemProcArgs::FwdChainArgs args = FileSystemProcArgs::ReadGetFwdChainArgs(params.argument);
  ORVIK_LOG_TRACE(RootLogger(), "GetFwdChains called for parentId: "
                                    << args.parent << "hmac: "
                                    << ToHexUpper(std::string_view(args.childName.Data(), args.childName.Size()))
                                    << ", maxDirs: " << args.maxDirs);
  const auto [type, ids] = AddChildEntry(helper, args.snapshotId, args.parent, args.childName, context);
  // Only a directory has anything below it to list. For a file or a name that was not found, the
  // answer is the range that AddChildEntry added.
  if (!ids.link.IsNil() && type == DirEntryRecords::kDirectoryType) {
    // The child's own record.
    --args.maxNodes;
    // A node budget of 1 is down to 0 by now, and AddFwdChain then lists nothing.
    AddFwdChain(helper, args.snapshotId, ids.link, args.maxDirs, args.maxNodes, context);
  }
}

// ---- Local metadata deletion ----------------------------------------------------------------

void FileSystemStoredProcs::DeleteLocalMetadataStoredProc(const NodeKvHelper& helper, MetaStoreProcContext* context,
                                                          const ProcParams& params) {
  ORVIK_PROFILE_FUNCTION();
  // Deletes the records of one client node in batches and returns how many keys it handled. Each
  // batch has its own commit, so if a later one throws, the earlier ones stay deleted and no count
  // is set.
  const uint32_t nodeIndex = FileSystemProcArgs::ReadDeleteLocalMetadataArgs(params.argument);
  uint32_t count = 0;
  MutableBufferPair range = helper.MakeLocalMetadataIndexRange(nodeIndex);
  auto iterator = context->GetIterator(Query(range, kNoSnapshotId, kDeleteBatchSize));
  while (iterator->IsValid()) {
    // The index leads to the records: each index key is turned into the key of the record to
    // delete. The keys are owned tuples, because the iterator is gone before they are used.
    const std::vector<Tuple> keys = CollectLocalMetadataKeys(helper, kDeleteBatchSize, *iterator);
    // A full batch may have stopped at the key limit; the store's iterators
    // do not all report that, so the next read tells.
    const bool more = iterator->HasMore() || keys.size() == kDeleteBatchSize;
    // Closed before the commit, so that this read is not open while the procedure writes or waits.
    iterator.reset();
    DeleteKeys(keys, context);
    count += static_cast<uint32_t>(keys.size());
    // When exactly one full batch exists, more is true, the next read finds nothing, and the while
    // condition ends the loop. An empty batch must end it here, since keys.back() below needs at
    // least one key.
    if (!more || keys.empty()) {
      break;
    }
    // Outside an actor the pointer is null, and the batches run back to back.
    if (ResumableActor* actor = ResumableActorHostBase::currentActor) {
      // Other messages of the store run between batches.
      actor->AwaitDelay(0);
    }
    // Begins at the node of the last key instead of at the start of the index, so that index
    // entries left by earlier batches are not read all over again.
    range = helper.MakeLocalMetadataIndexRangeFrom(nodeIndex, helper.GetNodeId(keys.back()));
    iterator = context->GetIterator(Query(range, kNoSnapshotId, kDeleteBatchSize));
    // The next batch begins at the last index entry handled, which stays
    // when the index is not kept in step with the records: not twice.
    if (iterator->IsValid() &&
        ConstTuple::Compare(helper.LocalMetadataKeyFromIndex(iterator->GetKey()), keys.back(), true) == 0) {
      iterator->MoveNext();
    }
  }
  // Also reached when the index held nothing for this node; the count is then 0.
  Tuple result;
  result.AppendCompact(TupleElement(count));
  context->SetResult(result);
}

std::vector<Tuple> FileSystemStoredProcs::CollectLocalMetadataKeys(const NodeKvHelper& helper, uint64_t batchSize,
                                                                   RecordIterator& iterator) {
  std::vector<Tuple> keys;
  for (; iterator.IsValid() && keys.size() < batchSize; iterator.MoveNext()) {
    keys.push_back(helper.LocalMetadataKeyFromIndex(iterator.GetKey()));
  }
  return keys;
}

void FileSystemStoredProcs::DeleteKeys(const std::vector<Tuple>& keys, MetaStoreProcContext* context) {
  // All keys go into one write batch and so into a single commit.
  auto batch = context->CreateWriteBatch();
  for (const Tuple& key : keys) {
    batch->Delete(key);
  }
  context->Commit(batch);
}
