// Object-store parameter names and the text form of file handles.
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "Common/FileId/FileId.h"
#include "ConfigManager/FileHandleText.h"
#include "ConfigManager/ObjectStoreParameterNames.h"

namespace {

TEST(ObjectStoreParameterNamesTest, ExactMembersOnly) {
  for (const std::string name :
       {"accessKeyId", "secretKey", "provider", "region", "endpoint", "protocol",
        "locationConstraint", "virtualAddressing", "bucketName", "proxy", "objectPrefix"}) {
    EXPECT_TRUE(IsObjectStoreParameterName(name)) << name;
  }
  // Names must match byte for byte: a change of case, a space at either end or an empty name is
  // enough to be refused.
  for (const std::string name :
       {"AccessKeyId", "bucketname", "proxy ", " region", "", "blockSize"}) {
    // The quotes make a leading or trailing space visible in the failure text.
    EXPECT_FALSE(IsObjectStoreParameterName(name)) << "'" << name << "'";
  }
}

std::string HandleText(const FileId& id, uint64_t handle, uint32_t snapshot) {
  std::ostringstream text;
  WriteFileHandleText(text, id, handle, snapshot);
  return text.str();
}

TEST(FileHandleTextTest, SnapshotPartOnlyOutsideTheLiveFileSystem) {
  EXPECT_EQ(HandleText(FileId(), 0, kLiveFileSystemSnapshotId), "File id: <nil> file handle: 0");
  const FileId id(42, 7);
  // The handle prints as unsigned, here 2^64 - 1. Snapshot 0 is still written out, because the
  // part is left off for kLiveFileSystemSnapshotId and not for zero.
  EXPECT_EQ(HandleText(id, 18446744073709551615u, 0),
            "File id: " + id.ToString() + " file handle: 18446744073709551615 (snapshot: 0)");
  EXPECT_EQ(HandleText(id, 5, 4294967294u),
            "File id: " + id.ToString() + " file handle: 5 (snapshot: 4294967294)");
}

}  // namespace
