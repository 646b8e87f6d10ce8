// The entry parts of the node helper for kelsum formats up to 4, where an
// entry has one identifier and one key, wrapped under its parent's key.
//
// Directory-entry value (compact):
//   0 blob encrypted name, 1 Version FileId, 2 u8 type, 3 blob encrypted text
//   (a link's target; empty for none), 4 blob wrapped key or "__empty__",
//   5 u8 shared flag
// Parent-link value (compact):
//   0 blob encrypted name, 1 blob wrapped key, 2 u8 type
// The fields map onto KvEntryFields as: text = encryptedLinkTarget, wrapped
// key = wrappedEntryKey, and the one identifier is both LinkId and FileId;
// the forward and backward wrapped keys of the newer formats do not exist.
#pragma once

#include "Metadata/KvHelpers/NodeKvHelper.h"

namespace V4 {

class FwdKvHelper final : public NodeKvHelper::FwdBase {
 public:
  Tuple MakeValue(const KvEntryFields& fields) const override;
  void ParseValue(const ConstTuple& value, const KvValueOutputs& out) const override;
  void SetShared(Tuple* value, bool shared) const override;
};

class BwdKvHelper final : public NodeKvHelper::BwdBase {
 public:
  Tuple MakeValue(const KvEntryFields& fields) const override;
  /// Fills the name, the wrapped entry key and the type.
  void ParseValue(const ConstTuple& value, const KvValueOutputs& out) const override;
};

}  // namespace V4
