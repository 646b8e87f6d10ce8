#include "Python/DaemonBinding.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <utility>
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

// The signature line is written here because the binding takes its
// arguments unconverted (see Authenticate).
constexpr const char* kAuthenticateDoc = "authenticate(self: orvik_native.Daemon, token: str) -> dict\n\n" ORVIK_DOC(
    "Authenticate with service account token.") ORVIK_ARGS ORVIK_ARG("token: Service account token")
    ORVIK_RETURNS("Dictionary with workspace_id, workspace_name, service_account_name")
        ORVIK_RAISES ORVIK_ARG("RuntimeError: If the daemon is not running or authentication fails")
            ORVIK_ARG("ValueError: If token is empty or has an invalid format")
                ORVIK_ARG("PermissionError: If the web service refuses the token")
                    ORVIK_ARG("ConnectionError: If the web service cannot be reached") ORVIK_DOC_END "\n";

// Raised as the interpreter's own error: a C++ exception would pass the
// module's translation, which makes every std::exception a RuntimeError.
[[noreturn]] void RaiseTypeError(const std::string& text) {
  PyErr_SetString(PyExc_TypeError, text.c_str());
  throw py::error_already_set();
}

// Takes every argument unconverted: the library's own TypeError for a call
// that matches no signature repeats the arguments, and the token is a
// secret. The errors raised here name only the argument and its type.
py::dict Authenticate(const py::handle& self, const py::args& args, const py::kwargs& kwargs) {
  py::handle token;
  if (args.size() == 1 && kwargs.empty()) {
    token = args[0];
  } else if (args.empty() && kwargs.size() == 1 && kwargs.contains("token")) {
    token = kwargs["token"];
  } else {
    RaiseTypeError("authenticate() takes exactly one argument (token)");
  }
  if (!py::isinstance<Wrapper>(self)) {
    RaiseTypeError("authenticate() must be called on a Daemon");
  }
  // What the text conversion takes (str, and bytes as before).
  py::detail::make_caster<std::string> text;
  if (!text.load(token, true)) {
    RaiseTypeError("authenticate(): token must be str, not " +
                   py::str(py::type::handle_of(token).attr("__name__")).cast<std::string>());
  }
  return AuthDict(self.cast<Wrapper&>().Authenticate(py::detail::cast_op<const std::string&>(text)));
}

std::string TypeName(const py::handle& value) {
  return py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>();
}

// The settings as the daemon takes them: texts only (str, and bytes as
// before). A refusal names the key and the type, never a value: values may
// be secrets ("restSecret").
SettingsMap SettingsFrom(const py::handle& config) {
  if (!py::isinstance<py::dict>(config)) {
    RaiseTypeError("Daemon(): config must be a dict of texts, not " + TypeName(config));
  }
  SettingsMap settings;
  for (const auto& [key, value] : py::reinterpret_borrow<py::dict>(config)) {
    py::detail::make_caster<std::string> keyText;
    if (!keyText.load(key, true)) {
      RaiseTypeError("Daemon(): setting keys are texts (str), not " + TypeName(key));
    }
    const std::string name = py::detail::cast_op<std::string>(std::move(keyText));
    py::detail::make_caster<std::string> valueText;
    if (!valueText.load(value, true)) {
      RaiseTypeError("Daemon(): setting values are texts (str): \"" + name + "\" is " + TypeName(value) +
                     ", give str(value)");
    }
    settings[name] = py::detail::cast_op<std::string>(std::move(valueText));
  }
  return settings;
}

// The signature line is written here because the binding takes its
// argument unconverted (see SettingsFrom).
constexpr const char* kInitDoc = "__init__(self: orvik_native.Daemon, config: Dict[str, str]) -> None\n\n" ORVIK_DOC(
    "Create a new Daemon instance with the given configuration.")
    ORVIK_ARGS ORVIK_ARG("config: Dictionary of settings, keys and values all str (a number or a path is refused).")
        ORVIK_ARG("       Keys the daemon reads: \"configPath\" (configuration directory),")
            ORVIK_ARG("       \"rootPath\" (directory of the linked kelsums' local data; both default to")
                ORVIK_ARG("       the current directory), \"fs.cache.size\" (data cache size in MB, default")
                    ORVIK_ARG("       1024), \"webservice.url\" (the web service's API address), \"logLevel\",")
                        ORVIK_ARG("       \"restEndpoint\" (address of the local REST API, default 127.0.0.1),")
                            ORVIK_ARG("       \"restSecret\" (its bearer secret; made when absent),") ORVIK_ARG(
                                "       \"portFinderEndpoint\" (default 127.0.0.1:7775), "
                                "\"tlsCaCertificates\" (the hub's")
                                ORVIK_ARG(
                                    "       CA certificates, PEM), \"workspaceTokenKey\" (the web "
                                    "service's public key,")
                                    ORVIK_ARG(
                                        "       PEM), \"proxy\", \"memfs\" (\"true\": the "
                                        "in-memory kelsum), \"ephemeral\".")
                                        ORVIK_RAISES ORVIK_ARG("TypeError: If a key or value is not str") ORVIK_ARG(
                                            "ValueError: If a setting's value is refused (key and value "
                                            "named)") ORVIK_ARG("RuntimeError: If the daemon cannot be set up")
                                            ORVIK_DOC_END "\n";

}  // namespace

