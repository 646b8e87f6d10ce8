// The Unix mode and owner of kelsum entries, as the file-system actor shows
// and changes them. The kelsum's metadata has no such fields: the helper
// keeps changed values as reserved extended attributes of the entry through
// a ReservedAttributeStore that the file-system area provides.
#pragma once

#include <cstdint>
#include <string>

#include "Common/Buffers/MemRange.h"
#include "Common/FileId/FileId.h"

class MutableBuffer;

namespace UnixPermissions {

// The owner argument of a change: -1 leaves that id unchanged.
struct Owner {
  int32_t userId = -1;
  int32_t groupId = -1;
};

}  // namespace UnixPermissions

// What the helper reads of an entry and fills in. Link ids have the layout
// and value of a FileId (the directory's id) and are passed as one.
struct UnixEntry {
  FileId linkId;
  FileId fileId;
  uint8_t type = 0;  // 1 file, 2 directory, 3 link, others
  uint32_t unixUserId = 0;
  uint32_t unixGroupId = 0;
  uint32_t unixMode = 0;
};

// The extended-attribute operations of the file-attribute manager that the
// helper uses; failures are the manager's exceptions and pass through.
class ReservedAttributeStore {
 public:
  virtual ~ReservedAttributeStore() = default;
  // Whether the attribute exists; its bytes are then in `value`.
  virtual bool GetAttribute(const FileId& linkId, const FileId& fileId, const std::string& name,
                            MutableBuffer* value) = 0;
  // Creates or replaces the attribute with the given visibility.
  virtual void SetAttribute(const FileId& linkId, const FileId& fileId, const std::string& name, int32_t visibility,
                            const MemRange& value) = 0;
  // Removes the attribute if present.
  virtual void RemoveAttribute(const FileId& fileId, const std::string& name) = 0;
};

class FsPlatformHelperBase {
 public:
  virtual ~FsPlatformHelperBase() = default;
  // Fills the entry's Unix owner and mode.
  virtual void GetUnixPermisssions(UnixEntry* entry) = 0;
  virtual void SetUnixMode(const FileId& linkId, const FileId& fileId, uint32_t mode) = 0;
  virtual void SetUnixOwner(const FileId& linkId, const FileId& fileId, const UnixPermissions::Owner& owner) = 0;
  // Further host-specific attributes; none by default.
  virtual void FillExtraAttributes(UnixEntry* entry);
};
