// The rules that the name and the identity provider of every user and group
// pass before it is created or renamed, the names nobody may take, and the
// matching of stored principals against a name, provider and type.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/Tuple.h"
#include "FileSystem/Auth/Types/PrincipalTypes.h"
#include "FileSystem/Auth/V6/PrincipalKeyValueHelper.h"

namespace Auth::V6 {

/// The type value that stands for any type in a filter.
inline constexpr PrincipalType kAnyPrincipalType = static_cast<PrincipalType>(255);

/// A name, provider and type that stored principal values are matched
/// against, lower-cased once for a whole walk over the records.
class PrincipalMatch {
 public:
  /// An absent name or provider matches any; kAnyPrincipalType any type.
  PrincipalMatch(const std::optional<std::string>& name, const std::optional<std::string>& provider,
                 PrincipalType type);

  const std::optional<std::string>& LoweredName() const { return name_; }
  const std::optional<std::string>& LoweredProvider() const { return provider_; }
  PrincipalType Type() const { return type_; }

 private:
  std::optional<std::string> name_;
  std::optional<std::string> provider_;
  PrincipalType type_;
};

/// Pure checks: const, reading only their arguments and the helper's
/// constants; any thread. A violation throws InvalidArgumentException (bad
/// provider, bad or empty name) or UserException (reserved name).
class PrincipalManagerHelper {
 public:
  /// `ssoHelper` is empty on kelsums without single-sign-on records; only
  /// with it is "sso" an allowed provider.
  PrincipalManagerHelper(std::shared_ptr<const PrincipalKeyValueHelperBase> helper,
                         std::shared_ptr<const SsoKeyValueHelperBase> ssoHelper);

  /// "", "orvik", "azure", "okta", and "sso" with the single-sign-on helper.
  const std::vector<std::string>& GetAllowedProviders() const { return allowedProviders_; }
  /// True unless the provider is exactly "sso".
  bool IsNotSsoProvider(const std::string& provider) const;
  /// The key's provider, or "orvik" for the empty one.
  std::string NormalizedProvider(const PrincipalKey& key) const;
  /// The normalised providers are equal ignoring case: the empty provider
  /// and "orvik" are one.
  bool IsSameProvider(const PrincipalKey& a, const PrincipalKey& b) const;
  /// The user "root" (any case) of the empty provider.
  bool IsRootUser(const PrincipalKey& key) const;
  /// Name and provider equal ignoring case; the type is not compared.
  bool IsSamePrincipal(const PrincipalKey& a, const PrincipalKey& b) const;

  /// CheckPrincipalNotReserved, then ValidatePrincipalName: what every new
  /// principal passes.
  void ValidatePrincipalKey(const PrincipalKey& key) const;
  /// ValidateProvider, then the own-name rules for the empty provider and
  /// "orvik" (any case), else the external-name rule.
  void ValidatePrincipalName(const PrincipalKey& key) const;
  void ValidateProvider(const PrincipalKey& key) const;
  /// At most 128 bytes of ASCII letters, digits and "#-_.@"; not empty.
  void ValidateOrvikPrincipalName(const PrincipalKey& key) const;
  /// At most 1024 characters; not empty.
  void ValidateExternalPrincipalName(const PrincipalKey& key) const;
  /// "admin", "admins", "administrator" and "administrators", in any case,
  /// belong to no principal of the kelsum's own (empty or "orvik" provider).
  void CheckPrincipalNotReserved(const PrincipalKey& key) const;

  /// Whether a stored principal value has the type (or `type` is any type)
  /// and, where given, the provider and the name, both compared lower-cased.
  bool MatchesPrincipal(const ConstTuple& value, const std::optional<std::string>& name,
                        const std::optional<std::string>& provider, PrincipalType type) const;
  /// The same against a match made once; allocates nothing per value.
  bool MatchesPrincipal(const ConstTuple& value, const PrincipalMatch& match) const;
  /// Whether the stored name equals `name` ignoring case; allocates nothing
  /// beyond the name read.
  bool HasName(const ConstTuple& value, const PrincipalMatch& match) const;

  /// The profile part of a new principal made without keys: the encoded
  /// profile, for provider "sso" only (any other provider's profile is
  /// protected with the principal's keys, which such a principal has none
  /// of): InvalidArgumentException otherwise.
  Tuple MakeProfileValue(const PrincipalProfile& profile, const std::string& provider) const;
  /// The plain profile of a single-sign-on principal value (its element 5).
  PrincipalProfile ReadProfile(const ConstTuple& value) const;

 private:
  void SetAllowedProviders();

  std::shared_ptr<const PrincipalKeyValueHelperBase> helper_;
  std::shared_ptr<const SsoKeyValueHelperBase> ssoHelper_;
  std::vector<std::string> allowedProviders_;
};

}  // namespace Auth::V6
