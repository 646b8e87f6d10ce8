#include "Metadata/FileLayoutManager.h"

#include <utility>

#include "Actors/ActorCall.h"
#include "Actors/CallAsync.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Kelsum/KelsumCapabilities.h"
#include "KeyStore/Common/AwaitingTupleKeyStore.h"
#include "MetaStore/Interface/SnapshotManager.h"
#include "Metadata/V10/FileLayoutManager.h"

namespace {

KeyRangeQuery SingleKeyQuery(const Tuple& key, uint32_t snapshotId) {
  return KeyRangeQuery(TupleRange(key.GetRange(), key.GetRange()), snapshotId);
}

}  // namespace

FileLayoutManagerBase::~FileLayoutManagerBase() = default;

FileLayoutManagerCommon::FileLayoutManagerCommon(std::shared_ptr<TupleKeyStore> store,
                                                 SnapshotIterator snapshotIterator,
                                                 const ObjectLayout::LayoutKvHelperBase& helper)
    : store_(std::move(store)), helper_(helper), snapshotIterator_(std::move(snapshotIterator)) {}

FileLayoutManagerCommon::~FileLayoutManagerCommon() = default;

Tuple FileLayoutManagerCommon::ReadMetadataValue(const FileId& file, uint32_t snapshotId) const {
  const auto found = store_->GetIterator(SingleKeyQuery(helper_.MakeRootPointerKey(file), snapshotId));
  if (!found->IsValid()) {
    return Tuple();
  }
  return Tuple(found->GetValue());
}

ObjectLayout::Pointer FileLayoutManagerCommon::GetLayoutRoot(const FileId& file, uint32_t snapshotId) const {
  const Tuple value = ReadMetadataValue(file, snapshotId);
  return helper_.ParseRootPointer(value).value_or(ObjectLayout::Pointer{});
}

MetaLayoutInfo FileLayoutManagerCommon::GetLayoutInfo(const FileId& file, uint32_t snapshotId) const {
  const MutableBufferPair range = helper_.MakeNodeRange(file);
  MetaLayoutInfo info;
  for (auto found = store_->GetIterator(
           KeyRangeQuery(TupleRange(range.first.GetRange(), range.second.GetRange()), snapshotId));
       found->IsValid(); found->MoveNext()) {
    helper_.FoldLayoutInfo(found->GetKey(), found->GetValue(), info);
  }
  return info;
}

void FileLayoutManagerCommon::PutOne(const ConstTuple& key, const ConstTuple& value) {
  std::shared_ptr<TupleWriteBatch> batch = store_->CreateWriteBatch();
  batch->Put(key, value);
  store_->Commit(std::move(batch));
}

void FileLayoutManagerCommon::SetLayoutRoot(const FileId& file, const ObjectLayout::Pointer& pointer) {
  PutOne(helper_.MakeRootPointerKey(file), helper_.MakeRootPointerValue(pointer));
}

void FileLayoutManagerCommon::DeleteMetadataRecord(const FileId& file) {
  std::shared_ptr<TupleWriteBatch> batch = store_->CreateWriteBatch();
  batch->Delete(helper_.MakeRootPointerKey(file));
  store_->Commit(std::move(batch));
}

void FileLayoutManagerCommon::PutGcMarker(const FileId& file, const ObjectLayout::Pointer& pointer) {
  PutOne(helper_.MakeGcMarkerKey(file, pointer), helper_.MakeGcMarkerValue(pointer));
}

std::vector<ObjectLayout::Pointer> FileLayoutManager::GetSnapshotLayoutRoots(const FileId& file) const {
  const ObjectLayout::Pointer none;
  std::vector<ObjectLayout::Pointer> roots;
  const auto found = snapshotIterator_(SingleKeyQuery(helper_.MakeRootPointerKey(file), kNoSnapshotId));
  // A store that keeps no snapshots (a client's) answers no iterator.
  if (!found) {
    return roots;
  }
  for (; found->IsValid(); found->MoveNext()) {
    const ObjectLayout::Pointer root = helper_.ParseRootPointer(found->GetValue()).value_or(none);
    if (root != none) {
      roots.push_back(root);
    }
  }
  return roots;
}

void FileLayoutManager::SetBasePointer(const FileId& file, const ObjectLayout::BasePointer& pointer) {
  PutOne(helper_.MakeBasePointerKey(file), helper_.MakeBasePointerValue(pointer));
}

std::unique_ptr<FileLayoutManagerBase> CreateFileLayoutManager(std::shared_ptr<ActorRefBase> metaStore,
                                                               MessagePriority priority,
                                                               const ObjectLayout::LayoutKvHelperBase& helper,
                                                               KelsumVersion version) {
  if (version == KelsumVersion::Unknown) {
    version = GetKelsumContext().GetKelsumVersion();
  }
  if (version < KelsumVersion::V4) {
    ORVIK_THROW(KelsumVersionException("File layouts of kelsum versions < V4 are not supported here"),
                version.Value());
  }
  auto store = std::make_shared<AwaitingTupleKeyStore>(metaStore, priority);
  FileLayoutManagerCommon::SnapshotIterator snapshots = [metaStore, priority](const KeyRangeQuery& query) {
    return AwaitCall(*CurrentActor(), priority, metaStore, &SnapshotInternals::GetPhysicalSnapshotIterator, query);
  };
  if (version <= KelsumVersion::V10) {
    return std::make_unique<V10::FileLayoutManager>(std::move(store), std::move(snapshots), helper);
  }
  return std::make_unique<FileLayoutManager>(std::move(store), std::move(snapshots), helper);
}
