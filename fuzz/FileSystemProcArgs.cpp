// fuzz-links: MetadataKvHelpers
// fuzz-sources: src/Metadata/FileSystemProcArgs.cpp src/MetaStore/Common/CursorValidation.cpp
// Feeds outside bytes to the argument and cursor decoding of the file-system
// stored procedures: argument tuples and cursors come from other clients
// through the hub. The first byte picks the id layout; the rest is the
// tuple. Bytes that are no well-formed tuple must be refused by the cursor
// check ("Invalid cursor" or "Cursor too large"); a well-formed tuple goes
// through every argument reader and cursor helper, each of which may only
// refuse with InvalidArgumentException, or with the tuple iterator's
// std::out_of_range for a missing element. What a reader accepts must hold
// its bounds, and a cursor built from a key must read back as that key.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "Common/Exceptions.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "Common/Tuple/ConstTuple.h"
#include "MetaStore/Common/CursorValidation.h"
#include "Metadata/FileSystemProcArgs.h"
#include "FuzzCheck.h"

namespace {

template <typename Read>
bool Refusable(Read&& read) {
  try {
    read();
    return true;
  } catch (const InvalidArgumentException&) {
  } catch (const std::out_of_range&) {
  }
  return false;
}

void ReadAsArguments(const ConstTuple& args) {
  using namespace FileSystemProcArgs;
  Refusable([&] { ReadReadDirArgs(args); });
  Refusable([&] { ReadEntryInfoArgs(args); });
  Refusable([&] { ReadGetDirArgs(args); });
  Refusable([&] { ReadGetDirRecursiveArgs(args); });
  Refusable([&] {
    const RecursiveArgs read = ReadGetDirPartialRecursiveArgs(args);
    CheckGetDirPartialRecursiveBudgets(read, args);
    Check(read.maxNodes >= 1 && read.maxNodes <= 2000 && read.maxDirs >= 1);
  });
  Refusable([&] {
    const RecursiveArgs read = ReadGetDirsRecursiveArgs(args);
    Check(read.directories.size() <= read.maxDirs);
  });
  Refusable([&] { ReadGetParentDirArgs(args); });
  Refusable([&] { ReadGetParentChainArgs(args); });
  Refusable([&] {
    const FwdChainArgs read = ReadGetFwdChainArgs(args);
    Check(read.maxNodes >= 1 && read.maxNodes <= kMaxFwdChainNodes && read.maxDirs <= kMaxFwdChainDirs);
  });
  Refusable([&] { ReadDeleteLocalMetadataArgs(args); });
}

void ReadAsCursor(const ConstTuple& cursor) {
  using namespace FileSystemProcArgs;
  Refusable([&] { EnsureValidGetDirPartialCursor(cursor); });
  Refusable([&] {
    GetCursorPhase(cursor);
    const ConstTuple key = CursorEntryKey(cursor);
    Check(key.IsValid());
    CursorMatchesDir(cursor, FileId());
  });
  Refusable([&] { ToFileIdList(cursor); });
  // A cursor made of the bytes as a key reads back as that key.
  const Tuple entry = MakeEntryPhaseCursor(cursor);
  Check(GetCursorPhase(entry) == kEntryPhase);
  const ConstTuple back = CursorEntryKey(entry);
  Check(back.DataSize() == cursor.DataSize() &&
        std::string(back.Data(), back.DataSize()) == std::string(cursor.Data(), cursor.DataSize()));
  Check(GetCursorPhase(MakeNodePhaseCursor(cursor)) == kNodePhase);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  CurrentKeyStackVersion().store((data[0] & 1) != 0 ? KeyStackV3 : KeyStackV2);
  // An exact-size copy, so any read past the input is caught.
  const std::vector<char> bytes(data + 1, data + size);
  const ConstTuple input(bytes.data(), bytes.size());
  bool wellFormed = true;
  try {
    EnsureWellFormedCursor(input);
  } catch (const InvalidArgumentException&) {
    wellFormed = false;
  }
  Check(wellFormed == (input.IsValid() && input.DataSize() <= kMaxCursorBytes));
  if (!input.IsValid()) {
    return 0;
  }
  ReadAsArguments(input);
  ReadAsCursor(input);
  return 0;
}
