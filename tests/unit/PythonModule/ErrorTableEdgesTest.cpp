// The client's error table at its three edges side by side: each failure a
// link can meet, raised inside the daemon a Python program hosts, as the
// Python caller of link_kelsum sees it (type and text), as the daemon keeps
// it (client state, code and text) and as that daemon's local REST service
// answers it (status and body).
#include <gtest/gtest.h>

#include <Poco/Exception.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>

#include <boost/lexical_cast.hpp>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>
#include <stdexcept>
#include <string>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Daemon/ClientState.h"
#include "DevSupport/DebugPointManager.h"
#include "EmbeddedPython.h"
#include "FailureActions.h"
#include "Python/PythonDaemon.h"
#include "Python/PythonDaemonWrapper.h"
#include "Rest/HttpHandler.h"
#include "Rest/RestfulService.h"
#include "ScopedDebugPoints.h"
#include "ScopedEnvironment.h"
#include "TempDir.h"
#include "TestWebService.h"

namespace {

namespace py = pybind11;
using PythonModule::PythonDaemonWrapper;

constexpr char kRestSecret[] = "error-table-secret-5e4d3c2b1a";
constexpr char kLinkPrefix[] = "Failed to link to kelsum: ";

using test_support::ScopedEnvironment;

// A route of the daemon's own REST service whose request meets the same
// armed failure as the link does.
class FailingRoute : public HttpHandler {
 public:
  void HttpGet(const std::string&, const HttpHeaders&, const HttpParameters&, std::istream*,
               std::ostream* out) override {
    ORVIK_DEBUG_POINT("ErrorTable.Rest");
    *out << "no failure was armed";
  }
};

struct RestReply {
  int status = 0;
  std::string body;
};

RestReply Get(uint16_t port, const std::string& path) {
  Poco::Net::HTTPClientSession session("127.0.0.1", port);
  session.setTimeout(Poco::Timespan(60, 0));
  Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, path, Poco::Net::HTTPMessage::HTTP_1_1);
  request.set("Authorization", std::string("Bearer ") + kRestSecret);
  request.setContentLength(0);
  session.sendRequest(request);
  Poco::Net::HTTPResponse response;
  std::istream& body = session.receiveResponse(response);
  RestReply reply;
  reply.status = static_cast<int>(response.getStatus());
  Poco::StreamCopier::copyToString(body, reply.body);
  return reply;
}

// A Daemon made and driven from Python on the in-memory kelsum, against the
// web service for tests in this process.
class ErrorTableEdgesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { python_test::EnsureInterpreter(); }

  ErrorTableEdgesTest()
      : trust_("SSL_CERT_FILE", service_.CaFile().c_str()),
        workspace_(service_.AddWorkspace("Lab")),
        account_(service_.AddServiceAccount(workspace_, "robot")),
        kelsum_(service_.AddKelsum(workspace_, "memfs", "127.0.0.1:1", {"127.0.0.1:1"})) {
    py::dict settings;
    settings["memfs"] = "true";
    settings["configPath"] = (directory_.Path() / "config").string();
    settings["rootPath"] = (directory_.Path() / "root").string();
    settings["portFinderEndpoint"] = "127.0.0.1:0";
    settings["restEndpoint"] = "127.0.0.1";
    settings[Daemon::kRestSecretSetting] = kRestSecret;
    settings["webservice.url"] = service_.ServiceUrl();
    scope_["settings"] = settings;
    scope_["workspace"] = workspace_;
    scope_["kelsum"] = kelsum_;
    scope_["token"] = account_.token;
    scope_["daemon"] =
        python_test::Run("daemon = orvik_native.Daemon(settings)\ndaemon.start()\n", scope_)["daemon"];
    // The daemon's start set the process's TLS client up; the service's CA
    // is the one to trust.
    TestWeb::WebService::TrustInProcess(service_.CaFile());
    python_test::Run("daemon.authenticate(token)\n", scope_);
  }

  ~ErrorTableEdgesTest() override {
    try {
      python_test::Run("daemon.stop()\n", scope_);
    } catch (...) {
    }
  }

  PythonDaemonWrapper& Wrapper() { return scope_["daemon"].cast<PythonDaemonWrapper&>(); }

  uint16_t RestPort() {
    auto service = std::dynamic_pointer_cast<RestfulService>(Wrapper().GetDaemon().GetRestService());
    return service ? service->GetPort() : 0;
  }

  /// The Python exception of one link_kelsum call: its type's name and text
  /// ("" and "" when it linked).
  std::pair<std::string, std::string> LinkFromPython() {
    py::dict result = python_test::Run(
        "raised = ('', '')\n"
        "try:\n"
        "    daemon.link_kelsum(workspace, '', kelsum, '')\n"
        "except BaseException as e:\n"
        "    raised = (type(e).__name__, str(e))\n",
        scope_);
    return result["raised"].cast<std::pair<std::string, std::string>>();
  }

  TestWeb::WebService service_;
  ScopedEnvironment trust_;
  TempDir directory_;
  std::string workspace_;
  TestWeb::ServiceAccount account_;
  std::string kelsum_;
  py::dict scope_;
};

