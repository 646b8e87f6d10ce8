// The kinds of file-system entries and their names, as the file-system
// metadata managers print them.
#pragma once

#include <cstdint>

namespace FsEntry {

/// Stored as one byte; values other than the named ones may be read from
/// damaged or newer metadata.
enum class Type : uint8_t {
  None = 0,
  File = 1,
  Dir = 2,
  Link = 3,
  DataStream = 4,
};

/// "File", "Dir", "Link", "DataStream"; "" for None and any other value.
const char* TypeToString(Type type);

}  // namespace FsEntry
