#include "ConfigManager/Settings/SettingDefinition.h"

#include <string>

#include <boost/lexical_cast.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Utils/TextUtils.h"

namespace Config {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

SettingDefinition Definition(const std::string& target, const std::string& name, const TupleElement& defaultValue,
                             SettingValidator validator = {}) {
  return SettingDefinition(target, name, defaultValue, SettingDefinition::Effect::Immediate,
                           SettingDefinition::Edit::Yes, 0, "description", "type description", std::move(validator));
}

SettingDefinition Number32(SettingValidator validator = {}) {
  return Definition("DataCache", "Size", TupleElement(uint32_t{1}), std::move(validator));
}
SettingDefinition Number64() { return Definition("DataCache", "Bytes", TupleElement(uint64_t{1})); }
SettingDefinition Text() { return Definition("Net", "Proxy", TupleElement(std::string("none"))); }
SettingDefinition List() {
  Tuple empty;
  return Definition("Net", "Hosts", TupleElement(static_cast<const ConstTuple&>(empty)));
}

TEST(SettingDefinitionTest, DefaultsAndBothArgumentOrders) {
  const SettingDefinition empty;
  EXPECT_EQ(empty.encryption, SettingDefinition::Encryption::Client);
  EXPECT_EQ(empty.localityFlags, 3);
  EXPECT_EQ(empty.effect, SettingDefinition::Effect::Immediate);
  EXPECT_EQ(empty.edit, SettingDefinition::Edit::No);
  EXPECT_EQ(empty.category, 0);
  EXPECT_EQ(empty.defaultValue.Size(), 0u);
  EXPECT_FALSE(empty.validator);

  const SettingDefinition first("T", "n", TupleElement(uint64_t{9}), SettingDefinition::Effect::AfterRestart,
                                SettingDefinition::Edit::Admin, 2, SettingDefinition::Encryption::Common, 1, "d",
                                "td", nullptr, nullptr, nullptr);
  const SettingDefinition second("T", "n", TupleElement(uint64_t{9}), SettingDefinition::Effect::AfterRestart,
                                 SettingDefinition::Edit::Admin, 2, "d", "td", nullptr, nullptr, nullptr,
                                 SettingDefinition::Encryption::Common, 1);
  for (const SettingDefinition* definition : {&first, &second}) {
    EXPECT_EQ(definition->GetFullName(), "T.n");
    EXPECT_EQ(definition->GetType(), TupleElementType::UInt64);
    EXPECT_EQ(definition->effect, SettingDefinition::Effect::AfterRestart);
    EXPECT_EQ(definition->edit, SettingDefinition::Edit::Admin);
    EXPECT_EQ(definition->category, 2);
    EXPECT_EQ(definition->encryption, SettingDefinition::Encryption::Common);
    EXPECT_EQ(definition->localityFlags, 1);
    EXPECT_EQ(definition->description, "d");
    EXPECT_EQ(definition->typeDescription, "td");
    EXPECT_EQ(MakeDefaultSetting(*definition), Setting("T.n", uint64_t{9}));
  }
  EXPECT_EQ(StreamToString(first), "T.n");
  EXPECT_THROW(MakeDefaultSetting(empty), std::out_of_range);
}

TEST(SettingDefinitionTest, ATextDefaultReadsBackWithoutTheNulOfACString) {
  // An element views its bytes: the texts outlive the cases.
  const std::string empty;
  const std::string none = "none";
  const std::pair<TupleElement, std::string> cases[] = {
      {TupleElement(""), ""},
      {TupleElement("none"), "none"},
      {TupleElement(empty), ""},
      {TupleElement(none), "none"},
  };
  for (const auto& [element, text] : cases) {
    const SettingDefinition definition = Definition("Net", "Proxy", element);
    EXPECT_EQ(definition.GetType(), TupleElementType::String) << text;
    EXPECT_EQ(MakeDefaultSetting(definition).GetStringValue(), text);
    EXPECT_EQ(MakeDefaultSetting(definition), Setting("Net.Proxy", text));
  }
}

TEST(SettingDefinitionTest, CopiesCarryHooksAndAnIndependentDefault) {
  int calls = 0;
  SettingDefinition original = Definition("T", "n", TupleElement(std::string("x")), [&calls](const TupleElement&) {
    ++calls;
    return true;
  });
  original.inputParser = [](const std::string& text, const std::string& context) { return text + "|" + context; };
  original.displayFormatter = [](const std::string& text) { return "<" + text + ">"; };
  const SettingDefinition copy = original;
  original.defaultValue = Tuple();
  original.defaultValue.Append(TupleElement(std::string("changed")));

  EXPECT_EQ(MakeDefaultSetting(copy).GetStringValue(), "x");
  EXPECT_EQ(copy.ParseInput("a", "Parsing init parameter"), "a|Parsing init parameter");
  EXPECT_EQ(copy.FormatValue("a"), "<a>");
  copy.CreateSetting(std::string("y"));
  EXPECT_EQ(calls, 1);

  const SettingDefinition plain = Text();
  EXPECT_EQ(plain.ParseInput("a", "ctx"), "a");
  EXPECT_EQ(plain.FormatValue("a"), "a");
}

TEST(SettingDefinitionTest, NamesOfEffectsEditsAndTypes) {
  EXPECT_EQ(EffectName(SettingDefinition::Effect::Immediate), "Immediate");
  EXPECT_EQ(EffectName(SettingDefinition::Effect::AfterRestart), "AfterRestart");
  EXPECT_EQ(EffectName(static_cast<SettingDefinition::Effect>(7)), "");
  EXPECT_EQ(EditName(SettingDefinition::Edit::No), "No");
  EXPECT_EQ(EditName(SettingDefinition::Edit::Yes), "Yes");
  EXPECT_EQ(EditName(SettingDefinition::Edit::Admin), "Admin");
  EXPECT_EQ(EditName(SettingDefinition::Edit::HubOnly), "");
  EXPECT_EQ(SettingTypeName(TupleElementType::String), "String");
  EXPECT_EQ(SettingTypeName(TupleElementType::UInt32), "Uint32");
  EXPECT_EQ(SettingTypeName(TupleElementType::UInt64), "Uint64");
  EXPECT_EQ(SettingTypeName(TupleElementType::Tuple), "MultiString");
  EXPECT_EQ(SettingTypeName(TupleElementType::MemRange), "<unknown>");
}

TEST(SettingDefinitionTest, ValidateChecksNameKindAndValidator) {
  const SettingDefinition definition = Number32([](const TupleElement& value) { return value.GetUInt32() <= 10; });
  EXPECT_TRUE(definition.Validate(Setting("DataCache.Size", uint32_t{10})));
  EXPECT_FALSE(definition.Validate(Setting("DataCache.Size", uint32_t{11})));
  EXPECT_FALSE(definition.Validate(Setting("DataCache.Size", uint64_t{1})));
  EXPECT_FALSE(definition.Validate(Setting("datacache.size", uint32_t{1})));
  EXPECT_FALSE(definition.Validate(Setting("Other.Size", uint32_t{1})));
  EXPECT_TRUE(Setting("DataCache.Size", uint32_t{3}).Fits(definition));
}

// Texts that the numeric definitions take, and what they give.
TEST(SettingDefinitionCreateTest, NumbersFromText) {
  struct Case {
    std::string text;
    uint64_t value;
  };
  const Case cases[] = {{"42", 42}, {"+42", 42}, {"042", 42}, {"0", 0}, {"4294967295", 4294967295}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Setting setting = Number32().CreateSetting(c.text);
    EXPECT_EQ(setting.GetType(), TupleElementType::UInt32);
    EXPECT_EQ(setting.GetUInt32(), c.value);
    EXPECT_EQ(setting.GetFullName(), "DataCache.Size");
  }
  const Setting big = Number64().CreateSetting(std::string("4294967296"));
  EXPECT_EQ(big.GetType(), TupleElementType::UInt64);
  EXPECT_EQ(big.GetUInt64(), 4294967296u);
  EXPECT_EQ(Number64().CreateSetting(std::string("18446744073709551615")).GetUInt64(), 18446744073709551615u);
}

TEST(SettingDefinitionCreateTest, NegativeNumbersAreRefusedWithTheirKey) {
  for (const std::string text : {"-1", "-0", "-", "-abc"}) {
    SCOPED_TRACE(text);
    try {
      Number32().CreateSetting(text);
      FAIL() << "no exception";
    } catch (const SettingNegativeValueException& error) {
      EXPECT_STREQ(GetOriginalExceptionMessage(error), "Invalid value! Negative values are not supported.");
      EXPECT_EQ(error.errorKey, "Setting.Validation.NegativeValue");
      EXPECT_EQ(error.target, "DataCache");
      EXPECT_EQ(error.name, "Size");
    }
  }
  EXPECT_THROW(Number32().CreateSetting(-5), SettingNegativeValueException);
  EXPECT_THROW(Number64().CreateSetting(std::string("-1")), SettingNegativeValueException);
}

TEST(SettingDefinitionCreateTest, NonNumbersAreRefusedQuotingTheText) {
  struct Case {
    SettingDefinition definition;
    std::string text;
  };
  const Case cases[] = {
      {Number32(), ""},           {Number32(), " 5"},   {Number32(), "5 "},
      {Number32(), "+"},          {Number32(), "abc"},  {Number32(), "1.5"},
      {Number32(), "4294967296"}, {Number32(), "0x10"}, {Number64(), "18446744073709551616"},
      {Number64(), "12ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.text + "'");
    try {
      c.definition.CreateSetting(c.text);
      FAIL() << "no exception";
    } catch (const SettingNonNumericValueException& error) {
      EXPECT_EQ(std::string(GetOriginalExceptionMessage(error)),
                "Invalid value! Numeric conversion failed for '" + c.text + "'.");
      EXPECT_EQ(error.errorKey, "Setting.Validation.NonNumericValue");
      EXPECT_EQ(error.target, c.definition.target);
    }
  }
  // Numbers given as numbers are converted through their text.
  EXPECT_THROW(Number32().CreateSetting(4294967296ul), SettingNonNumericValueException);
  EXPECT_EQ(Number32().CreateSetting(7u).GetUInt32(), 7u);
  EXPECT_EQ(Number32().CreateSetting(7).GetUInt32(), 7u);
}

TEST(SettingDefinitionCreateTest, ValidationErrorsAreAlsoCaughtAsTheirBases) {
  try {
    Number32().CreateSetting(std::string("-1"));
    FAIL() << "no exception";
  } catch (const SettingValidationFailedException& error) {
    // The fielded class is reachable from the common class.
    const auto* fielded = dynamic_cast<const SettingValidationFailedException*>(&error);
    ASSERT_NE(fielded, nullptr);
    EXPECT_EQ(fielded->errorKey, "Setting.Validation.NegativeValue");
  }
  EXPECT_THROW(Number32().CreateSetting(std::string("x")), InvalidArgumentException);
}

TEST(SettingDefinitionCreateTest, TextDefinitionsTakeTextAndNumbersAsText) {
  EXPECT_EQ(Text().CreateSetting(std::string("proxy:8080")), Setting("Net.Proxy", std::string("proxy:8080")));
  EXPECT_EQ(Text().CreateSetting(7u), Setting("Net.Proxy", std::string("7")));
  EXPECT_EQ(Text().CreateSetting(-3), Setting("Net.Proxy", std::string("-3")));
  EXPECT_EQ(Text().CreateSetting(std::string()), Setting("Net.Proxy", std::string()));
}

TEST(SettingDefinitionCreateTest, RefusingValidatorGivesTheGenericKey) {
  const SettingDefinition definition =
      Definition("T", "n", TupleElement(std::string("")), [](const TupleElement&) { return false; });
  try {
    definition.CreateSetting(std::string("anything"));
    FAIL() << "no exception";
  } catch (const SettingValidationFailedException& error) {
    EXPECT_STREQ(GetOriginalExceptionMessage(error), "Invalid value! Setting validation failed.");
    EXPECT_EQ(error.errorKey, "Setting.Validation.Generic");
    EXPECT_EQ(error.target, "T");
    EXPECT_EQ(error.name, "n");
  }
  const SettingDefinition limited = Number32([](const TupleElement& value) { return value.GetUInt32() <= 10; });
  EXPECT_EQ(limited.CreateSetting(std::string("10")).GetUInt32(), 10u);
  EXPECT_THROW(limited.CreateSetting(std::string("11")), SettingValidationFailedException);
}

TEST(SettingDefinitionCreateTest, ValidatorAndHookErrorsPassUnchanged) {
  const SettingDefinition definition =
      Definition("T", "n", TupleElement(std::string("")),
                 [](const TupleElement&) -> bool { throw std::logic_error("hook failed"); });
  EXPECT_THROW(definition.CreateSetting(std::string("v")), std::logic_error);
}

TEST(SettingDefinitionCreateTest, ListsOnlyForListDefinitions) {
  const Setting list = List().CreateSetting(MultiString{"a", "b"});
  EXPECT_EQ(list.GetFullName(), "Net.Hosts");
  EXPECT_THAT(list.GetStringList(), ElementsAre("a", "b"));

  try {
    List().CreateSetting(std::string("a"));
    FAIL() << "no exception";
  } catch (const InvalidArgumentException& error) {
    EXPECT_EQ(dynamic_cast<const SettingValidationFailedException*>(&error), nullptr);
    EXPECT_STREQ(GetOriginalExceptionMessage(error), "Unsupported setting type: MultiString");
    EXPECT_THAT(error.what(), HasSubstr("Net.Hosts"));
  }
  try {
    Text().CreateSetting(MultiString{"a"});
    FAIL() << "no exception";
  } catch (const InvalidArgumentException& error) {
    EXPECT_STREQ(GetOriginalExceptionMessage(error), "Invalid argument");
    EXPECT_THAT(error.what(), HasSubstr("String"));
  }

  SettingDefinition refusing = List();
  refusing.validator = [](const TupleElement&) { return false; };
  try {
    refusing.CreateSetting(MultiString{"a"});
    FAIL() << "no exception";
  } catch (const InvalidArgumentException& error) {
    EXPECT_EQ(dynamic_cast<const SettingValidationFailedException*>(&error), nullptr);
    EXPECT_STREQ(GetOriginalExceptionMessage(error), "Invalid value! Setting validation failed.");
  }
}

TEST(SettingDefinitionCreateTest, FromASettingTakesTheDefinitionsName) {
  const Setting fromElsewhere("X.Y", std::string("12"));
  const Setting created = Number32().CreateSetting(fromElsewhere);
  EXPECT_EQ(created, Setting("DataCache.Size", uint32_t{12}));

  EXPECT_EQ(Text().CreateSetting(Setting("X.Y", uint64_t{5})), Setting("Net.Proxy", std::string("5")));
  EXPECT_EQ(Number64().CreateSetting(Setting("X.Y", uint32_t{5})), Setting("DataCache.Bytes", uint64_t{5}));
  EXPECT_THAT(List().CreateSetting(Setting("X.Y", MultiString{"h"})).GetStringList(), ElementsAre("h"));
  // A number never becomes a list.
  EXPECT_THROW(List().CreateSetting(Setting("X.Y", uint32_t{1})), InvalidArgumentException);

  Setting blob;
  blob.target = "X";
  blob.name = "Y";
  const std::string bytes = "ab";
  blob.value.Append(TupleElement(MemRange(bytes.data(), bytes.size())));
  EXPECT_THROW(Text().CreateSetting(blob), AssertionFailedException);
}

TEST(SettingHooksTest, BoolTexts) {
  struct Case {
    std::string text;
    std::string plain;
    std::string optional;
  };
  const Case cases[] = {
      {"YES", "1", "1"}, {"yes", "1", "1"}, {"True", "1", "1"}, {"False", "0", "2"},         {"no", "0", "2"},
      {"0", "0", "2"},   {"1", "1", "1"},   {"2", "2", "2"},    {"Maybe", "maybe", "maybe"}, {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseBoolText(c.text, "ctx"), c.plain);
    EXPECT_EQ(ParseOptionalBoolText(c.text, "ctx"), c.optional);
  }
  EXPECT_EQ(static_cast<int>(OptionalBoolean::Disabled), 2);
}

TEST(SettingHooksTest, DataSizes) {
  EXPECT_EQ(ParseDataSizeText<DataSizeParser::Mode::Binary>("1K", ""), "1024");
  EXPECT_EQ(ParseDataSizeText<DataSizeParser::Mode::Binary>("1KB", ""), "1024");
  EXPECT_EQ(ParseDataSizeText<DataSizeParser::Mode::Auto>("1KB", ""), "1000");
  EXPECT_EQ(ParseDataSizeText<DataSizeParser::Mode::Auto>("1KiB", ""), "1024");
  EXPECT_EQ(ParseDataSizeText<DataSizeParser::Mode::Decimal>("2M", ""), "2000000");
  EXPECT_EQ(ParseDataSizeText<DataSizeParser::Mode::Binary>("512", ""), "512");
  EXPECT_THROW(ParseDataSizeText<DataSizeParser::Mode::Decimal>("1KiB", ""), InvalidArgumentException);
  EXPECT_THROW(ParseDataSizeText<DataSizeParser::Mode::Binary>("1.5K", ""), InvalidArgumentException);

  EXPECT_EQ(FormatDataSizeText<false>("1048576"), FormatSizeWithUnit(1048576, false));
  EXPECT_EQ(FormatDataSizeText<true>("5000000"), FormatSizeWithUnit(5000000, true));
  EXPECT_EQ(FormatDataSizeText<false>("+1536"), FormatSizeWithUnit(1536, false));
  EXPECT_THROW(FormatDataSizeText<false>("1M"), boost::bad_lexical_cast);
  EXPECT_THROW(FormatDataSizeText<false>(""), boost::bad_lexical_cast);

  // The hooks fit the definition's hook types.
  SettingDefinition sized = Number64();
  sized.inputParser = ParseDataSizeText<DataSizeParser::Mode::Binary>;
  sized.displayFormatter = FormatDataSizeText<false>;
  const Setting setting = sized.CreateSetting(sized.ParseInput("64M", "Parsing init parameter"));
  EXPECT_EQ(setting.GetUInt64(), 64u << 20);
  EXPECT_EQ(sized.FormatValue(setting.GetValueString()), FormatSizeWithUnit(64u << 20, false));
}

}  // namespace
}  // namespace Config
