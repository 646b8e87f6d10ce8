/*
 * Answers questions about the tree by opening a key range for each step: parent links to go up,
 * child entries to go down. IsInSubtree climbs by repeated GetParentId calls, while
 * EnumerateSubtree finds the root's record among its parent's children and hands it to Visit for
 * the descent. Both walks remember the directories they passed and throw when one comes up again.
 * Nothing is kept between calls, so each answer reflects the store at the time of its reads.
 */
#include "Metadata/RawFileSystemManagerCommon.h"

#include <memory>
#include <unordered_set>
#include <utility>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "KeyStore/Common/TupleKeyStore.h"
#include "Metadata/KvHelpers/NodeKvHelper.h"
#include "Metadata/MetadataQuery.h"

namespace {

// Ids that share an inode number only land in the same bucket; equality still tells them apart.
struct FileIdHash {
  size_t operator()(const FileId& id) const { return std::hash<uint64_t>()(id.ToInode()); }
};

struct ChildIds {
  LinkId link;
  FileId file;
  FsEntry::Type type = FsEntry::Type::None;
};

ChildIds ReadChildIds(const NodeKvHelper& helper, const ConstTuple& value) {
  ChildIds ids;
  KvValueOutputs out;
  out.linkId = &ids.link;
  out.fileId = &ids.file;
  out.type = &ids.type;
  helper.Fwd().ParseValue(value, out);
  return ids;
}

}  // namespace

FileId RawFileSystemManagerCommon::GetParentId(const FileId& id) const {
  auto links = store_.GetIterator(MakeMetadataQuery(nodeHelper_.MakeParentLinkRange(id)));
  if (!links->IsValid()) {
    ORVIK_THROW(InvalidKeyException("Invalid key."), id);
  }
  // The parent is part of the link's key, so the value is not parsed here.
  FileId parent;
  nodeHelper_.ParseChildKeyWithSuffix(links->GetKey(), &parent, nullptr, nullptr);
  return parent;
}

bool RawFileSystemManagerCommon::IsInSubtree(const FileId& ancestor, const FileId& id) const {
  // An entry is not below itself and the root is below nothing, so both cases are answered without
  // a read.
  if (id.IsRoot() || id == ancestor) {
    return false;
  }
  FileId parent = GetParentId(id);
  // Starting with `id` catches a loop that leads back to it: if X has parent Y and Y has parent X,
  // the second step fails to insert X and throws.
  std::unordered_set<FileId, FileIdHash> seen{id};
  while (true) {
    // The climb ends here without asking for the root's own parent. With B in A and A in the root,
    // asking whether A lies below B climbs to the root, which is not B, and gives false.
    if (parent.IsRoot()) {
      return parent == ancestor;
    }
    if (parent == ancestor) {
      return true;
    }
    if (!seen.insert(parent).second) {
      ORVIK_THROW(DataCorruptedException("Cycle in the parent links"), id, parent);
    }
    parent = GetParentId(parent);
  }
}

// When the entry has no parent link, the result is false and neither output is written.
bool RawFileSystemManagerCommon::TryGetParent(const FileId& id, FileId* parent, FsEntry::Type* type) const {
  KvValueOutputs fields;
  fields.type = type;
  return ReadParentLink(id, parent, fields, nullptr);
}

bool RawFileSystemManagerCommon::GetParentLink(const FileId& id, FileId* parent, std::string* nameTag) const {
  return ReadParentLink(id, parent, KvValueOutputs{}, nameTag);
}

RawFileSystemManagerBase::FsEntryResult RawFileSystemManagerCommon::ReadFsEntry(const FileId& id) const {
  FsEntryResult result;
  auto links = store_.GetIterator(MakeMetadataQuery(nodeHelper_.MakeParentLinkRange(id)));
  // Taken before the validity check, so the caller learns that the lookup was offline even when
  // nothing was found; the other fields then keep their defaults.
  result.storeFlag = links->IsOffline() ? 1 : 0;
  if (links->IsValid()) {
    result.id = id;
    nodeHelper_.ParseChildKeyWithSuffix(links->GetKey(), &result.parentId, nullptr, nullptr);
    result.type = nodeHelper_.Bwd().GetType(links->GetValue());
  }
  return result;
}

bool RawFileSystemManagerCommon::ReadParentLink(const FileId& id, FileId* parent, const KvValueOutputs& fields,
                                                std::string* nameTag) const {
  auto links = store_.GetIterator(MakeMetadataQuery(nodeHelper_.MakeParentLinkRange(id)));
  if (!links->IsValid()) {
    return false;
  }
  MutableBuffer tag;
  nodeHelper_.ParseChildKeyWithSuffix(links->GetKey(), parent, nullptr, &tag);
  nodeHelper_.Bwd().ParseValue(links->GetValue(), fields);
  // The tag comes from the link's key, not its value, and is handed over only after the value has
  // parsed.
  if (nameTag != nullptr) {
    *nameTag = WidenIdTo12Bytes(tag.GetRange());
  }
  return true;
}

