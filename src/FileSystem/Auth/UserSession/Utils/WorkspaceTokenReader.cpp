#include "FileSystem/Auth/UserSession/Utils/WorkspaceTokenReader.h"

#include <exception>
#include <utility>

#include <Poco/Dynamic/Var.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>
#include <Poco/JWT/JWTException.h>
#include <Poco/JWT/Token.h>
#include <Poco/URI.h>
#include <boost/lexical_cast.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "Common/Buffers/Buffer.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/Logger.h"
#include "Crypto/RSACipher.h"
#include "Platform/Base64.h"
#include "Platform/SecretTaking.h"

namespace Auth {

namespace {

constexpr char kNotSigned[] = "Workspace token is not signed by the web service";

std::optional<Poco::JWT::Token> TryParseToken(const SecureString& token) {
  const PlainSecretCopy text(token);
  try {
    return Poco::JWT::Token(text.Text());
  } catch (const Poco::JWT::ParseException&) {
    return std::nullopt;
  }
}

// The header's algorithm is the one the web service signs with, and the
// signature part verifies over the first two parts exactly as received.
bool SignedBy(const RSACipher& key, const Poco::JWT::Token& parsed, const SecureString& token) {
  try {
    const Poco::Dynamic::Var algorithm = parsed.header().get("alg");
    if (!algorithm.isString() || algorithm.extract<std::string>() != WorkspaceTokenReader::kAlgorithm) {
      return false;
    }
    const size_t firstDot = token.find('.');
    const size_t lastDot = token.rfind('.');
    if (firstDot == SecureString::npos || firstDot == lastDot || token.find('.', firstDot + 1) != lastDot ||
        lastDot + 1 == token.size()) {
      return false;
    }
    const std::string signature =
        Base64UrlDecode(std::string(token.data() + lastDot + 1, token.size() - lastDot - 1));
    return !signature.empty() && key.Verify(Buffer(token.data(), lastDot),
                                            Buffer(signature.data(), signature.size()), RsaSigningPadding::Pss);
  } catch (const std::exception&) {
    return false;
  }
}

std::string ExtractWorkspaceId(const Poco::JWT::Token& token, const Logger& log) {
  const Poco::Dynamic::Var claim = token.payload().get("workspaceId");
  if (claim.isEmpty()) {
    ORVIK_LOG_ERROR(log, "Unable to parse workspaceId from token");
    ORVIK_THROW(WrongCredentialsException());
  }
  return claim.convert<std::string>();
}

boost::uuids::uuid ExtractPrincipalId(const Poco::JWT::Token& token, const Logger& log) {
  try {
    return boost::lexical_cast<boost::uuids::uuid>(token.payload().get("principalId").convert<std::string>());
  } catch (const std::exception&) {
    ORVIK_LOG_ERROR(log, "Invalid principalId supplied in token");
  }
  ORVIK_THROW(WrongCredentialsException());
}

std::optional<boost::uuids::uuid> ExtractUserId(const Poco::JWT::Token& token, const Logger& log) {
  const Poco::Dynamic::Var claim = token.payload().get("userId");
  if (claim.isEmpty()) {
    ORVIK_LOG_WARNING(log, "Unable to parse userId from token");
    return std::nullopt;
  }
  return boost::lexical_cast<boost::uuids::uuid>(claim.convert<std::string>());
}

Poco::URI ExtractWebServiceUrl(const Poco::JWT::Token& token, const Logger& log) {
  // The handlers in this order: a missing claim, a value without a text
  // form, a text that is no URI, anything else.
  try {
    return Poco::URI(token.payload().get("iss").convert<std::string>());
  } catch (const Poco::InvalidAccessException& e) {
    ORVIK_LOG_ERROR(log, "Web service url is missing in token: " << e.what());
  } catch (const Poco::BadCastException& e) {
    ORVIK_LOG_ERROR(log, "Web service url is in unexpected format: " << e.what());
  } catch (const Poco::SyntaxException& e) {
    ORVIK_LOG_ERROR(log, "Web service url has invalid format: " << e.what());
  } catch (const std::exception& e) {
    ORVIK_LOG_ERROR(log, "Web service url parsing unexpectedly failed: " << e.what());
  }
  ORVIK_THROW(WrongCredentialsException());
}

}  // namespace

WorkspaceTokenReader::WorkspaceTokenReader(const std::string& tokenKeyPem) {
  if (!tokenKeyPem.empty()) {
    key_ = std::make_unique<RSACipher>(PublicKey(tokenKeyPem));
  }
}

WorkspaceTokenReader::~WorkspaceTokenReader() = default;

std::optional<WorkspaceTokenClaims> WorkspaceTokenReader::Read(const SecureString& token, const Logger& log) const {
  const std::optional<Poco::JWT::Token> parsed = TryParseToken(token);
  if (!parsed) {
    return std::nullopt;
  }
  if (key_ && !SignedBy(*key_, *parsed, token)) {
    // The refusal says why: a deployment whose key does not match its web
    // service sees it at once, not as a wrong password.
    ORVIK_LOG_ERROR(log, kNotSigned);
    ORVIK_THROW(WrongCredentialsException(kNotSigned));
  }
  WorkspaceTokenClaims claims;
  claims.verified = key_ != nullptr;
  claims.workspaceId = ExtractWorkspaceId(*parsed, log);
  claims.principalId = ExtractPrincipalId(*parsed, log);
  claims.userId = ExtractUserId(*parsed, log);
  claims.email = parsed->payload().get("email").convert<std::string>();
  claims.webServiceUrl = ExtractWebServiceUrl(*parsed, log).toString();
  return claims;
}

}  // namespace Auth
