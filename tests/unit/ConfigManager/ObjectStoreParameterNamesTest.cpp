#include "ConfigManager/ObjectStoreParameterNames.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(ObjectStoreParameterNamesTest, ExactMembersOnly) {
  for (const std::string name : {"accessKeyId", "secretKey", "provider", "region", "endpoint", "protocol",
                                 "locationConstraint", "virtualAddressing", "bucketName", "proxy", "objectPrefix"}) {
    EXPECT_TRUE(IsObjectStoreParameterName(name)) << name;
  }
  for (const std::string name : {"AccessKeyId", "bucketname", "proxy ", " region", "", "blockSize"}) {
    EXPECT_FALSE(IsObjectStoreParameterName(name)) << "'" << name << "'";
  }
}

}  // namespace
