// What the Python module, as the daemon's host, hands the daemon: the
// service description (a Python process never runs the daemon as an
// operating-system service), the factories of its client and REST service,
// and the rewrite of "localhost" in the addresses the wrapper hands on.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Daemon/DaemonRecords.h"

class Client;
class RestfulServiceBase;
struct ClientParams;

namespace PythonModule {

class OrvikServicePython : public OrvikServiceBase {
 public:
  /// False: a link needs no web-service address on that ground, the "exit"
  /// route answers and the status says "application".
  bool IsService() override;
  /// False: the module keeps no credentials.
  bool PersistCredentials(const LinkToFileSystemParams& params, const SecureString* secret) override;
};

/// The daemon's client factory: a Client on the daemon's parameters, with no
/// mount factory (links made from Python never mount). Failures of the
/// construction pass unchanged.
std::unique_ptr<Client> MakeClient(const ClientParams& params);
/// The daemon's REST-service factory: a RestfulService on the arguments
/// unchanged.
std::unique_ptr<RestfulServiceBase> MakeRestfulService(const std::string& host, uint16_t port,
                                                       const std::string& name);

/// With ORVIK_RESOLVE_LOCALHOST set and not empty (read once per process,
/// on the first call), the first "localhost" of `url` becomes "127.0.0.1";
/// otherwise, and for an address without one, `url` unchanged.
std::string ResolveLocalhostInUrl(const std::string& url);

}  // namespace PythonModule
