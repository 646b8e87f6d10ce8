// What the system knows about one setting before any value exists: its
// name, when a change takes effect, who may edit it, its help texts, which
// values are valid, how typed text becomes a value and a value display text,
// how a stored value is protected, where it may be stored and its default.
// Every value entering the configuration from outside becomes a Setting
// through SettingDefinition::CreateSetting, which converts and validates it.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "Common/Tuple/Tuple.h"
#include "Common/Tuple/TupleElement.h"
#include "Common/Utils/DataSizeParser.h"
#include "ConfigManager/Settings/Setting.h"
#include "ConfigManager/Settings/SettingExceptions.h"

namespace Config {

/// Accepts (true) or refuses a value element of the setting's type.
using SettingValidator = std::function<bool(const TupleElement&)>;
/// Turns text typed by a person into the canonical value text; the second
/// argument names the caller's activity ("Parsing init parameter", ...).
using SettingInputParser = std::function<std::string(const std::string&, const std::string&)>;
/// Turns a canonical value text into display text.
using SettingDisplayFormatter = std::function<std::string(const std::string&)>;

/// Three-state settings: 0 unset, 1 enabled, 2 disabled.
enum class OptionalBoolean : uint8_t { Unset = 0, Enabled = 1, Disabled = 2 };

/// A plain value, copied into each actor that needs it. Definition tables are
/// built once and only read afterwards; a definition may be read from any
/// thread, and its hooks run on any thread.
class SettingDefinition {
 public:
  /// When a changed value takes effect.
  enum class Effect : uint8_t { Immediate = 0, AfterRestart = 1 };
  /// Who may change the setting. No: not offered for editing; HubOnly:
  /// listed and accepted only for the hub and only by a server-side manager.
  enum class Edit : uint8_t { No = 0, Yes = 1, Admin = 2, HubOnly = 3 };
  /// How a stored value is protected. 0 and values above 5 are invalid.
  enum class Encryption : uint8_t {
    Client = 1,  ///< with the user crypto configuration, client side only
    Common = 2,  ///< with the kelsum's common configuration key
    Server = 3,  ///< by a manager that supports server encryption
    None = 4,    ///< stored plain
    Hidden = 5,  ///< for the hub only; a client shows "<encrypted>"
  };

  /// Bits of localityFlags.
  static constexpr uint8_t kLocal = 1;   ///< may be stored for one node
  static constexpr uint8_t kGlobal = 2;  ///< may be stored for all nodes

  /// Empty texts and hooks, Immediate, No, category 0, Client, both
  /// localities and no default element.
  SettingDefinition() = default;

  /// The two argument orders of the definition tables. The default becomes
  /// the one element of defaultValue; its kind is the setting's type. A text
  /// default loses a final NUL, which a TupleElement made from a C string
  /// keeps as part of its text: TupleElement("") is the empty text.
  SettingDefinition(const std::string& target, const std::string& name, const TupleElement& defaultValue,
                    Effect effect, Edit edit, uint8_t category, Encryption encryption, uint8_t localityFlags,
                    const std::string& description, const std::string& typeDescription, SettingValidator validator,
                    SettingInputParser inputParser, SettingDisplayFormatter displayFormatter);
  SettingDefinition(const std::string& target, const std::string& name, const TupleElement& defaultValue,
                    Effect effect, Edit edit, uint8_t category, const std::string& description,
                    const std::string& typeDescription, SettingValidator validator = {},
                    SettingInputParser inputParser = {}, SettingDisplayFormatter displayFormatter = {},
                    Encryption encryption = Encryption::Client, uint8_t localityFlags = kLocal | kGlobal);

  /// The kind of the default element: the setting's value type.
  TupleElementType GetType() const;
  /// JoinTargetAndName of target and name.
  std::string GetFullName() const;

  /// setting.Fits(*this).
  bool Validate(const Setting& setting) const;
  /// inputParser(text, context) when set, else the text.
  std::string ParseInput(const std::string& text, const std::string& context) const;
  /// displayFormatter(text) when set, else the text.
  std::string FormatValue(const std::string& text) const;

