#include "Python/DaemonBinding.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <vector>

#include "Python/Internal/Docstrings.h"
#include "Python/PythonConnectWrapper.h"
#include "Python/PythonDaemonWrapper.h"
#include "Python/PythonFileSystemWrapper.h"

namespace PythonModule {

namespace py = pybind11;

namespace {

using Wrapper = PythonDaemonWrapper;

py::dict AuthDict(const ServiceAccountAuth& auth) {
  py::dict result;
  result["workspace_id"] = py::str(auth.workspaceId);
  result["workspace_name"] = py::str(auth.workspaceName);
  result["service_account_name"] = py::str(auth.serviceAccountName);
  return result;
}

py::list KelsumList(const std::vector<KelsumSummary>& kelsums) {
  py::list result;
  for (const KelsumSummary& kelsum : kelsums) {
    py::dict entry;
    entry["id"] = py::str(kelsum.id);
    entry["name"] = py::str(kelsum.name);
    entry["created"] = py::str(kelsum.createdAt);
    entry["size"] = py::int_(kelsum.totalBytes);
    result.append(entry);
  }
  return result;
}

}  // namespace

void BindDaemon(py::module_& module, const char* classDoc) {
  using py::arg;
  py::class_<Wrapper>(module, "Daemon", classDoc)
      .def(py::init<const SettingsMap&>(), arg("config"),
           ORVIK_DOC("Create a new Daemon instance with the given configuration.")
               ORVIK_ARGS ORVIK_ARG("config: Dictionary of configuration key-value pairs.")
                   ORVIK_ARG("       Common keys: \"fs.cache.location\" (cache directory path),")
                       ORVIK_ARG("       \"fs.cache.size\" (cache size in MB), \"network.timeout\" (network "
                                 "operation timeout)") ORVIK_DOC_END)
      .def(
          "start", &Wrapper::Start,
          ORVIK_DOC(
              "Start the daemon.") "\n\n" ORVIK_DOC_16
                                   "Initializes platform services, REST API, logging, and actor system." ORVIK_RAISES
                                       ORVIK_ARG("RuntimeError: If daemon is already running or start fails")
                                           ORVIK_DOC_END)
      .def("stop", &Wrapper::Stop,
           ORVIK_DOC(
               "Stop the daemon.") "\n\n" ORVIK_DOC_16
                                   "Unlinks any connected kelsums and shuts down all daemon services." ORVIK_RAISES
                                       ORVIK_ARG("RuntimeError: If stop fails") ORVIK_DOC_END)
      .def(
          "authenticate", [](Wrapper& w, const std::string& token) { return AuthDict(w.Authenticate(token)); },
          arg("token"),
          ORVIK_DOC("Authenticate with service account token.") ORVIK_ARGS ORVIK_ARG("token: Service account token")
              ORVIK_RETURNS("Dictionary with workspace_id, workspace_name, service_account_name")
                  ORVIK_RAISES ORVIK_ARG("RuntimeError: If authentication fails")
                      ORVIK_ARG("ValueError: If token is empty or has an invalid format") ORVIK_DOC_END)
      .def(
          "list_kelsums",
          [](Wrapper& w, const std::string& workspaceId) { return KelsumList(w.ListKelsums(workspaceId)); },
          arg("workspace_id"),
          ORVIK_DOC("List all kelsums in a workspace.") ORVIK_ARGS ORVIK_ARG("workspace_id: Workspace UUID")
              ORVIK_RETURNS("List of dictionaries with id, name, created, size")
                  ORVIK_RAISES ORVIK_ARG("RuntimeError: If not authenticated or the request fails") ORVIK_DOC_END)
      .def("link_kelsum", &Wrapper::LinkKelsum, arg("workspace_id"), arg("kelsum_name"), arg("kelsum_id"),
           arg("root_path"),
           ORVIK_DOC(
               "Link to a kelsum (by name or ID).") "\n\n" ORVIK_DOC_16
                                                    "Provide either kelsum_name OR kelsum_id, but not "
                                                    "both." ORVIK_ARGS ORVIK_ARG("workspace_id: Workspace UUID")
                                                        ORVIK_ARG("kelsum_name: Kelsum name (empty string if using "
                                                                  "kelsum_id)")
                                                            ORVIK_ARG("kelsum_id: Kelsum UUID (empty string if "
                                                                      "using kelsum_name)")
                                                                ORVIK_ARG("root_path: Local root path for the "
                                                                          "kelsum (default: \"/\")")
                                                                    ORVIK_RETURNS("FileSystem object")
                                                                        ORVIK_RAISES ORVIK_ARG(
                                                                            "RuntimeError: If not authenticated, "
                                                                            "already linked, or link fails")
                                                                            ORVIK_ARG(
                                                                                "ValueError: If neither or both "
                                                                                "of kelsum_name and kelsum_id "
                                                                                "are given") ORVIK_DOC_END)
      .def("unlink_kelsum", &Wrapper::UnlinkKelsum,
           ORVIK_DOC("Unlink from the current kelsum.")
               ORVIK_RAISES ORVIK_ARG("RuntimeError: If not linked or unlink fails") ORVIK_DOC_END)
      .def("get_status", &Wrapper::GetStatus,
           ORVIK_DOC("Get daemon and kelsum status.") ORVIK_RETURNS("Dictionary containing status information")
               ORVIK_DOC_END)
      .def("is_running", &Wrapper::IsRunning,
           ORVIK_DOC("Check if daemon is running.") ORVIK_RETURNS("True if daemon is running, False otherwise")
               ORVIK_DOC_END)
      .def("is_linked", &Wrapper::IsLinked,
           ORVIK_DOC("Check if linked to a kelsum.") ORVIK_RETURNS("True if linked to a kelsum, False otherwise")
               ORVIK_DOC_END)
      .def("get_connect", &Wrapper::GetConnect,
           ORVIK_DOC("Get the Connect interface for external file operations.")
               ORVIK_RETURNS("Connect object for data store and external file operations")
                   ORVIK_RAISES ORVIK_ARG("RuntimeError: If not linked or Connect is not available") ORVIK_DOC_END);
}

}  // namespace PythonModule
