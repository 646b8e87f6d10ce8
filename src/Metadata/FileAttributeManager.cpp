/*
 * Reads, writes and removes the attribute records of a file in the tuple store. Reads walk a key
 * range, of one name or of the whole file, and parse each record through the helper. Changes are
 * gathered in an AttributeWriteBatch and reach the store with a single Commit, so an exception
 * before that point leaves the store as it was. Several records may share a name under different
 * visibilities, and IsVisible decides which of them concern this node.
 */
#include "Metadata/FileAttributeManager.h"

#include <utility>

#include "Common/BasicTypes/Version.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "KeyStore/Common/KeyRangeQuery.h"
#include "Metadata/Helpers/SetAttribute.h"
#include "Metadata/KvHelpers/AttributeVisibility.h"

namespace {

// The loops here test IsValid() at once without moving first, so they count on an iterator that
// already stands on its first record.
std::unique_ptr<IteratorBase<ConstTuple>> OpenRecords(TupleKeyStore& store, const MutableBufferPair& range) {
  return store.GetIterator(
      KeyRangeQuery(TupleRange(range.first.GetRange(), range.second.GetRange()), kNoSnapshotId));
}

}  // namespace

FileAttributeManager::FileAttributeManager(TupleKeyStore& store,
                                           std::unique_ptr<SystemVisibilityProvider> visibility,
                                           const FileAttributeKvHelperWrapperBase& helper,
                                           std::unique_ptr<DataStreamReaderBase> reader,
                                           std::unique_ptr<DataStreamWriterBase> writer, uint32_t nodeId)
    : store_(store),
      visibility_(std::move(visibility)),
      helper_(helper),
      reader_(std::move(reader)),
      writer_(std::move(writer)),
      nodeId_(nodeId) {}

FileAttributeManager::~FileAttributeManager() = default;

// The maximum node id stands for "not set". Methods call this before touching the store, so a
// missing id fails early instead of giving a wrong match.
void FileAttributeManager::CheckNodeId() const {
  if (nodeId_ == GetMaxNodeId()) {
    ORVIK_THROW(InvalidStateException("Node ID is not set - it's required for attribute visibility filtering."));
  }
}

bool FileAttributeManager::IsVisible(AttributeVisibility stored) const {
  return AttributeVisibilityMatches(stored, nodeId_, visibility_->GetSystemVisibility());
}

// Turns a requested visibility into the one to store: 1 means this node alone and becomes the node
// id, 0 takes the default for the name, and other values pass unchanged. On node 7 a request of 1
// is stored as 7.
AttributeVisibility FileAttributeManager::GetVisibility(const std::string& name,
                                                        AttributeVisibility requested) const {
  CheckNodeId();
  if (requested == 1) {
    return static_cast<AttributeVisibility>(nodeId_);
  }
  if (requested == 0) {
    return DefaultAttributeVisibility(name);
  }
  return requested;
}

// The first visible record in key order wins and ends the search. When there is none, `out` is
// reset and false returned.
bool FileAttributeManager::GetAttribute(const LinkId& link, const FileId& file, const GetAttrParams& params,
                                        MutableBuffer* out) const {
  CheckNodeId();
  for (auto found = OpenRecords(store_, helper_.MakeNameRange(file, params.name)); found->IsValid();
       found->MoveNext()) {
    FsEntryAttribute attribute;
    helper_.ParseKey(found->GetKey(), attribute);
    // Tested before ParseValue, so a hidden record costs neither a key lookup nor a decryption.
    if (!IsVisible(attribute.visibility)) {
      continue;
    }
    AttributeValue value;
    helper_.ParseValue(found->GetValue(), link, value);
    ReadValue(*reader_, params.flags, params.position, std::move(value), out);
    return true;
  }
  out->Reset();
  return false;
}

std::vector<FsEntryAttributeData> FileAttributeManager::GetAttributes(const LinkId& link, const FileId& file) const {
  CheckNodeId();
  std::vector<FsEntryAttributeData> attributes;
  for (auto found = OpenRecords(store_, helper_.MakeNodeRange(file)); found->IsValid(); found->MoveNext()) {
    FsEntryAttribute attribute;
    MutableBuffer value;
    helper_.ParseRecord(found->GetKey(), found->GetValue(), link, attribute, &value);
    attributes.push_back(FsEntryAttributeData{std::move(attribute.name), attribute.visibility, std::move(value)});
  }
  return attributes;
}

// Sizes come from ParseNameAndSize, so listing decrypts nothing. With two visible records of one
// name, of sizes 3 and 8 in that order, the name is listed once with size 3.
ListAttrResult FileAttributeManager::ListAttributes(const FileId& file) const {
  CheckNodeId();
  ListAttrResult listed;
  for (auto found = OpenRecords(store_, helper_.MakeNodeRange(file)); found->IsValid(); found->MoveNext()) {
    FsEntryAttribute attribute;
    uint64_t size = 0;
    helper_.ParseNameAndSize(found->GetKey(), found->GetValue(), attribute, size);
    if (!IsVisible(attribute.visibility)) {
      continue;
    }
    // The records of one name lie side by side: a second visible one (a
    // node-only record beside a shared one) names the same attribute.
    if (!listed.empty() && listed.back().name == attribute.name) {
      continue;
    }
    listed.push_back(ListAttrElem{std::move(attribute.name), size});
  }
  return listed;
}

