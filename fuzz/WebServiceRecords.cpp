// fuzz-links: Common Platform Poco::JSON Poco::Foundation
// fuzz-sources: src/FileSystem/Auth/UserSession/Utils/WebServiceResponseHelper.cpp
// fuzz-sources: src/WebService/WebServiceAnswer.cpp
// Feeds outside bytes to the decoding of the web service's login, token,
// principal, service-account and member answers, and to the recognition of
// service-account tokens. Whatever came, each decoder fails only in its own
// way: the guarded ones with UnauthorizedException and their fixed text,
// the token decoder with WrongCredentialsException, the principal decoder
// with the JSON library's errors or the id's; and the token form agrees with
// a plain count of its parts.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "FileSystem/Auth/UserSession/Utils/WebServiceResponseHelper.h"
#include "FuzzCheck.h"
#include "WebService/WebServiceAnswer.h"

namespace {

template <typename Decode>
void Guarded(const Decode& decode, const char* text) {
  try {
    decode();
  } catch (const UnauthorizedException& e) {
    Check(std::string(GetOriginalExceptionMessage(e)) == text);
  }
}

// Three non-empty parts between exactly two colons.
bool ThreeParts(const std::string& token) {
  size_t colons = 0;
  size_t partLength = 0;
  for (char c : token) {
    if (c == ':') {
      if (partLength == 0) {
        return false;
      }
      ++colons;
      partLength = 0;
    } else {
      ++partLength;
    }
  }
  return colons == 2 && partLength > 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using Auth::WebServiceResponseHelper;
  const std::string body(reinterpret_cast<const char*>(data), size);
  const SecureString token(body.data(), body.size());
  Check(Auth::IsServiceAccountToken(token) == ThreeParts(body));
  Check(!Auth::IsServiceAccountLogin("someone", token));

  Poco::JSON::Object::Ptr response;
  try {
    response = WebServiceAnswer::ToObject(std::optional<std::string>(body));
  } catch (const Poco::Exception&) {
    return 0;
  }
  Guarded([&] { WebServiceResponseHelper::ParseGlobalLoginResponse(response); }, "Invalid global login response.");
  Guarded([&] { WebServiceResponseHelper::ParseServiceAccountResponse(response); },
          "Invalid service account response.");
  Guarded([&] { WebServiceResponseHelper::ParseWorkspaceMemberInfoResponse(response); },
          "Invalid workspace member info response.");
  Guarded([&] { WebServiceResponseHelper::ParseWorkspaceLoginResponse(response); },
          "Invalid workspace login response.");
  try {
    const Auth::KelsumTokensData tokens = WebServiceResponseHelper::ParseKelsumTokenResponse(response);
    Check(response->has("accessToken") && response->has("refreshTokenTtl"));
    (void)tokens;
  } catch (const WrongCredentialsException& e) {
    const std::string message = GetOriginalExceptionMessage(e);
    Check(message.rfind("Kelsum login response is missing ", 0) == 0 ||
          message.rfind("Kelsum login returned unexpected payload: ", 0) == 0);
  }
  try {
    const Auth::CurrentPrincipal principal = WebServiceResponseHelper::ParseCurrentPrincipalResponse(response);
    Check(response->has("principalId") && response->has("isAdmin"));
    (void)principal;
  } catch (const Poco::Exception&) {
  } catch (const InvalidArgumentException& e) {
    Check(std::string(GetOriginalExceptionMessage(e)) == "Invalid UUID.");
  }
  return 0;
}
