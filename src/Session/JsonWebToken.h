// A JSON Web Token as the hub hands it out (hub and refresh tokens).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/SecureString.h"

namespace SessionTexts {
inline constexpr char kNotAJwt[] = "Not a valid JWT";
}  // namespace SessionTexts

/// A token in compact form: three Base64url parts joined by dots, the first
/// two JSON objects (header and claims). The text is kept exactly as
/// received and sent back that way: a re-encoding of the parts could change
/// the bytes the hub signed. Immutable once built; copies are independent.
class JsonWebToken {
 public:
  /// No token: an empty text and no subject.
  JsonWebToken() = default;

  /// Reads `text`. Throws InvalidArgumentException "Not a valid JWT" for any
  /// other form; the error carries no part of the text.
  static JsonWebToken Parse(std::string_view text);

  /// The text as it was received.
  const SecureString& Compact() const { return compact_; }

  /// The "sub" claim; empty when the token has none (or it is no text).
  const std::string& Subject() const { return subject_; }

  /// The header's "alg"; empty when it has none (or it is no text).
  const std::string& Algorithm() const { return algorithm_; }

  /// A claim that is a text; none when absent or of another type.
  std::optional<std::string> TextClaim(const std::string& name) const;
  /// A claim that is a whole number within 64 signed bits; none when absent,
  /// of another type, fractional or out of range.
  std::optional<int64_t> IntegerClaim(const std::string& name) const;

  /// What the signature covers: the header and claims parts with the dot
  /// between them, as received.
  std::string_view SigningInput() const;
  /// The bytes of the signature part.
  SecureString Signature() const;

  bool Empty() const { return compact_.empty(); }

 private:
  SecureString compact_;
  std::string subject_;
  std::string algorithm_;
  std::map<std::string, std::string> textClaims_;
  std::map<std::string, int64_t> integerClaims_;
  size_t signingInputSize_ = 0;
};
