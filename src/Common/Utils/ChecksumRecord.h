// The stored form of a database checksum: a tuple of the MD5 digest (a byte
// range) and a dirty flag (uint8, 1 while the store is open). The consistent
// key store and the metadata store's hash stage keep one each.
#pragma once

#include "Common/Utils/Md5Digest.h"

class ConstTuple;
class Logger;

/// What a stored checksum record says.
struct ChecksumRecord {
  enum class State : uint8_t {
    Valid,    // closed cleanly: the digest matches the data
    Dirty,    // still marked open: the process ended without closing
    Invalid,  // not a record of this form
  };
  State state = State::Invalid;
  Digest checksum{};
};

/// Reads a record that comes from disk, checking it before walking it, and
/// logs what it found on `logger`: an error naming what is wrong, a warning
/// for an ungraceful exit, a notice for a valid record.
ChecksumRecord ReadChecksumRecord(const ConstTuple& record, const Logger& logger);
