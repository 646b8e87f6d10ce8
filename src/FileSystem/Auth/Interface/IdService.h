// The identity service as the rest of the client reaches it: who is logged in
// to the linked kelsum, the user's key objects, the RSA crypto object of
// every principal the user can open, and the news of changes to those. The
// service runs as an actor of the user-session layer; callers await its
// answers from their own actor.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/functional/hash.hpp>
#include <boost/uuid/uuid.hpp>

class ActorRefBase;
class RSACryptoBase;
class RSACryptoHelper;

/// Principal id to the principal's crypto object. The objects are shared
/// with the identity service and with everybody who took them from a map.
using PrincipalCryptoMap =
    std::unordered_map<boost::uuids::uuid, std::shared_ptr<RSACryptoBase>, boost::hash<boost::uuids::uuid>>;

namespace Auth {

class UserCryptoConfig;

/// The principal id of the kelsum's admin group.
inline constexpr char kAdminGroupId[] = "00000000-0000-0000-0000-000000000001";

/// Who is logged in to the identity service. Before any login: the nil
/// principal id, empty texts, no administrator, neither optional id.
struct LoginEnvironmentData {
  boost::uuids::uuid principalId{};
  /// The user's e-mail, or the service account's name.
  std::string email;
  std::string workspaceId;
  std::string kelsumId;
  bool isAdmin = false;
  /// Present after a login with a workspace access token that names one.
  std::optional<boost::uuids::uuid> userId;
  /// Present after a service-account login.
  std::optional<boost::uuids::uuid> serviceAccountId;
};

class IdService {
 public:
  virtual ~IdService() = default;
  virtual LoginEnvironmentData GetLoginEnvironment() const = 0;
  /// The user crypto configuration of the login; WrongCredentialsException
  /// before one.
  virtual std::shared_ptr<UserCryptoConfig> GetConfigCrypto() const = 0;
  /// The user's own RSA key; WrongCredentialsException before a login.
  virtual std::shared_ptr<RSACryptoHelper> GetUserCrypto() const = 0;
  /// A copy of the service's map; the crypto objects are not copied.
  virtual PrincipalCryptoMap GetPrincipalCryptos() = 0;
  /// The admin group's key; empty when the user is no member of that group
  /// (or its key chain did not open).
  virtual std::shared_ptr<RSACryptoBase> GetAdminGroupCrypto() = 0;
};

/// Implemented by the actors that follow the principal keys: each is told,
/// with its own copy of the map, whenever the map changed.
class CryptoChangeObserver {
 public:
  virtual ~CryptoChangeObserver() = default;
  virtual void OnCryptoChanged(const PrincipalCryptoMap& cryptos) = 0;
};

/// The register of those observers, by the reference object (not by actor):
/// a reference registered twice is told once, two references of one actor
/// are told twice.
class CryptoChangeObservable {
 public:
  virtual ~CryptoChangeObservable() = default;
  /// A reference already registered is not added again.
  virtual void AddCryptoChangeObserver(const std::shared_ptr<ActorRefBase>& observer) = 0;
  /// Removes every entry of that reference; an unknown one changes nothing.
  virtual void RemoveCryptoChangeObserver(const std::shared_ptr<ActorRefBase>& observer) = 0;
};

}  // namespace Auth
