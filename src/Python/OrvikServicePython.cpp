#include "Python/OrvikServicePython.h"

#include <cstdlib>
#include <mutex>

#include "Client/Root/Client.h"
#include "Rest/RestfulService.h"

namespace PythonModule {

bool OrvikServicePython::IsService() { return false; }

bool OrvikServicePython::PersistCredentials(const LinkToFileSystemParams& /*params*/,
                                            const SecureString* /*secret*/) {
  return false;
}

std::unique_ptr<Client> MakeClient(const ClientParams& params) {
  return std::make_unique<Client>(params, MountFactory());
}

std::unique_ptr<RestfulServiceBase> MakeRestfulService(const std::string& host, uint16_t port,
                                                       const std::string& name) {
  return std::make_unique<RestfulService>(host, port, name);
}

std::string ResolveLocalhostInUrl(const std::string& url) {
  static std::once_flag once;
  static bool rewrite = false;
  std::call_once(once, [] {
    const char* value = std::getenv("ORVIK_RESOLVE_LOCALHOST");
    rewrite = value != nullptr && *value != '\0';
  });
  if (!rewrite) {
    return url;
  }
  constexpr char kLocalhost[] = "localhost";
  std::string result = url;
  const size_t at = result.find(kLocalhost);
  if (at != std::string::npos) {
    result.replace(at, sizeof kLocalhost - 1, "127.0.0.1");
  }
  return result;
}

}  // namespace PythonModule
