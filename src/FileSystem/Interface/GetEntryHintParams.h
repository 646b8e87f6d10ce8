// What the file system is given to find an entry again from a direct link:
// the ids the link carries and the entry's name, which finds a replaced entry
// (a new id under the same name in the same directory).
#pragma once

#include <cstdint>
#include <string>

#include "Common/FileId/FileId.h"

struct GetEntryHintParams {
  FileId parentId;
  FileId entryId;
  /// The plain name, or a link's encrypted tail when `nameEncrypted` is 1.
  std::string name;
  uint8_t nameEncrypted = 0;
};
