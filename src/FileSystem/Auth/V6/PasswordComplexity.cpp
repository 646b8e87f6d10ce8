#include "FileSystem/Auth/V6/PasswordComplexity.h"

#include <string_view>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/Logger.h"
#include "Common/Logging/LoggingSystem.h"
#include "Common/Tuple/TupleElement.h"
#include "FileSystem/Auth/V6/Internal/Utf8Text.h"

namespace Config {

namespace {

bool IsLengthInRange(const TupleElement& value) {
  return value.GetType() == TupleElementType::UInt32 && value.GetUInt32() >= 1 && value.GetUInt32() <= 64;
}

bool IsOnOff(const TupleElement& value) {
  return value.GetType() == TupleElementType::UInt32 && value.GetUInt32() <= 1;
}

SettingDefinition MakeRule(const std::string& name, uint32_t defaultValue, const std::string& description,
                           const std::string& typeDescription, SettingValidator validator) {
  return SettingDefinition("PasswordComplexity", name, TupleElement(defaultValue),
                           SettingDefinition::Effect::Immediate, SettingDefinition::Edit::Admin, /*category=*/0,
                           SettingDefinition::Encryption::Client, SettingDefinition::kGlobal, description,
                           typeDescription, std::move(validator), {}, {});
}

}  // namespace

const SettingDefinitionList& GetPasswordComplexitySettings() {
  static const SettingDefinitionList settings = {
      MakeRule("MinimumLength", 8, "Minimum password length required. Defaults to 8.", "Integer between 1 and 64.",
               &IsLengthInRange),
      MakeRule("DifferentCaseRequired", 1,
               "At least one uppercase and one lowercase characters required. Defaults to 1 (enforced).",
               "0 = disabled, 1 = enabled.", &IsOnOff),
      MakeRule("DigitRequired", 1, "At least one digit required. Defaults to 1 (enforced).",
               "0 = disabled, 1 = enabled.", &IsOnOff),
      MakeRule("SpecialCharacterRequired", 0,
               "At least one special character required (e.g. !,$,#,%, etc.). Defaults to 0 (not enforced).",
               "0 = disabled, 1 = enabled.", &IsOnOff),
      MakeRule("NotContainUsername", 1,
               "The password is not allowed to contain the username. Defaults to 1 (enforced).",
               "0 = disabled, 1 = enabled.", &IsOnOff),
  };
  return settings;
}

}  // namespace Config

namespace Auth::V6 {

namespace {

size_t CountCharacters(const SecureString& text) {
  size_t count = 0;
  for (size_t position = 0; position < text.size(); ++count) {
    DecodeUtf8(text, position);
  }
  return count;
}

// Whether mapping every character leaves the text byte for byte as it is; an
// invalid sequence would come out as "?", so it never does.
template <typename Map>
bool MapsToItself(const SecureString& text, Map map) {
  for (size_t position = 0; position < text.size();) {
    const int codePoint = DecodeUtf8(text, position);
    if (codePoint == kInvalidCodePoint || map(codePoint) != codePoint) {
      return false;
    }
  }
  return true;
}

bool IsSpecial(unsigned char byte) {
  return byte == 0x20 || (byte >= 0x21 && byte <= 0x2F) || (byte >= 0x3A && byte <= 0x40) ||
         (byte >= 0x5B && byte <= 0x60) || (byte >= 0x7B && byte <= 0x7E);
}

}  // namespace

PasswordComplexity::PasswordComplexity() {
  for (const Config::SettingDefinition& definition : Config::GetPasswordComplexitySettings()) {
    ApplySetting(definition.name, Config::MakeDefaultSetting(definition));
  }
}

void PasswordComplexity::ApplySetting(const std::string& name, const Config::Setting& setting) {
  if (name == "MinimumLength") {
    minimumLength_ = setting.GetUInt32();
  } else if (name == "DifferentCaseRequired") {
    SetRule(kDifferentCase, setting.GetUInt32() != 0);
  } else if (name == "DigitRequired") {
    SetRule(kDigit, setting.GetUInt32() != 0);
  } else if (name == "SpecialCharacterRequired") {
    SetRule(kSpecialCharacter, setting.GetUInt32() != 0);
  } else if (name == "NotContainUsername") {
    SetRule(kNotContainUsername, setting.GetUInt32() != 0);
  }
}

void PasswordComplexity::ValidatePasswordComplexity(const std::string& userName,
                                                    const SecureString& password) const {
  std::string message = "The given password should contain at least";
  bool itemAdded = false;
  auto add = [&](const std::string& item) {
    if (itemAdded) {
      message += ",";
    }
    message += " " + item;
    itemAdded = true;
  };

  if (CountCharacters(password) < minimumLength_) {
    add(std::to_string(minimumLength_) + " characters");
  }
  if (IsDifferentCaseRequired()) {
    if (MapsToItself(password, &Internal::LowerCodePoint)) {
      add("one uppercase character");
    }
    if (MapsToItself(password, &Internal::UpperCodePoint)) {
      add("one lowercase character");
    }
  }
  if (IsDigitRequired()) {
    bool digit = false;
    for (const char byte : password) {
      digit = digit || (byte >= '0' && byte <= '9');
    }
    if (!digit) {
      add("one digit");
    }
  }
  if (IsSpecialCharacterRequired()) {
    bool special = false;
    for (const char byte : password) {
      special = special || IsSpecial(static_cast<unsigned char>(byte));
    }
    if (!special) {
      add("one special character");
    }
  }
  bool failed = itemAdded;
  // The empty text is found in every password; a principal has no empty
  // name, and a password is not refused for containing none.
  if (IsUsernameForbidden() && !userName.empty()) {
    std::string loweredName;
    Internal::AppendLowered(userName, loweredName);
    SecureString loweredPassword;
    Internal::AppendLowered(std::string_view(password.data(), password.size()), loweredPassword);
    if (loweredPassword.find(loweredName.data(), 0, loweredName.size()) != SecureString::npos) {
      message = itemAdded ? message + ". It should also not contain the username"
                          : "The given password should not contain the username";
      failed = true;
    }
  }
  if (!failed) {
    return;
  }
  message += ".";
  ORVIK_LOG_ERROR(LoggingSystem::Instance(), "Password validation failed. " << message);
  ORVIK_THROW(InvalidArgumentException(message));
}

}  // namespace Auth::V6
