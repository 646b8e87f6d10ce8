// The argument tuples and cursors of the file-system stored procedures as
// the procedures read and check them. Arguments and cursors come from other
// clients through the hub; the transport hands on only well-formed tuples,
// and a cursor a procedure resumes from is checked before it is followed.
//
// Argument errors throw InvalidArgumentException with the argument tuple as
// the extra value unless a function says otherwise; a missing element of a
// procedure whose arguments are not checked throws std::out_of_range as the
// tuple iterator does.
#pragma once

#include <cstdint>
#include <vector>

#include "Common/Buffers/MemRange.h"
#include "Common/FileId/FileId.h"
#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/Tuple.h"

namespace FileSystemProcArgs {

// ---- The cursor of a GetDir listing ---------------------------------------
//
// (u8 phase, nested directory-entry key): phase 1 resumes the entry-record
// phase at the key, phase 2 the node-range phase. Empty: a fresh listing.

inline constexpr uint8_t kFreshPhase = 0;
inline constexpr uint8_t kEntryPhase = 1;
inline constexpr uint8_t kNodePhase = 2;

/// Element 0 of the cursor; 0 for an empty cursor.
uint8_t GetCursorPhase(const ConstTuple& cursor);
Tuple MakeEntryPhaseCursor(const ConstTuple& key);
Tuple MakeNodePhaseCursor(const ConstTuple& key);
/// The directory-entry key nested in element 1; empty for an empty cursor.
ConstTuple CursorEntryKey(const ConstTuple& cursor);
/// Whether element 1 of the nested key is the directory.
bool CursorMatchesDir(const ConstTuple& cursor, const FileId& directory);

/// A non-empty GetDirPartial cursor: more than one element, elements 0 and
/// 2 one-byte elements, a directory-entry key; else throws "Invalid cursor
/// passed to GetDirPartialRecursiveStoredProc!" with the cursor as extra.
void EnsureValidGetDirPartialCursor(const ConstTuple& cursor);

/// The elements of a nested tuple read as Versions, in order.
std::vector<FileId> ToFileIdList(const ConstTuple& ids);

// ---- Arguments --------------------------------------------------------------

/// "ReadDir": (Version directory, u32 snapshot, u32 client node index); not
/// checked.
struct ReadDirArgs {
  FileId directory;
  uint32_t snapshotId = 0;
  uint32_t nodeIndex = 0;
};
ReadDirArgs ReadReadDirArgs(const ConstTuple& args);

/// "GetEntryInfo": (nested first key, nested last key, u32 snapshot, u8
/// attributes wanted); not checked.
struct EntryInfoArgs {
  ConstTuple first;
  ConstTuple last;
  uint32_t snapshotId = 0;
  bool withAttributes = false;
};
EntryInfoArgs ReadEntryInfoArgs(const ConstTuple& args);

/// "GetDir": exactly (u32 snapshot, Version directory), else "Unknown
/// arguments for GetDirStoredProc!".
struct DirArgs {
  uint32_t snapshotId = 0;
  FileId directory;
};
DirArgs ReadGetDirArgs(const ConstTuple& args);

/// The recursive procedures: (u32 snapshot, Version directory or nested
/// tuple of them, u32 node budget, u32 directory budget).
struct RecursiveArgs {
  uint32_t snapshotId = 0;
  FileId directory;
  /// "GetDirsRecursive" only.
  std::vector<FileId> directories;
  uint32_t maxNodes = 0;
  uint32_t maxDirs = 0;
};
/// Exactly four elements, else "Unknown arguments for
/// GetDirRecursiveStoredProc!"; a directory budget of 0 throws "MaxDirs must
/// be at least 1!".
RecursiveArgs ReadGetDirRecursiveArgs(const ConstTuple& args);
/// Exactly four elements, else "Unknown arguments for
/// GetDirPartialRecursiveStoredProc!". The budgets are checked by
/// CheckGetDirPartialRecursiveBudgets, after the directory check.
RecursiveArgs ReadGetDirPartialRecursiveArgs(const ConstTuple& args);
/// A node budget outside 1 to 2000 throws "Limit must be between 1 and
/// 2000!", a directory budget of 0 "MaxDirs must be at least 1!".
void CheckGetDirPartialRecursiveBudgets(const RecursiveArgs& read, const ConstTuple& args);
/// Exactly four elements, else "Unknown arguments for
/// GetDirsRecursiveStoredProc!"; more ids than the directory budget throws
/// "MaxDirs must be at least the number of directories requested!".
RecursiveArgs ReadGetDirsRecursiveArgs(const ConstTuple& args);

/// "GetParentDir": two or three elements, else "Unknown arguments for
/// GetParentDirStoredProc!".
struct ParentDirArgs {
  uint32_t snapshotId = 0;
  FileId entry;
  bool addChain = false;
};
ParentDirArgs ReadGetParentDirArgs(const ConstTuple& args);

/// "GetParentChains": checked in this order: exactly two elements ("Unknown
/// arguments for GetParentChainStoredProc"), element 0 a u32 ("SnapshotId
/// argument is not uint32"), element 1 a nested tuple ("EntryIds argument
/// is not a tuple"), not empty ("EntryIds argument is emtpy"), its element
/// 0 a Version ("All EntryIds should be of type FileId").
void ValidateGetParentChainArgs(const ConstTuple& args);
struct ParentChainArgs {
  uint32_t snapshotId = 0;
  FileId entry;
};
ParentChainArgs ReadGetParentChainArgs(const ConstTuple& args);

/// "GetFwdChains": checked in this order: exactly five elements ("Invalid
/// arguments for GetFwdChains!"), u32 snapshot ("Invalid snapshot id
/// arg!"), Version parent ("Invalid file id arg!"), blob child name
/// ("Invalid child arg!"), u32 node budget ("Invalid maxNodes arg!"), not 0
/// ("maxNodes param must be atleast 1!"), u32 directory budget ("Invalid
/// maxDirs arg!").
void ValidateGetFwdChainArgs(const ConstTuple& args);
inline constexpr uint32_t kMaxFwdChainNodes = 2000;
inline constexpr uint32_t kMaxFwdChainDirs = 200;
struct FwdChainArgs {
  uint32_t snapshotId = 0;
  FileId parent;
  /// The blob's bytes, viewing the argument tuple.
  MemRange childName;
  /// Capped at kMaxFwdChainNodes and kMaxFwdChainDirs.
  uint32_t maxNodes = 0;
  uint32_t maxDirs = 0;
};
FwdChainArgs ReadGetFwdChainArgs(const ConstTuple& args);

/// "DeleteLocalMetadata": element 0, the u32 client node index; not
/// otherwise checked.
uint32_t ReadDeleteLocalMetadataArgs(const ConstTuple& args);

}  // namespace FileSystemProcArgs
