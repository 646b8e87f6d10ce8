// A FileId names a file or directory of a kelsum with the two numbers of a
// Version. The nodes at the top of the node-id range are never assigned, so
// the reserved ids built from them cannot collide with a node's own ids.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Common/BasicTypes/Version.h"

/// The identifier of a file or directory: the fields of a Version, compared
/// and ordered like one. Prints "<nil>" for the nil FileId.
class FileId : public Version {
 public:
  /// The nil FileId.
  constexpr FileId() = default;
  constexpr explicit FileId(const Version& version) : Version(version) {}
  /// Note the argument order: counter first, then node.
  constexpr FileId(uint64_t counter, NodeId node) : Version(node, counter) {}

  /// Reserved FileId n (0 to 5) of the current layout: counter 0 and node
  /// GetMaxNodeId() - n (narrow) or GetMaxNodeId() - 1 - n (wide).
  /// Computed on each call, never stored.
  static FileId ReservedId(uint32_t n);
  /// The root directory of the kelsum (reserved id 0).
  static FileId Root() { return ReservedId(0); }
  static FileId ReservedId1() { return ReservedId(1); }
  static FileId ReservedId2() { return ReservedId(2); }
  /// Used by the snapshot views.
  static FileId ReservedId3() { return ReservedId(3); }
  static FileId ReservedId4() { return ReservedId(4); }
  /// The audit directory.
  static FileId ReservedId5() { return ReservedId(5); }

  bool IsRoot() const { return *this == Root(); }
  bool IsReservedId3() const { return *this == ReservedId3(); }
  bool IsReservedId5() const { return *this == ReservedId5(); }

  /// The 64-bit packing (inode number) in the current layout; see
  /// Version::ToInode.
  uint64_t ToInode() const { return Version::ToInode(); }
  /// Unpacks with the layout of keyStackVersion; KeyStackUnknown means the
  /// current one.
  static FileId FromInode(uint64_t inode, KeyStackVersion keyStackVersion);

  /// "<nil>" for the nil FileId, else the Version text.
  std::string ToString() const;
  /// Parses the Version text ("<nil>" is not read back: the nil FileId is
  /// "0:0"). Throws InvalidArgumentException "Empty FileId" for an empty
  /// text, "Invalid FileId: " + text for a text without ":", else as
  /// Version::FromString.
  static FileId FromString(std::string_view text);
};

/// The name the data path uses for a FileId.
using INodeId = FileId;
using VecFileIds = std::vector<FileId>;
using VecINodeIds = std::vector<INodeId>;

/// A FileId with a presence flag.
struct OptionalFileId {
  /// The nil FileId, absent.
  OptionalFileId() = default;
  /// Present.
  OptionalFileId(const FileId& id) : fileId(id), present(true) {}
  /// Present unless the Version is nil.
  OptionalFileId(const Version& version) : fileId(version), present(!version.IsNil()) {}

  FileId fileId;
  bool present = false;
};

/// A FileId and an entry name; equal when both ids are equal and both names
/// hold the same bytes.
using FileIdAndName = std::pair<FileId, std::string>;

/// One process-wide pair of the nil FileId and an empty name, created on
/// first use (safe when several threads race to it).
const FileIdAndName& EmptyFileIdAndName();

/// Writes FileId::ToString().
std::ostream& operator<<(std::ostream& stream, const FileId& id);
/// "[", then for each id a blank and its text, then "]": "[ 7:1234 9:5]";
/// an empty list gives "[]".
std::ostream& operator<<(std::ostream& stream, const VecFileIds& ids);

/// "<nil>" for the nil FileId, else its text form.
std::string ExceptionArgumentText(const FileId& id);
