// The entry parts of the node helper: the values of directory-entry and
// parent-link records. The newest format keeps an entry's two identifiers
// (LinkId, then FileId) as a nested tuple in element 1; formats 5 to 10 keep
// the one identifier that serves as both.
//
// Parent-link value (blobs, compact):
//   0 encrypted name, 1 identifiers, 2 u8 type, 3 wrapped entry key,
//   4 wrapped forward key or "__empty__", 5 wrapped backward key
#pragma once

#include "Metadata/KvHelpers/NodeKvHelper.h"

/// Kelsum versions above V10.
class FwdKvHelper : public NodeKvHelper::FwdBase {
 public:
  Tuple MakeValue(const KvEntryFields& fields) const override;
  void ParseValue(const ConstTuple& value, const KvValueOutputs& out) const override;

 protected:
  /// Whether element 1 holds the identifier pair.
  virtual bool PairedIds() const { return true; }
};

class BwdKvHelper : public NodeKvHelper::BwdBase {
 public:
  Tuple MakeValue(const KvEntryFields& fields) const override;
  void ParseValue(const ConstTuple& value, const KvValueOutputs& out) const override;

 protected:
  virtual bool PairedIds() const { return true; }
};

namespace V10 {

/// Kelsum versions V5 to V10: one identifier, the LinkId and the FileId.
class FwdKvHelper : public ::FwdKvHelper {
 protected:
  bool PairedIds() const override { return false; }
};

class BwdKvHelper : public ::BwdKvHelper {
 protected:
  bool PairedIds() const override { return false; }
};

}  // namespace V10
