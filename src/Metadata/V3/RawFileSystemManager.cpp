/*
 * Walks, reads and deletes path records straight from the store, without opening a name or key.
 * Downward questions scan the forward records under a directory, upward ones look up the backward
 * record by id, and the two are compared where a stale forward record matters. EnumerateSubtree
 * finds the root's forward record and hands it to Visit, which lists children before their
 * directory and asks AddParentRecord whether each entry really belongs there. The resulting
 * entries carry the record keys that DeleteEntryRecord needs, so deletion does no lookup of its
 * own.
 */
#include "Metadata/V3/RawFileSystemManager.h"

#include <memory>
#include <utility>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "KeyStore/Common/TupleKeyStore.h"
#include "Metadata/KvHelpers/V3/PathKvHelper.h"
#include "Metadata/MetadataQuery.h"

namespace V3 {

namespace {

// Both ends of the range are the same key, so the iterator is valid only when that one record
// exists.
KeyRangeQuery PointQuery(const ConstTuple& key) {
  return MakeMetadataQuery({MutableBuffer(key.GetRange()), MutableBuffer(key.GetRange())});
}

}  // namespace

// The root's forward key contains a name token that cannot be derived from its id, so the parent's
// children are scanned until one carries the id. The cost grows with the size of the parent
// directory, not only with that of the subtree.
std::vector<RawFileSystemManagerBase::SubtreeEntry> RawFileSystemManager::EnumerateSubtree(
    const FileId& root, const std::optional<FileId>& parentOfRoot) const {
  FileId parent;
  if (parentOfRoot) {
    parent = *parentOfRoot;
  } else {
    auto bwd = store_.GetIterator(PointQuery(PathKvHelper::MakeIdKeyTuple(root)));
    if (!bwd->IsValid()) {
      return {};
    }
    parent = PathKvHelper::GetBwdParentId(bwd->GetValue());
  }
  std::vector<SubtreeEntry> entries;
  auto children = store_.GetIterator(MakeMetadataQuery(PathKvHelper::MakeChildRange(parent)));
  for (; children->IsValid(); children->MoveNext()) {
    if (PathKvHelper::ParseFwdValue(children->GetValue()).id == root) {
      // Key and value are copied before the iterator that supplies them is released; Visit then
      // opens iterators of its own.
      const Tuple key(children->GetKey());
      const Tuple value(children->GetValue());
      children.reset();
      Visit(key, value, entries);
      break;
    }
  }
  return entries;
}

// A missing backward record still counts as belonging: the entry is reported with its parent,
// backward key and shares unset. When an entry has moved from A to B but its record under A
// remains, the backward record names B, so the visit under A returns false and the one under B
// returns true.
bool RawFileSystemManager::AddParentRecord(SubtreeEntry& entry) const {
  const Tuple bwdKey = PathKvHelper::MakeIdKeyTuple(entry.id);
  auto bwd = store_.GetIterator(PointQuery(bwdKey));
  if (!bwd->IsValid()) {
    return true;
  }
  FileId linkedUnder;
  PathKvHelper::ParseFwdKey(entry.fwdKey, &linkedUnder, nullptr);
  const PathBwdFields fields = PathKvHelper::ParseBwdValue(bwd->GetValue());
  if (fields.parent != linkedUnder) {
    return false;
  }
  entry.parentId = fields.parent;
  entry.bwdKey = bwdKey;
  entry.shareIds = fields.shares;
  return true;
}

// Entries come out in post-order. For a directory D holding file f and then directory E with file
// g, the output is f, g, E, D, so a caller that deletes in list order never removes a directory
// before its listed contents.
void RawFileSystemManager::Visit(const ConstTuple& key, const ConstTuple& value,
                                 std::vector<SubtreeEntry>& out) const {
  // An explicit stack rather than recursion, as in the newer formats: the
  // walk runs on an actor's stack, and a directory that records from other
  // clients may contain itself ends the walk instead of looping.
  struct Frame {
    SubtreeEntry entry;
    std::unique_ptr<IteratorBase<ConstTuple>> children;
  };
  std::vector<Frame> stack;
  // Runs for a directory only after its children are done, so a stale directory is dropped from
  // the list while its contents stay.
  auto report = [&](SubtreeEntry entry) {
    if (AddParentRecord(entry)) {
      out.push_back(std::move(entry));
    }
  };
  auto enter = [&](const ConstTuple& entryKey, const ConstTuple& entryValue) {
    const PathFwdFields fields = PathKvHelper::ParseFwdValue(entryValue);
    SubtreeEntry entry;
    entry.id = fields.id;
    entry.linkId = LinkId(fields.id);
    entry.type = fields.type;
    entry.fwdKey = Tuple(entryKey);
    if (fields.type != FsEntry::Type::Dir) {
      report(std::move(entry));
      return;
    }
    // Only directories on the current path are compared. If 1 holds 2 and 2 holds 1, entering 1
    // again finds its frame still on the stack and throws; a directory met twice on separate
    // branches is walked twice.
    for (const Frame& frame : stack) {
      if (frame.entry.id == fields.id) {
        ORVIK_THROW(DataCorruptedException("Cycle in the directory tree"), fields.id);
      }
    }
    auto children = store_.GetIterator(MakeMetadataQuery(PathKvHelper::MakeChildRange(fields.id)));
    stack.push_back({std::move(entry), std::move(children)});
  };
  enter(key, value);
  while (!stack.empty()) {
    IteratorBase<ConstTuple>& children = *stack.back().children;
    if (children.IsValid()) {
      const Tuple childKey(children.GetKey());
      const Tuple childValue(children.GetValue());
      // The iterator advances before the child is entered, because enter may push a frame and
      // reallocate the stack, leaving the `children` reference dangling. For the same reason the
      // loop continues at once and takes the reference anew.
      children.MoveNext();
      enter(childKey, childValue);
      continue;
    }
    SubtreeEntry entry = std::move(stack.back().entry);
    stack.pop_back();
    report(std::move(entry));
  }
}

void RawFileSystemManager::DeleteEntryRecord(const SubtreeEntry& entry) const {
  auto batch = store_.CreateWriteBatch();
  batch->Delete(entry.fwdKey);
  // An empty backward key means that AddParentRecord found no backward record, so there is none to
  // delete.
  if (entry.bwdKey.Size() != 0) {
    batch->Delete(entry.bwdKey);
  }
  if (entry.type == FsEntry::Type::Link) {
    batch->Delete(PathKvHelper::MakeLinkKey(entry.id));
  }
  store_.Commit(batch);
}

bool RawFileSystemManager::IsInSubtree(const FileId& ancestor, const FileId& id) const {
  ORVIK_THROW(NotImplementedException("This operation is not implemented."), ancestor, id);
}

RawFileSystemManagerBase::FsEntryResult RawFileSystemManager::ReadFsEntry(const FileId& id) const {
  ORVIK_THROW(NotImplementedException("This operation is not implemented."), id);
}

// The empty outputs keep the sealed name and key from being handed out.
bool RawFileSystemManager::GetParentLink(const FileId& id, FileId* parent, std::string* nameTag) const {
  return ReadParentLink(id, parent, KvValueOutputs{}, nameTag);
}

bool RawFileSystemManager::ReadParentLink(const FileId& id, FileId* parent, const KvValueOutputs& fields,
                                          std::string* nameTag) const {
  auto bwd = store_.GetIterator(PointQuery(PathKvHelper::MakeIdKeyTuple(id)));
  if (!bwd->IsValid()) {
    return false;
  }
  // The shares are not requested from the parser, as no output here carries them.
  const PathBwdFields record = PathKvHelper::ParseBwdValue(bwd->GetValue(), false);
  if (parent != nullptr) {
    *parent = record.parent;
  }
  if (nameTag != nullptr) {
    *nameTag = record.iv;
  }
  if (fields.encryptedName != nullptr) {
    *fields.encryptedName = MutableBuffer(MemRange(record.sealedName.data(), record.sealedName.size()));
  }
  if (fields.wrappedEntryKey != nullptr) {
    *fields.wrappedEntryKey = MutableBuffer(MemRange(record.sealedKey.data(), record.sealedKey.size()));
  }
  return true;
}

// The parent is written before the scan, so it is set even when the result is false because no
// forward record matches. Without a backward record neither output is touched.
bool RawFileSystemManager::TryGetParent(const FileId& id, FileId* parent, FsEntry::Type* type) const {
  FileId linkedUnder;
  if (!ReadParentLink(id, &linkedUnder, KvValueOutputs{}, nullptr)) {
    return false;
  }
  if (parent != nullptr) {
    *parent = linkedUnder;
  }
  auto children = store_.GetIterator(MakeMetadataQuery(PathKvHelper::MakeChildRange(linkedUnder)));
  for (; children->IsValid(); children->MoveNext()) {
    const PathFwdFields fields = PathKvHelper::ParseFwdValue(children->GetValue());
    if (type != nullptr) {
      *type = fields.type;
    }
    if (fields.id == id) {
      return true;
    }
  }
  return false;
}

// Only the value fills the entry. One identifier serves as both link id and file id, and the name
// stays sealed beside the vector needed to open it.
void RawFileSystemManager::ParseDirEntry(const ConstTuple& key, const ConstTuple& value, RawDirEntry* entry) const {
  PathKvHelper::ParseFwdKey(key, nullptr, nullptr);
  PathFwdFields fields = PathKvHelper::ParseFwdValue(value);
  entry->sealedName = std::move(fields.sealedName);
  entry->nameNonce = std::move(fields.iv);
  entry->linkId = LinkId(fields.id);
  entry->fileId = fields.id;
  entry->type = fields.type;
}

RawFileSystemManagerBase::RawDirListing RawFileSystemManager::ReadRawDir(const FileId& directory) const {
  RawDirListing listing;
  auto children = store_.GetIterator(MakeMetadataQuery(PathKvHelper::MakeChildRange(directory)));
  // Taken from the iterator before it advances, so an empty directory reports the flag too.
  listing.storeFlag = children->IsOffline() ? 1 : 0;
  for (; children->IsValid(); children->MoveNext()) {
    ParseDirEntry(children->GetKey(), children->GetValue(), &listing.entries.emplace_back());
  }
  return listing;
}

}  // namespace V3