void RawFileSystemManagerCommon::ParseDirEntry(const ConstTuple& key, const ConstTuple& value,
                                               RawDirEntry* entry) const {
  MutableBuffer name;
  KvValueOutputs out;
  out.encryptedName = &name;
  out.linkId = &entry->linkId;
  out.fileId = &entry->fileId;
  out.type = &entry->type;
  nodeHelper_.Fwd().ParseValue(value, out);
  entry->sealedName = name.Size() == 0 ? std::string() : std::string(name.Data(), name.Size());
  // The nonce is derived from the name hash in the key; the value holds only the sealed name.
  MutableBuffer hash;
  nodeHelper_.ParseChildKey(key, nullptr, &hash);
  entry->nameNonce = WidenIdTo12Bytes(hash.GetRange());
}

RawFileSystemManagerBase::RawDirListing RawFileSystemManagerCommon::ReadRawDir(const FileId& directory) const {
  RawDirListing listing;
  auto children = store_.GetIterator(MakeMetadataQuery(nodeHelper_.MakeChildrenRange(directory)));
  listing.storeFlag = children->IsOffline() ? 1 : 0;
  for (; children->IsValid(); children->MoveNext()) {
    // The entry is filled in place. A malformed record throws out of the loop, so no partial
    // listing is returned.
    ParseDirEntry(children->GetKey(), children->GetValue(), &listing.entries.emplace_back());
  }
  return listing;
}

std::vector<RawFileSystemManagerBase::SubtreeEntry> RawFileSystemManagerCommon::EnumerateSubtree(
    const FileId& root, const std::optional<FileId>& parentOfRoot) const {
  // A given parent saves the lookup but is not verified: if it does not hold the root, the result
  // is an empty list, not an exception.
  const FileId parent = parentOfRoot ? *parentOfRoot : GetParentId(root);
  std::vector<SubtreeEntry> entries;
  auto children = store_.GetIterator(MakeMetadataQuery(nodeHelper_.MakeChildrenRange(parent)));
  for (; children->IsValid(); children->MoveNext()) {
    // The root may be named by either identifier; in the formats with one
    // identifier per entry they are the same.
    const ChildIds ids = ReadChildIds(nodeHelper_, children->GetValue());
    if (ids.link == root || ids.file == root) {
      // The record is copied because the iterator it comes from is released before the walk opens
      // its own.
      const Tuple key(children->GetKey());
      const Tuple value(children->GetValue());
      children.reset();
      Visit(key, value, entries);
      break;
    }
  }
  return entries;
}

void RawFileSystemManagerCommon::Visit(const ConstTuple& key, const ConstTuple& value,
                                       std::vector<SubtreeEntry>& out) const {
  // An explicit stack rather than recursion: the walk runs on an actor's
  // stack, and a tree may be deeper than that stack allows. Each frame holds
  // a directory's entry and the iterator over its children; an entry is
  // reported once its children are.
  struct Frame {
    SubtreeEntry entry;
    std::unique_ptr<IteratorBase<ConstTuple>> children;
  };
  std::vector<Frame> stack;
  auto enter = [&](const ConstTuple& entryKey, const ConstTuple& entryValue) {
    const ChildIds ids = ReadChildIds(nodeHelper_, entryValue);
    SubtreeEntry entry;
    entry.id = ids.file;
    entry.linkId = ids.link;
    entry.type = ids.type;
    entry.fwdKey = Tuple(entryKey);
    // Files and links have no children to wait for, so they are reported at once.
    if (ids.type != FsEntry::Type::Dir) {
      out.push_back(std::move(entry));
      return;
    }
    // The stack holds just the path from the root to this entry. A directory met again on that
    // path is a cycle; one met again on a separate branch is not, and is walked again.
    for (const Frame& frame : stack) {
      if (frame.entry.linkId == ids.link) {
        ORVIK_THROW(DataCorruptedException("Cycle in the directory tree"), ids.link);
      }
    }
    auto children = store_.GetIterator(MakeMetadataQuery(nodeHelper_.MakeChildrenRange(ids.link)));
    stack.push_back({std::move(entry), std::move(children)});
  };
  enter(key, value);
  while (!stack.empty()) {
    // This refers to the iterator itself, not to the frame that owns it, so it stays valid when
    // `enter` pushes and the vector moves its frames.
    IteratorBase<ConstTuple>& children = *stack.back().children;
    if (children.IsValid()) {
      // Key and value are copied before MoveNext changes what the iterator stands on. Moving on
      // before the descent lets this directory resume at its next child.
      const Tuple childKey(children.GetKey());
      const Tuple childValue(children.GetValue());
      children.MoveNext();
      enter(childKey, childValue);
      continue;
    }
    // With D holding file a and directory E, and E holding b, the order is a, b, E, D.
    out.push_back(std::move(stack.back().entry));
    stack.pop_back();
  }
}

void RawFileSystemManagerCommon::DeleteEntryRecord(const SubtreeEntry& entry) const {
  // Each entry has its own commit, so a deletion stopped halfway has removed only the entries
  // handled so far. Taken in EnumerateSubtree's order, the directories above the remaining entries
  // still have their records.
  auto batch = store_.CreateWriteBatch();
  batch->Delete(entry.fwdKey);
  store_.Commit(batch);
}
