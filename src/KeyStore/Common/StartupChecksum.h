// The checksum a store of local metadata starts with. The consistent key
// store and the metadata store's hash stage each keep the checksum of their
// data in a record beside it (Common/Utils/ChecksumRecord.h); at open each
// reads its record its own way and leaves the choice of the start checksum,
// and what damage to report on the way, to ChooseStartupChecksum, so that
// both stores decide alike.
//
// Threads: plain functions; they run on the caller's thread and call the
// caller's functions there.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>

#include "Common/BasicTypes/ExecutableVersion.h"
#include "Common/Utils/Md5Digest.h"
#include "KeyStore/Common/KeyStoreCorruptionError.h"

class ConstTuple;
class Logger;

/// Which state the checksum record was found in.
enum class PersistedChecksumState : uint8_t { Valid = 0, Corrupted = 1, Dirty = 2, Missing = 3 };

/// A checksum record as read; `checksum` counts for Valid and Dirty only.
struct PersistedChecksum {
  PersistedChecksumState state = PersistedChecksumState::Missing;
  Digest checksum{};
};

/// Told of every damage found, with its kind and message; it may throw to
/// refuse the store, and the exception leaves the caller.
using CorruptionHandler = std::function<void(KeyStoreCorruptionError, const std::string&)>;

/// The record's stored value as read from disk (null: there is no record,
/// which logs the warning "No checksum found in the database!"). The value
/// is checked before it is walked (ReadChecksumRecord), which logs what it
/// finds on `logger`.
PersistedChecksum ReadPersistedChecksum(const ConstTuple* value, const Logger& logger);

/// Logs the error's message at error level, then reports LowLevelError
/// "Detected inconsistent local file index.".
void ReportLowLevelError(const std::exception& error, const Logger& logger, const CorruptionHandler& onCorruption);

/// Compares the checksum computed over the data with the one recorded; `exit`
/// names how the store last stopped ("graceful exit"), for the log. Logs the
/// outcome and reports a difference as InvalidChecksum "Mismatched database
/// checksum detected!".
void CompareWithRecord(const Digest& persisted, const Digest& actual, const char* exit, const Logger& logger,
                       const CorruptionHandler& onCorruption);

/// What the choice needs of the store that makes it.
struct StartupChecksumSource {
  /// The store was created empty just now: nothing is read or checked.
  bool emptyStore = false;
  /// A clean record is checked against the data too: a store closed in
  /// order can still be changed on disk before it opens again.
  bool verifyCleanRecord = false;
  /// The software version that created the store's data. From 1.25.0 on the
  /// record is always written, so a missing one was lost, not never written.
  ExecutableVersion::SemVer creatorVersion;
  /// Reads the record (see ReadPersistedChecksum).
  std::function<PersistedChecksum()> readRecord;
  /// Computes the checksum over the data as stored.
  std::function<Digest()> calculate;
  CorruptionHandler onCorruption;
};

/// The checksum to start with:
///   - an empty store: zero;
///   - a clean record: its checksum, trusted; with `verifyCleanRecord` the
///     computed checksum, and when it differs from the recorded one,
///     InvalidChecksum "Mismatched database checksum detected!";
///   - a record left dirty by an ungraceful exit: the computed checksum; when
///     it differs from the recorded one, InvalidChecksum "Mismatched database
///     checksum detected!";
///   - a damaged record: CorruptedChecksumKey "Detected invalid checksum
///     key-value pair!", then the computed checksum;
///   - no record: MissingChecksum "Inconsistent local file index: missing
///     metadata checksum." when the creator always writes one, then the
///     computed checksum.
/// A read or a computation that throws MetadataCorruptedException or
/// DataCorruptedException is reported as a low-level error and counts as
/// zero (a dirty record's checksum is then compared with zero). Other
/// exceptions, and whatever `onCorruption` throws, pass to the caller.
/// Logs on `logger`.
Digest ChooseStartupChecksum(const StartupChecksumSource& source, const Logger& logger);
