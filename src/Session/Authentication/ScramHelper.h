// The values of the salted challenge-response password proof (SCRAM after RFC
// 5802, SHA-512 throughout) that the hub login and the web service's user
// login share, and the stored credential that the server side checks them
// against.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Crypto/CryptoHash.h"
#include "Platform/SecureString.h"
#include "Session/Authentication/AuthParams.h"

/// The stored credential of one principal.
struct ScramRecord {
  /// SHA-512 of the client key (64 bytes).
  SecureString storedKey;
  std::string salt;
  int32_t iterations = 0;
  /// HMAC-SHA-512 of the salted password over "Server Key" (64 bytes): what
  /// lets the server prove to the client that it holds the record. Empty in
  /// records made without it; such a record cannot prove the server.
  SecureString serverKey;
};

/// Static functions only; no state of their own, any thread.
///
/// Fixed for every peer: the AuthMessage is the six raw values login, client
/// nonce, nonce, salt, iteration count (decimal), nonce joined by commas, with
/// no attribute names, quoting or channel binding; the client nonce is raw
/// random bytes that the server's nonce begins with; iteration counts outside
/// 15000..2100000 are refused before any derivation.
class ScramHelper {
 public:
  static constexpr int64_t kMinIterations = 15000;
  static constexpr int64_t kMaxIterations = 2100000;
  static constexpr int32_t kRecordIterations = 210000;
  static constexpr int32_t kSaltSize = 16;

  /// `count` bytes from OpenSSL's random generator; CryptoException
  /// "RAND_bytes failed: " + OpenSSL's text when it does not deliver.
  static std::string RandomBytes(int32_t count);
  /// 16 random bytes.
  static std::string GenerateSalt();

  /// ScramException "Unacceptable iterations." for a count outside
  /// 15000..2100000: a count that comes from a peer is checked before any
  /// derivation, so that a huge one cannot hold a login for hours.
  static void CheckIterations(int64_t iterations);

  /// PBKDF2-HMAC-SHA-512 of the password bytes as given, 64 bytes. A count
  /// outside 15000..2100000 raises ScramException "Unacceptable
  /// iterations." before any work.
  static SecureString CalculateSaltedPassword(const SecureString& password, std::string_view salt,
                                              int64_t iterations);
  /// HMAC-SHA-512 of the salted password over "Client Key".
  static SecureString CalculateClientKey(const SecureString& password, std::string_view salt, int64_t iterations);
  /// SHA-512 of the client key.
  static SecureString CalculateStoredKey(const SecureString& password, std::string_view salt, int64_t iterations);
  /// HMAC-SHA-512 of the salted password over "Server Key".
  static SecureString CalculateServerKey(const SecureString& password, std::string_view salt, int64_t iterations);
  /// HMAC-SHA-512 over "Client Key" and over "Server Key" of a salted password.
  static SecureString ClientKeyOf(const SecureString& saltedPassword);
  static SecureString ServerKeyOf(const SecureString& saltedPassword);

  /// The AuthMessage of one challenge entry.
  static std::string AuthMessage(const AuthInitParams& init, const AuthChallengeParams::Scram& scram,
                                 std::string_view nonce);
  /// HMAC-SHA-512 keyed with the stored key over the AuthMessage.
  static SecureString CalculateClientSignature(const SecureString& storedKey, const AuthInitParams& init,
                                               const AuthChallengeParams::Scram& scram, std::string_view nonce);
  /// HMAC-SHA-512 keyed with the server key over the AuthMessage.
  static SecureString CalculateServerSignature(const SecureString& serverKey, const AuthInitParams& init,
                                               const AuthChallengeParams::Scram& scram, std::string_view nonce);

  /// As long as the longer input: the XOR where both have a byte, the longer
  /// input's bytes beyond the shorter.
  static SecureString Xor(std::string_view a, std::string_view b);

  /// Same length and same bytes, in time that does not depend on where they
  /// differ.
  static bool Equal(std::string_view a, std::string_view b);

  /// A new record: 16 random salt bytes, 210000 iterations, the stored and
  /// the server key of the password.
  static ScramRecord CreateScramRecord(const SecureString& password);

  /// SHA-512 of `data`.
  static SecureString Digest(std::string_view data);
};