// Scans the file's records to find visible ones of this name, checks the flags against what was
// found, then writes the new value under the resolved visibility. The result tells whether a
// visible record existed before.
SetAttrResult FileAttributeManager::SetAttribute(const LinkId& link, const FileId& file, const SetAttrParams& params,
                                                 MemRange value, const SetAttributeHints& hints) const {
  const AttributeVisibility visibility = GetVisibility(params.name, params.visibility);
  AttributeWriteBatch batch(store_.CreateWriteBatch());
  bool exists = false;
  AttributeValue existing;
  for (auto found = OpenRecords(store_, helper_.MakeNodeRange(file)); found->IsValid(); found->MoveNext()) {
    const ConstTuple key = found->GetKey();
    FsEntryAttribute attribute;
    helper_.ParseKey(key, attribute);
    if (attribute.name != params.name || !IsVisible(attribute.visibility)) {
      batch.Put(key, found->GetValue());
      continue;
    }
    AttributeValue decoded;
    helper_.ParseValue(found->GetValue(), link, decoded);
    exists = true;
    // A record under the target visibility is overwritten by the later Put, and its decoded value
    // is handed to MakeValue. A visible one under another visibility is deleted, so that the name
    // does not keep two visible records.
    if (attribute.visibility == visibility) {
      existing = std::move(decoded);
    } else {
      batch.Delete(key);
    }
  }
  // The checks come after the scan, which sets `exists`, and before Commit, so a refusal writes
  // nothing. With both flags set, one of the two checks always throws.
  const bool create = (params.flags & kAttrSetCreate) != 0;
  const bool replace = (params.flags & kAttrSetReplace) != 0;
  if (create && exists) {
    ORVIK_THROW(InvalidStateException("Can not create an attribute that already exists."), params.name);
  }
  if (replace && !exists) {
    ORVIK_THROW(InvalidStateException("Can not replace a non-existent attribute."), params.name);
  }
  const SetAttributeHelper request(link, file, params.name, params.visibility, params.flags, params.position,
                                   hints.path, SetAttributeHelper::Interface{&helper_, writer_.get()});
  // `existing` is still an empty buffer if no record had the target visibility.
  batch.Put(request.MakeKey(visibility), request.MakeValue(value, existing));
  batch.Commit(store_);
  return SetAttrResult{file, exists};
}

// Each attribute is committed by its own SetAttribute call, so an exception midway leaves the
// earlier ones stored. Flags of 0 mean that neither the create nor the replace check applies.
std::vector<SetAttrResult> FileAttributeManager::SetAttributes(const LinkId& link, const FileId& file,
                                                               const std::vector<FsEntryAttributeData>& attributes,
                                                               const SetAttributeHints& hints) const {
  std::vector<SetAttrResult> results;
  results.reserve(attributes.size());
  for (const FsEntryAttributeData& attribute : attributes) {
    const SetAttrParams params{attribute.name, attribute.visibility, 0, 0};
    results.push_back(SetAttribute(link, file, params, attribute.value.GetRange(), hints));
  }
  return results;
}

// Removes just the visible records of the name. If the only records are hidden from this node, the
// batch stays empty and the outcome is false, as for a name that does not exist.
RemoveAttrOutcome FileAttributeManager::RemoveAttribute(const FileId& file, const std::string& name) const {
  CheckNodeId();
  AttributeWriteBatch batch(store_.CreateWriteBatch());
  for (auto found = OpenRecords(store_, helper_.MakeNameRange(file, name)); found->IsValid(); found->MoveNext()) {
    FsEntryAttribute attribute;
    helper_.ParseKey(found->GetKey(), attribute);
    if (IsVisible(attribute.visibility)) {
      batch.Delete(helper_.MakeKey(attribute.id, attribute.name, attribute.visibility));
    }
  }
  if (batch.Size() == 0) {
    return RemoveAttrOutcome{file, false};
  }
  batch.Commit(store_);
  return RemoveAttrOutcome{file, true};
}

// Deletes records of every visibility, which is why no node id is required here.
void FileAttributeManager::RemoveAllAttributes(const FileId& file) const {
  AttributeWriteBatch batch(store_.CreateWriteBatch());
  for (auto found = OpenRecords(store_, helper_.MakeNodeRange(file)); found->IsValid(); found->MoveNext()) {
    FsEntryAttribute attribute;
    helper_.ParseKey(found->GetKey(), attribute);
    batch.Delete(helper_.MakeKey(attribute.id, attribute.name, attribute.visibility));
  }
  // Nothing to delete is nothing to commit.
  if (batch.Size() != 0) {
    batch.Commit(store_);
  }
}

// Reads only the keys of the updates, so no value is decrypted. Other kinds of record are passed
// over before ParseKey, which throws on keys it cannot parse. Two updates of one attribute give
// two notifications.
std::vector<std::unique_ptr<AttrNotification>> FileAttributeManager::MakeAttrNotifications(
    const std::vector<std::shared_ptr<MetaStoreRemoteUpdate>>& updates) const {
  std::vector<std::unique_ptr<AttrNotification>> notifications;
  for (const std::shared_ptr<MetaStoreRemoteUpdate>& update : updates) {
    if (!helper_.IsAttributeKey(update->key)) {
      continue;
    }
    FsEntryAttribute attribute;
    helper_.ParseKey(update->key, attribute);
    if (IsVisible(attribute.visibility)) {
      notifications.push_back(std::make_unique<AttrNotification>(attribute.id, std::move(attribute.name)));
    }
  }
  return notifications;
}
