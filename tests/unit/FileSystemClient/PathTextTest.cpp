#include "FileSystem/Client/PathText.h"

#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(PathTextTest, PathsSplitIntoTheirComponentsAndTheirParent) {
  struct Case {
    std::string path;
    std::deque<std::string> components;
    std::string parent;
    std::string last;
  };
  const std::vector<Case> cases = {
      {"", {}, "", ""},
      {"/", {}, "", ""},
      {"///", {}, "", ""},
      {"a", {"a"}, "", "a"},
      {"/a", {"a"}, "", "a"},
      {"a/", {"a"}, "", "a"},
      {"a/b", {"a", "b"}, "a", "b"},
      {"//a//b//", {"a", "b"}, "//a", "b"},
      {"a/./b/../c", {"a", ".", "b", "..", "c"}, "a/./b/..", "c"},
      {"a b/ c ", {"a b", " c "}, "a b", " c "},
      {"\xFF/\xC3", {"\xFF", "\xC3"}, "\xFF", "\xC3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.path + "\"");
    EXPECT_EQ(PathText::SplitComponents(c.path), c.components);
    const auto [parent, last] = PathText::SplitParent(c.path);
    EXPECT_EQ(parent, c.parent);
    EXPECT_EQ(last, c.last);
    EXPECT_EQ(PathText::IsRoot(c.path), c.components.empty());
  }
}

}  // namespace
