// A LinkId names the link (directory entry) through which an entry is
// reached. It has the fields of a FileId; in the formats with one id per entry
// the two are equal, so a FileId handed where a LinkId is expected keeps its
// bytes.
#pragma once

#include "Common/BasicTypes/Version.h"
#include "Common/FileId/FileId.h"

/// A plain value, compared and printed like a FileId.
class LinkId : public FileId {
 public:
  /// The nil LinkId.
  constexpr LinkId() = default;
  /// Implicit: every FileId is the LinkId of the same bytes.
  constexpr LinkId(const FileId& id) : FileId(id) {}
  constexpr explicit LinkId(const Version& version) : FileId(version) {}
};
