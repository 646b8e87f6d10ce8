#include "Python/ModuleDefinition.h"

#include <pybind11/pybind11.h>

#include <string>

#include "ObjectStore/S3Store/AwsSdkManager.h"
#include "Python/ConnectBinding.h"
#include "Python/DaemonBinding.h"
#include "Python/ExceptionTranslation.h"
#include "Python/FileSystemBinding.h"

namespace PythonModule {

namespace {

constexpr char kDaemonDoc[] = R"(
        Orvik Daemon - Main entry point for Python bindings

        Manages the daemon's life cycle and gives access to kelsum operations.

        Example:
            import orvik_native
            daemon = orvik_native.Daemon({"configPath": "/var/lib/app/orvik", "fs.cache.size": "2048"})
            daemon.start()
            daemon.authenticate(token)
            daemon.stop()
    )";

constexpr char kConnectDoc[] = R"(
        Connect - Interface for Orvik Connect (external files) operations

        Manages data stores (S3 buckets) and external file linking.
        External files are read-only S3 objects mapped 1:1 as files in the kelsum.

        Note: Do not construct directly. Obtain via Daemon.get_connect()
    )";

}  // namespace

void DefineOrvikNative(pybind11::module_& module) {
  module.attr("__doc__") = std::string(kModuleDoc);
  module.attr("__version__") = std::string(kModuleVersion);
  // Taken once, never given back: the SDK stays up while the process lives,
  // whatever else in it takes and gives back references.
  AwsSdkManager::InitApi();
  RegisterExceptionTranslators();
  // The classes Daemon's methods return are registered first, so that the
  // signatures Python shows name them as Python does.
  BindFileSystem(module);
  BindConnect(module, kConnectDoc);
  BindDaemon(module, kDaemonDoc);
}

}  // namespace PythonModule