TEST_F(ErrorTableEdgesTest, EachErrorTypeOfTheClientsTableMeetsPythonTheDaemonAndRestAsItsRowSays) {
  using test_support::RegisterPlainRaiseAction;
  using test_support::RegisterRaiseAction;
  struct Row {
    std::string action;
    // Python: every failure of a link reaches link_kelsum's caller as the
    // Python type of its cause, with the prefix and the plain text of the
    // cause.
    std::string pythonType;
    std::string pythonText;
    // The daemon: the client state the failed link leaves.
    uint16_t code;
    std::string state;
    // REST: the answer of the daemon's own service to the same failure.
    int status;
    std::string body;
  };
  const std::string bad_cast = boost::bad_lexical_cast().what();
  const Row rows[] = {
      {RegisterRaiseAction(InvalidStateException("Already mounted")), "RuntimeError", "Already mounted", 1,
       "Already mounted", 400, "Already mounted"},
      {RegisterRaiseAction(InternalErrorException("Cannot find Rendezvous actor")), "RuntimeError",
       "Cannot find Rendezvous actor", 1, "Cannot find Rendezvous actor", 400, "Cannot find Rendezvous actor"},
      {"RaiseInitException", "RuntimeError", "Initialization error.", 1, "Initialization error.", 400,
       "Initialization error."},
      {RegisterRaiseAction(NotImplementedException()), "NotImplementedError", "This operation is not implemented.",
       1, "This operation is not implemented.", 405, "This operation is not implemented."},
      {RegisterRaiseAction(ResourceNotFoundException("No kelsum with this name.")), "RuntimeError",
       "No kelsum with this name.", 1, "No kelsum with this name.", 404, "No kelsum with this name."},
      {RegisterRaiseAction(HttpErrorException("The kelsum is being migrated.", 409)), "RuntimeError",
       "The kelsum is being migrated.", 1, "The kelsum is being migrated.", 409, "The kelsum is being migrated."},
      {RegisterRaiseAction(OrvikFsNotFoundException("Kelsum not found.")), "OSError", "Kelsum not found.", 1,
       "Kelsum not found.", 424, R"({"error":"Kelsum not found.","errorCode":1})"},
      {RegisterRaiseAction(std::runtime_error("Future<T>::Get called before the future is ready.")), "RuntimeError",
       "Future<T>::Get called before the future is ready.", 1, "Future<T>::Get called before the future is ready.",
       400, "Future<T>::Get called before the future is ready."},
      {RegisterRaiseAction(TimeoutException("I/O timeout.")), "TimeoutError", "I/O timeout.", 8, "I/O timeout.", 400,
       "I/O timeout."},
      // Failures of the libraries, as they throw them: Python gets what()
      // of an exception that is not the system's own, Poco's display text.
      {RegisterPlainRaiseAction(Poco::NotFoundException("fileSystemName")), "RuntimeError",
       "Not found: fileSystemName", 1, "Not found: fileSystemName", 400, "Not found (fileSystemName)"},
      {RegisterPlainRaiseAction(boost::bad_lexical_cast()), "RuntimeError", bad_cast, 1, bad_cast, 400, bad_cast},
      {RegisterPlainRaiseAction(ActorStoppedException()), "RuntimeError", "ActorStoppedException", 1,
       "ActorStoppedException", 400, "ActorStoppedException"},
  };
  Wrapper().GetDaemon().GetRestService()->RegisterHandler("errorTable", std::make_shared<FailingRoute>());
  const uint16_t port = RestPort();
  ASSERT_NE(port, 0);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.action);
    ScopedDebugPoints points;
    points.Arm("Daemon.Link.ClientLink", row.action);
    points.Arm("ErrorTable.Rest", row.action);

    const auto [type, text] = LinkFromPython();
    EXPECT_EQ(type, row.pythonType);
    EXPECT_EQ(text, kLinkPrefix + row.pythonText);
    EXPECT_FALSE(Wrapper().IsLinked());

    const ClientState state = Wrapper().GetDaemon().GetClientState();
    EXPECT_EQ(state.GetState(), ClientState::State::Unlinked);
    EXPECT_EQ(state.GetCode(), row.code);
    EXPECT_EQ(state.GetMessage(), row.state);

    const RestReply reply = Get(port, "/errorTable");
    EXPECT_EQ(reply.status, row.status);
    EXPECT_EQ(reply.body, row.body);
  }
  // Nothing armed: the same link succeeds from Python, and the route
  // answers.
  EXPECT_EQ(LinkFromPython(), std::make_pair(std::string(), std::string()));
  EXPECT_TRUE(Wrapper().IsLinked());
  EXPECT_EQ(Get(port, "/errorTable").status, 200);
}

}  // namespace
