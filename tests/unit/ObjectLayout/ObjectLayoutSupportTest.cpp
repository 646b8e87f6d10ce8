#include "ObjectLayout/ObjectLayoutSupport.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Kelsum/KelsumCapabilities.h"
#include "Common/Utils/TextUtils.h"

namespace ObjectLayout {
namespace {

TEST(SerializationContextTest, LayoutVersionFollowsTheKelsumVersion) {
  struct Case {
    uint16_t kelsum;
    ObjectLayoutVersion layout;
  };
  const Case cases[] = {{0, ObjectLayoutVersion::V2},  {3, ObjectLayoutVersion::V2},
                        {7, ObjectLayoutVersion::V2},  {8, ObjectLayoutVersion::V3},
                        {12, ObjectLayoutVersion::V3}, {65535, ObjectLayoutVersion::V3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kelsum);
    const SerializationContext context = SerializationContext::Create(KelsumVersion(c.kelsum));
    EXPECT_EQ(context.kelsumVersion, KelsumVersion(c.kelsum));
    EXPECT_EQ(context.layoutVersion, c.layout);
  }
}

TEST(SerializationContextTest, CurrentContextNeedsAKnownKelsumVersion) {
  const KelsumContext saved = GetKelsumContext();
  GetKelsumContext() = KelsumContext();
  try {
    SerializationContext::CreateCurrent();
    FAIL() << "no exception";
  } catch (const AssertionFailedException& error) {
    EXPECT_STREQ(GetOriginalExceptionMessage(error), "Querying the kelsum version before it is known.");
  }
  GetKelsumContext() = KelsumContext(KelsumVersion::V8);
  const SerializationContext current = SerializationContext::CreateCurrent();
  EXPECT_EQ(current.kelsumVersion, KelsumVersion::V8);
  EXPECT_EQ(current.layoutVersion, ObjectLayoutVersion::V3);
  GetKelsumContext() = saved;
}

TEST(KeyStackVersionTest, ByLayoutVersionAndKelsumVersion) {
  EXPECT_EQ(GetKeyStackVersion(KelsumVersion::V7, ObjectLayoutVersion::V2), KeyStackV3);
  EXPECT_EQ(GetKeyStackVersion(KelsumVersion::V8, ObjectLayoutVersion::V2), KeyStackV2);
  EXPECT_EQ(GetKeyStackVersion(KelsumVersion::V6, ObjectLayoutVersion::V2), KeyStackV2);
  EXPECT_EQ(GetKeyStackVersion(KelsumVersion(0), ObjectLayoutVersion::V3), KeyStackV3);
  EXPECT_EQ(GetKeyStackVersion(KelsumVersion::V11, ObjectLayoutVersion::V3), KeyStackV3);
  EXPECT_EQ(GetKeyStackVersion(KelsumVersion::V7, ObjectLayoutVersion::V1), KeyStackUnknown);
  EXPECT_EQ(GetKeyStackVersion(KelsumVersion::V7, static_cast<ObjectLayoutVersion>(9)), KeyStackUnknown);
}

std::string Md5Hex(const std::string& bytes, const void* data) {
  uint8_t digest[16];
  EXPECT_EQ(CalculateMD5(data, bytes.size(), digest), digest);
  return ToHexUpper(std::string_view(reinterpret_cast<const char*>(digest), sizeof(digest)));
}

TEST(CalculateMD5Test, KnownDigests) {
  // RFC 1321 test suite.
  const std::string abc = "abc";
  EXPECT_EQ(Md5Hex(abc, abc.data()), "900150983CD24FB0D6963F7D28E17F72");
  const std::string empty;
  EXPECT_EQ(Md5Hex(empty, nullptr), "D41D8CD98F00B204E9800998ECF8427E");
  const std::string digits = "12345678901234567890123456789012345678901234567890123456789012345678901234567890";
  EXPECT_EQ(Md5Hex(digits, digits.data()), "57EDF4A22BE3C955AC49DA2E2107B67A");
}

// The fields of a layout pointer that the text form uses.
struct TestPointer {
  uint8_t type = 0;
  std::string text;
  std::ostream& ToStream(std::ostream& stream) const { return stream << text; }
};

std::string PointersText(const std::vector<TestPointer>& pointers) {
  std::ostringstream text;
  PointersToStream(text, pointers) << "|";
  return text.str();
}

TEST(PointersToStreamTest, SkipsUnsetSlotsButKeepsTheirIndices) {
  EXPECT_EQ(PointersText({}), "[]|");
  EXPECT_EQ(PointersText({TestPointer{}, TestPointer{}}), "[]|");
  EXPECT_EQ(PointersText({{1, "A"}, {0, "unset"}, {2, "C"}}), "[[0]=A, [2]=C]|");
  EXPECT_EQ(PointersText({{0, "unset"}, {3, "nil"}}), "[[1]=nil]|");
}

}  // namespace
}  // namespace ObjectLayout
