#include "Common/Utils/Utf8.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// What a JSON answer carries for a name of other bytes than UTF-8: each byte
// of no well-formed sequence as the escape of the surrogate Python's
// "surrogateescape" decodes it to (the table is Python's own answer), the
// rest as it is.
TEST(Utf8Test, BytesOfNoUtf8SequenceAreEscapedAsPythonDecodesThem) {
  struct Case {
    std::string text;
    std::string escaped;
  };
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xFF-raw", "\\udcff-raw"},
      {"cut\xC3", "cut\\udcc3"},
      {"\xC3/x", "\\udcc3/x"},
      {"\xED\xA0\x80", "\\udced\\udca0\\udc80"},
      {"\xC0\xAF", "\\udcc0\\udcaf"},
      {"\xE2\x82"
       "A",
       "\\udce2\\udc82A"},
      {"\xF4\x90\x80\x80", "\\udcf4\\udc90\\udc80\\udc80"},
      {"a\x80"
       "b",
       "a\\udc80b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.escaped);
    EXPECT_EQ(EscapeIllFormedUtf8(c.text), c.escaped);
    EXPECT_TRUE(IsValidUtf8(EscapeIllFormedUtf8(c.text)));
    EXPECT_EQ(IsValidUtf8(c.text), c.text == c.escaped);
  }
}

}  // namespace
