// The web service's half of the user login: the user's SCRAM record, the
// answer to the first request and the check of the proof in the final one.
// Written from the service's side on purpose (its own signed text, with the
// Base64 encoder's own line breaks), so that a client that signs anything
// else fails against it. Header only: the tests that include it link
// SessionAuthentication, Crypto and Poco's JSON library.
#pragma once

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include <Poco/Base64Encoder.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/UTF8String.h>

#include "Crypto/CryptoHash.h"
#include "Crypto/DigestAlgorithm.h"
#include "Platform/Base64.h"
#include "Session/Authentication/ScramHelper.h"

namespace WebScram {

/// What the service keeps of a user's password.
struct Record {
  std::string salt;
  int32_t iterations = 0;
  SecureString storedKey;
};

inline Record MakeRecord(const SecureString& password, int32_t iterations = 15000) {
  Record record;
  record.salt = ScramHelper::GenerateSalt();
  record.iterations = iterations;
  record.storedKey = ScramHelper::CalculateStoredKey(password, record.salt, iterations);
  return record;
}

/// The Base64 text the service writes, line breaks and all.
inline std::string EncoderText(const std::string& bytes) {
  std::ostringstream text;
  Poco::Base64Encoder encoder(text);
  encoder.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  encoder.close();
  return text.str();
}

inline std::string OneLine(const std::string& bytes) {
  return Base64EncodeSingleLine(MemRange(bytes.data(), bytes.size()));
}

/// The text the client signs, as the service builds it.
inline std::string SignedText(const std::string& email, const std::string& fullNonce, const std::string& salt,
                              int32_t iterations) {
  const std::string nonce = EncoderText(fullNonce);
  return Poco::UTF8::toLower(email) + "," + nonce + "," + EncoderText(salt) + "," + std::to_string(iterations) +
         "," + nonce;
}

inline Poco::JSON::Object::Ptr ParseObject(const std::string& text) {
  return Poco::JSON::Parser().parse(text).extract<Poco::JSON::Object::Ptr>();
}

/// One login as the service runs it.
class Login {
 public:
  explicit Login(Record record) : record_(std::move(record)) {}

  /// The answer to the first request's body: the client's nonce followed by
  /// `serverNonceSize` fresh bytes, the record's salt and count.
  std::string First(const std::string& firstBody, int32_t serverNonceSize = 24) {
    const Poco::JSON::Object::Ptr first = ParseObject(firstBody);
    email_ = first->getValue<std::string>("email");
    fullNonce_ =
        Base64Decode(first->getValue<std::string>("clientNonce")) + ScramHelper::RandomBytes(serverNonceSize);
    return Answer();
  }

  /// The first answer as JSON text.
  std::string Answer() const {
    Poco::JSON::Object answer;
    answer.set("fullNonce", OneLine(fullNonce_));
    answer.set("salt", OneLine(record_.salt));
    answer.set("iterations", record_.iterations);
    std::ostringstream text;
    answer.stringify(text);
    return text.str();
  }

  /// Whether the final body proves the password of the record for the
  /// nonce this login handed out.
  bool Verify(const std::string& finalBody) const {
    const Poco::JSON::Object::Ptr final = ParseObject(finalBody);
    if (Base64Decode(final->getValue<std::string>("fullNonce")) != fullNonce_) {
      return false;
    }
    const std::string proof = Base64Decode(final->getValue<std::string>("proof"));
    const SecureString signature =
        Hmac(DigestAlgorithm::Sha512())
            .Digest(record_.storedKey, SignedText(email_, fullNonce_, record_.salt, record_.iterations));
    const SecureString clientKey = ScramHelper::Xor(signature, proof);
    return ScramHelper::Equal(ScramHelper::Digest(clientKey), record_.storedKey);
  }

  const std::string& FullNonce() const { return fullNonce_; }
  void SetFullNonce(std::string fullNonce) { fullNonce_ = std::move(fullNonce); }
  const std::string& Email() const { return email_; }

 private:
  Record record_;
  std::string email_;
  std::string fullNonce_;
};

}  // namespace WebScram
