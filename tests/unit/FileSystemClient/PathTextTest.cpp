#include "FileSystem/Client/PathText.h"

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Common/FileSystem/NameForm.h"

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

// A name another client stored stands in paths as one component that
// reads back as that name and no other; any other spelling reads as none.
TEST(PathTextTest, EveryStoredNameStandsInPathsAsOneComponentOfItsOwn) {
  struct Case {
    std::string name;
    std::string component;
  };
  const std::vector<Case> cases = {
      {"plain.txt", "plain.txt"},
      {"\xFF-raw", "\xFF-raw"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"", "\xC0\x80"},
      {".", "\xC0\xAE"},
      {"..", "\xC0\xAE\xC0\xAE"},
      {"...", "..."},
      {"a/b",
       "a\xC0\xAF"
       "b"},
      {"/", "\xC0\xAF"},
      {"../x", "..\xC0\xAFx"},
      // The byte of the escapes, which no UTF-8 text holds, doubled.
      {"a\xC0\xAF"
       "b",
       "a\xC0\xC0\xAF"
       "b"},
      {"\xC0", "\xC0\xC0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.component);
    EXPECT_EQ(NameForm::ComponentOf(c.name), c.component);
    EXPECT_EQ(NameForm::NameOf(c.component), c.name);
  }
  for (const std::string& none :
       {std::string("."), std::string(".."), std::string("\xC0"), std::string("a\xC0"), std::string("\xC0\x41"),
        std::string("\xC0\xAE"
                    "a"),
        std::string("a\xC0\x80"), std::string("\xC0\x80\xC0\x80")}) {
    SCOPED_TRACE(none);
    EXPECT_EQ(NameForm::NameOf(none), std::nullopt);
  }
}

// Lowered as the kelsum compares names, component by component: an escape
// survives and the name it stands for is lowered, a byte of no UTF-8
// sequence stays as it is (two names that differ there are two names), and
// a separator after a cut sequence stays a separator.
TEST(PathTextTest, APathIsLoweredComponentByComponentAsTheStoredNamesAre) {
  struct Case {
    std::string path;
    std::string lowered;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"/Docs//A.TXT/", "/docs//a.txt/"},
      {"\xC3\x84rger/X", "\xC3\xA4rger/x"},
      {"SUB\xC0\xAFKEEP", "sub\xC0\xAFkeep"},
      {"cut\xC3/X", "cut\xC3/x"},
      {"\xFF-RAW", "\xFF-raw"},
      {"A\xC0\xC0\xAF"
       "B",
       "a\xC0\xC0\xAF"
       "b"},
      {"\xC0\x80/\xC0\xAE", "\xC0\x80/\xC0\xAE"},
      {"NO\xC0NAME/B", "NO\xC0NAME/b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(PathText::Lowered(c.path), c.lowered);
  }
}

}  // namespace
