// The dictionaries of entries, sizes and statistics as Python reads them,
// for records the live kelsum of the other tests never shows: a data stream,
// a nil id, a snapshot number of all ones, counters past 32 bits.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "EmbeddedPython.h"
#include "Python/Internal/EntryDictionaries.h"

namespace {

namespace py = pybind11;
using PythonModule::Internal::EntryDict;
using PythonModule::Internal::SizeDict;
using PythonModule::Internal::StatisticsDict;

// Builds native entries and statistics, turns them into Python dictionaries and lets Python
// assertions judge the keys, types and values. Each struct sets just the fields under test, so the
// others show what a default becomes: the stream is given no file id and must read "<nil>". The
// interpreter has to be running before the first dictionary is made, because the dictionaries are
// Python objects.
TEST(EntryDictionariesTest, EntriesOfEveryTypeKeepTheirKeysTypesAndUnsignedValues) {
  python_test::EnsureInterpreter();
  FsEntry stream;
  stream.name = "file:stream";
  stream.type = FsEntry::Type::DataStream;
  // All 32 bits set: Python must see 4294967295, where a signed conversion would give -1.
  stream.snapshotId = 0xFFFFFFFF;
  stream.size = (uint64_t{1} << 40) + 3;
  stream.creationTime = UINT64_MAX;
  stream.isShared = true;
  stream.unixMode = 0100644;
  stream.windowsAttributes = 0x80000000;
  FsEntry link;
  link.name = "l";
  link.type = FsEntry::Type::Link;
  // The number is the first argument here, but the node leads in the text: 9 at node 7 reads
  // "7:9".
  link.fileId = FileId(uint64_t{9}, NodeId{7});
  py::dict scope;
  scope["stream"] = EntryDict(stream);
  scope["link"] = EntryDict(link);
  FsStats stats;
  // 2^33 does not fit 32 bits, so a counter narrowed on its way to Python would read 0.
  stats.files = uint64_t{1} << 33;
  stats.size.data = 5;
  stats.size.externalFilesCount = 2;
  scope["stats"] = StatisticsDict(stats);
  scope["size"] = SizeDict(stats.size);
  python_test::Run(R"(
assert list(stream)[0] == "name" and list(stream)[-1] == "windows_attributes" and len(stream) == 17
assert stream["type"] == "unknown" and not (stream["is_file"] or stream["is_dir"] or stream["is_link"])
assert stream["file_id"] == "<nil>", stream["file_id"]
assert stream["snapshot_id"] == 4294967295 and stream["size"] == (1 << 40) + 3
assert stream["creation_time"] == 2**64 - 1 and stream["windows_attributes"] == 0x80000000
assert stream["is_share"] is True and stream["is_root"] is False and stream["unix_mode"] == 0o100644
assert link["type"] == "link" and link["is_link"] and link["file_id"] == "7:9", link["file_id"]
assert type(link["file_id_external"]) is int and link["file_id_external"] != 0
assert stats == {"entries": {"files": 1 << 33, "dirs": 0, "symlinks": 0}, "size": size}, stats
assert list(size) == ["entries", "data", "storage", "external_files_size", "external_files_count"]
assert size["data"] == 5 and size["external_files_count"] == 2
)",
                   scope);
}

}  // namespace
