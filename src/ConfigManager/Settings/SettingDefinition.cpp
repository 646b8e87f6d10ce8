#include "ConfigManager/Settings/SettingDefinition.h"

#include <locale>
#include <map>
#include <ostream>
#include <string>

#include <boost/lexical_cast.hpp>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Utils/TextUtils.h"

namespace Config {

namespace {

constexpr const char* kValidationFailedMessage = "Invalid value! Setting validation failed.";

// Filled on first use, before any hook reads them, and never changed.
const std::map<std::string, std::string>& BoolWords() {
  static const std::map<std::string, std::string> kBoolWords = {
      {"true", "1"}, {"yes", "1"}, {"false", "0"}, {"no", "0"}};
  return kBoolWords;
}

const std::map<std::string, std::string>& OptionalBoolDigits() {
  static const std::map<std::string, std::string> kOptionalBoolDigits = {{"1", "1"}, {"0", "2"}};
  return kOptionalBoolDigits;
}

// A text default made from a C string carries the string's terminating NUL
// as its last byte; no setting's text ends in one, so it is dropped and
// TupleElement("") reads back as the empty text.
Tuple DefaultTuple(const TupleElement& element) {
  Tuple tuple;
  const MemRange text = element.GetType() == TupleElementType::String ? element.GetMemRange() : MemRange();
  if (text.Size() != 0 && text.Data()[text.Size() - 1] == '\0') {
    tuple.Append(TupleElement(text.Data(), text.Size() - 1));
  } else {
    tuple.Append(element);
  }
  return tuple;
}

}  // namespace

SettingDefinition::SettingDefinition(const std::string& settingTarget, const std::string& settingName,
                                     const TupleElement& defaultElement, Effect settingEffect, Edit settingEdit,
                                     uint8_t settingCategory, Encryption settingEncryption, uint8_t settingLocality,
                                     const std::string& settingDescription,
                                     const std::string& settingTypeDescription, SettingValidator settingValidator,
                                     SettingInputParser settingInputParser,
                                     SettingDisplayFormatter settingDisplayFormatter)
    : target(settingTarget),
      name(settingName),
      effect(settingEffect),
      edit(settingEdit),
      category(settingCategory),
      description(settingDescription),
      typeDescription(settingTypeDescription),
      validator(std::move(settingValidator)),
      inputParser(std::move(settingInputParser)),
      displayFormatter(std::move(settingDisplayFormatter)),
      encryption(settingEncryption),
      localityFlags(settingLocality),
      defaultValue(DefaultTuple(defaultElement)) {}

SettingDefinition::SettingDefinition(const std::string& settingTarget, const std::string& settingName,
                                     const TupleElement& defaultElement, Effect settingEffect, Edit settingEdit,
                                     uint8_t settingCategory, const std::string& settingDescription,
                                     const std::string& settingTypeDescription, SettingValidator settingValidator,
                                     SettingInputParser settingInputParser,
                                     SettingDisplayFormatter settingDisplayFormatter, Encryption settingEncryption,
                                     uint8_t settingLocality)
    : SettingDefinition(settingTarget, settingName, defaultElement, settingEffect, settingEdit, settingCategory,
                        settingEncryption, settingLocality, settingDescription, settingTypeDescription,
                        std::move(settingValidator), std::move(settingInputParser),
                        std::move(settingDisplayFormatter)) {}

TupleElementType SettingDefinition::GetType() const { return defaultValue.Get(0).GetType(); }

std::string SettingDefinition::GetFullName() const { return JoinTargetAndName(target, name); }

bool SettingDefinition::Validate(const Setting& setting) const { return setting.Fits(*this); }

std::string SettingDefinition::ParseInput(const std::string& text, const std::string& context) const {
  return inputParser ? inputParser(text, context) : text;
}

std::string SettingDefinition::FormatValue(const std::string& text) const {
  return displayFormatter ? displayFormatter(text) : text;
}

Setting SettingDefinition::CreateFromText(const std::string& text) const {
  const std::string fullName = GetFullName();
  Setting setting;
  switch (GetType()) {
    case TupleElementType::UInt32: {
      if (StartsWith(text, "-")) {
        ORVIK_THROW(SettingNegativeValueException(target, name));
      }
      uint32_t number = 0;
      if (!TryParseUInt32(text, number)) {
        ORVIK_THROW(SettingNonNumericValueException(target, name, text));
      }
      setting = Setting(fullName, number);
      break;
    }
    case TupleElementType::UInt64: {
      if (StartsWith(text, "-")) {
        ORVIK_THROW(SettingNegativeValueException(target, name));
      }
      uint64_t number = 0;
      if (!TryParseUInt64(text, number)) {
        ORVIK_THROW(SettingNonNumericValueException(target, name, text));
      }
      setting = Setting(fullName, number);
      break;
    }
    case TupleElementType::String:
      setting = Setting(fullName, text);
      break;
    default:
      ORVIK_THROW(InvalidArgumentException("Unsupported setting type: " + SettingTypeName(GetType())), fullName);
  }
  if (!Validate(setting)) {
    ORVIK_THROW(
        SettingValidationFailedException(target, name, kValidationFailedMessage, "Setting.Validation.Generic"));
  }
  return setting;
}

Setting SettingDefinition::CreateSetting(const std::string& text) const { return CreateFromText(text); }

Setting SettingDefinition::CreateSetting(const int& number) const { return CreateFromText(std::to_string(number)); }

Setting SettingDefinition::CreateSetting(const unsigned int& number) const {
  return CreateFromText(std::to_string(number));
}

Setting SettingDefinition::CreateSetting(const unsigned long& number) const {
  return CreateFromText(std::to_string(number));
}

Setting SettingDefinition::CreateSetting(const MultiString& texts) const {
  if (GetType() != TupleElementType::Tuple) {
    ORVIK_THROW(InvalidArgumentException(), "Unsupported setting type: ", SettingTypeName(GetType()));
  }
  Setting setting(GetFullName(), texts);
  if (!Validate(setting)) {
    ORVIK_THROW(InvalidArgumentException(kValidationFailedMessage));
  }
  return setting;
}

Setting SettingDefinition::CreateSetting(const Setting& setting) const {
  Setting created;
  switch (setting.GetType()) {
    case TupleElementType::String:
      created = CreateSetting(setting.GetStringValue());
      break;
    case TupleElementType::UInt32: {
      const unsigned int number = setting.GetUInt32();
      created = CreateSetting(number);
      break;
    }
    case TupleElementType::UInt64: {
      const unsigned long number = setting.GetUInt64();
      created = CreateSetting(number);
      break;
    }
    case TupleElementType::Tuple:
      created = CreateSetting(setting.GetStringList());
      break;
    default:
      ORVIK_THROW(AssertionFailedException());
  }
  if (!Validate(created)) {
    ORVIK_THROW(InvalidArgumentException(kValidationFailedMessage));
  }
  return created;
}

std::ostream& operator<<(std::ostream& stream, const SettingDefinition& definition) {
  return stream << definition.GetFullName();
}

Setting MakeDefaultSetting(const SettingDefinition& definition) {
  return Setting::Deserialize(definition.target, definition.name, definition.defaultValue.Get(0));
}

std::string EffectName(SettingDefinition::Effect effect) {
  switch (effect) {
    case SettingDefinition::Effect::Immediate:
      return "Immediate";
    case SettingDefinition::Effect::AfterRestart:
      return "AfterRestart";
    default:
      return "";
  }
}

std::string EditName(SettingDefinition::Edit edit) {
  switch (edit) {
    case SettingDefinition::Edit::No:
      return "No";
    case SettingDefinition::Edit::Yes:
      return "Yes";
    case SettingDefinition::Edit::Admin:
      return "Admin";
    default:
      return "";
  }
}

std::string SettingTypeName(TupleElementType type) {
  switch (type) {
    case TupleElementType::String:
      return "String";
    case TupleElementType::UInt32:
      return "Uint32";
    case TupleElementType::UInt64:
      return "Uint64";
    case TupleElementType::Tuple:
      return "MultiString";
    default:
      return "<unknown>";
  }
}

bool IsBooleanFlag(const TupleElement& element) {
  return element.GetType() == TupleElementType::UInt32 && element.GetUInt32() <= 1;
}

bool IsUInt32(const TupleElement& element) { return element.GetType() == TupleElementType::UInt32; }

SettingValidator UInt32Between(uint32_t low, uint32_t high) {
  return [low, high](const TupleElement& element) {
    return IsUInt32(element) && element.GetUInt32() >= low && element.GetUInt32() <= high;
  };
}

std::string ParseBoolText(const std::string& text, const std::string& /*context*/) {
  std::string lower = text;
  const std::locale locale;
  std::use_facet<std::ctype<char>>(locale).tolower(lower.data(), lower.data() + lower.size());
  const auto& words = BoolWords();
  const auto word = words.find(lower);
  return word == words.end() ? lower : word->second;
}

std::string ParseOptionalBoolText(const std::string& text, const std::string& context) {
  const std::string parsed = ParseBoolText(text, context);
  const auto& digits = OptionalBoolDigits();
  const auto digit = digits.find(parsed);
  return digit == digits.end() ? parsed : digit->second;
}

template <DataSizeParser::Mode mode>
std::string ParseDataSizeText(const std::string& text, const std::string& /*context*/) {
  return std::to_string(DataSizeParser::ParseInternal(text, mode));
}

template <bool decimal>
std::string FormatDataSizeText(const std::string& text) {
  return FormatSizeWithUnit(boost::lexical_cast<uint64_t>(text), decimal);
}

template std::string ParseDataSizeText<DataSizeParser::Mode::Auto>(const std::string&, const std::string&);
template std::string ParseDataSizeText<DataSizeParser::Mode::Binary>(const std::string&, const std::string&);
template std::string ParseDataSizeText<DataSizeParser::Mode::Decimal>(const std::string&, const std::string&);
template std::string FormatDataSizeText<false>(const std::string&);
template std::string FormatDataSizeText<true>(const std::string&);

}  // namespace Config
