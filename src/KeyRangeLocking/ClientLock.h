// A node's lock on a kelsum file (a client lock): the whole file or a byte
// range of it, with the forms it takes on its way from the file-locking
// client through the stored procedures into the metadata store.
//
// Tuple layouts (V = a Version element, u8/u32/u64 the integer elements):
//   procedure argument       [V file]  or  [V file, u64 start, u64 end]
//   argument with its level  [u8 form, V file, u8 lockType] + [u64 start, u64 end] for form 2
//   interval keys            whole file: start = end = [u8 1, V file]
//                            range: [u8 2, V file, u64 start] .. [u8 2, V file, u64 end]
//   stored record key        [u8 9, u8 form, V file, u32 owner] + [u64 start, u64 end] for form 2
//   stored record value      [u8 lockType, u64 lockTime]
// The form byte is 1 for a whole-file lock and 2 for a range lock; because it
// leads the interval keys, a file's whole-file lock and its range locks never
// overlap in key order.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <utility>

#include "Common/Buffers/MutableBuffer.h"
#include "Common/FileId/FileId.h"
#include "Common/Tuple/Tuple.h"
#include "KeyRangeLocking/Interface/KeyRangeLockingBase.h"

/// The whole file (no range) or the bytes start..end of it, both as given:
/// nothing checks or normalises them. A plain value.
struct ClientLock {
  struct Range {
    uint64_t start = 0;
    uint64_t end = 0;
    friend bool operator==(const Range&, const Range&) = default;
  };

  FileId fileId;
  std::optional<Range> range;

  /// Same file and either both without range or both with the same range.
  friend bool operator==(const ClientLock&, const ClientLock&) = default;
};

/// Every whole-file lock before every range lock; within each group by file
/// (Version order), range locks of one file by start, then end.
bool operator<(const ClientLock& a, const ClientLock& b);

/// "File id: <file> " and, for a range lock, "Start: <start> End: <end> ".
std::ostream& operator<<(std::ostream& stream, const ClientLock& lock);

/// A client lock as a stored-procedure argument.
struct SerializableClientLock {
  static Tuple Serialize(const ClientLock& lock);
  /// One element: a whole-file lock; three: a range lock. Any other count,
  /// or bytes that are not a well-formed tuple, throw
  /// InvalidArgumentException "Invalid client lock format".
  static ClientLock Deserialize(const ConstTuple& tuple);
};

/// A client lock with the level its client believes it holds.
struct SerializableClientLock2 {
  struct Data {
    ClientLock lock;
    KeyRangeLocking::LockType lockType = KeyRangeLocking::LockType::Nil;
  };

  static Tuple Serialize(const Data& data);
  /// Form 1 gives a whole-file lock, form 2 a range lock; any other form a
  /// lock of the zero file without range. Missing elements throw
  /// std::out_of_range "elementIndex too big"; bytes that are not a
  /// well-formed tuple InvalidArgumentException "Invalid client lock format".
  static Data Deserialize(const ConstTuple& tuple);
};

/// One persisted client lock.
struct ClientLockRecord {
  ClientLock lock;
  NodeId owner = 0;
  KeyRangeLocking::LockType lockType = KeyRangeLocking::LockType::Nil;
  /// Nanoseconds of the system clock since the Unix epoch when the lock was
  /// taken; 0 for a lock re-created by a demotion.
  uint64_t lockTime = 0;
};

/// The start and end key under which a lock manager keeps the lock.
MutableBufferPair MakeIntervalKeys(const ClientLock& lock);
/// The inverse of MakeIntervalKeys: form 2 gives a range lock, any other form
/// a whole-file lock. Bytes that are not a well-formed tuple throw
/// InvalidArgumentException "Invalid client lock format".
ClientLock ClientLockFromIntervalKeys(const ConstTuple& startKey, const ConstTuple& endKey);

/// The record's (key, value). Records that differ only in lock type or time
/// share their key.
std::pair<Tuple, Tuple> SerializeClientLockRecord(const ClientLockRecord& record);
/// Reads a stored record back. Anything but the exact layout above with a
/// lock type from ConcurrentRead to Exclusive is a damaged record:
/// DataCorruptedException "Damaged client lock record" with the key and
/// value bytes in hex as extras. Never reads outside the given bytes.
ClientLockRecord DeserializeClientLockRecord(const ConstTuple& key, const ConstTuple& value);

/// [9, __min__] and [9, __max__]: the bounds of every client-lock record.
MutableBufferPair GetClientLockRecordsRange();
