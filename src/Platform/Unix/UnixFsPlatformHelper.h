// The Unix mode and owner of entries kept in two reserved attributes:
// "$ov.g" (the mode) and "$ov.c" (user and group id). Absent attributes
// mean the defaults: files rw-r--r--, directories rwxr-xr-x, links
// rwxrwxrwx, owner and group those of the running process; an entry whose
// mode and owner equal the defaults carries neither attribute.
#pragma once

#include <cstdint>
#include <string>

#include "Platform/Unix/FsPlatformHelperBase.h"

class UnixFsPlatformHelper : public FsPlatformHelperBase {
 public:
  static constexpr char kModeAttribute[] = "$ov.g";
  static constexpr char kOwnerAttribute[] = "$ov.c";
  static constexpr int32_t kModeVisibility = -2;
  static constexpr int32_t kOwnerVisibility = 1;

  // `store` is not owned and must outlive the helper. Used by one caller (the
  // file-system actor) at a time; takes no lock.
  explicit UnixFsPlatformHelper(ReservedAttributeStore* store) : store_(store) {}

  void GetUnixPermisssions(UnixEntry* entry) override;
  // Stores the mode, or removes "$ov.g" when the mode is the default of its
  // own file-type bits; writes nothing when the entry already reports it.
  void SetUnixMode(const FileId& linkId, const FileId& fileId, uint32_t mode) override;
  // Stores the merged owner, or clears "$ov.c" when it becomes the process's
  // own; writes nothing when nothing changes.
  void SetUnixOwner(const FileId& linkId, const FileId& fileId, const UnixPermissions::Owner& owner) override;

  // The mode "$ov.g" holds, else the default of the entry type.
  uint32_t GetUnixMode(const FileId& linkId, const FileId& fileId, uint8_t entryType);
  // The owner "$ov.c" holds (-1 ids replaced by the process's), else the
  // process's ids.
  UnixPermissions::Owner GetUnixOwner(const FileId& linkId, const FileId& fileId);

  // 1 file, 2 directory, 3 link, 0 others, from the file-type bits.
  static uint8_t EntryTypeOfMode(uint32_t mode);
  static uint32_t DefaultUnixMode(uint8_t entryType);
  static bool IsDefaultUnixMode(uint32_t mode);
  // One diagnostic line: entry type, permission letters, set-id and sticky.
  static std::string DescribeUnixMode(uint32_t mode);

 private:
  ReservedAttributeStore* store_;
};
