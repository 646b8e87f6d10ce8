#include "FileSystem/Auth/V6/PrincipalManagerHelper.h"

#include <array>
#include <cstdint>
#include <utility>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Utils/Utf8.h"
#include "FileSystem/Auth/V6/Internal/Utf8Text.h"

namespace Auth::V6 {

namespace {

constexpr const char* kSpecialCharacters = "#-_.@";
constexpr size_t kMaxOwnNameBytes = 128;
constexpr size_t kMaxExternalNameCharacters = 1024;

const std::string& AllowedCharactersText() {
  static const std::string text = std::string("a-z, A-Z, 0-9, ") + kSpecialCharacters;
  return text;
}

const std::array<const char*, 4>& ReservedNames() {
  static const std::array<const char*, 4> names = {"admin", "admins", "administrator", "administrators"};
  return names;
}

const char* Label(PrincipalType type) { return type == PrincipalType::User ? "Username" : "Group name"; }
const char* TypeWord(PrincipalType type) { return type == PrincipalType::User ? "user" : "group"; }

bool IsOwnProvider(const std::string& provider) {
  const std::string lower = Utf8ToLower(provider);
  return lower.empty() || lower == "orvik";
}

bool IsAllowedByte(char byte) {
  const auto c = static_cast<unsigned char>(byte);
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
    return true;
  }
  for (const char* special = kSpecialCharacters; *special != '\0'; ++special) {
    if (byte == *special) {
      return true;
    }
  }
  return false;
}

size_t CountCharacters(const std::string& text) {
  size_t count = 0;
  for (size_t position = 0; position < text.size(); ++count) {
    DecodeUtf8(text, position);
  }
  return count;
}

std::optional<std::string> Lowered(const std::optional<std::string>& text) {
  if (!text) {
    return std::nullopt;
  }
  std::string lowered;
  Internal::AppendLowered(*text, lowered);
  return lowered;
}

// An empty name would match every principal's name in the password rules and
// reads as no name in every message: no principal may have it.
void RefuseEmptyName(const PrincipalKey& key) {
  if (key.name.empty()) {
    ORVIK_THROW(InvalidArgumentException(std::string(Label(key.type)) + " must not be empty."));
  }
}

}  // namespace

PrincipalManagerHelper::PrincipalManagerHelper(std::shared_ptr<const PrincipalKeyValueHelperBase> helper,
                                               std::shared_ptr<const SsoKeyValueHelperBase> ssoHelper)
    : helper_(std::move(helper)), ssoHelper_(std::move(ssoHelper)) {
  SetAllowedProviders();
}

void PrincipalManagerHelper::SetAllowedProviders() {
  allowedProviders_ = {"", "orvik", "azure", "okta"};
  if (ssoHelper_) {
    allowedProviders_.emplace_back("sso");
  }
}

bool PrincipalManagerHelper::IsNotSsoProvider(const std::string& provider) const { return provider != "sso"; }

void PrincipalManagerHelper::ValidatePrincipalKey(const PrincipalKey& key) const {
  CheckPrincipalNotReserved(key);
  ValidatePrincipalName(key);
}

std::string PrincipalManagerHelper::NormalizedProvider(const PrincipalKey& key) const {
  return key.provider.empty() ? std::string("orvik") : key.provider;
}

bool PrincipalManagerHelper::IsSameProvider(const PrincipalKey& a, const PrincipalKey& b) const {
  return Utf8ToLower(NormalizedProvider(a)) == Utf8ToLower(NormalizedProvider(b));
}

bool PrincipalManagerHelper::IsRootUser(const PrincipalKey& key) const {
  return key.type == PrincipalType::User && key.provider.empty() && Utf8ToLower(key.name) == "root";
}

bool PrincipalManagerHelper::IsSamePrincipal(const PrincipalKey& a, const PrincipalKey& b) const {
  return Utf8ToLower(a.provider) == Utf8ToLower(b.provider) && Utf8ToLower(a.name) == Utf8ToLower(b.name);
}

void PrincipalManagerHelper::ValidatePrincipalName(const PrincipalKey& key) const {
  ValidateProvider(key);
  if (IsOwnProvider(key.provider)) {
    ValidateOrvikPrincipalName(key);
  } else {
    ValidateExternalPrincipalName(key);
  }
}

