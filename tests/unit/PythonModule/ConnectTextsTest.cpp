// A listing's cursor token comes back from the caller: one naming a file id
// that the kelsum's layout cannot store would be cut, in the key it becomes,
// to another id (the nil one among them) and resume another listing.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "Common/Kelsum/KelsumVersion.h"
#include "Python/Internal/ConnectTexts.h"
#include "ScopedKeyStackVersion.h"

namespace {

using PythonModule::Internal::CursorToken;
using PythonModule::Internal::ParseCursorToken;

constexpr const char* kStore = "00112233-4455-6677-8899-aabbccddeeff|";

struct TokenCase {
  const char* name;
  KeyStackVersion layout;
  std::string file;
  bool taken;
};

class CursorTokenLayoutTest : public ::testing::TestWithParam<TokenCase> {};

TEST_P(CursorTokenLayoutTest, ATokenIsTakenOnlyWhenItsFileIdFitsTheLayoutAndThenComesBackAsIs) {
  const TokenCase& c = GetParam();
  const ScopedKeyStackVersion layout(c.layout);
  const std::string token = kStore + c.file;
  if (!c.taken) {
    try {
      ParseCursorToken(token);
      FAIL() << "taken: " << token;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Invalid cursor token");
    }
    return;
  }
  const auto cursor = ParseCursorToken(token);
  ASSERT_TRUE(cursor.has_value());
  EXPECT_EQ(CursorToken(*cursor), token);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, CursorTokenLayoutTest,
    ::testing::Values(TokenCase{"NarrowLargestCounter", KeyStackV2, "7:281474976710655", true},
                      TokenCase{"NarrowCounterOneBeyond", KeyStackV2, "7:281474976710656", false},
                      // Its low 48 bits are zero: the key would name the nil id.
                      TokenCase{"NarrowCounterCutToNil", KeyStackV2, "0:9773937091300818944", false},
                      TokenCase{"NarrowLargestNode", KeyStackV2, "65535:1", true},
                      TokenCase{"NarrowNodeOneBeyond", KeyStackV2, "65536:1", false},
                      TokenCase{"WideLargeCounter", KeyStackV3, "0:9773937091300818944", true},
                      TokenCase{"WideLargeNode", KeyStackV3, "4294967295:1", true},
                      TokenCase{"WideNil", KeyStackV3, "0:0", false}),
    [](const ::testing::TestParamInfo<TokenCase>& info) { return std::string(info.param.name); });

}  // namespace
