#include "FileSystem/Interface/FileHandleText.h"

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "Common/FileId/FileId.h"

namespace {

std::string HandleText(const FileId& id, uint64_t handle, uint32_t snapshot) {
  std::ostringstream text;
  WriteFileHandleText(text, id, handle, snapshot);
  return text.str();
}

TEST(FileHandleTextTest, SnapshotPartOnlyOutsideTheLiveFileSystem) {
  EXPECT_EQ(HandleText(FileId(), 0, kLiveFileSystemSnapshotId), "File id: <nil> file handle: 0");
  const FileId id(42, 7);
  EXPECT_EQ(HandleText(id, 18446744073709551615u, 0),
            "File id: " + id.ToString() + " file handle: 18446744073709551615 (snapshot: 0)");
  EXPECT_EQ(HandleText(id, 5, 4294967294u), "File id: " + id.ToString() + " file handle: 5 (snapshot: 4294967294)");
}

}  // namespace
