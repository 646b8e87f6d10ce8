/*
 * Pins down how version numbers are named, mapped to key stacks, parsed from text and kept in one
 * context for the whole process. Most tests walk a table of inputs and expected results, and
 * refusals go through ThrownBy, which hands back the message and extras of the exception. Version
 * 5 is the one input whose outcome depends on the build, so it is kept out of the support and
 * parsing tables and tested against IsDevelopmentBuild. Tests that change the process context do
 * so under a ScopedKelsumContext, because other tests expect to find that context unknown.
 */
#include "Common/Kelsum/KelsumVersion.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Common/BasicTypes/ExecutableVersion.h"
#include "Common/Exceptions.h"
#include "Common/Kelsum/KelsumCapabilities.h"
#include "unit/Common/VersionTestSupport.h"

namespace {

bool IsDevelopmentBuild() { return CurrentExecutableVersion.version.IsDevelopmentBuild(); }

TEST(KelsumVersionTest, NamedVersionsAndRoles) {
  const std::vector<std::pair<KelsumVersion, uint16_t>> named{
      {KelsumVersion::Unknown, 0}, {KelsumVersion::V3, 3},  {KelsumVersion::V4, 4}, {KelsumVersion::V6, 6},
      {KelsumVersion::V7, 7},      {KelsumVersion::V8, 8},  {KelsumVersion::V9, 9}, {KelsumVersion::V10, 10},
      {KelsumVersion::V11, 11},    {KelsumVersion::V12, 12}};
  for (const auto& [version, value] : named) {
    EXPECT_EQ(version.Value(), value);
    EXPECT_EQ(version.ToString(), std::to_string(value));
  }
  // Latest stays at 11 although 12 has a name, which is why V12 compares greater than Latest below
  // and is refused by the support check.
  EXPECT_EQ(KelsumVersion::Latest, KelsumVersion::V11);
  EXPECT_EQ(KelsumVersion::Default, KelsumVersion::V10);
  EXPECT_EQ(KelsumVersion(), KelsumVersion::Unknown);
  EXPECT_LT(KelsumVersion::V4, KelsumVersion::V7);
  EXPECT_GT(KelsumVersion::V12, KelsumVersion::Latest);
  EXPECT_EQ(VersionNumberToString(KeyStackV3), "3");
  // 65535 is the largest 16-bit value, so numbers without a name still turn into plain decimal
  // text.
  EXPECT_EQ(VersionNumberToString(65535), "65535");
}

TEST(KelsumVersionTest, OnlyVersionFiveIsExcluded) {
  EXPECT_EQ(ExcludedKelsumVersions(), std::set<KelsumVersion>{KelsumVersion(5)});
}

// ---- Key-stack mapping --------------------------------------------------------

TEST(KelsumVersionTest, MapsEachSupportedRangeToItsKeyStack) {
  // The index is the version number: 0 is unknown, 1 to 3 give V1, 4 to 6 give V2 and 7 to 11 give
  // V3. Versions 1, 2 and 5 have a key stack here even though the support check treats them
  // differently.
  const KeyStackVersion expected[] = {KeyStackUnknown, KeyStackV1, KeyStackV1, KeyStackV1, KeyStackV2, KeyStackV2,
                                      KeyStackV2,      KeyStackV3, KeyStackV3, KeyStackV3, KeyStackV3, KeyStackV3};
  // The bound is the last index of the table, so a new version needs both an entry there and a
  // higher bound here.
  for (uint16_t v = 0; v <= 11; ++v) {
    SCOPED_TRACE(v);
    EXPECT_EQ(MakeKeyStackVersion(KelsumVersion(v)), expected[v]);
  }
}

TEST(KelsumVersionTest, RefusesKeyStackAboveLatest) {
  // 12 is the first number above Latest and is refused despite its name; 65535 is the top of the
  // 16-bit range.
  for (uint16_t v : {12, 13, 65535}) {
    const Thrown error = ThrownBy<KelsumVersionException>([&] { (void)MakeKeyStackVersion(KelsumVersion(v)); });
    EXPECT_EQ(error.message, "Unable to construct keystack from kelsum version");
    // The extras carry the refused number first and then the highest version that maps, 11.
    EXPECT_EQ(error.extras, (std::vector<std::string>{std::to_string(v), "11"}));
  }
}

TEST(KelsumVersionTest, KeyStackVersionKnownness) {
  EXPECT_EQ(KeyStackVersion{}, KeyStackUnknown);
  EXPECT_FALSE(IsKeyStackVersionKnown(KeyStackUnknown));
  EXPECT_TRUE(IsKeyStackVersionKnown(KeyStackV1));
  EXPECT_TRUE(IsKeyStackVersionKnown(KeyStackV3));
}

// ---- Supported versions and parsing ------------------------------------------

TEST(KelsumVersionTest, SupportedRange) {
  // Both edges are covered: 2 and 3 at the bottom, 11 and 12 at the top.
  const std::map<uint16_t, bool> supported{{0, false}, {1, false}, {2, false}, {3, true},   {4, true},     {6, true},
                                           {7, true},  {10, true}, {11, true}, {12, false}, {65535, false}};
  for (const auto& [v, expected] : supported) {
    EXPECT_EQ(IsSupportedKelsumVersion(KelsumVersion(v)), expected) << v;
  }
  // The excluded version is refused except in a development build.
  EXPECT_EQ(IsSupportedKelsumVersion(KelsumVersion(5)), IsDevelopmentBuild());
}

// One text and the number it must parse to. The result is an int so that -1 can mark a refusal
// without clashing with a 16-bit version.
struct ParseCase {
  std::string text;
  int expected;  // -1: refused
};
// GoogleTest finds this by argument-dependent lookup; PrintToString escapes unprintable bytes, so
// a case holding a raw byte stays readable in the output.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.text); }

class KelsumVersionParseTest : public testing::TestWithParam<ParseCase> {};

TEST_P(KelsumVersionParseTest, ParsesOnlySupportedSixteenBitNumbers) {
  const ParseCase& c = GetParam();
  if (c.expected >= 0) {
    EXPECT_EQ(ParseKelsumVersion(c.text), KelsumVersion(static_cast<uint16_t>(c.expected)));
    return;
  }
  const Thrown error = ThrownBy<InvalidArgumentException>([&] { (void)ParseKelsumVersion(c.text); });
  EXPECT_EQ(error.message, "Invalid version: " + c.text);
}

// A minus sign wraps within 16 bits, so "-65533" is 65536 - 65533 = 3 and passes. Too large a
// number is not wrapped: "65539" would also come out as 3 but is refused. "12" and "2" fit the
// type and fail only the support check. Leading zeros do not count towards a length limit. The
// literal with the raw byte is split in two because a hex escape would otherwise swallow the
// digits after it.
INSTANTIATE_TEST_SUITE_P(Texts, KelsumVersionParseTest,
                         testing::Values(ParseCase{"10", 10}, ParseCase{"3", 3}, ParseCase{"11", 11},
                                         ParseCase{"+7", 7}, ParseCase{"007", 7}, ParseCase{"-65533", 3},
                                         ParseCase{" 7", -1}, ParseCase{"7 ", -1}, ParseCase{"7a", -1},
                                         ParseCase{"", -1}, ParseCase{"65536", -1}, ParseCase{"65539", -1},
                                         ParseCase{"12", -1}, ParseCase{"2", -1}, ParseCase{"0", -1},
                                         ParseCase{"3.0", -1}, ParseCase{"-", -1}, ParseCase{"+", -1},
                                         ParseCase{"--3", -1}, ParseCase{"0000000000000000011", 11},
                                         // A byte below '0' behind five digits (a conversion that
                                         // multiplies before it checks overflowed int on it).
                                         ParseCase{"\xb0"
                                                   "00010",
                                                   -1},
                                         ParseCase{"1/00010", -1}));

TEST(KelsumVersionTest, ParsesTheExcludedVersionOnlyInDevelopmentBuilds) {
  if (IsDevelopmentBuild()) {
    EXPECT_EQ(ParseKelsumVersion("5"), KelsumVersion(5));
  } else {
    EXPECT_EQ(ThrownBy<InvalidArgumentException>([] { (void)ParseKelsumVersion("5"); }).message,
              "Invalid version: 5");
  }
}

TEST(KelsumVersionTest, ReadsTheVersionFromInitialisationParameters) {
  // Without the "kelsumVersion" key the default, 10, is returned; other keys are ignored.
  EXPECT_EQ(GetKelsumVersion({}), KelsumVersion::Default);
  EXPECT_EQ(GetKelsumVersion({{"other", "7"}}), KelsumVersion::V10);
  EXPECT_EQ(GetKelsumVersion({{"kelsumVersion", "7"}}), KelsumVersion::V7);
  // No support check here.
  EXPECT_EQ(GetKelsumVersion({{"kelsumVersion", "12"}}), KelsumVersion::V12);
  // The minus sign wraps here too: 65536 - 1 = 65535.
  EXPECT_EQ(GetKelsumVersion({{"kelsumVersion", "-1"}}), KelsumVersion(65535));
  // These fail as numbers, not as versions, and the message names the parameter instead of its
  // value.
  for (const char* bad : {"abc", "", "65536", " 7", "7x"}) {
    const Thrown error = ThrownBy<InvalidArgumentException>([&] {
      (void)GetKelsumVersion({{"kelsumVersion", bad}});
    });
    EXPECT_EQ(error.message, "Invalid argument \"kelsumVersion\"!") << bad;
  }
}

// ---- Process-wide context -----------------------------------------------------

TEST(KelsumContextTest, UnknownUntilSet) {
  const KelsumContext context;
  EXPECT_FALSE(context.IsKelsumVersionKnown());
  const Thrown error = ThrownBy<AssertionFailedException>([&] { (void)context.GetKelsumVersion(); });
  EXPECT_EQ(error.message, "Querying the kelsum version before it is known.");

  KelsumContext set;
  // Covers assignment over an unknown context; the last check of this test covers copying.
  set = KelsumContext(KelsumVersion::V8);
  EXPECT_TRUE(set.IsKelsumVersionKnown());
  EXPECT_EQ(set.GetKelsumVersion(), KelsumVersion::V8);
  EXPECT_EQ(KelsumContext(set).GetKelsumVersion(), KelsumVersion::V8);
}

TEST(KelsumContextTest, ProcessContextAndKeyStackStartUnknown) {
  // Equal addresses show that each call returns the same object, which is what lets other tests
  // assign through the returned reference.
  EXPECT_EQ(&GetKelsumContext(), &GetKelsumContext());
  EXPECT_FALSE(GetKelsumContext().IsKelsumVersionKnown());
  EXPECT_EQ(CurrentKeyStackVersion().load(), KeyStackUnknown);
}

TEST(KelsumContextTest, ResolveKeyStackVersionUsesTheContextOnlyWhenUnknown) {
  // The process context is unknown at this point, so a known key stack must be returned without
  // asking it; the next call shows that asking throws.
  EXPECT_EQ(ResolveKeyStackVersion(KeyStackV2), KeyStackV2);
  const Thrown error = ThrownBy<AssertionFailedException>([] { (void)ResolveKeyStackVersion(KeyStackUnknown); });
  EXPECT_EQ(error.message, "Querying the kelsum version before it is known.");

  {
    ScopedKelsumContext linked{KelsumContext(KelsumVersion::V9)};
    // Version 9 lies in the range 7 to 11, hence V3. A known V1 on the next line is not replaced
    // by it.
    EXPECT_EQ(ResolveKeyStackVersion(KeyStackUnknown), KeyStackV3);
    EXPECT_EQ(ResolveKeyStackVersion(KeyStackV1), KeyStackV1);
    // Nothing is cached: a changed context is read again.
    GetKelsumContext() = KelsumContext(KelsumVersion::V4);
    EXPECT_EQ(ResolveKeyStackVersion(KeyStackUnknown), KeyStackV2);
  }
  // The end of the scope has put the unknown context back, even though the context was reassigned
  // inside it.
  EXPECT_FALSE(GetKelsumContext().IsKelsumVersionKnown());
}

TEST(KelsumContextTest, ReadersSeeEitherVersionWhileItIsSet) {
  // Starts at one of the two versions the writer stores, so a read before the first store is an
  // expected value too.
  ScopedKelsumContext restore{KelsumContext(KelsumVersion::V7)};
  std::thread writer([] {
    for (int i = 0; i < 20000; ++i) {
      GetKelsumContext() = KelsumContext(i % 2 == 0 ? KelsumVersion::V11 : KelsumVersion::V7);
    }
  });
  // Mismatches are counted and checked once after the loop, which keeps the loop tight and a
  // failure down to one report.
  int unexpected = 0;
  for (int i = 0; i < 20000; ++i) {
    const KelsumVersion seen = GetKelsumContext().GetKelsumVersion();
    unexpected += (seen != KelsumVersion::V7 && seen != KelsumVersion::V11) ? 1 : 0;
  }
  // The writer must end before the scoped context is restored, or a late store would leave a
  // version behind for other tests; destroying a joinable thread would also end the process.
  writer.join();
  EXPECT_EQ(unexpected, 0);
}

}  // namespace
