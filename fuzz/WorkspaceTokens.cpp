// fuzz-links: Common Platform Crypto Poco::JSON Poco::JWT Poco::Foundation Boost::boost
// fuzz-sources: src/FileSystem/Auth/UserSession/Utils/WorkspaceTokenReader.cpp
// Feeds outside bytes to the login's reading of an access token. With the
// web service's token key nothing unsigned is ever believed: the answer is
// "no JSON Web Token", the refusal with the standard wrong-credentials text
// or the one that says the signature did not verify, never claims. Without
// a key every failure is one the login names: the wrong-credentials refusal,
// the JSON and JWT libraries' errors, the UUID library's conversion error.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <Poco/Exception.h>
#include <boost/lexical_cast.hpp>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/Logger.h"
#include "Crypto/RSACipher.h"
#include "FileSystem/Auth/UserSession/Utils/WorkspaceTokenReader.h"
#include "FuzzCheck.h"

namespace {

constexpr char kWrongCredentials[] = "Hmm, that didn't work. Please check your username / password.";
constexpr char kNotSigned[] = "Workspace token is not signed by the web service";

const Auth::WorkspaceTokenReader& KeyedReader() {
  static const Auth::WorkspaceTokenReader* const reader =
      new Auth::WorkspaceTokenReader(RSACipher().WritePublicKey());
  return *reader;
}

// Reads `token`; true when claims came back.
bool Read(const Auth::WorkspaceTokenReader& reader, const SecureString& token) {
  static const Logger log("WorkspaceTokens");
  try {
    return reader.Read(token, log).has_value();
  } catch (const WrongCredentialsException& e) {
    const std::string text = GetOriginalExceptionMessage(e);
    Check(text == kWrongCredentials || text == kNotSigned);
  } catch (const Poco::Exception&) {
  } catch (const boost::bad_lexical_cast&) {
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const SecureString token(reinterpret_cast<const char*>(data), size);
  Check(!Read(KeyedReader(), token));
  static const Auth::WorkspaceTokenReader unkeyed;
  static_cast<void>(Read(unkeyed, token));
  return 0;
}
