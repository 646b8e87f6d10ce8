// The records that travel between the file-system actor and the file-locking
// actor: the open handle that owns a lock, byte-range lock and unlock
// requests, lock listings, and the prelock generators that name further
// files worth locking in the same request.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <stop_token>
#include <vector>

#include "Actors/Fwd.h"
#include "Common/FileId/FileId.h"
#include "Common/Tuple/ConstTuple.h"
#include "ConfigManager/Client/FsEntryType.h"
#include "FileSystem/Interface/FileHandleText.h"
#include "FileSystem/Interface/FileSystemRecords.h"
#include "KeyRangeLocking/Interface/KeyRangeLockingBase.h"

/// WriteFileHandleText of the handle's fields.
std::ostream& operator<<(std::ostream& stream, const FileHandle& handle);

enum class WaitType : uint8_t {
  /// Wait until granted or the wait gives up.
  Blocking = 0,
  /// One attempt.
  NonBlocking = 1,
};

/// A byte-range lock request: bytes offset .. offset + length - 1, or from
/// offset to the end of the file, however it grows, for a length of 0.
struct LockFileParams {
  FileHandle handle;
  uint64_t offset = 0;
  uint64_t length = 0;
  WaitType waitType = WaitType::Blocking;
  KeyRangeLocking::LockType lockType = KeyRangeLocking::LockType::Nil;
  /// A blocking request whose caller stopped waiting (a program interrupted
  /// while it waited) makes no further attempt and ends with false at once,
  /// without waiting for the hub to answer the attempt under way. Empty:
  /// never.
  std::stop_token withdrawal{};
};

/// The last byte of the `length` bytes from `offset`: offset + length - 1;
/// the largest offset for a length of 0, as POSIX record locks read it ("to
/// the end of the file"). A range whose end does not fit in 64 bits would
/// wrap to a low offset and exclude nothing it should:
/// InvalidArgumentException "The byte range runs past the largest offset".
uint64_t LastByteOfRange(uint64_t offset, uint64_t length);

/// "<handle> Offset: <n> Length: <n> WaitType: Blocking|NonBlocking
/// LockType: <name>"; any wait type but Blocking prints as NonBlocking.
std::ostream& operator<<(std::ostream& stream, const LockFileParams& params);

/// A request to release one byte range of a handle, or all of them.
struct UnlockFileParams {
  struct Range {
    uint64_t offset = 0;
    uint64_t length = 0;
  };
  FileHandle handle;
  /// Empty: every byte-range lock of the handle.
  std::optional<Range> range;
};

/// "<handle> Offset: <n> Length: <n>", or "<handle> All byte ranges".
std::ostream& operator<<(std::ostream& stream, const UnlockFileParams& params);

/// Flags of a lock listing, passed on unchanged to the stored procedure.
using ListLocksPolicy = uint8_t;
inline constexpr ListLocksPolicy kListLocksExtended = 1;
inline constexpr ListLocksPolicy kListLocksResolvePaths = 2;

/// One listed lock. Trivially copyable.
struct FileLockEntry {
  FileId fileId;
  KeyRangeLocking::LockType lockType = KeyRangeLocking::LockType::Nil;
  /// Lock id 0 when the listing knows only the node.
  KeyRangeLocking::LockOwner owner;
  /// System-clock nanoseconds since the Unix epoch for stored client locks.
  uint64_t lockTime = 0;
};

/// The entry of one listed-lock record (key [u8 1, V file, u32 node], value
/// [u8 lockType, u64 lockTime]). A key whose element 0 is not 1 gives an
/// entry with the nil FileId, which listings drop. Missing elements throw
/// std::out_of_range "elementIndex too big".
FileLockEntry FileLockEntryFromListRecord(const ConstTuple& key, const ConstTuple& value);

struct FileLocksInfo {
  /// Locks on parent directories; only the older format lists any.
  std::vector<FileLockEntry> parentLocks;
  std::vector<FileLockEntry> fileLocks;
};

namespace PrelockListGen {

/// Given the file-system actor and the file being locked, the other files to
/// lock in the same request. Runs on the file-locking actor.
using Func = std::function<FilePrelockList(const ActorRef& fileSystem, const FileId& file)>;

}  // namespace PrelockListGen
