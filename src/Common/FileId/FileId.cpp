#include "Common/FileId/FileId.h"

#include <ostream>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

FileId FileId::ReservedId(uint32_t n) {
  // One read of the layout; the wide layout skips its very largest node id.
  const NodeId maxNodeId = GetMaxNodeId();
  const bool wide = maxNodeId > 0xFFFF;
  const NodeId top = maxNodeId - (wide ? 1 : 0);
  return FileId(0, top - n);
}

FileId FileId::FromInode(uint64_t inode, KeyStackVersion keyStackVersion) {
  return FileId(Version::FromInode(inode, keyStackVersion));
}

std::string FileId::ToString() const { return IsNil() ? "<nil>" : Version::ToString(); }

FileId FileId::FromString(std::string_view text) {
  if (text.empty()) {
    ORVIK_THROW(InvalidArgumentException("Empty FileId"));
  }
  if (text.find(':') == std::string_view::npos) {
    ORVIK_THROW(InvalidArgumentException("Invalid FileId: " + std::string(text)));
  }
  return FileId(Version::FromString(text));
}

const FileIdAndName& EmptyFileIdAndName() {
  static const FileIdAndName empty{FileId(), std::string()};
  return empty;
}

std::ostream& operator<<(std::ostream& stream, const FileId& id) { return stream << id.ToString(); }

std::ostream& operator<<(std::ostream& stream, const VecFileIds& ids) {
  stream << '[';
  for (const FileId& id : ids) {
    stream << ' ' << id;
  }
  return stream << ']';
}

std::string ExceptionArgumentText(const FileId& id) { return id.ToString(); }
