// The layout manager of kelsum formats 4 to 10, where a file's base pointer
// lives in its node metadata record, beside its external metadata, instead of
// in a record of its own.
#pragma once

#include "Metadata/FileLayoutManager.h"

namespace V10 {

class FileLayoutManager final : public ::FileLayoutManager {
 public:
  using ::FileLayoutManager::FileLayoutManager;

  /// Puts the node metadata record (2, file, 20) with the base pointer and
  /// the file's external metadata as the record holds it, in one committed
  /// batch; the rest of the record is kept. The helper's errors (formats
  /// whose metadata values it does not handle) reach the caller.
  void SetBasePointer(const FileId& file, const ObjectLayout::BasePointer& pointer) override;
};

}  // namespace V10
