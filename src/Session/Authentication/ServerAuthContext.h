// The server's half of the hub's password login: for one login attempt, the
// challenge sent back to the client and the check of the client's proofs
// against the login records of every principal the login name may stand for.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/uuid/uuid.hpp>

#include "Common/Tuple/Tuple.h"
#include "Platform/SecureString.h"
#include "Session/Authentication/AuthParams.h"
#include "Session/Authentication/ScramHelper.h"

/// The key texts of a principal, with a clean-up of their own.
struct LoginKeyPair {
  std::string publicKey;
  /// Protected by the principal's password; a RAVI challenge hands it to the
  /// client, which unlocks it with the password.
  std::string protectedPrivateKey;

  void Clear();
};

/// The principal data of one login record. The contexts read the identifier
/// and the keys and copy the rest unchanged into their result.
struct LoginPrincipal {
  boost::uuids::uuid id{};
  LoginKeyPair keys;
  std::string data;
  std::string name;
  std::string displayName;
  std::string email;
  Tuple attributes;

  void Clear();
};

/// One candidate of a login.
struct LoginRecord {
  LoginPrincipal principal;
  std::optional<ScramRecord> scram;
};

/// A principal whose proof held, and the server's answer that proves to the
/// client that this server holds the principal's record (the SCRAM server
/// signature; empty for RAVI and for records without a server key).
struct VerifiedLogin {
  LoginPrincipal principal;
  SecureString serverSignature;
};

/// Nothing changes after construction; the operations may run on several
/// threads at once.
class ServerAuthContext {
 public:
  static constexpr int32_t kServerNonceSize = 16;

  virtual ~ServerAuthContext() = default;

  /// The same challenge, with the same nonce, every time.
  virtual AuthChallengeParams GenerateAuthChallenges() const = 0;
  /// The first record whose proof holds, with the server signature for it;
  /// empty when none holds. The nonce inside `proofs` is not consulted: the
  /// context's own nonce is what the proofs must answer.
  virtual std::optional<VerifiedLogin> VerifyLogin(const AuthProofParams& proofs) const = 0;
  /// The client nonce followed by 16 random bytes.
  virtual const std::string& GetNonce() const = 0;

  /// VerifyLogin without the server signature.
  std::optional<LoginPrincipal> Verify(const AuthProofParams& proofs) const;
};

/// SCRAM as soon as one record has a SCRAM record (only such records take
/// part; they are moved out of `records`), otherwise RAVI over copies of all
/// records, with method "RAVI_ALWAYS" when `raviAlways` is set, else
/// "RAVI_UPGRADE".
std::unique_ptr<ServerAuthContext> CreateServerAuthContext(const AuthInitParams& init, bool raviAlways,
                                                           std::vector<LoginRecord>& records);
