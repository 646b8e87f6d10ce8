#include "ConfigManager/Settings/Setting.h"

#include <algorithm>
#include <iterator>
#include <ostream>
#include <string>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Tuple/TupleElementIterator.h"
#include "ConfigManager/Settings/SettingDefinition.h"

namespace Config {

std::string JoinTargetAndName(const std::string& target, const std::string& name) {
  std::string fullName;
  fullName.reserve(target.size() + 1 + name.size());
  fullName.append(target).append(1, '.').append(name);
  return fullName;
}

std::string FullSettingName(const std::string& target, const std::string& name) {
  return JoinTargetAndName(target, name);
}

std::pair<std::string, std::string> SplitFullName(const std::string& fullName) {
  const size_t dot = fullName.rfind('.');
  if (dot == std::string::npos) {
    return {fullName, fullName};
  }
  return {fullName.substr(0, dot), fullName.substr(dot + 1)};
}

std::string GetTargetOfFullName(const std::string& fullName) { return SplitFullName(fullName).first; }

std::string GetNameOfFullName(const std::string& fullName) { return SplitFullName(fullName).second; }

namespace {

// A text element, and a list's nested tuple, hold at most 65535 bytes; a
// longer value would be cut short and stored as something else.
constexpr uint64_t kMaxElementBytes = 0xFFFF;

void CheckValueSize(uint64_t bytes) {
  if (bytes > kMaxElementBytes) {
    ORVIK_THROW(InvalidArgumentException("Setting value too large"), bytes);
  }
}

Tuple OneElement(const TupleElement& element) {
  Tuple tuple;
  tuple.Append(element);
  return tuple;
}

Tuple ListElement(const MultiString& texts) {
  Tuple list;
  uint64_t size = 0;
  for (const std::string& text : texts) {
    CheckValueSize(text.size());
    size += TupleElement(text).GetSerializedSize();
  }
  CheckValueSize(size);
  list.Reserve(size);
  for (const std::string& text : texts) {
    list.Append(TupleElement(text));
  }
  return OneElement(TupleElement(static_cast<const ConstTuple&>(list)));
}

MultiString TextsOfList(const TupleElement& element) {
  const ConstTuple list(element);
  MultiString texts;
  texts.reserve(list.Size());
  // One walk over the elements: Get(i) walks from the first element each
  // time, which made reading a list of thousands of entries, as each store
  // of the pinned entries does, cost the square of its length.
  for (TupleElementIterator item(list); item.IsValid(); item.Next()) {
    texts.push_back(item.Get().TextAsString());
  }
  return texts;
}

}  // namespace

Setting::Setting(const std::string& fullName, uint32_t number) : value(OneElement(number)) { SetFullName(fullName); }

Setting::Setting(const std::string& fullName, uint64_t number) : value(OneElement(number)) { SetFullName(fullName); }

Setting::Setting(const std::string& fullName, const std::string& text) {
  CheckValueSize(text.size());
  value = OneElement(TupleElement(text));
  SetFullName(fullName);
}

Setting::Setting(const std::string& fullName, const MultiString& texts) : value(ListElement(texts)) {
  SetFullName(fullName);
}

void Setting::SetFullName(const std::string& fullName) {
  auto [splitTarget, splitName] = SplitFullName(fullName);
  target = std::move(splitTarget);
  name = std::move(splitName);
}

std::string Setting::GetFullName() const { return JoinTargetAndName(target, name); }

TupleElementType Setting::GetType() const { return GetValue().GetType(); }

TupleElement Setting::GetValue() const { return value.Get(0); }

bool Setting::GetBool() const { return static_cast<uint32_t>(GetValue().ScalarAsUint64()) != 0; }

uint8_t Setting::GetUInt8() const { return static_cast<uint8_t>(GetValue().ScalarAsUint64()); }

uint32_t Setting::GetUInt32() const { return static_cast<uint32_t>(GetValue().ScalarAsUint64()); }

uint64_t Setting::GetUInt64() const { return GetValue().ScalarAsUint64(); }

std::string Setting::GetStringValue() const { return GetValue().TextAsString(); }

MultiString Setting::GetStringList() const {
  const TupleElement element = GetValue();
  if (element.GetType() != TupleElementType::Tuple) {
    ORVIK_THROW(InvalidArgumentException(), "Setting is not a list", GetFullName());
  }
  return TextsOfList(element);
}

bool Setting::IsEmpty() const {
  const TupleElement element = GetValue();
  switch (element.GetType()) {
    case TupleElementType::String:
      return element.GetMemRange().Size() == 0;
    case TupleElementType::UInt32:
    case TupleElementType::UInt64:
      return element.ScalarAsUint64() == 0;
    case TupleElementType::Tuple:
      return ConstTuple(element).Size() == 0;
    default:
      return false;
  }
}

std::string Setting::GetValueString() const { return ToString(value); }

bool Setting::Fits(const SettingDefinition& definition) const {
  if (target != definition.target || name != definition.name) {
    return false;
  }
  const TupleElement element = GetValue();
  if (element.GetType() != definition.GetType()) {
    return false;
  }
  return !definition.validator || definition.validator(element);
}

std::string Setting::ToString(const ConstTuple& value) {
  const TupleElement element = value.Get(0);
  switch (element.GetType()) {
    case TupleElementType::String:
      return element.TextAsString();
    case TupleElementType::UInt32:
      return std::to_string(element.GetUInt32());
    case TupleElementType::UInt64:
      return std::to_string(element.GetUInt64());
    case TupleElementType::Tuple:
      return ConstTuple(element).ToString();
    default:
      ORVIK_THROW(AssertionFailedException());
  }
}

Setting Setting::Deserialize(const std::string& target, const std::string& name, const TupleElement& element) {
  const std::string fullName = FullSettingName(target, name);
  switch (element.GetType()) {
    case TupleElementType::String:
      return Setting(fullName, element.TextAsString());
    case TupleElementType::UInt32:
      return Setting(fullName, element.GetUInt32());
    case TupleElementType::UInt64:
      return Setting(fullName, element.GetUInt64());
    case TupleElementType::Tuple:
      return Setting(fullName, TextsOfList(element));
    default:
      ORVIK_THROW(AssertionFailedException());
  }
}

bool Setting::operator==(const Setting& other) const {
  return target == other.target && name == other.name && GetType() == other.GetType() &&
         ToString(value) == ToString(other.value);
}

ExtendedSetting ExtendedSetting::Deserialize(const std::string& target, const std::string& name,
                                             const TupleElement& element, Scope scope) {
  return ExtendedSetting(Setting::Deserialize(target, name, element), scope);
}

std::ostream& operator<<(std::ostream& stream, const Setting& setting) {
  return stream << setting.GetFullName() << ": " << setting.GetValueString();
}

std::ostream& operator<<(std::ostream& stream, const SettingList& settings) {
  stream << "[";
  bool first = true;
  for (const Setting& setting : settings) {
    if (!first) {
      stream << ", ";
    }
    first = false;
    stream << setting;
  }
  return stream << "]";
}

namespace {

const Setting& GetConfigSettingValue(const std::string& name, const SettingList& settings) {
  for (const Setting& setting : settings) {
    if (setting.name == name) {
      return setting;
    }
  }
  ORVIK_THROW(InvalidKeyException("Invalid key " + name));
}

const Setting* FindSetting(const std::string& name, const SettingList& settings) {
  for (const Setting& setting : settings) {
    if (setting.name == name) {
      return &setting;
    }
  }
  return nullptr;
}

}  // namespace

uint32_t GetRequiredUInt32(const std::string& name, const SettingList& settings) {
  return GetConfigSettingValue(name, settings).GetUInt32();
}

uint64_t GetRequiredUInt64(const std::string& name, const SettingList& settings) {
  return GetConfigSettingValue(name, settings).GetUInt64();
}

bool GetRequiredBool(const std::string& name, const SettingList& settings) {
  return GetConfigSettingValue(name, settings).GetBool();
}

std::string GetRequiredString(const std::string& name, const SettingList& settings) {
  return GetConfigSettingValue(name, settings).GetStringValue();
}

MultiString GetRequiredStringList(const std::string& name, const SettingList& settings) {
  return GetConfigSettingValue(name, settings).GetStringList();
}

namespace {

constexpr char kListPartMark = '#';
// The encoded texts of one part: half of what a value holds, so that a part
// still fits once it is protected, whatever the protection adds to it.
constexpr uint64_t kListPartBytes = kMaxElementBytes / 2;

}  // namespace

std::string ListPartName(const std::string& name, size_t index) {
  if (index == 0) {
    return name;
  }
  return name + kListPartMark + std::to_string(index);
}

std::optional<std::pair<std::string, size_t>> ParseListPartName(const std::string& name) {
  const size_t mark = name.rfind(kListPartMark);
  if (mark == std::string::npos || mark == 0 || mark + 1 == name.size()) {
    return std::nullopt;
  }
  const std::string digits = name.substr(mark + 1);
  // Canonical indices only: "#01" or "#0" would name a second setting for
  // one part.
  if (digits.size() > 9 || digits[0] == '0' ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return std::make_pair(name.substr(0, mark), static_cast<size_t>(std::stoul(digits)));
}

SettingList MakeListParts(const std::string& fullName, const MultiString& texts) {
  SettingList parts;
  MultiString part;
  uint64_t size = 0;
  const auto close = [&] {
    parts.emplace_back(ListPartName(fullName, parts.size()), part);
    part.clear();
    size = 0;
  };
  for (const std::string& text : texts) {
    const uint64_t bytes = TupleElement(text).GetSerializedSize();
    if (!part.empty() && size + bytes > kListPartBytes) {
      close();
    }
    part.push_back(text);
    size += bytes;
  }
  if (!part.empty()) {
    close();
  }
  // The empty part that ends the list; for an empty list it is part 0.
  close();
  return parts;
}

MultiString GetRequiredListParts(const std::string& name, const SettingList& settings) {
  MultiString texts = GetRequiredStringList(name, settings);
  if (texts.empty()) {
    return texts;
  }
  for (size_t index = 1;; ++index) {
    const Setting* part = FindSetting(ListPartName(name, index), settings);
    if (part == nullptr) {
      return texts;
    }
    MultiString more = part->GetStringList();
    if (more.empty()) {
      return texts;
    }
    texts.insert(texts.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
}

std::optional<uint32_t> GetOptionalUInt32(const std::string& name, const SettingList& settings) {
  const Setting* setting = FindSetting(name, settings);
  if (setting == nullptr) {
    return std::nullopt;
  }
  return setting->GetUInt32();
}

std::optional<std::string> GetOptionalString(const std::string& name, const SettingList& settings) {
  const Setting* setting = FindSetting(name, settings);
  if (setting == nullptr) {
    return std::nullopt;
  }
  return setting->GetStringValue();
}

}  // namespace Config
