#include "Common/Utils/SensitiveText.h"

#include <gtest/gtest.h>

namespace {

TEST(SensitiveTextTest, TheMiddleIsMaskedByLength) {
  const struct {
    const char* text;
    const char* masked;
  } kCases[] = {
      {"", ""},
      {"a", "*"},
      {"abcd", "****"},
      {"abcde", "*****"},  // (5 - 4) / 2 = 0 stay
      {"abcdef", "a****f"},
      {"abcdefghijk", "abc*****ijk"},
      {"abcdefghijkl", "abcd****ijkl"},
      {"AKIAIOSFODNN7EXAMPLE", "AKIA************MPLE"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(MaskSensitiveText(c.text), c.masked) << c.text;
  }
}

}  // namespace
