// fuzz-links: AuthV6
// Feeds outside text to the rules that the names of new principals and the
// passwords of password users pass: names and providers as a person or an
// identity provider sends them, and passwords of any bytes (not necessarily
// UTF-8). The first byte picks the provider and the type, the second byte the
// password rules; the rest is the name, then after a zero byte the password.
// A name may only be refused with InvalidArgumentException or UserException,
// a password only with InvalidArgumentException naming the broken rules; a
// name of the kelsum's own principals that passes holds only the allowed
// characters.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "ConfigManager/Settings/SettingDefinition.h"
#include "FileSystem/Auth/V6/PasswordComplexity.h"
#include "FileSystem/Auth/V6/PrincipalKeyValueHelper.h"
#include "FileSystem/Auth/V6/PrincipalManagerHelper.h"
#include "FuzzCheck.h"

namespace {

bool IsOwnNameByte(char byte) {
  const auto c = static_cast<unsigned char>(byte);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '#' || c == '-' ||
         c == '_' || c == '.' || c == '@';
}

void CheckName(const Auth::V6::PrincipalManagerHelper& rules, const Auth::PrincipalKey& key) {
  try {
    rules.ValidatePrincipalKey(key);
  } catch (const InvalidArgumentException&) {
    return;
  } catch (const UserException&) {
    return;
  }
  Check(!key.name.empty());
  const bool own = key.provider.empty() || key.provider == "orvik" || key.provider == "Orvik";
  if (own) {
    Check(key.name.size() <= 128);
    for (const char byte : key.name) {
      Check(IsOwnNameByte(byte));
    }
  }
}

void CheckPassword(const Auth::V6::PasswordComplexity& rules, const std::string& user,
                   const SecureString& password) {
  try {
    rules.ValidatePasswordComplexity(user, password);
  } catch (const InvalidArgumentException& e) {
    const std::string message = GetOriginalExceptionMessage(e);
    Check(message.rfind("The given password should ", 0) == 0 && message.back() == '.');
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) {
    return 0;
  }
  static const auto helper = std::make_shared<Auth::V6::PrincipalKeyValueHelper>();
  static const Auth::V6::PrincipalManagerHelper withSso(helper, helper);
  static const Auth::V6::PrincipalManagerHelper withoutSso(helper, nullptr);
  static const char* const kProviders[] = {"", "orvik", "Orvik", "azure", "OKTA", "sso", "google", "Sso"};

  const std::string rest(reinterpret_cast<const char*>(data + 2), size - 2);
  const size_t split = rest.find('\0');
  Auth::PrincipalKey key;
  key.name = rest.substr(0, split);
  key.provider = kProviders[data[0] & 7];
  key.type = (data[0] & 8) != 0 ? Auth::PrincipalType::Group : Auth::PrincipalType::User;
  CheckName((data[0] & 16) != 0 ? withSso : withoutSso, key);

  Auth::V6::PasswordComplexity rules;
  const char* const kRules[] = {"DifferentCaseRequired", "DigitRequired", "SpecialCharacterRequired",
                                "NotContainUsername"};
  for (int bit = 0; bit < 4; ++bit) {
    rules.ApplySetting(kRules[bit], Config::Setting(std::string("PasswordComplexity.") + kRules[bit],
                                                    static_cast<uint32_t>((data[1] >> bit) & 1)));
  }
  rules.ApplySetting("MinimumLength", Config::Setting("PasswordComplexity.MinimumLength",
                                                      static_cast<uint32_t>(1 + ((data[1] >> 4) & 15) * 4)));
  const SecureString password(split == std::string::npos ? std::string() : rest.substr(split + 1));
  CheckPassword(rules, key.name, password);
  return 0;
}
