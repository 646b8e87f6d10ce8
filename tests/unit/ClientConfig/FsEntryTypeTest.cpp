/*
 * Checks that the values 1 to 4 give their entry type names, and that 0, 5 and 255 give an empty
 * string.
 */
#include "ConfigManager/Client/FsEntryType.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(FsEntryTypeTest, NamesOfTheEntryTypes) {
  const struct {
    uint8_t value;
    std::string name;
  } cases[] = {{0, ""}, {1, "File"}, {2, "Dir"}, {3, "Link"}, {4, "DataStream"}, {5, ""}, {255, ""}};
  for (const auto& testCase : cases) {
    EXPECT_EQ(FsEntry::TypeToString(static_cast<FsEntry::Type>(testCase.value)), testCase.name)
        << int(testCase.value);
  }
}

}  // namespace
