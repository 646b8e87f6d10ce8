// The raw manager of kelsum format 4. Its parent links carry the entry's one
// key wrapped under the parent's key, which the single-key chain unwraps on
// its way down; the name tag of a link is the nonce material of that
// wrapping.
#pragma once

#include <string>

#include "Metadata/RawFileSystemManagerCommon.h"

namespace V4 {

class RawFileSystemManager final : public RawFileSystemManagerCommon {
 public:
  using RawFileSystemManagerCommon::RawFileSystemManagerCommon;

  /// The first parent link in key order (further ones are ignored): the
  /// parent, the name, wrapped key and type asked for, and the name tag
  /// padded with zero bytes to at least 12 bytes (a longer one is kept
  /// whole). False, outputs untouched, without one.
  bool ReadParentLink(const FileId& id, FileId* parent, const KvValueOutputs& fields,
                      std::string* nameTag) const override;
};

}  // namespace V4
