// The RSA crypto object of the kelsum's administrator principal, through
// which data encrypted for the administrator is read and written.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/uuid/uuid.hpp>

#include "Actors/Fwd.h"
#include "Common/Kelsum/KelsumVersion.h"

class ConstTuple;
class RSACryptoBase;
class Tuple;

/// Immutable after construction; the crypto object is shared with whoever
/// else holds it (the identity service keeps the same object), so copies of
/// the key never multiply. Any thread.
class AdminCryptoConfig {
 public:
  explicit AdminCryptoConfig(std::shared_ptr<RSACryptoBase> crypto);
  ~AdminCryptoConfig();

  AdminCryptoConfig(const AdminCryptoConfig&) = delete;
  AdminCryptoConfig& operator=(const AdminCryptoConfig&) = delete;

  /// Base64 cipher text of `text` under the public key.
  std::string Encrypt(const std::string& text) const;
  /// The plain text of Base64 cipher text; needs the private key.
  std::string Decrypt(const std::string& text) const;
  /// `text` cut into pieces of at most the key's largest plain text, each
  /// encrypted into one element of the tuple.
  Tuple EncryptToTuple(const std::string& text) const;
  /// The bytes EncryptToTuple was given.
  std::string DecryptFromTuple(const ConstTuple& encrypted) const;

  /// Around a newly generated RSA key pair of the format `version`.
  static std::unique_ptr<AdminCryptoConfig> CreateWithNewKey(KelsumVersion version);
  /// Around the administrator's crypto object as the identity service
  /// `idService` (an Auth::IdService actor) keeps it, shared with the
  /// service; empty when the service knows no administrator. Awaits the
  /// service from the current resumable actor at the priority of the message
  /// it serves: outside one it throws InternalErrorException "Async/Await
  /// call outside the context of a resumable actor."; the service's errors
  /// pass to the caller.
  static std::unique_ptr<AdminCryptoConfig> FromIdService(ActorRef idService);

  /// 00000000-0000-0000-0000-000000000001.
  static const boost::uuids::uuid& AdminPrincipalId();

 private:
  // Set in the constructor, then read-only.
  std::shared_ptr<RSACryptoBase> crypto_;
};
