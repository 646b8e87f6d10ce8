/*
 * Writes a page descriptor as name=value text; ToString goes through the stream operator, so both
 * give the same fields.
 */
#include "BlockStore/CacheStore/PageDescriptor.h"

#include <ostream>
#include <sstream>

#include "Common/Utils/TextUtils.h"

namespace BlockStore {

std::ostream& operator<<(std::ostream& stream, const PageDescriptor& page) {
  return stream << "Page(objectId=" << page.objectId.ToString() << ", snapshotId=" << page.snapshotId
                << ", pageId=" << page.pageId << ", blockId=" << page.blockId << ", storedBytes=" << page.storedBytes
                << ", checksum=" << ToHexUpper(page.checksum) << ", version=" << page.version.ToString()
                << ", modTime=" << page.modTime << ", pinned=" << (page.pinned ? 1 : 0) << ")";
}

std::string ToString(const PageDescriptor& page) {
  // A fresh stream has default formatting, so the plain numbers come out decimal whatever flags
  // other streams carry.
  std::ostringstream stream;
  stream << page;
  return stream.str();
}

}  // namespace BlockStore
