// The identity service as the configuration reaches it: the RSA crypto
// object of every principal it knows. The service runs as an actor of the
// user-session layer; callers await its answers from their own actor.
#pragma once

#include <memory>
#include <unordered_map>

#include <boost/functional/hash.hpp>
#include <boost/uuid/uuid.hpp>

class RSACryptoBase;

/// Principal id to the principal's crypto object. The objects are shared
/// with the identity service and with everybody who took them from a map.
using PrincipalCryptoMap =
    std::unordered_map<boost::uuids::uuid, std::shared_ptr<RSACryptoBase>, boost::hash<boost::uuids::uuid>>;

namespace Auth {

class IdService {
 public:
  virtual ~IdService() = default;
  /// A copy of the service's map; the crypto objects are not copied.
  virtual PrincipalCryptoMap GetPrincipalCryptos() = 0;
};

}  // namespace Auth
