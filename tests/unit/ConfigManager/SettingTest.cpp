/*
 * Tests how settings are named, encoded, read, compared, printed, looked up and split into parts.
 * A Setting takes a full name, split at the last dot into target and short name, and keeps its
 * value as one typed element that the readers take out again. Deserialize rebuilds settings from
 * such elements, and the lookup helpers search a SettingList by short name. MakeListParts and
 * GetRequiredListParts carry lists too long for one setting, also when older parts lie in the same
 * store.
 */
#include "ConfigManager/Settings/Setting.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <utility>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

namespace Config {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string Text(const Setting& setting) { return StreamToString(setting); }
std::string Text(const SettingList& settings) { return StreamToString(settings); }

// A name without a dot serves as both target and name, while a leading or trailing dot leaves that
// side empty, so "Target." gives "Target" and "".
TEST(SettingNameTest, SplitsAtTheLastDot) {
  struct Case {
    std::string fullName;
    std::string target;
    std::string name;
  };
  const Case cases[] = {
      {"DataCache.Size", "DataCache", "Size"},
      {"Group.Sub.Size", "Group.Sub", "Size"},
      {"Plain", "Plain", "Plain"},
      {".Size", "", "Size"},
      {"Target.", "Target", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fullName);
    EXPECT_EQ(SplitFullName(c.fullName), std::make_pair(c.target, c.name));
    EXPECT_EQ(GetTargetOfFullName(c.fullName), c.target);
    EXPECT_EQ(GetNameOfFullName(c.fullName), c.name);
  }
  EXPECT_EQ(JoinTargetAndName("DataCache", "Size"), "DataCache.Size");
  EXPECT_EQ(FullSettingName("A.B", "c"), "A.B.c");
}

TEST(SettingTest, ConstructorsSplitTheNameAndEncodeOneElementOfTheirKind) {
  const Setting number32("DataCache.Size", uint32_t{5});
  EXPECT_EQ(number32.target, "DataCache");
  EXPECT_EQ(number32.name, "Size");
  EXPECT_EQ(number32.GetType(), TupleElementType::UInt32);
  EXPECT_EQ(number32.value.Size(), 1u);
  EXPECT_EQ(number32.GetValueString(), "5");
  EXPECT_EQ(number32.GetFullName(), "DataCache.Size");

  const Setting number64("A.B", uint64_t{1} << 40);
  EXPECT_EQ(number64.GetType(), TupleElementType::UInt64);
  EXPECT_EQ(number64.GetUInt64(), uint64_t{1} << 40);
  EXPECT_EQ(number64.GetValueString(), "1099511627776");

  const Setting text("A.B", std::string("hello"));
  EXPECT_EQ(text.GetType(), TupleElementType::String);
  EXPECT_EQ(text.GetStringValue(), "hello");
  EXPECT_EQ(text.GetValueString(), "hello");

  const Setting list("A.B", MultiString{"x", "y z"});
  EXPECT_EQ(list.GetType(), TupleElementType::Tuple);
  EXPECT_THAT(list.GetStringList(), ElementsAre("x", "y z"));
  // List entries are quoted in the value text, so the space inside "y z" cannot pass for a
  // separator; a lone string is printed bare.
  EXPECT_EQ(list.GetValueString(), "(\"x\", \"y z\")");

  const Setting plain("Plain", std::string("v"));
  EXPECT_EQ(plain.GetFullName(), "Plain.Plain");

  const Setting made = MakeSetting<std::string>("Target", "Name", "value");
  EXPECT_EQ(made.GetFullName(), "Target.Name");
  EXPECT_EQ(made.GetStringValue(), "value");
}

// A text element and a list's nested tuple hold 65535 bytes; a longer value
// is refused rather than cut short. A list entry costs four bytes more than
// its text.
TEST(SettingTest, AValueLongerThanOneElementHoldsIsRefused) {
  const std::string longest(0xFFFF, 't');
  EXPECT_TRUE(Setting("A.B", longest).GetStringValue() == longest);
  // Each "x" costs 1 + 4 = 5 bytes, so 65535 / 5 = 13107 entries fill the nested tuple exactly;
  // the one pushed below would take it to 65540.
  const MultiString fullList(0xFFFF / 5, "x");
  EXPECT_EQ(Setting("A.B", fullList).GetStringList().size(), fullList.size());
  MultiString overList = fullList;
  overList.push_back("x");
  // The cases are callables because the constructor itself throws and has to run inside the try
  // block. In the last one a single entry is too long by itself.
  for (const auto& make : std::vector<std::function<Setting()>>{
           [&] { return Setting("A.B", longest + "t"); },
           [&] { return Setting("A.B", overList); },
           [&] { return Setting("A.B", MultiString{longest + "t"}); },
       }) {
    try {
      make();
      // ADD_FAILURE records the miss and lets the loop go on to the next case, where FAIL would
      // leave the test.
      ADD_FAILURE() << "no exception";
    } catch (const InvalidArgumentException& e) {
      EXPECT_STREQ(GetOriginalExceptionMessage(e), "Setting value too large");
    }
  }
}

TEST(SettingTest, ReadersTakeTheNumberTheirWidthAllows) {
  // Readers narrower than the stored number keep its low bits without an error: 0x1'0000'0101
  // gives 0x101 for 32 bits and 0x01 for 8.
  const Setting big("T.n", uint64_t{0x1'0000'0101});
  EXPECT_EQ(big.GetUInt32(), 0x101u);
  EXPECT_EQ(big.GetUInt8(), 1u);
  EXPECT_TRUE(big.GetBool());
  // Only the low 32 bits decide a boolean.
  EXPECT_FALSE(Setting("T.n", uint64_t{0x1'0000'0000}).GetBool());
  EXPECT_FALSE(Setting("T.n", uint32_t{0}).GetBool());
  EXPECT_EQ(Setting("T.n", uint32_t{0xFFFFFFFF}).GetValueString(), "4294967295");
}

TEST(SettingTest, ReadersRefuseAValueOfAnotherKind) {
  // The text "5" is not parsed as a number, because readers go by the stored kind and not by what
  // the text spells.
  const Setting text("T.n", std::string("5"));
  EXPECT_THROW(text.GetUInt32(), std::runtime_error);
  EXPECT_THROW(text.GetStringList(), InvalidArgumentException);
  EXPECT_THROW(Setting("T.n", uint32_t{5}).GetStringValue(), std::runtime_error);
  // A default Setting holds no element whose kind could be reported, so even GetType throws.
  EXPECT_THROW(Setting().GetType(), std::out_of_range);
}

TEST(SettingTest, IsEmptyByKind) {
  EXPECT_TRUE(Setting("T.n", std::string()).IsEmpty());
  EXPECT_FALSE(Setting("T.n", std::string(" ")).IsEmpty());
  // Zero counts as empty for both number widths, so IsEmpty cannot show that a number was set to 0
  // on purpose.
  EXPECT_TRUE(Setting("T.n", uint32_t{0}).IsEmpty());
  EXPECT_TRUE(Setting("T.n", uint64_t{0}).IsEmpty());
  EXPECT_FALSE(Setting("T.n", uint64_t{1}).IsEmpty());
  const Setting emptyList("T.n", MultiString{});
  EXPECT_TRUE(emptyList.IsEmpty());
  EXPECT_EQ(emptyList.GetValueString(), "()");
  EXPECT_FALSE(Setting("T.n", MultiString{""}).IsEmpty());
}

TEST(SettingTest, EqualityNeedsNameKindAndValueText) {
  const Setting a32("T.n", uint32_t{7});
  EXPECT_EQ(a32, Setting("T.n", uint32_t{7}));
  EXPECT_NE(a32, Setting("T.n", uint64_t{7}));
  EXPECT_NE(a32, Setting("T.m", uint32_t{7}));
  EXPECT_NE(a32, Setting("U.n", uint32_t{7}));
  EXPECT_NE(Setting("T.n", std::string("1")), Setting("T.n", std::string("01")));
  // Both print as "7", so the kind alone keeps them apart.
  EXPECT_NE(Setting("T.n", std::string("7")), a32);
  EXPECT_EQ(Setting("T.n", MultiString{"a"}), Setting("T.n", MultiString{"a"}));
}

TEST(SettingTest, CopiesAreIndependent) {
  Setting original("T.n", std::string("before"));
  Setting copy = original;
  // Append adds an element, so the value has to start again from an empty Tuple; otherwise "after"
  // would land behind "before" as a second element.
  original.value = Tuple();
  original.value.Append(TupleElement(std::string("after")));
  original.name = "m";
  EXPECT_EQ(copy.GetStringValue(), "before");
  EXPECT_EQ(copy.name, "n");
}

TEST(SettingTest, PrintsNameAndValue) {
  EXPECT_EQ(Text(Setting("DataCache.Size", uint32_t{5})), "DataCache.Size: 5");
  EXPECT_EQ(Text(SettingList{}), "[]");
  EXPECT_EQ(Text(SettingList{Setting("T.a", uint32_t{1}), Setting("T.b", std::string("x"))}), "[T.a: 1, T.b: x]");
  EXPECT_EQ(Text(Setting("T.l", MultiString{"a", "b"})), "T.l: (\"a\", \"b\")");
}

TEST(SettingDeserializeTest, RebuildsEachKindAndResplitsTheName) {
  // Target and name are joined to "T.a.b" and split again at the last dot, so part of the given
  // name moves into the target.
  const Setting text = Setting::Deserialize("T", "a.b", TupleElement(std::string("v")));
  EXPECT_EQ(text.target, "T.a");
  EXPECT_EQ(text.name, "b");
  EXPECT_EQ(text.GetStringValue(), "v");

  EXPECT_EQ(Setting::Deserialize("T", "n", TupleElement(uint32_t{9})), Setting("T.n", uint32_t{9}));
  EXPECT_EQ(Setting::Deserialize("T", "n", TupleElement(uint64_t{9})), Setting("T.n", uint64_t{9}));

  // List entries may be strings or blobs.
  Tuple list;
  list.Append(TupleElement(std::string("s")));
  const std::string blob = "b\x01";
  list.Append(TupleElement(MemRange(blob.data(), blob.size())));
  const Setting fromList = Setting::Deserialize("T", "l", TupleElement(static_cast<const ConstTuple&>(list)));
  EXPECT_THAT(fromList.GetStringList(), ElementsAre("s", blob));

  const ExtendedSetting extended =
      ExtendedSetting::Deserialize("T", "n", TupleElement(uint32_t{3}), ExtendedSetting::Scope::Local);
  EXPECT_EQ(extended.scope, ExtendedSetting::Scope::Local);
  EXPECT_EQ(extended.GetUInt32(), 3u);
}

TEST(SettingDeserializeTest, RefusesOtherKinds) {
  const std::string blob = "xyz";
  try {
    Setting::Deserialize("T", "n", TupleElement(MemRange(blob.data(), blob.size())));
    FAIL() << "no exception";
  } catch (const AssertionFailedException& error) {
    EXPECT_STREQ(GetOriginalExceptionMessage(error), "Assertion failed.");
  }
  EXPECT_THROW(Setting::Deserialize("T", "n", TupleElement(uint8_t{1})), AssertionFailedException);
  EXPECT_THROW(ExtendedSetting::Deserialize("T", "n", TupleElement::Max(), ExtendedSetting::Scope::Global),
               AssertionFailedException);

  // A tuple is an accepted kind, so this case gets past the check on the outer element and fails
  // at its numeric entry, with a runtime_error about the element type.
  Tuple list;
  list.Append(TupleElement(uint32_t{1}));
  try {
    Setting::Deserialize("T", "l", TupleElement(static_cast<const ConstTuple&>(list)));
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_THAT(GetOriginalExceptionMessage(error), HasSubstr("TupleElement is not a string or mem-range type"));
  }

  Tuple blobValue;
  blobValue.Append(TupleElement(MemRange(blob.data(), blob.size())));
  EXPECT_THROW(Setting::ToString(blobValue), AssertionFailedException);
}

// Holds one list with numbers, a text and a string list for the lookup tests. Two settings share
// the short name Size, and their order matters: DataCache.Size comes first, so lookups give 5 and
// not the 6 of Other.Size.
class SettingLookupTest : public ::testing::Test {
 protected:
  SettingList settings_{
      Setting("DataCache.Size", uint32_t{5}), Setting("Other.Size", uint32_t{6}),
      Setting("T.Big", uint64_t{1} << 33),    Setting("T.Flag", uint32_t{1}),
      Setting("T.Text", std::string("abc")),  Setting("T.List", MultiString{"p", "q"}),
  };
};

TEST_F(SettingLookupTest, FindsTheFirstSettingWithTheShortName) {
  EXPECT_EQ(GetRequiredUInt32("Size", settings_), 5u);
  EXPECT_EQ(GetRequiredUInt64("Big", settings_), uint64_t{1} << 33);
  EXPECT_TRUE(GetRequiredBool("Flag", settings_));
  EXPECT_EQ(GetRequiredString("Text", settings_), "abc");
  EXPECT_THAT(GetRequiredStringList("List", settings_), ElementsAre("p", "q"));
  EXPECT_EQ(GetOptionalUInt32("Size", settings_), 5u);
  EXPECT_EQ(GetOptionalString("Text", settings_), "abc");
}

TEST_F(SettingLookupTest, AbsentNamesThrowOrGiveNothing) {
  EXPECT_EQ(GetOptionalUInt32("Missing", settings_), std::nullopt);
  EXPECT_EQ(GetOptionalString("Missing", settings_), std::nullopt);
  // Lookups use the short name, never the full one.
  try {
    GetRequiredUInt32("DataCache.Size", settings_);
    FAIL() << "no exception";
  } catch (const InvalidKeyException& error) {
    EXPECT_STREQ(GetOriginalExceptionMessage(error), "Invalid key DataCache.Size");
    // The cast throws std::bad_cast if the exception does not carry the wrapper's details. The
    // function recorded is GetConfigSettingValue, not the getter called here.
    const auto& details = dynamic_cast<const ExceptionWrapperBase&>(error);
    EXPECT_THAT(details.Function(), HasSubstr("GetConfigSettingValue"));
  }
  EXPECT_THROW(GetRequiredString("Missing", settings_), InvalidKeyException);
  EXPECT_THROW(GetRequiredUInt64("Missing", settings_), InvalidKeyException);
  EXPECT_THROW(GetRequiredBool("Missing", settings_), InvalidKeyException);
  EXPECT_THROW(GetRequiredStringList("Missing", settings_), InvalidKeyException);
}

// Texts of 16 characters: 20 bytes each in a list, so a part holds fewer
// than 1700 of them.
MultiString ManyTexts(size_t count, char fill) {
  MultiString texts;
  for (size_t i = 0; i < count; ++i) {
    std::string text = std::to_string(i);
    // The index is padded to 16 characters, so 12 with 'x' gives "12" and fourteen x. The entries
    // all differ, which lets a lost, repeated or swapped part show in a comparison.
    text.resize(16, fill);
    texts.push_back(text);
  }
  return texts;
}

// What a store of the parts leaves beside the settings stored before: a part
// of the same name replaces the earlier one, the others stay.
SettingList StoreOver(SettingList stored, const SettingList& parts) {
  for (const Setting& part : parts) {
    const auto same = std::find_if(stored.begin(), stored.end(),
                                   [&](const Setting& setting) { return setting.name == part.name; });
    if (same == stored.end()) {
      stored.push_back(part);
    } else {
      *same = part;
    }
  }
  return stored;
}

TEST(SettingListPartsTest, AListOfAnyLengthIsStoredInPartsThatEachFitASettingAndJoinsBack) {
  struct Case {
    size_t count;
    size_t parts;  // with the empty one that ends the list
  };
  // At 20 bytes a text, 3000 texts take 60000 bytes and need two filled parts, and 20000 take
  // 400000 bytes and need thirteen; the closing part makes 3 and 14. An empty list is the closing
  // part alone.
  for (const Case& c : {Case{0, 1}, Case{1, 2}, Case{3000, 3}, Case{20000, 14}}) {
    SCOPED_TRACE(c.count);
    const MultiString texts = ManyTexts(c.count, 'x');
    const SettingList parts = MakeListParts("T.List", texts);
    ASSERT_EQ(parts.size(), c.parts);
    for (size_t i = 0; i < parts.size(); ++i) {
      EXPECT_EQ(parts[i].target, "T");
      EXPECT_EQ(parts[i].name, ListPartName("List", i));
      // Room is left for what a protection adds: a part holds about half
      // of a value's 64 KiB.
      EXPECT_LT(parts[i].value.DataSize(), 0x9000u);
    }
    // The empty part tells the reader where the list ends, even if parts with higher indexes are
    // still stored.
    EXPECT_TRUE(parts.back().GetStringList().empty());
    EXPECT_TRUE(GetRequiredListParts("List", parts) == texts);
  }
}

TEST(SettingListPartsTest, AShorterListStoredOverALongerOneReadsBackAsTheShorter) {
  // The longer list leaves List to List#13. Storing 5000 texts over it replaces List to List#4,
  // the last of them empty, and List#5 to List#13 keep their old texts. The fills 'a' and 'b' make
  // such a leftover visible if it is read.
  const SettingList longer = MakeListParts("T.List", ManyTexts(20000, 'a'));
  for (size_t count : {size_t{0}, size_t{1}, size_t{2000}, size_t{5000}}) {
    SCOPED_TRACE(count);
    const MultiString shorter = ManyTexts(count, 'b');
    EXPECT_TRUE(GetRequiredListParts("List", StoreOver(longer, MakeListParts("T.List", shorter))) == shorter);
  }
}

TEST(SettingListPartsTest, AListKeptWholeInOneSettingReadsAsBefore) {
  // No empty part closes this list, so the reader must also stop where the next part's name is
  // absent.
  const SettingList stored = {Setting("T.Other", MultiString{"z"}), Setting("T.List", MultiString{"p", "q"})};
  EXPECT_THAT(GetRequiredListParts("List", stored), ElementsAre("p", "q"));
  EXPECT_THROW(GetRequiredListParts("Missing", stored), InvalidKeyException);
}

TEST(SettingListPartsTest, PartNamesAreTheListsNameAndACanonicalIndex) {
  // Index 0 has the bare name, so a first part is found under the same name as a list kept whole.
  EXPECT_EQ(ListPartName("List", 0), "List");
  EXPECT_EQ(ListPartName("List", 12), "List#12");
  EXPECT_EQ(ParseListPartName("List#12"), std::make_optional(std::make_pair(std::string("List"), size_t{12})));
  // The last # starts the index, so a list's own name may contain one.
  EXPECT_EQ(ParseListPartName("A#B#3"), std::make_optional(std::make_pair(std::string("A#B"), size_t{3})));
  // One index has one spelling: 0 belongs to the bare name, and leading zeros, signs and trailing
  // letters are refused. A missing index or an empty list name gives nothing either.
  for (const char* name : {"List", "List#", "#1", "List#0", "List#01", "List#1a", "List#-1", "List#9999999999"}) {
    EXPECT_EQ(ParseListPartName(name), std::nullopt) << name;
  }
}

}  // namespace
}  // namespace Config
