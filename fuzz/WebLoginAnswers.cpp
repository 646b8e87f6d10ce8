// fuzz-links: Common Platform Crypto SessionAuthentication Poco::JSON Poco::Foundation
// fuzz-sources: src/FileSystem/Auth/UserSession/ScramContext.cpp src/WebService/WebServiceAnswer.cpp
// fuzz-sources: src/FileSystem/Auth/UserSession/Utils/Base64Lines.cpp
// Feeds outside bytes to the user login's reading of the web service's first
// answer. Whatever came, reading fails only with UnauthorizedException and
// its fixed text, and the final step refuses a full nonce that does not
// begin with this login's client nonce before any key derivation.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "FileSystem/Auth/UserSession/ScramContext.h"
#include "FuzzCheck.h"
#include "WebService/WebServiceAnswer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  Poco::JSON::Object::Ptr answer;
  try {
    answer = WebServiceAnswer::ToObject(std::optional<std::string>(body));
  } catch (const Poco::Exception&) {
    return 0;
  }
  bool readable = false;
  try {
    (void)Auth::ScramContext::ParseServerFirstResponse(answer);
    readable = true;
  } catch (const UnauthorizedException& e) {
    Check(std::string(GetOriginalExceptionMessage(e)) == "Invalid server first response.");
  }
  if (readable) {
    // A fresh context's 24 random bytes are no prefix the input can know.
    const Auth::ScramContext context("fuzz@example.com", SecureString("password"));
    try {
      (void)context.GenerateClientFinal(answer);
      Check(false);
    } catch (const ScramException& e) {
      Check(std::string(GetOriginalExceptionMessage(e)) == "Unacceptable nonce.");
    }
  }
  return 0;
}
