// The layout manager of kelsums below V4, whose root pointers are records of
// their own (see Metadata/KvHelpers/V3/LayoutKvHelper.h). The root pointers
// the snapshots keep of a file come from the snapshot layer's raw records of
// the root-pointer key, every record kept; the format has no base pointers.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "KeyStore/Common/KeyStore.h"
#include "Metadata/FileLayoutManager.h"

namespace V3 {

class FileLayoutManager final : public FileLayoutManagerCommon {
 public:
  /// The raw records of a key range as the snapshot layer keeps them.
  using RawRangeReader = std::function<std::unique_ptr<KeyStoreIterator>(const KeyRange&)>;

  /// An empty reader makes GetSnapshotLayoutRoots throw
  /// std::bad_function_call before any read.
  FileLayoutManager(std::shared_ptr<TupleKeyStore> store, SnapshotIterator snapshotIterator,
                    const ObjectLayout::LayoutKvHelperBase& helper, RawRangeReader rawRangeReader);
  ~FileLayoutManager() override;

  /// One pointer per record of the root-pointer key, in the reader's order;
  /// an empty value gives the default pointer, which is kept.
  std::vector<ObjectLayout::Pointer> GetSnapshotLayoutRoots(const FileId& file) const override;
  /// Throws KelsumVersionException.
  void SetBasePointer(const FileId& file, const ObjectLayout::BasePointer& pointer) override;

 private:
  RawRangeReader rawRangeReader_;
};

}  // namespace V3
