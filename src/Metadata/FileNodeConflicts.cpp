#include "Metadata/FileNodeConflicts.h"

#include <algorithm>
#include <sstream>
#include <string>

#include <boost/uuid/uuid_io.hpp>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Kelsum/KelsumCapabilities.h"
#include "Metadata/KvHelpers/LayoutKvHelper.h"
#include "Metadata/KvHelpers/LayoutPointerTuple.h"
#include "Metadata/KvHelpers/NodeKvHelper.h"
#include "Metadata/V3/FileNodeConflicts.h"

namespace {

bool Deletes(const KeyValueUpdate& update) { return update.operation == KeyStoreOperation::Delete; }

bool HasBasePointer(const MetaLayoutInfo& info) {
  return !std::holds_alternative<ObjectLayout::NoBasePointer>(info.basePointer);
}

// The same layout: the no-data flag lives in memory only and does not count.
bool SameLayout(const ObjectLayout::Pointer& a, const ObjectLayout::Pointer& b) {
  return a.physId == b.physId && a.type == b.type && a.data.offset == b.data.offset && a.data.size == b.data.size &&
         a.ver == b.ver;
}

std::string PointerText(const ObjectLayout::Pointer& pointer) {
  std::ostringstream text;
  text << "Pointer(physId=" << boost::uuids::to_string(pointer.physId) << ", type=" << int{pointer.type}
       << ", offsetOrIndex=" << pointer.data.offset << ", sizeOrHeaderSize=" << pointer.data.size
       << ", ver=" << pointer.ver << ")";
  return text.str();
}

}  // namespace

FileNodeConflictsBase::FileNodeConflictsBase(const ObjectLayout::LayoutKvHelperBase* layoutKvHelper)
    : FileNodeConflictsBase(layoutKvHelper, "Conflicts.FileNode") {}

FileNodeConflictsBase::FileNodeConflictsBase(const ObjectLayout::LayoutKvHelperBase* layoutKvHelper,
                                             const std::string& loggerName)
    : Logger(loggerName), layoutKvHelper_(layoutKvHelper) {}

FileNodeConflictsBase::~FileNodeConflictsBase() = default;

ResolutionStrategy::KeyFilter FileNodeConflictsBase::GetKeyFilter() { return {}; }

std::vector<TransactionUpdates> FileNodeConflictsBase::ResolveConflict(
    const TransactionConflictsProvider& provider) const {
  TransactionConflicts conflicts = provider.GetConflicts();
  if (conflicts.empty() || !layoutKvHelper_->IsActiveLayoutKey(conflicts.front().first.key)) {
    return {};
  }
  Conflict conflict = GetActiveLayoutConflict(std::move(conflicts));
  std::vector<TransactionUpdates> transactions(3);
  transactions[0] = provider.GetTheirUpdates(false);
  ORVIK_LOG_WARNING(*this, "Resolving single conflict in ROOT_SPACE_LAYOUT::SUB_SPACE_ACTIVE key-range");
  ResolveRootPointerConflict(std::move(conflict), &transactions[2], &transactions[1]);
  return transactions;
}

FileNodeConflictsBase::Conflict FileNodeConflictsBase::GetActiveLayoutConflict(
    TransactionConflicts&& conflicts) const {
  const Conflict* taken = nullptr;
  for (const Conflict& conflict : conflicts) {
    if (!layoutKvHelper_->IsActiveLayoutKey(conflict.first.key)) {
      ORVIK_THROW(ConflictException("Unsupported conflict in the client"),
                  "Only root pointer conflicts are supported in the client!");
    }
    if (taken != nullptr) {
      ORVIK_THROW(ConflictException("Unsupported conflict in the logstore"),
                  "Multiple conflicting active roots detected in one batch.");
    }
    taken = &conflict;
  }
  return *taken;
}

void FileNodeConflictsBase::ResolveRootPointerConflict(Conflict&& conflict, TransactionUpdates* winning,
                                                       TransactionUpdates* gc) const {
  if (std::optional<KeyValueUpdate> merged = MergeSides(conflict)) {
    winning->push_back(std::move(*merged));
    return;
  }
  const auto [winner, loser] = ChooseWinner(conflict);
  if (!Deletes(*loser)) {
    if (const std::optional<ObjectLayout::Pointer> lost = layoutKvHelper_->ParseRootPointer(loser->value)) {
      const std::optional<ObjectLayout::Pointer> kept = layoutKvHelper_->ParseRootPointer(winner->value);
      if (!kept || !SameLayout(*kept, *lost)) {
        MarkLosingSideForGc(layoutKvHelper_->GetFileId(loser->key), *lost, gc);
      }
    }
  }
  winning->push_back(*winner);
}

