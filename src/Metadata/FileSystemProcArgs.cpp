/*
 * Decodes the argument tuples of the metadata stored procedures into plain structs, and builds and
 * reads the cursors that let a listing resume. Arguments are positional: each reader takes
 * elements strictly in sequence, so the order of the Next calls is the argument format and must
 * change together with the code that builds the tuples. Checks differ by procedure: some readers
 * test the count or the types first, others go straight to the typed getters, and the partial
 * recursive listing has its budgets checked by a separate call.
 */
#include "Metadata/FileSystemProcArgs.h"

#include <algorithm>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Tuple/TupleElement.h"
#include "Metadata/KvHelpers/NodeKvHelper.h"
#include "Metadata/KvHelpers/KvParse.h"

namespace FileSystemProcArgs {

namespace {

bool IsType(const TupleElement& element, TupleElementType type) { return element.GetType() == type; }

// Being noreturn, it lets the checks below run straight on to the next read without a return of
// their own. The offending tuple goes along with the exception.
[[noreturn]] void Refuse(const char* text, const ConstTuple& args) {
  ORVIK_THROW(InvalidArgumentException(text), args);
}

}  // namespace

// An empty cursor means that the listing has not begun, so it maps to the fresh phase instead of
// reading an element that is not there.
uint8_t GetCursorPhase(const ConstTuple& cursor) {
  if (cursor.DataSize() == 0) {
    return kFreshPhase;
  }
  return KvElementAt(cursor, 0).GetUInt8();
}

namespace {

// The key is nested as a single element, giving (phase, (key elements)), not appended element by
// element. CursorEntryKey depends on this when it takes index 1 as the whole key.
Tuple PhaseCursor(uint8_t phase, const ConstTuple& key) {
  Tuple cursor;
  cursor.AppendCompact(TupleElement(phase)).AppendCompact(TupleElement(key));
  return cursor;
}

}  // namespace

Tuple MakeEntryPhaseCursor(const ConstTuple& key) { return PhaseCursor(kEntryPhase, key); }

Tuple MakeNodePhaseCursor(const ConstTuple& key) { return PhaseCursor(kNodePhase, key); }

ConstTuple CursorEntryKey(const ConstTuple& cursor) {
  if (cursor.DataSize() == 0) {
    return ConstTuple();
  }
  return ConstTuple(KvElementAt(cursor, 1));
}

// Compares the id at index 1 of the nested key. An empty cursor yields an empty key, which fails
// the size test and so matches no directory.
bool CursorMatchesDir(const ConstTuple& cursor, const FileId& directory) {
  const ConstTuple key = CursorEntryKey(cursor);
  return key.Size() > 1 && FileId(KvElementAt(key, 1).GetVersion()) == directory;
}

// This cursor is a bare directory-entry key, not the (phase, key) pair built above. An empty one
// is accepted as a start from the beginning.
void EnsureValidGetDirPartialCursor(const ConstTuple& cursor) {
  if (cursor.DataSize() == 0) {
    return;
  }
  // The order matters: validity and size are settled before elements are read, and index 2 is read
  // only when there are at least three elements.
  const bool valid =
      cursor.IsValid() && cursor.Size() > 1 && IsType(KvElementAt(cursor, 0), TupleElementType::UInt8) &&
      (cursor.Size() < 3 || IsType(KvElementAt(cursor, 2), TupleElementType::UInt8)) && KvKeyIsKind40(cursor);
  if (!valid) {
    ORVIK_THROW(InvalidArgumentException("Invalid cursor passed to GetDirPartialRecursiveStoredProc!"), cursor);
  }
}

std::vector<FileId> ToFileIdList(const ConstTuple& ids) {
  std::vector<FileId> list;
  for (KvElementReader reader(ids); reader.HasMore();) {
    list.emplace_back(reader.Next().GetVersion());
  }
  return list;
}

// Here the directory comes before the snapshot, the reverse of ReadGetDirArgs.
ReadDirArgs ReadReadDirArgs(const ConstTuple& args) {
  KvElementReader reader(args);
  ReadDirArgs read;
  read.directory = FileId(reader.Next().GetVersion());
  read.snapshotId = reader.Next().GetUInt32();
  read.nodeIndex = reader.Next().GetUInt32();
  return read;
}

EntryInfoArgs ReadEntryInfoArgs(const ConstTuple& args) {
  KvElementReader reader(args);
  EntryInfoArgs read;
  read.first = ConstTuple(reader.Next());
  read.last = ConstTuple(reader.Next());
  read.snapshotId = reader.Next().GetUInt32();
  read.withAttributes = KvNumberOf(reader.Next()) != 0;
  return read;
}

DirArgs ReadGetDirArgs(const ConstTuple& args) {
  if (args.Size() != 2) {
    Refuse("Unknown arguments for GetDirStoredProc!", args);
  }
  KvElementReader reader(args);
  DirArgs read;
  read.snapshotId = reader.Next().GetUInt32();
  read.directory = FileId(reader.Next().GetVersion());
  return read;
}

namespace {

// Shared by the three recursive listings, whose tuples are (snapshot, target, maxNodes, maxDirs).
// The idList flag decides whether the target is read as a nested tuple of ids or as one id, and
// only the matching field of the result is filled.
RecursiveArgs ReadRecursive(const ConstTuple& args, const char* countText, bool idList) {
  if (args.Size() != 4) {
    Refuse(countText, args);
  }
  KvElementReader reader(args);
  RecursiveArgs read;
  read.snapshotId = reader.Next().GetUInt32();
  const TupleElement target = reader.Next();
  if (idList) {
    read.directories = ToFileIdList(ConstTuple(target));
  } else {
    read.directory = FileId(target.GetVersion());
  }
  read.maxNodes = reader.Next().GetUInt32();
  read.maxDirs = reader.Next().GetUInt32();
  return read;
}

}  // namespace

RecursiveArgs ReadGetDirRecursiveArgs(const ConstTuple& args) {
  RecursiveArgs read = ReadRecursive(args, "Unknown arguments for GetDirRecursiveStoredProc!", false);
  // Only maxDirs is checked here; maxNodes is passed on as it came.
  if (read.maxDirs == 0) {
    Refuse("MaxDirs must be at least 1!", args);
  }
  return read;
}

// Leaves the budgets unchecked; the caller has to pass the result to
// CheckGetDirPartialRecursiveBudgets.
RecursiveArgs ReadGetDirPartialRecursiveArgs(const ConstTuple& args) {
  return ReadRecursive(args, "Unknown arguments for GetDirPartialRecursiveStoredProc!", false);
}

void CheckGetDirPartialRecursiveBudgets(const RecursiveArgs& read, const ConstTuple& args) {
  // Both ends are allowed: 1 and 2000 pass, 0 and 2001 are refused.
  if (read.maxNodes < 1 || read.maxNodes > 2000) {
    Refuse("Limit must be between 1 and 2000!", args);
  }
  if (read.maxDirs == 0) {
    Refuse("MaxDirs must be at least 1!", args);
  }
}

RecursiveArgs ReadGetDirsRecursiveArgs(const ConstTuple& args) {
  RecursiveArgs read = ReadRecursive(args, "Unknown arguments for GetDirsRecursiveStoredProc!", true);
  // Each requested directory counts against the budget: three ids with maxDirs 2 are refused,
  // three with maxDirs 3 pass.
  if (read.directories.size() > read.maxDirs) {
    Refuse("MaxDirs must be at least the number of directories requested!", args);
  }
  return read;
}

ParentDirArgs ReadGetParentDirArgs(const ConstTuple& args) {
  const uint64_t count = args.Size();
  if (count != 2 && count != 3) {
    Refuse("Unknown arguments for GetParentDirStoredProc!", args);
  }
  KvElementReader reader(args);
  ParentDirArgs read;
  read.snapshotId = reader.Next().GetUInt32();
  read.entry = FileId(reader.Next().GetVersion());
  // The count is tested first, so with two arguments the reader is not asked for a third and
  // addChain stays false.
  read.addChain = count == 3 && KvNumberOf(reader.Next()) != 0;
  return read;
}

void ValidateGetParentChainArgs(const ConstTuple& args) {
  if (args.Size() != 2) {
    Refuse("Unknown arguments for GetParentChainStoredProc", args);
  }
  KvElementReader reader(args);
  if (!IsType(reader.Next(), TupleElementType::UInt32)) {
    Refuse("SnapshotId argument is not uint32", args);
  }
  const TupleElement ids = reader.Next();
  if (!IsType(ids, TupleElementType::Tuple)) {
    Refuse("EntryIds argument is not a tuple", args);
  }
  const ConstTuple nested(ids);
  // Has to precede the type check, which reads element 0 of the nested tuple.
  if (nested.Size() == 0) {
    Refuse("EntryIds argument is emtpy", args);
  }
  if (!IsType(KvElementAt(nested, 0), TupleElementType::Version)) {
    Refuse("All EntryIds should be of type FileId", args);
  }
}

// Takes the first id of the nested tuple; later ones do not affect the result.
ParentChainArgs ReadGetParentChainArgs(const ConstTuple& args) {
  ValidateGetParentChainArgs(args);
  KvElementReader reader(args);
  ParentChainArgs read;
  read.snapshotId = reader.Next().GetUInt32();
  read.entry = FileId(KvElementAt(ConstTuple(reader.Next()), 0).GetVersion());
  return read;
}

// Tests each type before a value is used, in argument order, so the first wrong argument decides
// the message. A maxNodes of 0 is refused, while maxDirs is checked for its type alone.
void ValidateGetFwdChainArgs(const ConstTuple& args) {
  if (args.Size() != 5) {
    Refuse("Invalid arguments for GetFwdChains!", args);
  }
  KvElementReader reader(args);
  if (!IsType(reader.Next(), TupleElementType::UInt32)) {
    Refuse("Invalid snapshot id arg!", args);
  }
  if (!IsType(reader.Next(), TupleElementType::Version)) {
    Refuse("Invalid file id arg!", args);
  }
  if (!IsType(reader.Next(), TupleElementType::MemRange)) {
    Refuse("Invalid child arg!", args);
  }
  const TupleElement maxNodes = reader.Next();
  if (!IsType(maxNodes, TupleElementType::UInt32)) {
    Refuse("Invalid maxNodes arg!", args);
  }
  if (maxNodes.GetUInt32() == 0) {
    Refuse("maxNodes param must be atleast 1!", args);
  }
  if (!IsType(reader.Next(), TupleElementType::UInt32)) {
    Refuse("Invalid maxDirs arg!", args);
  }
}

FwdChainArgs ReadGetFwdChainArgs(const ConstTuple& args) {
  ValidateGetFwdChainArgs(args);
  KvElementReader reader(args);
  FwdChainArgs read;
  read.snapshotId = reader.Next().GetUInt32();
  read.parent = FileId(reader.Next().GetVersion());
  read.childName = reader.Next().GetMemRange();
  // Budgets above the maximum are lowered to it, not refused, so a caller may get a smaller chain
  // than it asked for.
  read.maxNodes = std::min(reader.Next().GetUInt32(), kMaxFwdChainNodes);
  read.maxDirs = std::min(reader.Next().GetUInt32(), kMaxFwdChainDirs);
  return read;
}

uint32_t ReadDeleteLocalMetadataArgs(const ConstTuple& args) { return KvElementAt(args, 0).GetUInt32(); }

}  // namespace FileSystemProcArgs