void PrincipalManagerHelper::ValidateProvider(const PrincipalKey& key) const {
  const std::string lower = Utf8ToLower(key.provider);
  for (const std::string& allowed : allowedProviders_) {
    if (allowed == lower) {
      return;
    }
  }
  std::string list;
  for (size_t i = 0; i < allowedProviders_.size(); ++i) {
    list += (i == 0 ? "" : ",") + allowedProviders_[i];
  }
  ORVIK_THROW(InvalidArgumentException(std::string("Invalid provider for ") + TypeWord(key.type) + " '" +
                                       Label(key.type) + "': '" + key.provider + "'. " +
                                       "Allowed providers: " + list));
}

void PrincipalManagerHelper::ValidateOrvikPrincipalName(const PrincipalKey& key) const {
  RefuseEmptyName(key);
  if (key.name.size() > kMaxOwnNameBytes) {
    ORVIK_THROW(InvalidArgumentException(std::string(Label(key.type)) + " '" + key.name + "' is too long. " +
                                         "Maximum allowed length: " + std::to_string(kMaxOwnNameBytes)));
  }
  for (const char byte : key.name) {
    if (!IsAllowedByte(byte)) {
      ORVIK_THROW(InvalidArgumentException(std::string(Label(key.type)) + " '" + key.name +
                                           "' contains invalid characters. " +
                                           "Allowed characters: " + AllowedCharactersText()));
    }
  }
}

void PrincipalManagerHelper::ValidateExternalPrincipalName(const PrincipalKey& key) const {
  RefuseEmptyName(key);
  if (CountCharacters(key.name) > kMaxExternalNameCharacters) {
    ORVIK_THROW(InvalidArgumentException(std::string(Label(key.type)) + " '" + key.name + "' is too long. " +
                                         "Maximum allowed length: " + std::to_string(kMaxExternalNameCharacters)));
  }
}

void PrincipalManagerHelper::CheckPrincipalNotReserved(const PrincipalKey& key) const {
  // The reserved names are the kelsum's own: "orvik" is the same provider as
  // the empty one, so it is held to them too.
  if (!IsOwnProvider(key.provider)) {
    return;
  }
  const std::string lower = Utf8ToLower(key.name);
  for (const char* reserved : ReservedNames()) {
    if (lower == reserved) {
      ORVIK_THROW(UserException("Principal " + key.name + " is reserved."));
    }
  }
}

PrincipalMatch::PrincipalMatch(const std::optional<std::string>& name, const std::optional<std::string>& provider,
                               PrincipalType type)
    : name_(Lowered(name)), provider_(Lowered(provider)), type_(type) {}

bool PrincipalManagerHelper::MatchesPrincipal(const ConstTuple& value, const std::optional<std::string>& name,
                                              const std::optional<std::string>& provider, PrincipalType type) const {
  return MatchesPrincipal(value, PrincipalMatch(name, provider, type));
}

bool PrincipalManagerHelper::MatchesPrincipal(const ConstTuple& value, const PrincipalMatch& match) const {
  if (match.Type() != kAnyPrincipalType && static_cast<uint8_t>(match.Type()) != helper_->GetKeyKindByte(value)) {
    return false;
  }
  if (match.LoweredProvider() &&
      !Internal::LowersTo(helper_->GetPrincipalProvider(value), *match.LoweredProvider())) {
    return false;
  }
  return HasName(value, match);
}

bool PrincipalManagerHelper::HasName(const ConstTuple& value, const PrincipalMatch& match) const {
  return !match.LoweredName() || Internal::LowersTo(helper_->GetKeyFieldText1(value), *match.LoweredName());
}

Tuple PrincipalManagerHelper::MakeProfileValue(const PrincipalProfile& profile, const std::string& provider) const {
  if (IsNotSsoProvider(provider)) {
    ORVIK_THROW(InvalidArgumentException("A principal of provider '" + provider +
                                         "' keeps its profile under its own keys and cannot be made without them."));
  }
  Tuple encoded;
  helper_->EncodeProfile(profile, encoded);
  return encoded;
}

PrincipalProfile PrincipalManagerHelper::ReadProfile(const ConstTuple& value) const {
  return helper_->DecodeProfile(helper_->GetSsoProfile(value));
}

}  // namespace Auth::V6