void BindDaemon(py::module_& module, const char* classDoc) {
  using py::arg;
  py::class_<Wrapper> daemon(module, "Daemon", classDoc);
  {
    py::options options;
    options.disable_function_signatures();
    daemon.def(py::init([](const py::handle& config) {
                 auto wrapper = std::make_unique<Wrapper>(SettingsFrom(config));
                 // The log tells it only once the daemon runs, where a
                 // program's author rarely looks: Python's own warnings show
                 // on stderr at the line that made the daemon.
                 for (const std::string& text : wrapper->GetSettingWarnings()) {
                   if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) != 0) {
                     throw py::error_already_set();
                   }
                 }
                 return wrapper;
               }),
               arg("config"), kInitDoc);
  }
  daemon
      .def(
          "start", &Wrapper::Start,
          ORVIK_DOC(
              "Start the daemon.") "\n\n" ORVIK_DOC_16
                                   "Initializes platform services, REST API, logging, and actor system." ORVIK_RAISES
                                       ORVIK_ARG("RuntimeError: If daemon is already running or start fails")
                                           ORVIK_ARG("OSError: If \"configPath\" cannot be made or written "
                                                     "(errno, filename); errno EBUSY if another daemon holds it")
                                               ORVIK_DOC_END)
      .def("stop", &Wrapper::Stop,
           ORVIK_DOC(
               "Stop the daemon.") "\n\n" ORVIK_DOC_16
                                   "Unlinks any connected kelsums and shuts down all daemon services." ORVIK_RAISES
                                       ORVIK_ARG("RuntimeError: If stop fails") ORVIK_DOC_END);
  {
    py::options options;
    options.disable_function_signatures();
    daemon.def("authenticate", &Authenticate, kAuthenticateDoc);
  }
  daemon
      .def(
          "list_kelsums",
          [](Wrapper& w, const std::string& workspaceId) { return KelsumList(w.ListKelsums(workspaceId)); },
          arg("workspace_id"),
          ORVIK_DOC("List all kelsums in a workspace.") ORVIK_ARGS ORVIK_ARG("workspace_id: Workspace UUID")
              ORVIK_RETURNS("List of dictionaries with id, name, created, size")
                  ORVIK_RAISES ORVIK_ARG("RuntimeError: If not authenticated or the request fails")
                      ORVIK_ARG("PermissionError: If the web service refuses the account for the workspace")
                          ORVIK_ARG("ConnectionError: If the web service cannot be reached") ORVIK_DOC_END)
      .def(
          "link_kelsum", &Wrapper::LinkKelsum, arg("workspace_id"), arg("kelsum_name"), arg("kelsum_id"),
          arg("root_path"),
          ORVIK_DOC(
              "Link to a kelsum (by name or ID).") "\n\n" ORVIK_DOC_16
                                                   "Provide either kelsum_name OR kelsum_id, but not "
                                                   "both." ORVIK_ARGS ORVIK_ARG("workspace_id: Workspace UUID")
                                                       ORVIK_ARG("kelsum_name: Kelsum name (empty string if using "
                                                                 "kelsum_id)") ORVIK_ARG("kelsum_id: Kelsum UUID "
                                                                                         "(empty string if "
                                                                                         "using kelsum_name)")
                                                           ORVIK_ARG("root_path: Local directory of the kelsum's "
                                                                     "data; \"\" or \"/\" keeps the "
                                                                     "daemon's \"rootPath\"")
                                                               ORVIK_RETURNS("FileSystem object")
                                                                   ORVIK_RAISES ORVIK_ARG(
                                                                       "RuntimeError: If not authenticated, "
                                                                       "already linked, or link fails")
                                                                       ORVIK_ARG("ValueError: If neither or both "
                                                                                 "of kelsum_name and kelsum_id "
                                                                                 "are given")
                                                                           ORVIK_ARG("PermissionError: If the "
                                                                                     "secret or the kelsum's rights "
                                                                                     "refuse the link")
                                                                               ORVIK_ARG("ConnectionError: If the "
                                                                                         "service or hub cannot be "
                                                                                         "reached")
                                                                                   ORVIK_ARG(
                                                                                       "OSError: errno EBUSY if "
                                                                                       "another daemon holds the "
                                                                                       "root folder") ORVIK_DOC_END)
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
