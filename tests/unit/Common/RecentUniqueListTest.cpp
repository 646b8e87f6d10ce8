#include "Common/Utils/RecentUniqueList.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(RecentUniqueListTest, KeepsTheLastDistinctTexts) {
  RecentUniqueList list(2);
  EXPECT_FALSE(list.IsFull());
  EXPECT_TRUE(list.Add("x"));
  EXPECT_TRUE(list.Add("y"));
  EXPECT_TRUE(list.IsFull());
  EXPECT_FALSE(list.Add("x"));
  EXPECT_TRUE(list.Add("z"));  // drops x, the oldest
  EXPECT_FALSE(list.Contains("x"));
  EXPECT_TRUE(list.Contains("y"));
  EXPECT_TRUE(list.Add("x"));  // drops y
  EXPECT_FALSE(list.Contains("y"));
  EXPECT_TRUE(list.Contains("z"));
}

TEST(RecentUniqueListTest, ComparesWholeTexts) {
  RecentUniqueList list(10);
  EXPECT_TRUE(list.Add(std::string("a\0b", 3)));
  EXPECT_TRUE(list.Add("a"));
  EXPECT_TRUE(list.Add("ab"));
  EXPECT_FALSE(list.Add(std::string("a\0b", 3)));
}

}  // namespace
