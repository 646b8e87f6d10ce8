// The value of one setting as it travels between components: a target, a
// name and a one-element value tuple, so the same value can be stored as a
// key-value tuple, compared, printed and handed between actors unchanged.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/Tuple.h"
#include "Common/Tuple/TupleElement.h"
#include "ConfigManager/Settings/Fwd.h"

namespace Config {

/// A list of texts: the value type of list settings (element kind 7).
using MultiString = std::vector<std::string>;

// -- Full names ---------------------------------------------------------------
// A full name is target, "." and name. Names are compared byte for byte.

/// target + "." + name.
std::string JoinTargetAndName(const std::string& target, const std::string& name);
/// The same as JoinTargetAndName.
std::string FullSettingName(const std::string& target, const std::string& name);
/// Target and name of a full name, split at its last ".": "Group.Sub.Size"
/// gives ("Group.Sub", "Size"). A text without "." is both target and name.
std::pair<std::string, std::string> SplitFullName(const std::string& fullName);
std::string GetTargetOfFullName(const std::string& fullName);
std::string GetNameOfFullName(const std::string& fullName);

/// One setting. A plain value: copies are independent. `value` holds exactly
/// one element, element 0, of kind 1 (text), 3 (32-bit number), 4 (64-bit
/// number) or 7 (nested tuple of texts); every other kind is refused where a
/// kind is interpreted.
///
/// The constructors take a full name and split it with SplitFullName, so a
/// name that contains "." moves its leading part into the target.
class Setting {
 public:
  /// No target, no name, an empty value tuple (only for out-parameters and
  /// containers: reading its value fails).
  Setting() = default;
  Setting(const std::string& fullName, uint32_t number);
  Setting(const std::string& fullName, uint64_t number);
  Setting(const std::string& fullName, const std::string& text);
  Setting(const std::string& fullName, const MultiString& texts);

  /// JoinTargetAndName of target and name.
  std::string GetFullName() const;

  // Readers of element 0. A reader given a value of another kind fails
  // (std::runtime_error from the tuple element, or InvalidArgumentException
  // for a list read of a non-list) rather than inventing a value.

  /// The kind of element 0.
  TupleElementType GetType() const;
  /// Element 0, viewing this setting's bytes (valid while it lives unchanged).
  TupleElement GetValue() const;
  /// Whether the low 32 bits of the number are not zero.
  bool GetBool() const;
  uint8_t GetUInt8() const;
  uint32_t GetUInt32() const;
  uint64_t GetUInt64() const;
  std::string GetStringValue() const;
  MultiString GetStringList() const;
  /// Kind 1: empty text; kinds 3, 4: zero; kind 7: no entries; else false.
  bool IsEmpty() const;
  /// ToString of the value.
  std::string GetValueString() const;

  /// Whether target and name equal the definition's (byte for byte), the
  /// kind of element 0 is the definition's type and the definition's
  /// validator (if any) accepts element 0.
  bool Fits(const SettingDefinition& definition) const;

  /// The text of element 0 of `value`: the text unquoted, numbers in unsigned
  /// decimal, a list as "(" "a", "b" ")". Throws AssertionFailedException for
  /// any other kind.
  static std::string ToString(const ConstTuple& value);

  /// The setting named FullSettingName(target, name) holding the element's
  /// value (a list's entries may be strings or blobs). Throws
  /// AssertionFailedException for kinds other than 1, 3, 4 and 7, and the
  /// element's error for a list entry that is no text.
  static Setting Deserialize(const std::string& target, const std::string& name, const TupleElement& element);

  /// Equal full names, equal kinds of element 0 and equal value texts.
  bool operator==(const Setting& other) const;
  bool operator!=(const Setting& other) const { return !(*this == other); }

  std::string target;
  std::string name;
  Tuple value;

 private:
  void SetFullName(const std::string& fullName);
};

using SettingList = std::vector<Setting>;

/// A setting together with where it was stored.
class ExtendedSetting : public Setting {
 public:
  enum class Scope : uint8_t {
    Global = 1,  ///< stored for all nodes (node 0)
    Local = 2,   ///< stored for this node
  };

  ExtendedSetting() = default;
  ExtendedSetting(Setting setting, Scope settingScope) : Setting(std::move(setting)), scope(settingScope) {}

  /// Setting::Deserialize, then the scope.
  static ExtendedSetting Deserialize(const std::string& target, const std::string& name, const TupleElement& element,
                                     Scope scope);

  Scope scope = Scope::Global;
};

using ExtendedSettingList = std::vector<ExtendedSetting>;

/// The text setting FullSettingName(target, name) = value.
template <typename T>
Setting MakeSetting(const std::string& target, const std::string& name, const T& value) {
  return Setting(FullSettingName(target, name), value);
}

/// "Target.Name: value text".
std::ostream& operator<<(std::ostream& stream, const Setting& setting);
/// "[" then the settings separated by ", " then "]".
std::ostream& operator<<(std::ostream& stream, const SettingList& settings);

// -- Lookups in a list ----------------------------------------------------------
// Each finds the first setting whose short `name` equals the given name byte
// for byte (the target plays no part). The required forms throw
// InvalidKeyException "Invalid key <name>" when there is none.

uint32_t GetRequiredUInt32(const std::string& name, const SettingList& settings);
uint64_t GetRequiredUInt64(const std::string& name, const SettingList& settings);
bool GetRequiredBool(const std::string& name, const SettingList& settings);
std::string GetRequiredString(const std::string& name, const SettingList& settings);
MultiString GetRequiredStringList(const std::string& name, const SettingList& settings);
std::optional<uint32_t> GetOptionalUInt32(const std::string& name, const SettingList& settings);
std::optional<std::string> GetOptionalString(const std::string& name, const SettingList& settings);

// -- Lists stored in parts ------------------------------------------------------
// One setting value holds at most 64 KiB, and a list such as the pinned
// entries can grow past that. Such a list is stored in parts: part 0 under
// the list's own name, part k (k >= 1) under the name, "#" and k. A reader
// joins the parts in order up to the first that is absent or empty, so a
// list kept whole in one setting reads as before, and a writer ends the list
// with an empty part, so parts a longer list left behind are never read.

/// `name` for part 0, else `name` + "#" + the index.
std::string ListPartName(const std::string& name, size_t index);
/// The list's name and the part's index when `name` names part 1 or later.
std::optional<std::pair<std::string, size_t>> ParseListPartName(const std::string& name);
/// The settings that store `texts` as the list `fullName`: the parts in
/// order, each fitting one setting value, then the empty part that ends it.
SettingList MakeListParts(const std::string& fullName, const MultiString& texts);
/// The list `name` joined from its parts in `settings`. Throws like
/// GetRequiredStringList when part 0 is absent.
MultiString GetRequiredListParts(const std::string& name, const SettingList& settings);

}  // namespace Config
