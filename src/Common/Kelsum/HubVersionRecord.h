// The record in which the hub states which versions it runs. The
// "GetVersion" stored procedure answers with its tuple form, and the kelsum
// client sets the current key-stack version from it when it links.
#pragma once

#include "Common/BasicTypes/ExecutableVersion.h"
#include "Common/Kelsum/KelsumVersion.h"

class ConstTuple;
class Tuple;

namespace ExecutableVersion {

/// The tuple form of a SemVer, fixed-size form: (UInt8 major, UInt8 minor,
/// UInt32 build).
Tuple SemVerToTuple(const SemVer& version);

/// Reads elements 0, 1 and 2 as major, minor and build (numbers of any
/// integer element type, cut to their widths). A tuple with fewer than three
/// elements throws std::out_of_range "TupleElementIterator past last element
/// on key: " followed by the tuple's text. Bytes that do not form a tuple
/// (ConstTuple::IsValid) read as UnknownSemVer.
SemVer SemVerFromTuple(const ConstTuple& tuple);

}  // namespace ExecutableVersion

/// The hub's key-stack version and program version.
struct ServerVersionInfo {
  /// {KeyStackUnknown, UnknownSemVer}.
  ServerVersionInfo() = default;
  ServerVersionInfo(KeyStackVersion keyStack, const ExecutableVersion::SemVer& executable)
      : keyStackVersion(keyStack), executableVersion(executable) {}
  /// {MakeKeyStackVersion(kelsumVersion), executable}; throws as
  /// MakeKeyStackVersion above KelsumVersion::Latest.
  ServerVersionInfo(KelsumVersion kelsumVersion, const ExecutableVersion::SemVer& executable);

  /// Fixed-size form: (nested tuple of the SemVer's tuple form, UInt32
  /// key-stack version).
  Tuple ToTuple() const;
  /// Element 0 read as the nested SemVer tuple, element 1 as a number whose
  /// low 16 bits are the key-stack version. Throws std::out_of_range
  /// "TupleElementIterator past last element on key: " + the tuple's text
  /// when an element is missing (also inside the nested tuple). Bytes that do
  /// not form a tuple, nested one included, read as the default record.
  static ServerVersionInfo FromTuple(const ConstTuple& tuple);

  friend bool operator==(const ServerVersionInfo&, const ServerVersionInfo&) = default;

  KeyStackVersion keyStackVersion = KeyStackUnknown;
  ExecutableVersion::SemVer executableVersion = UnknownSemVer;
};
