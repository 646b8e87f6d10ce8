/*
 * Builds the keys of one file's node records from a shared prefix of node kind and file. The
 * single-key method appends a record kind; the range methods bracket their prefix between two
 * marker elements.
 */
#include "FileSystem/Locking/NodeKvHelper.h"

#include "Common/Tuple/TupleElement.h"

namespace FileLockingKeys {

namespace {

Tuple NodePrefix(const FileId& file) {
  Tuple key;
  key.Append(TupleElement(NodeKvHelper::kNodeKind)).Append(TupleElement(static_cast<const Version&>(file)));
  return key;
}

// Both bounds keep the prefix and differ in the last element: for parent links they are [2, file,
// 30, Min] and [2, file, 30, Max].
MutableBufferPair Bounds(const Tuple& prefix) {
  const Tuple begin(prefix, TupleElement::Min());
  const Tuple end(prefix, TupleElement::Max());
  return {MutableBuffer(begin.GetRange()), MutableBuffer(end.GetRange())};
}

}  // namespace

Tuple NodeKvHelper::MakeKind20Key(const FileId& file) const {
  Tuple key = NodePrefix(file);
  key.Append(TupleElement(kNodeRecordKind));
  return key;
}

MutableBufferPair NodeKvHelper::MakeParentLinkRange(const FileId& file) const {
  Tuple prefix = NodePrefix(file);
  prefix.Append(TupleElement(kParentLinkKind));
  return Bounds(prefix);
}

MutableBufferPair NodeKvHelper::MakeLinkRecordRange(const FileId& file) const {
  Tuple prefix = NodePrefix(file);
  prefix.Append(TupleElement(kLinkRecordKind));
  return Bounds(prefix);
}

MutableBufferPair NodeKvHelper::MakeNodeRange(const FileId& file) const { return Bounds(NodePrefix(file)); }

}  // namespace FileLockingKeys