void FileNodeConflictsBase::MarkLosingSideForGc(const FileId& id, const ObjectLayout::Pointer& pointer,
                                                TransactionUpdates* gc) const {
  gc->push_back(KeyValueUpdate{KeyStoreOperation::Put, layoutKvHelper_->MakeGcMarkerKey(id, pointer),
                               layoutKvHelper_->MakeGcMarkerValue(pointer), Version::Nil});
  ORVIK_LOG_INFO(*this, "Marking losing side for GC: " << PointerText(pointer));
}

std::pair<KeyValueUpdate*, KeyValueUpdate*> FileNodeConflictsBase::ChooseWinner(Conflict& conflict) const {
  const bool ours = Deletes(conflict.first);
  KeyValueUpdate* winner = ours ? &conflict.first : &conflict.second;
  KeyValueUpdate* loser = ours ? &conflict.second : &conflict.first;
  ORVIK_LOG_INFO(*this, "Resolved root pointer conflict by using " << (ours ? "our" : "their")
                                                                   << " side: " << KeyValueUpdateToString(*winner));
  return {winner, loser};
}

std::optional<KeyValueUpdate> FileNodeConflictsBase::MergeSides(Conflict& /*conflict*/) const {
  return std::nullopt;
}

FileNodeConflicts::FileNodeConflicts(const ObjectLayout::LayoutKvHelperBase* layoutKvHelper,
                                     const NodeKvHelper* nodeKvHelper, LayoutMerger merger)
    : FileNodeConflictsBase(layoutKvHelper), nodeKvHelper_(nodeKvHelper), merger_(std::move(merger)) {}

FileNodeConflicts::~FileNodeConflicts() = default;

std::optional<KeyValueUpdate> FileNodeConflicts::MergeSides(Conflict& conflict) const {
  if (!merger_ || Deletes(conflict.first) || Deletes(conflict.second)) {
    return std::nullopt;
  }
  const MetaLayoutInfo ours = ParseLayoutInfo(conflict.first);
  const MetaLayoutInfo theirs = ParseLayoutInfo(conflict.second);
  if (HasBasePointer(ours) || HasBasePointer(theirs) || !ours.layoutPointer || !theirs.layoutPointer ||
      SameLayout(*ours.layoutPointer, *theirs.layoutPointer)) {
    return std::nullopt;
  }
  const ObjectLayout::Pointer merged =
      merger_(LayoutHelper().GetFileId(conflict.first.key), *ours.layoutPointer, *theirs.layoutPointer);
  if (merged.type == ObjectLayout::Pointer::Uninitialized) {
    return std::nullopt;
  }
  const uint64_t size = std::max(nodeKvHelper_->Meta().ParseFileMetadata(conflict.first.value).size,
                                 nodeKvHelper_->Meta().ParseFileMetadata(conflict.second.value).size);
  // The record's other fields as the choice of a side would keep them.
  KeyValueUpdate kept = *ChooseWinner(conflict).first;
  Tuple value = kept.value;
  value.SetCompact(0, TupleElement(MakeLayoutPointerTuple(merged)));
  FileMetadata metadata = nodeKvHelper_->Meta().ParseFileMetadata(value);
  metadata.size = size;
  nodeKvHelper_->Meta().SetFileMetadata(&value, metadata);
  kept.value = std::move(value);
  kept.operation = KeyStoreOperation::Put;
  ORVIK_LOG_INFO(*this, "Merged the layouts of both sides: our=" << PointerText(*ours.layoutPointer)
                                                                 << " their=" << PointerText(*theirs.layoutPointer)
                                                                 << " merged=" << PointerText(merged));
  return kept;
}

std::pair<KeyValueUpdate*, KeyValueUpdate*> FileNodeConflicts::ChooseWinner(Conflict& conflict) const {
  const bool ours = ChooseWinningSide(conflict) == 0;
  KeyValueUpdate* winner = ours ? &conflict.first : &conflict.second;
  KeyValueUpdate* loser = ours ? &conflict.second : &conflict.first;
  if (const std::optional<FileMetadata> merged = MergeTieringData(*winner, *loser)) {
    RewriteWinnerMetadata(*merged, winner);
  }
  return {winner, loser};
}

