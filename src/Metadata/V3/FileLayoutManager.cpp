#include "Metadata/V3/FileLayoutManager.h"

#include <utility>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

namespace V3 {

FileLayoutManager::FileLayoutManager(std::shared_ptr<TupleKeyStore> store, SnapshotIterator snapshotIterator,
                                     const ObjectLayout::LayoutKvHelperBase& helper, RawRangeReader rawRangeReader)
    : FileLayoutManagerCommon(std::move(store), std::move(snapshotIterator), helper),
      rawRangeReader_(std::move(rawRangeReader)) {}

FileLayoutManager::~FileLayoutManager() = default;

std::vector<ObjectLayout::Pointer> FileLayoutManager::GetSnapshotLayoutRoots(const FileId& file) const {
  const Tuple key = helper_.MakeRootPointerKey(file);
  const KeyRange range(key.GetRange(), key.GetRange());
  std::vector<ObjectLayout::Pointer> roots;
  for (const auto found = rawRangeReader_(range); found->IsValid(); found->MoveNext()) {
    const ConstTuple value(found->Value());
    roots.push_back(helper_.ParseRootPointer(value).value_or(ObjectLayout::Pointer{}));
  }
  return roots;
}

void FileLayoutManager::SetBasePointer(const FileId& /*file*/, const ObjectLayout::BasePointer& /*pointer*/) {
  ORVIK_THROW(KelsumVersionException("WriteLayoutBasePointer is not supported in this kelsum version."));
}

}  // namespace V3
