#include "Metadata/KvHelpers/KvTypes.h"

#include <cstring>
#include <ostream>

std::ostream& operator<<(std::ostream& stream, const TieringData& tiering) {
  return stream << "TieringData("
                << "lastAccessDay=" << tiering.lastAccessDay << ")";
}

std::ostream& operator<<(std::ostream& stream, const FileMetadata& metadata) {
  return stream << "FileMetadata("
                << "size=" << metadata.size << ", creationTime=" << metadata.creationTime
                << ", updateTime=" << metadata.updateTime << ", " << metadata.tiering << ")";
}

bool operator==(const FsEntryAttributeData& a, const FsEntryAttributeData& b) {
  return a.name == b.name && a.visibility == b.visibility && a.value.Size() == b.value.Size() &&
         (a.value.Size() == 0 || std::memcmp(a.value.Data(), b.value.Data(), a.value.Size()) == 0);
}