  // CreateSetting: a new setting named by this definition holding the value
  // converted to the definition's type and validated.
  //
  // Text and numbers (a number is taken as its decimal text): for a number
  // type a leading "-" throws SettingNegativeValueException, text that is no
  // number of the width throws SettingNonNumericValueException; a text type
  // takes the text as it is; a list type throws InvalidArgumentException
  // "Unsupported setting type: MultiString". A refusing validator throws
  // SettingValidationFailedException ("Setting.Validation.Generic").
  Setting CreateSetting(const std::string& text) const;
  Setting CreateSetting(const int& number) const;
  Setting CreateSetting(const unsigned int& number) const;
  Setting CreateSetting(const unsigned long& number) const;
  /// Only for a list type, else InvalidArgumentException "Invalid argument";
  /// a refusing validator throws InvalidArgumentException "Invalid value!
  /// Setting validation failed.".
  Setting CreateSetting(const MultiString& texts) const;
  /// Re-creates a setting from elsewhere through this definition, by the kind
  /// of the given value (AssertionFailedException for another kind); the
  /// given target and name are not used.
  Setting CreateSetting(const Setting& setting) const;

  std::string target;
  std::string name;
  Effect effect = Effect::Immediate;
  Edit edit = Edit::No;
  /// Carried with the definition; no operation interprets it.
  uint8_t category = 0;
  std::string description;
  std::string typeDescription;
  SettingValidator validator;
  SettingInputParser inputParser;
  SettingDisplayFormatter displayFormatter;
  Encryption encryption = Encryption::Client;
  uint8_t localityFlags = kLocal | kGlobal;
  Tuple defaultValue;

 private:
  Setting CreateFromText(const std::string& text) const;
};

using SettingDefinitionList = std::vector<SettingDefinition>;

/// Writes the full name.
std::ostream& operator<<(std::ostream& stream, const SettingDefinition& definition);

/// The default as a setting: Setting::Deserialize of target, name and the
/// default element. Fails with the tuple's past-the-end error when the
/// definition has no default.
Setting MakeDefaultSetting(const SettingDefinition& definition);

/// "Immediate", "AfterRestart", or an empty text for other values.
std::string EffectName(SettingDefinition::Effect effect);
/// "No", "Yes", "Admin", or an empty text for HubOnly and other values.
std::string EditName(SettingDefinition::Edit edit);
/// "String", "Uint32", "Uint64", "MultiString" or "<unknown>".
std::string SettingTypeName(TupleElementType type);

// -- Standard hooks -----------------------------------------------------------
// Stateless; any thread.

/// The validator of on/off settings: a 32-bit element of value 0 or 1.
bool IsBooleanFlag(const TupleElement& element);
/// Accepts any 32-bit element and refuses elements of other types.
bool IsUInt32(const TupleElement& element);
/// The validator of a 32-bit element from `low` to `high`, both included.
SettingValidator UInt32Between(uint32_t low, uint32_t high);

/// Lower-cases the text (global locale); "true"/"yes" give "1", "false"/"no"
/// give "0", anything else is returned lower-cased.
std::string ParseBoolText(const std::string& text, const std::string& context);
/// ParseBoolText, then "0" becomes "2" (disabled); "1" and anything else stay.
std::string ParseOptionalBoolText(const std::string& text, const std::string& context);
/// The byte count of a size text ("64K", "1GiB") in decimal, parsed by
/// DataSizeParser in `mode`; the parser's errors pass unchanged.
template <DataSizeParser::Mode mode>
std::string ParseDataSizeText(const std::string& text, const std::string& context);
/// An unsigned 64-bit decimal text written with its unit in steps of 1000
/// (`decimal`) or 1024; other text throws boost::bad_lexical_cast.
template <bool decimal>
std::string FormatDataSizeText(const std::string& text);

extern template std::string ParseDataSizeText<DataSizeParser::Mode::Auto>(const std::string&, const std::string&);
extern template std::string ParseDataSizeText<DataSizeParser::Mode::Binary>(const std::string&, const std::string&);
extern template std::string ParseDataSizeText<DataSizeParser::Mode::Decimal>(const std::string&, const std::string&);
extern template std::string FormatDataSizeText<false>(const std::string&);
extern template std::string FormatDataSizeText<true>(const std::string&);

}  // namespace Config
