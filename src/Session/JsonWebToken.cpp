#include "Session/JsonWebToken.h"

#include <Poco/Dynamic/Var.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <array>
#include <exception>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Platform/Base64.h"
#include "Platform/PlatformBase.h"

namespace {

bool IsBase64UrlCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// A part of unpadded Base64url: its alphabet only, and no length that leaves
// a single character in the last group (which encodes no whole byte).
bool IsBase64UrlPart(std::string_view part) {
  for (const char c : part) {
    if (!IsBase64UrlCharacter(c)) {
      return false;
    }
  }
  return part.size() % 4 != 1;
}

// The JSON object that `part` encodes, or null.
Poco::JSON::Object::Ptr DecodeObject(std::string_view part) {
  if (part.empty() || !IsBase64UrlPart(part)) {
    return nullptr;
  }
  // The claims are no secret of their own (anyone holding the token reads
  // them); the signature part, which makes the token usable, is never decoded.
  const std::string json = Base64UrlDecode(std::string(part));
  try {
    Poco::JSON::Parser parser;
    const Poco::Dynamic::Var value = parser.parse(json);
    if (value.type() != typeid(Poco::JSON::Object::Ptr)) {
      return nullptr;
    }
    return value.extract<Poco::JSON::Object::Ptr>();
  } catch (const Poco::Exception&) {
    return nullptr;
  } catch (const std::exception&) {
    return nullptr;
  }
}

// A JSON integer within 64 signed bits; none for anything else.
std::optional<int64_t> WholeNumber(const Poco::Dynamic::Var& value) {
  if (!value.isInteger() || value.isBoolean()) {
    return std::nullopt;
  }
  try {
    return value.convert<Poco::Int64>();
  } catch (const Poco::Exception&) {
    return std::nullopt;
  }
}

}  // namespace

JsonWebToken JsonWebToken::Parse(std::string_view text) {
  std::array<std::string_view, 3> parts;
  size_t begin = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    const size_t dot = text.find('.', begin);
    const bool last = i + 1 == parts.size();
    if (last != (dot == std::string_view::npos)) {
      ORVIK_THROW(InvalidArgumentException(SessionTexts::kNotAJwt));
    }
    parts[i] = text.substr(begin, last ? std::string_view::npos : dot - begin);
    begin = dot + 1;
  }
  const Poco::JSON::Object::Ptr header = DecodeObject(parts[0]);
  const Poco::JSON::Object::Ptr claims = DecodeObject(parts[1]);
  if (header.isNull() || claims.isNull() || !IsBase64UrlPart(parts[2])) {
    ORVIK_THROW(InvalidArgumentException(SessionTexts::kNotAJwt));
  }
  JsonWebToken token;
  for (const auto& [name, value] : *claims) {
    if (value.isString()) {
      token.textClaims_[name] = value.extract<std::string>();
    } else if (const std::optional<int64_t> number = WholeNumber(value)) {
      token.integerClaims_[name] = *number;
    }
  }
  token.subject_ = token.TextClaim("sub").value_or("");
  const Poco::Dynamic::Var algorithm = header->get("alg");
  if (algorithm.isString()) {
    token.algorithm_ = algorithm.extract<std::string>();
  }
  token.signingInputSize_ = parts[0].size() + 1 + parts[1].size();
  token.compact_.assign(text.data(), text.size());
  return token;
}

std::optional<std::string> JsonWebToken::TextClaim(const std::string& name) const {
  const auto found = textClaims_.find(name);
  if (found == textClaims_.end()) {
    return std::nullopt;
  }
  return found->second;
}

std::optional<int64_t> JsonWebToken::IntegerClaim(const std::string& name) const {
  const auto found = integerClaims_.find(name);
  if (found == integerClaims_.end()) {
    return std::nullopt;
  }
  return found->second;
}

std::string_view JsonWebToken::SigningInput() const { return std::string_view(compact_.data(), signingInputSize_); }

SecureString JsonWebToken::Signature() const {
  if (compact_.empty()) {
    return SecureString();
  }
  std::string part(compact_.data() + signingInputSize_ + 1, compact_.size() - signingInputSize_ - 1);
  std::string bytes = Base64UrlDecode(part);
  SecureString signature(bytes.data(), bytes.size());
  PlatformBase::WipeMemory(part.data(), part.size());
  PlatformBase::WipeMemory(bytes.data(), bytes.size());
  return signature;
}
