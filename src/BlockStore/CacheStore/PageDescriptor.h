// One page of the data cache as the page index knows it: the block of which
// object it holds, how many bytes, their checksum and version, whether it is
// pinned and, for a dirty page, since when.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "BlockStore/Common/BlockBuffer.h"
#include "Common/BasicTypes/Version.h"
#include "Common/FileId/FileId.h"

namespace BlockStore {

class BackendUpdateListener;

struct PageDescriptor {
  static constexpr uint32_t kLiveSnapshot = 0xFFFFFFFF;
  static constexpr uint64_t kNoPage = 0xFFFFFFFFFFFFFFFF;
  static constexpr uint32_t kNoBlock = 0xFFFFFFFF;
  static constexpr uint32_t kUnknownSize = 0xFFFFFFFF;

  /// Whether the descriptor names a page (a look-up that found nothing
  /// answers a descriptor without one).
  bool HasPage() const { return pageId != kNoPage; }
  ExtendedObjectId GetObject() const { return ExtendedObjectId(objectId, snapshotId); }

  FileId objectId;                      ///< nil when the descriptor names no page
  uint32_t snapshotId = kLiveSnapshot;  ///< kLiveSnapshot: the live object
  uint64_t pageId = kNoPage;
  uint32_t blockId = kNoBlock;
  uint32_t storedBytes = kUnknownSize;
  std::string checksum;  ///< bytes; empty when none is recorded
  Version version;       ///< nil when none is recorded
  bool pinned = false;
  uint64_t modTime = 0;    ///< of a dirty page; 0 for a clean one
  uint64_t dataBytes = 0;  ///< of the block last written; not stored
  /// Told when the upload of a page handed out for write-back ends; not
  /// stored.
  BackendUpdateListener* listener = nullptr;
};

using PageDescriptors = std::vector<PageDescriptor>;

/// "Page(objectId=..., snapshotId=..., pageId=..., blockId=..., storedBytes=...,
/// checksum=<upper-case hex>, version=..., modTime=..., pinned=0|1)".
std::ostream& operator<<(std::ostream& stream, const PageDescriptor& page);
std::string ToString(const PageDescriptor& page);

}  // namespace BlockStore
