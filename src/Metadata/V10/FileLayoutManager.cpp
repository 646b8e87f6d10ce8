#include "Metadata/V10/FileLayoutManager.h"

#include "KeyStore/Common/KeyRangeQuery.h"

namespace V10 {

void FileLayoutManager::SetBasePointer(const FileId& file, const ObjectLayout::BasePointer& pointer) {
  const MetaLayoutInfo current = GetLayoutInfo(file, kNoSnapshotId);
  PutOne(helper_.MakeRootPointerKey(file), helper_.MakeExternalMetadataValue(pointer, current.externalMetadata));
}

}  // namespace V10