int FileNodeConflicts::ChooseWinningSide(const Conflict& conflict) const {
  if (Deletes(conflict.first)) {
    ORVIK_LOG_INFO(*this, "Delete operation wins: winner=our");
    return 0;
  }
  if (Deletes(conflict.second)) {
    ORVIK_LOG_INFO(*this, "Delete operation wins: winner=their");
    return 1;
  }
  return CompareLayoutInfo(conflict);
}

MetaLayoutInfo FileNodeConflicts::ParseLayoutInfo(const KeyValueUpdate& update) const {
  MetaLayoutInfo info;
  try {
    LayoutHelper().FoldLayoutInfo(update.key, update.value, info);
  } catch (const UnsupportedLayoutFeatureException& unknown) {
    // A layout this client cannot read (another client's base-pointer type)
    // leaves nothing to judge the sides by: the conflict is refused like
    // the other shapes the client does not support, which the synchroniser
    // settles, instead of failing as unresolvable.
    ORVIK_THROW(ConflictException("Unsupported conflict in the client"), GetOriginalExceptionMessage(unknown));
  }
  return info;
}

void FileNodeConflicts::ValidateConflict(const MetaLayoutInfo& ours, const MetaLayoutInfo& theirs) {
  for (const MetaLayoutInfo* side : {&ours, &theirs}) {
    if (side->layoutPointer && HasBasePointer(*side)) {
      ORVIK_THROW(ConflictException("Unsupported conflict in the client"),
                  "Updating the base pointer and root pointer is not supported!");
    }
  }
}

int FileNodeConflicts::CompareLayoutInfo(const Conflict& conflict) const {
  const MetaLayoutInfo ours = ParseLayoutInfo(conflict.first);
  const MetaLayoutInfo theirs = ParseLayoutInfo(conflict.second);
  ValidateConflict(ours, theirs);
  if (HasBasePointer(theirs)) {
    return 1;
  }
  return CompareRootPointerVersions(ours, theirs);
}

int FileNodeConflicts::CompareRootPointerVersions(const MetaLayoutInfo& ours, const MetaLayoutInfo& theirs) const {
  if (!ours.layoutPointer || !theirs.layoutPointer) {
    ORVIK_LOG_WARNING(*this, "Failed to parse root pointer for conflict resolution");
    return 1;
  }
  const Version& our = ours.layoutPointer->ver;
  const Version& their = theirs.layoutPointer->ver;
  if (our.GetNodeId() != their.GetNodeId()) {
    return 1;
  }
  if (our.GetCounter() > their.GetCounter()) {
    ORVIK_LOG_INFO(*this, "Choosing side based on root pointer version: our=" << our.ToString()
                                                                              << " their=" << their.ToString());
    return 0;
  }
  return 1;
}

std::optional<FileMetadata> FileNodeConflicts::MergeTieringData(const KeyValueUpdate& winner,
                                                                const KeyValueUpdate& loser) const {
  if (Deletes(winner) || Deletes(loser)) {
    return std::nullopt;
  }
  FileMetadata won = nodeKvHelper_->Meta().ParseFileMetadata(winner.value);
  const FileMetadata lost = nodeKvHelper_->Meta().ParseFileMetadata(loser.value);
  if (won.tiering.lastAccessDay < lost.tiering.lastAccessDay) {
    won.tiering = lost.tiering;
    return won;
  }
  return std::nullopt;
}

void FileNodeConflicts::RewriteWinnerMetadata(const FileMetadata& metadata, KeyValueUpdate* winner) const {
  Tuple value = winner->value;
  nodeKvHelper_->Meta().SetFileMetadata(&value, metadata);
  winner->value = std::move(value);
  winner->operation = KeyStoreOperation::Put;
}

std::unique_ptr<ResolutionStrategy> CreateFileNodeConflicts(KelsumVersion version,
                                                            const FileMetadataKvHelperBase* fileMetadataKvHelper,
                                                            const ObjectLayout::LayoutKvHelperBase* layoutKvHelper,
                                                            const NodeKvHelper* nodeKvHelper, LayoutMerger merger) {
  if (version == KelsumVersion::Unknown) {
    version = GetKelsumContext().GetKelsumVersion();
  }
  if (version < KelsumVersion::V4) {
    return std::make_unique<V3::FileNodeConflicts>(fileMetadataKvHelper);
  }
  if (version < KelsumVersion::V7) {
    return std::make_unique<FileNodeConflictsBase>(layoutKvHelper);
  }
  return std::make_unique<FileNodeConflicts>(layoutKvHelper, nodeKvHelper, std::move(merger));
}
