// The kelsum's password rules: five settings of the group
// "PasswordComplexity" that an administrator edits in the kelsum's global
// configuration, the rules object that holds their current values, and the
// check every new password of a password user passes, whose refusal names
// every rule the password broke.
#pragma once

#include <cstdint>
#include <string>

#include "ConfigManager/Settings/Setting.h"
#include "ConfigManager/Settings/SettingDefinition.h"
#include "Platform/SecureString.h"

namespace Config {

/// MinimumLength (1 to 64, default 8), DifferentCaseRequired (1),
/// DigitRequired (1), SpecialCharacterRequired (0) and NotContainUsername
/// (1), each a 32-bit number, in that order; built on first use and kept.
const SettingDefinitionList& GetPasswordComplexitySettings();

}  // namespace Config

namespace Auth::V6 {

/// Owned and used by one actor's turns; no lock. Starts from the table's
/// defaults and changes only through ApplySetting.
class PasswordComplexity {
 public:
  /// The defaults of every setting of the table, applied in order.
  PasswordComplexity();

  /// Takes the value of the rule of that name (exactly, case included); any
  /// other name changes nothing. The caller passes only settings of the group
  /// "PasswordComplexity".
  void ApplySetting(const std::string& name, const Config::Setting& setting);

  /// Returns when the password meets every rule that is on. Otherwise logs
  /// "Password validation failed. " and the message at error level and
  /// throws InvalidArgumentException with the message, which lists every
  /// broken rule: "The given password should contain at least 8 characters,
  /// one digit." or "... should not contain the username." Lengths count
  /// characters, not bytes; cases and the user name compare by the Unicode
  /// case mapping of each character. The password is read where it lies: no
  /// copy of it outside secure memory.
  void ValidatePasswordComplexity(const std::string& userName, const SecureString& password) const;

  uint32_t GetMinimumLength() const { return minimumLength_; }
  bool IsDifferentCaseRequired() const { return (rules_ & kDifferentCase) != 0; }
  bool IsDigitRequired() const { return (rules_ & kDigit) != 0; }
  bool IsSpecialCharacterRequired() const { return (rules_ & kSpecialCharacter) != 0; }
  bool IsUsernameForbidden() const { return (rules_ & kNotContainUsername) != 0; }

 private:
  static constexpr uint32_t kDifferentCase = 1u << 0;
  static constexpr uint32_t kDigit = 1u << 1;
  static constexpr uint32_t kSpecialCharacter = 1u << 2;
  static constexpr uint32_t kNotContainUsername = 1u << 3;

  void SetRule(uint32_t rule, bool on) { rules_ = on ? (rules_ | rule) : (rules_ & ~rule); }

  uint32_t minimumLength_ = 0;
  uint32_t rules_ = 0;
};

}  // namespace Auth::V6
