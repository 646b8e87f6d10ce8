/*
 * Runs a daemon inside the test process and checks what can be seen from outside: replies of its
 * local REST service, client state, log lines, kept settings, and the actor system that comes and
 * goes with a link. A typical test builds a Harness, changes settings before Start or Make creates
 * the daemon, then sends requests with Call to the harness's port and compares status and body.
 * Logger levels, builtin certificates, file logs and debug points belong to the whole process, so
 * tests restore them through scoped objects or use logger names of their own. Cases that end the
 * process run in a death-test child and report through its exit code or signal.
 */
#include "Daemon/Daemon.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Logger.h>
#include <Poco/Util/JSONConfiguration.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <future>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <sstream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Actors/ActorSystem.h"
#include "Actors/TcpTransport/TcpActorTransport.h"
#include "Common/BasicTypes/ExecutableVersion.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/LoggingSystem.h"
#include "Common/Utils/ScopedAction.h"
#include "Crypto/BuiltinCaCertificates.h"
#include "Crypto/Certificate.h"
#include "DaemonTestSupport.h"
#include "ActorTestSupport.h"
#include "ClosedPort.h"
#include "FileTestSupport.h"
#include "Daemon/DaemonRest.h"
#include "DevSupport/DebugPointManager.h"
#include "LogCapture.h"
#include "Rendezvous/RendezvousService/RegistrationInfo.h"
#include "ScopedDebugPoints.h"
#include "TestCertificates.h"
#include "Platform/SecureString.h"
#include "MissingPrerequisite.h"
#include "ResumableTestSupport.h"
#include "TestDeadline.h"

namespace {

using DaemonTest::Call;
using DaemonTest::Harness;
using DaemonTest::kSecret;

// Throws when the body is not JSON or when its top level is not an object, so a reply of the wrong
// shape ends the test with an exception instead of giving a null pointer.
Poco::JSON::Object::Ptr Parse(const std::string& body) {
  Poco::JSON::Parser parser;
  return parser.parse(body).extract<Poco::JSON::Object::Ptr>();
}

// Collects the names under which handlers are registered. A name is the first segment of a request
// path: "app" answers /app/status. The daemon must be running, because GetRestService gives null
// after a stop or a failed start and the result is dereferenced here.
std::set<std::string> Routes(Daemon& daemon) {
  std::set<std::string> routes;
  for (const auto& [route, handler] : daemon.GetRestService()->GetHandlers()) {
    routes.insert(route);
  }
  return routes;
}

TEST(DaemonStartTest, ServesV1AndAppOnLoopbackAndResolvesItsDirectories) {
  Harness harness;
  harness.Set("instanceId", "5");
  Daemon& daemon = harness.Start();
  const std::set<std::string> routes = Routes(daemon);
  EXPECT_EQ(routes.count("v1"), 1u);
  EXPECT_EQ(routes.count("app"), 1u);
  EXPECT_EQ(routes.count("debug"), 0u);
  EXPECT_EQ(routes.count("net"), 0u);
  // Fatal on failure, because the request further down needs a real port.
  ASSERT_NE(harness.RestPort(), 0);

  // The instance id is padded to three digits, so "5" gives the folder instance_005. The
  // configured path ends with a slash, and the daemon's system information must show the same
  // text.
  const std::string configDir = (harness.Directory() / "config" / "instance_005").string() + "/";
  EXPECT_EQ(harness.Configuration().getString("configPath"), configDir);
  EXPECT_EQ(daemon.GetSystemInfo().configDir, configDir);
  EXPECT_TRUE(boost::filesystem::is_directory(configDir));

  const DaemonTest::Reply status = Call(harness.RestPort(), "GET", "/app/status");
  EXPECT_EQ(status.status, 200) << status.body;
  // Compared as text, which fixes the four-space indentation and the member order too. Details are
  // empty for a fresh unlinked state, while a linking state shows its code and message, as in
  // "0:Discovering the service info...".
  EXPECT_EQ(status.body,
            "{\n    \"clientState\": {\n        \"details\": \"\",\n        \"state\": \"Unlinked\"\n    }\n}");
}

TEST(DaemonStartTest, ARestServiceThatCannotBindFailsTheStartAndLeavesNone) {
  Harness harness;
  // An address this host is not expected to own, so that binding fails however many ports are
  // free.
  harness.Set("restEndpoint", "10.255.255.1:7000");
  Daemon& daemon = harness.Make();
  // Made before Start, so that it is listening when the failure is logged.
  LogCapture log("Daemon");
  EXPECT_THROW(daemon.Start(), std::exception);
  EXPECT_EQ(daemon.GetRestService(), nullptr);
  EXPECT_EQ(log.Count("Failed to prepare the RESTful service: *** "), 1) << log.Joined();
}

TEST(DaemonStartTest, AnEphemeralDaemonKeepsNoConfigurationDirectory) {
  Harness harness;
  harness.Set("ephemeral", "true");
  harness.Start();
  EXPECT_FALSE(boost::filesystem::exists(harness.Directory() / "config"));
  // The directory is still reported as a path although nothing was created there, so a reader of
  // configDir cannot take it as proof that the folder exists.
  EXPECT_EQ(harness.Get().GetSystemInfo().configDir, (harness.Directory() / "config").string());
}

TEST(DaemonStartTest, TheHubsCertificateAuthorityComesFromItsSettingAndABadOneFailsTheStart) {
  const std::shared_ptr<const std::vector<std::string>> before = GetBuiltinCaCertificates();
  // The builtin certificate list is shared by the process. This is declared before both harnesses,
  // so it runs after their daemons are destroyed, and it also runs when the ASSERT below leaves
  // the test early.
  const ScopedAction restore([&before] { SetBuiltinCaCertificates(*before); });
  const std::string authority = CryptoTest::TestPki::Instance().CaPem();
  {
    Harness harness;
    harness.Set(kCaCertificatesSetting, authority);
    harness.Start();
    const std::shared_ptr<const std::vector<std::string>> trusted = GetBuiltinCaCertificates();
    ASSERT_EQ(trusted->size(), 1u);
    // Both sides are parsed and compared as certificates, so a difference in PEM line breaks or
    // surrounding text does not matter.
    EXPECT_TRUE(*Certificate::Read(trusted->front()) == *Certificate::Read(authority));
  }
  // Put back before the second half, so that the last check can tell whether the failed start
  // touched the list. Otherwise the list would still hold the authority from the first half.
  SetBuiltinCaCertificates(*before);
  Harness harness;
  // The PEM markers are right but the content is no certificate: the start has to throw rather
  // than skip the entry and go on.
  harness.Set(kCaCertificatesSetting, "-----BEGIN CERTIFICATE-----\nnot one\n-----END CERTIFICATE-----\n");
  Daemon& daemon = harness.Make();
  EXPECT_THROW(daemon.Start(), InvalidArgumentException);
  // Nothing else is trusted instead.
  EXPECT_EQ(*GetBuiltinCaCertificates(), *before);
}

TEST(DaemonRestTest, RequestsWithoutTheLocalSecretAreRefusedAndChangeNothing) {
  Harness harness;
  Daemon& daemon = harness.Start();
  const uint16_t port = harness.RestPort();
  struct Case {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> parameters;
  };
  // Covers reads, a read with parameters, requests that would change something, and a route that
  // does not exist. The last one must answer 401 here although it answers 405 with the right
  // secret, so the secret is checked before the route is looked up.
  const Case guarded[] = {
      {"GET", "/app/status", {}},
      {"GET", "/app/logConfig", {}},
      {"GET", "/app/fsSize", {}},
      {"GET", "/app/discovery/kelsum", {{"fileSystemName", "kelsum-a"}}},
      {"PUT", "/app/exit", {}},
      {"PUT", "/app/setLogLevel", {{"logLevel", "trace"}, {"logger", "DaemonRestTest.Guarded"}}},
      {"PUT", "/app/nowhere", {}},
  };
  // No secret, a different one, and the right one with a character appended. The last catches a
  // comparison that stops at the length of the expected secret.
  for (const std::string& secret : {std::string(), std::string("wrong"), std::string(kSecret) + "x"}) {
    for (const Case& c : guarded) {
      const DaemonTest::Reply reply = Call(port, c.method, c.path, c.parameters, secret);
      EXPECT_EQ(reply.status, 401) << c.method << " " << c.path << " with '" << secret << "'";
      EXPECT_EQ(reply.body, "Unauthorized");
    }
  }
  // A setLogLevel that is carried out creates its logger, as SetsAndReadsLogLevels shows, so a
  // missing logger proves the refused request did nothing. Logger::has looks a name up without
  // creating it.
  EXPECT_TRUE(Poco::Logger::has("DaemonRestTest.Guarded").isNull());
  EXPECT_EQ(daemon.GetClientState().GetState(), ClientState::State::Unlinked);

  // The information document (probed by other daemons' port finders) and
  // the public listing stay open.
  EXPECT_EQ(Call(port, "GET", "/app/info", {}, "").status, 200);
  EXPECT_EQ(Call(port, "GET", "/v1", {}, "").status, 200);
}

TEST(DaemonRestTest, AMissingSecretIsMadeAtStartAndThenRequired) {
  Harness harness;
  harness.Set(Daemon::kRestSecretSetting, "");
  harness.Start();
  // The start writes the secret it made back under the same setting, which is how a local client
  // of this configuration can learn it. The request without a secret is then refused and the one
  // with the generated text accepted.
  const std::string made = harness.Configuration().getString(Daemon::kRestSecretSetting);
  EXPECT_EQ(made.size(), 64u);
  EXPECT_EQ(Call(harness.RestPort(), "GET", "/app/status", {}, "").status, 401);
  EXPECT_EQ(Call(harness.RestPort(), "GET", "/app/status", {}, made).status, 200);
}

TEST(DaemonRestTest, BadRequestsGetTheirStatusAndTextAndChangeNothing) {
  Harness harness;
  harness.Start();
  const uint16_t port = harness.RestPort();
  struct Case {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> parameters;
    int status;
    std::string body;
  };
  const std::string notImplemented = "This operation is not implemented.";
  // Route names match exactly: a capital letter or a trailing slash makes /app/Sync and
  // /app/status/ unknown. Unknown operations under app and a wrong method on /v1 give 405, while
  // an unknown path under v1 and a path with no handler give 404 with an empty body. The
  // parameters of setLogLevel are taken by position: logger first and logLevel second is answered
  // as if logLevel were missing.
  const Case cases[] = {
      {"PUT", "/app/nowhere", {}, 405, notImplemented},
      {"PUT", "/app/Sync", {}, 405, notImplemented},
      {"GET", "/app/status/", {}, 405, notImplemented},
      {"POST", "/app/status", {}, 405, notImplemented},
      {"DELETE", "/app/exit", {}, 405, notImplemented},
      {"PUT", "/app/setLogLevel", {}, 400, "logLevel should be provided"},
      {"PUT", "/app/setLogLevel", {{"logger", "x"}, {"logLevel", "debug"}}, 400, "logLevel should be provided"},
      {"PUT", "/app/setLogLevel", {{"logLevel", "debug"}, {"other", "x"}}, 400, "logger should be provided"},
      {"PUT", "/app/setLogLevel", {{"logLevel", "loud"}, {"logger", "DaemonRestTest.Bad"}}, 400, "Invalid argument"},
      {"PUT", "/app/logConfig", {{"style", "x"}}, 400, "Invalid argument"},
      {"GET", "/app/logConfig", {{"name", "x"}}, 400, "Invalid argument"},
      {"GET", "/app/logConfig", {{"logger", "DaemonRestTest.Nobody"}}, 400, "Unknown logger name"},
      {"PUT", "/app/sync", {}, 400, "There is no active client."},
      {"PUT", "/app/sync/suspend", {}, 400, "There is no active client."},
      {"PUT", "/app/mount", {{"mountPoint", "/mnt/x"}}, 400, "You need to link to a kelsum first."},
      {"PUT", "/app/reconfigure", {{"a", "1"}}, 400, "You need to link to a kelsum first."},
      {"GET", "/v1/other", {}, 404, ""},
      {"PUT", "/v1", {}, 405, notImplemented},
      {"GET", "/nothing/here", {}, 404, ""},
  };
  for (const Case& c : cases) {
    const DaemonTest::Reply reply = Call(port, c.method, c.path, c.parameters);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(reply.body, c.body) << c.method << " " << c.path;
  }
  // Looking a logger up creates it in Poco unless has is used, so these two lines show that an
  // unknown name and an invalid level are turned down before the logger is fetched. The
  // configuration must not have gained an entry either.
  EXPECT_TRUE(Poco::Logger::has("DaemonRestTest.Nobody").isNull());
  EXPECT_TRUE(Poco::Logger::has("DaemonRestTest.Bad").isNull());
  EXPECT_FALSE(harness.Configuration().has("logger.DaemonRestTest.Bad"));
  EXPECT_EQ(harness.Get().GetClientState().GetState(), ClientState::State::Unlinked);
}

TEST(DaemonRestTest, SetsAndReadsLogLevels) {
  Harness harness;
  harness.Start();
  const uint16_t port = harness.RestPort();
  // A logger no earlier run of this test made.
  static int run = 0;
  // Poco keeps a logger once it is made, so with a fixed name a repeated run in the same process
  // would find it and the first preExisting would be true. The counter gives Levels1, Levels2 and
  // so on.
  const std::string name = "DaemonRestTest.Levels" + std::to_string(++run);
  ASSERT_TRUE(Poco::Logger::has(name).isNull());
  const DaemonTest::Reply set = Call(port, "PUT", "/app/setLogLevel", {{"logLevel", "debug"}, {"logger", name}});
  ASSERT_EQ(set.status, 200) << set.body;
  // False because this request created the logger. The second request finds it and must say true
  // while replacing debug with warning.
  EXPECT_FALSE(Parse(set.body)->getValue<bool>("preExisting"));
  const DaemonTest::Reply again = Call(port, "PUT", "/app/setLogLevel", {{"logLevel", "warning"}, {"logger", name}});
  EXPECT_TRUE(Parse(again.body)->getValue<bool>("preExisting"));

  const DaemonTest::Reply one = Call(port, "GET", "/app/logConfig", {{"logger", name}});
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(Parse(one.body)->getValue<std::string>(name), "warning");
  const DaemonTest::Reply all = Call(port, "GET", "/app/logConfig");
  ASSERT_EQ(all.status, 200);
  EXPECT_EQ(Parse(all.body)->getValue<std::string>(name), "warning");
  // Poco's root logger has the empty name, so the full listing carries a member with an empty key.
  EXPECT_TRUE(Parse(all.body)->has(""));
}

// The levels of every logger of the process, put back when it goes: the
// root level a test sets reaches them all.
class LoggerLevelsKept {
 public:
  // Records the loggers that exist at this moment. One created later, during the test, is not in
  // the list and keeps the level it ends with.
  LoggerLevelsKept() : root_(Poco::Logger::root().getLevel()) {
    std::vector<std::string> names;
    Poco::Logger::names(names);
    for (const std::string& name : names) {
      levels_.emplace_back(name, Poco::Logger::get(name).getLevel());
    }
  }
  // In Poco, setting the level on a logger object changes that logger alone and does not reach its
  // children, so the root and the recorded loggers are written back one by one.
  ~LoggerLevelsKept() {
    Poco::Logger::root().setLevel(root_);
    for (const auto& [name, level] : levels_) {
      Poco::Logger::get(name).setLevel(level);
    }
    // The format in force at construction is not recorded: the log is set to "detailed" whatever
    // it was before.
    LoggingSystem::Instance().SetFormat("detailed");
  }
  LoggerLevelsKept(const LoggerLevelsKept&) = delete;
  LoggerLevelsKept& operator=(const LoggerLevelsKept&) = delete;

 private:
  const int root_;
  std::vector<std::pair<std::string, int>> levels_;
};

// What the daemon's configuration file holds under `key` ("" for nothing):
// what a daemon started again on it finds.
std::string Kept(const Harness& harness, const std::string& key) {
  // Loads the file afresh on each call instead of asking the running daemon, so it shows what has
  // reached the disk and not what is merely held in memory. The AutoPtr takes over the reference
  // the new object starts with.
  Poco::AutoPtr<Poco::Util::JSONConfiguration> file(
      new Poco::Util::JSONConfiguration((harness.Directory() / "config" / "orvik-daemon-test.json").string()));
  // A missing key and a key holding an empty text give the same result here. Where the difference
  // matters, the test asks the configuration with has.
  return file->getString(key, "");
}

// A level or format change over REST is whole and kept at once: the root
// level is set over a logger's own level (whose stored level goes with it),
// the default format is taken, and each change is in the configuration file
// when its answer comes, so a daemon started again finds it.
TEST(DaemonRestTest, LogLevelAndFormatChangesAreWholeAndKept) {
  // Declared before the harness, so that the levels are restored after the daemon is gone and
  // cannot be changed by it again.
  const LoggerLevelsKept levels;
  static int run = 0;
  const std::string name = "DaemonRestTest.Kept" + std::to_string(++run);
  // Configuration keys use dots to separate levels, so the dots of a logger's name are stored as
  // slashes: DaemonRestTest.Kept1 is kept under logger.DaemonRestTest/Kept1, a single entry below
  // "logger".
  const std::string stored = "logger.DaemonRestTest/Kept" + std::to_string(run);
  Harness harness;
  harness.Start();
  const uint16_t port = harness.RestPort();

  const DaemonTest::Reply own = Call(port, "PUT", "/app/setLogLevel", {{"logLevel", "debug"}, {"logger", name}});
  ASSERT_EQ(own.status, 200) << own.body;
  // Read straight after the reply, with no wait: the change has to be saved before the request is
  // answered.
  EXPECT_EQ(Kept(harness, stored), "debug");

  // Without a logger parameter the request addresses the root. Its level must also take the place
  // of the debug level set above, in the running logger and in the file; a stored debug left
  // behind would come back at the next start.
  const DaemonTest::Reply root = Call(port, "PUT", "/app/setLogLevel", {{"logLevel", "trace"}});
  ASSERT_EQ(root.status, 200) << root.body;
  EXPECT_EQ(Poco::Logger::root().getLevel(), Poco::Message::PRIO_TRACE);
  EXPECT_EQ(Poco::Logger::get(name).getLevel(), Poco::Message::PRIO_TRACE);
  EXPECT_EQ(Kept(harness, "logLevel"), "trace");
  EXPECT_EQ(Kept(harness, stored), "");
  const auto info = Parse(Call(port, "GET", "/app/info").body);
  EXPECT_EQ(info->getObject("process")->getValue<std::string>("logLevel"), "trace");

  const DaemonTest::Reply pattern = Call(port, "PUT", "/app/logConfig", {{"format", "%p %t"}});
  ASSERT_EQ(pattern.status, 200) << pattern.body;
  EXPECT_EQ(Kept(harness, "logFormat"), "%p %t");
  // The word "default" is not stored as a format: it removes the entry, which the check after the
  // restart confirms with has.
  const DaemonTest::Reply plain = Call(port, "PUT", "/app/logConfig", {{"format", "default"}});
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(Kept(harness, "logFormat"), "");

  // The daemon is stopped before the harness lets go of it, and the second Start then has to find
  // the settings that the first one kept in the same directory.
  harness.Get().Stop();
  harness.Reset();
  harness.Start();
  EXPECT_EQ(harness.Configuration().getString("logLevel", ""), "trace");
  EXPECT_FALSE(harness.Configuration().has(stored));
  EXPECT_FALSE(harness.Configuration().has("logFormat"));
  EXPECT_EQ(Poco::Logger::root().getLevel(), Poco::Message::PRIO_TRACE);
}

TEST(DaemonRestTest, InformationAndSizeDocumentsCarryTheirMembers) {
  Harness harness;
  harness.Start();
  const DaemonTest::Reply info = Call(harness.RestPort(), "GET", "/app/info");
  ASSERT_EQ(info.status, 200) << info.body;
  const auto document = Parse(info.body);
  const auto process = document->getObject("process");
  const auto system = document->getObject("system");
  ASSERT_TRUE(process && system) << info.body;
  EXPECT_EQ(process->getValue<std::string>("processId"), "4242");
  EXPECT_EQ(process->getValue<std::string>("currentDir"), "/tmp");
  EXPECT_EQ(system->getValue<std::string>("architecture"), "x86_64");
  EXPECT_EQ(system->getValue<std::string>("nodeName"), "test-node");
  // A sign and four digits without a colon, such as +0530.
  EXPECT_TRUE(std::regex_match(system->getValue<std::string>("UTCOffset"), std::regex("[+-][0-9]{4}")));
  const auto version = process->getObject("version");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->getValue<int>("versionMajor"), CurrentExecutableVersion.version.Major());
  EXPECT_EQ(version->getValue<std::string>("versionFull"), std::string(CurrentExecutableVersion.versionFull));

  const DaemonTest::Reply size = Call(harness.RestPort(), "GET", "/app/fsSize");
  ASSERT_EQ(size.status, 200) << size.body;
  const auto sizes = Parse(size.body);
  // The count comes first, so that an added member fails the test although the loop below would
  // not notice it. The loop then expects zero under each of the eight names, because no file
  // system is linked.
  EXPECT_EQ(sizes->size(), 8u);
  for (const char* key : {"entries", "data", "storage", "MaxFsEntries", "MaxFsSize", "MaxStorageSize",
                          "MaxExternalFilesSize", "MaxExternalFilesCount"}) {
    EXPECT_EQ(sizes->getValue<int64_t>(key), 0) << key;
  }
  const DaemonTest::Reply v1 = Call(harness.RestPort(), "GET", "/v1");
  // The list is present but empty while nothing is linked. StatusFollowsTheClientState shows it
  // with one name.
  EXPECT_EQ(Parse(v1.body)->getArray("kelsums")->size(), 0u);
}

TEST(DaemonRestTest, ExitIsRefusedWhileTheDaemonRunsAsAService) {
  Harness harness(/*service=*/true);
  harness.Start();
  const DaemonTest::Reply reply = Call(harness.RestPort(), "PUT", "/app/exit");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body,
            "Exit failed. Orvik is currently running as a service. Please use orvik service --stop to exit Orvik.");
  // A second request proves that the refusal left the daemon serving and did not merely delay its
  // end.
  EXPECT_EQ(Call(harness.RestPort(), "GET", "/app/status").status, 200);
}

TEST(DaemonRestTest, OnceTheDaemonBeginsToStopOnlyStatusAndInfoAreServed) {
  Harness harness;
  Daemon& daemon = harness.Start();
  // The stop's first step: the service tells every handler.
  daemon.GetRestService()->NotifyExiting();
  // NotifyExiting alone leaves the service listening, so the refusals can be read as replies; a
  // complete Stop would close the port.
  const uint16_t port = harness.RestPort();
  EXPECT_EQ(Call(port, "GET", "/app/info").status, 200);
  EXPECT_EQ(Call(port, "GET", "/app/status").status, 200);
  // The unknown route gets the same 400 as the two known ones, where it would otherwise get 405:
  // the check for a stopping daemon comes before the search for the operation.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"PUT", "/app/exit"}, {"GET", "/app/logConfig"}, {"PUT", "/app/nowhere"}}) {
    const DaemonTest::Reply reply = Call(port, method, path);
    EXPECT_EQ(reply.status, 400) << path;
    EXPECT_EQ(reply.body, "The file system has been stoped!") << path;
  }
}

TEST(DaemonStopTest, StoppingTwiceLogsBothTimesAndEndsUnlinked) {
  Harness harness;
  Daemon& daemon = harness.Start();
  // Kept in a variable because the service is gone after Stop and can no longer be asked for its
  // port.
  const uint16_t port = harness.RestPort();
  LogCapture log("Daemon");
  daemon.Stop();
  EXPECT_EQ(daemon.GetRestService(), nullptr);
  // Nothing listens on the port any more, so Call throws for want of a connection instead of
  // returning a reply with an error status.
  EXPECT_THROW(Call(port, "GET", "/app/info", {}, ""), std::exception);
  // A stop of a stopped daemon is allowed and goes through its logged beginning and end again,
  // hence the counts of two.
  daemon.Stop();
  EXPECT_EQ(log.Count("Stopping daemon..."), 2) << log.Joined();
  EXPECT_EQ(log.Count("Daemon stopped."), 2);
  const ClientState state = daemon.GetClientState();
  EXPECT_EQ(state.GetState(), ClientState::State::Unlinked);
  EXPECT_EQ(state.GetCode(), 0);
}

// The stop closes the file logs its hook opened, and reads no setting to
// find them: a daemon whose configuration names no file-log base name (its
// hook opens no log) stops without a failure, and the next daemon of its
// configuration folder starts while the first is still there, stopped.
TEST(DaemonStopTest, AStopReadsNoSettingItsHookDidNotNeedAndLetsGoOfTheFolder) {
  Harness harness;
  harness.Configuration().remove("application.executableBaseName");
  harness.Set("application.baseName", "orvik-daemon-test");
  Daemon& first = harness.Start();
  EXPECT_NO_THROW(first.Stop());
  const Daemon::LoggingHook noLog = [](Poco::Util::LayeredConfiguration*) {};
  // Built directly, because the harness still holds the stopped first daemon. Both use the same
  // configuration object and therefore the same folder, so a hold the first one had kept on it
  // would make this start fail. Its own hook opens no file log and needs no setting for one.
  Daemon next(
      &harness.Configuration(), {}, &harness.Host(), nullptr, DaemonTest::RealRestServices(),
      [](const std::string& name, const std::string&) { return CreateProxyResolver(name, "DIRECT"); }, noLog);
  EXPECT_NO_THROW(next.Start());
  next.Stop();
}

// The file logs a daemon's hook opened end with its stop, those of the
// process's other daemons do not.
TEST(DaemonStopTest, AStopClosesTheFileLogsItsHookOpenedAndNoOther) {
  Harness harness;
  const std::string own = (harness.Directory() / "own.log").string();
  // The path is captured by value, since the hook runs later, when the daemon starts.
  harness.SetLoggingHook(
      [own](Poco::Util::LayeredConfiguration*) { LoggingSystem::Instance().InitFileLog(own, 0); });
  const std::string other = (harness.Directory() / "other.log").string();
  // Opened directly, standing for the log of another daemon in this process. The stop must leave
  // it open, so the scoped action has to close it at the end of the test.
  LoggingSystem::Instance().InitFileLog(other, 0);
  const ScopedAction closeOther([other] { LoggingSystem::Instance().CloseFileLog(other); });
  harness.Start().Stop();
  const std::vector<std::string> open = LoggingSystem::Instance().FileLogPaths();
  // Counting shows both sides: the path opened by the hook is gone and the other is listed exactly
  // once.
  EXPECT_EQ(std::count(open.begin(), open.end(), own), 0);
  EXPECT_EQ(std::count(open.begin(), open.end(), other), 1);
}

TEST(DaemonStateTest, AFailedOperationLeavesUnlinkedWithTheCodeOfItsExactType) {
  Harness harness;
  // Make is enough here: RunStateOperation works on a daemon that was not started, so no service
  // or port is involved.
  Daemon& daemon = harness.Make();
  struct Case {
    std::function<void()> fail;
    uint16_t code;
  };
  // The code follows the type that was thrown: a timeout gives 8, stale metadata 3. The two
  // corruption types share 2, while InvalidStateException and a plain std::runtime_error give 1.
  // The text is the same in all cases, so the code cannot have been read from it, and it must
  // reach the state unchanged.
  const Case cases[] = {
      {[] { ORVIK_THROW(TimeoutException("slow hub")); }, 8},
      {[] { ORVIK_THROW(DataCorruptedException("slow hub")); }, 2},
      {[] { ORVIK_THROW(MetadataCorruptedException("slow hub")); }, 2},
      {[] { ORVIK_THROW(StaleMetadataException("slow hub")); }, 3},
      {[] { ORVIK_THROW(CacheLocationUnreachableException("slow hub")); }, 4},
      {[] { ORVIK_THROW(InvalidKelsumKeyException("slow hub")); }, 5},
      {[] { ORVIK_THROW(CacheDirMissingException("slow hub")); }, 6},
      {[] { ORVIK_THROW(UnresolvableConflictException("slow hub")); }, 7},
      {[] { ORVIK_THROW(NoKelsumPermissionsException("slow hub")); }, 9},
      {[] { ORVIK_THROW(InvalidStateException("slow hub")); }, 1},
      {[] { throw std::runtime_error("slow hub"); }, 1},
  };
  for (const Case& c : cases) {
    // Set again in each round, because the failed operation drops the pending secret and the check
    // at the end would otherwise prove nothing.
    daemon.SetPendingSecret(std::make_unique<SecureString>("password"));
    EXPECT_ANY_THROW(daemon.RunStateOperation(c.fail, ClientState::Linked()));
    const ClientState state = daemon.GetClientState();
    EXPECT_EQ(state.GetState(), ClientState::State::Unlinked);
    EXPECT_EQ(state.GetCode(), c.code);
    EXPECT_EQ(state.GetMessage(), "slow hub");
    EXPECT_FALSE(daemon.HasPendingSecret());
  }
  daemon.SetPendingSecret(std::make_unique<SecureString>("password"));
  // A step that succeeds but ends in Linking keeps the pending secret, for the link is not
  // finished. Reaching Linked drops it, just as a failure does.
  daemon.RunStateOperation([] {}, ClientState::Linking("half way"));
  EXPECT_EQ(daemon.GetClientState().GetState(), ClientState::State::Linking);
  EXPECT_TRUE(daemon.HasPendingSecret());
  daemon.RunStateOperation([] {}, ClientState::Linked());
  EXPECT_EQ(daemon.GetClientState().GetState(), ClientState::State::Linked);
  EXPECT_FALSE(daemon.HasPendingSecret());
}

TEST(DaemonStateTest, StatusFollowsTheClientState) {
  Harness harness(/*service=*/true);
  harness.Set("fileSystemName", "kelsum-a");
  Daemon& daemon = harness.Start();
  // The state is set by hand, so the documents can be checked without a hub to link to.
  daemon.SetClientState(ClientState::Linking("Discovering the service info..."));
  DaemonStatus status = daemon.GetStatus();
  EXPECT_EQ(status.state, 0);
  EXPECT_EQ(status.message, "Discovering the service info...");
  // The harness runs as a service, yet the mode stays empty until the state is Linked. The other
  // members are held back in the same way: the JSON document has clientState as its single member.
  EXPECT_EQ(status.daemonMode, "");
  EXPECT_EQ(status.fileSystemMode.snapshotId, FileSystemModeParam::kNoSnapshot);
  const auto linking = Parse(Call(harness.RestPort(), "GET", "/app/status").body);
  EXPECT_EQ(linking->size(), 1u);
  EXPECT_EQ(linking->getObject("clientState")->getValue<std::string>("details"),
            "0:Discovering the service info...");

  daemon.SetClientState(ClientState::Linked());
  // GetStatus gives a copy of the moment, so it has to be asked again after the state changes.
  status = daemon.GetStatus();
  EXPECT_EQ(status.objectStoreState, kDeactivated);
  EXPECT_EQ(status.serviceState, kDeactivated);
  // The name comes from the fileSystemName setting made at the top, and /v1 below lists the same
  // name.
  EXPECT_EQ(status.kelsum.name, "kelsum-a");
  EXPECT_EQ(status.daemonMode, "service");
  const auto linked = Parse(Call(harness.RestPort(), "GET", "/app/status").body);
  EXPECT_EQ(linked->getValue<std::string>("objectStoreState"), "deactivated");
  EXPECT_EQ(linked->getValue<std::string>("getLatency"), "low");
  EXPECT_EQ(linked->getObject("fileSystemMode")->getValue<std::string>("mode"), "live");
  EXPECT_EQ(linked->getObject("fileSystem")->getValue<std::string>("compressionEnabled"), "no");
  EXPECT_EQ(linked->getObject("fileSystem")->getValue<std::string>("encryptionMode"), "full encryption");
  EXPECT_EQ(linked->getValue<std::string>("daemonMode"), "service");
  const auto kelsums = Parse(Call(harness.RestPort(), "GET", "/v1").body)->getArray("kelsums");
  ASSERT_EQ(kelsums->size(), 1u);
  EXPECT_EQ(kelsums->getElement<std::string>(0), "kelsum-a");
}

TEST(DaemonTransportTest, TheActorSystemIsMadeOncePerLinkWithItsNetHandler) {
  Harness harness;
  Daemon& daemon = harness.Start();
  EXPECT_THROW(daemon.EnsureActorSystem(), std::exception);  // no "fileSystemName"
  harness.Set("fileSystemName", "kelsum-a");
  daemon.DeactivateKelsum();
  daemon.EnsureActorSystem();
  ActorSystem* first = daemon.GetActorSystem();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(daemon.GetTransport(), nullptr);
  EXPECT_EQ(daemon.GetTransport()->GetScheme(), "actor.tcp");
  // The "net" route exists as long as the actor system does: it appears with EnsureActorSystem and
  // goes with DeactivateKelsum.
  EXPECT_EQ(Routes(daemon).count("net"), 1u);
  const DaemonTest::Reply net = Call(harness.RestPort(), "GET", "/net/active");
  EXPECT_EQ(net.status, 200) << net.body;
  daemon.EnsureActorSystem();
  // A repeated call keeps the existing system, so pointers handed out earlier stay usable until
  // DeactivateKelsum.
  EXPECT_EQ(daemon.GetActorSystem(), first);

  daemon.DeactivateKelsum();
  EXPECT_EQ(daemon.GetActorSystem(), nullptr);
  EXPECT_EQ(Routes(daemon).count("net"), 0u);
  daemon.EnsureActorSystem();
  // Checked for null and not for being different from the first: the old system has been
  // destroyed, and a new one may be placed at the same address.
  EXPECT_NE(daemon.GetActorSystem(), nullptr);
  EXPECT_EQ(Routes(daemon).count("net"), 1u);
}

TEST(DaemonTransportTest, AHubNamedLocalIsCheckedUnlessTheSettingAllowsOtherwise) {
  struct Case {
    std::string name;
    bool allow;
    bool checked;
  };
  // The match on the local name ignores case, and the setting matters for that name alone:
  // kelsum-a is checked with either value. A checked hub gets certificate authorities and one
  // verify handler and must present a certificate; an unchecked one is allowed to present none.
  const Case cases[] = {
      {"hub.local", false, true}, {"HUB.LOCAL", false, true}, {"hub.local", true, false},
      {"Hub.Local", true, false}, {"kelsum-a", true, true},   {"kelsum-a", false, true},
  };
  for (const Case& c : cases) {
    const VerifierSettings settings = Daemon::MakeHubVerification(c.name, c.allow);
    EXPECT_EQ(!settings.caCertificates.empty(), c.checked) << c.name << " " << c.allow;
    EXPECT_EQ(settings.verifyHandlers.size(), c.checked ? 1u : 0u) << c.name;
    EXPECT_EQ(settings.acceptNoCertificate, !c.checked) << c.name;
    EXPECT_FALSE(settings.acceptEverything);
  }
  // An empty name leaves nothing to compare a certificate with, so there is no verify handler even
  // though the setting does not allow an unchecked hub.
  EXPECT_TRUE(Daemon::MakeHubVerification("", false).verifyHandlers.empty());
}

TEST(DaemonSecretTest, NoLogLineCarriesTheLocalSecret) {
  // 8 is Poco's trace priority, the most talkative level, so that the search below covers as many
  // lines as possible. The capture is emptied next, because it is shared with the tests that ran
  // before.
  ScopedRootLevel trace(8);
  CapturedLog::Instance().Clear();
  {
    Harness harness;
    harness.Set("logLevel", "trace");
    Daemon& daemon = harness.Start();
    const uint16_t port = harness.RestPort();
    Call(port, "GET", "/app/status");
    Call(port, "GET", "/app/info");
    Call(port, "PUT", "/app/setLogLevel", {{"logLevel", "trace"}, {"logger", "DaemonSecretTest.X"}});
    // This refused value begins with the real secret, so a log line that quoted what the caller
    // sent would be found by the search as well.
    Call(port, "GET", "/app/status", {}, std::string(kSecret) + "-guess");
    daemon.Stop();
  }
  // Taken after the inner block has destroyed the harness, so the lines of the stop and the
  // teardown are included.
  const auto lines = CapturedLog::Instance().Flush();
  // Without lines the loop would have nothing to check and the test would pass for no reason.
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) {
    EXPECT_EQ(line.line.find(kSecret), std::string::npos) << line.line;
  }
}

}  // namespace

namespace {

TEST(DaemonTransportDeathTest, ActorsThatDoNotStopWithinTheBoundEndTheProcess) {
  // In this style the child starts the test program anew instead of going on from a fork, which
  // matters once other threads are running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The actor waits in onStart on a future whose promise is not fulfilled, so it cannot end when
  // asked to. The promise must outlive DeactivateKelsum, since destroying it would release the
  // wait. The debug point is armed just before that call, which is expected to end the process
  // with code 1 and to name the actor, Stuck, on the error output.
  EXPECT_EXIT(
      {
        Harness harness;
        harness.Set("fileSystemName", "kelsum-a");
        Daemon& daemon = harness.Start();
        daemon.EnsureActorSystem();
        std::promise<void> never;
        std::shared_future<void> blocked = never.get_future().share();
        actors_test::TestActor::Hooks hooks;
        hooks.onStart = [blocked](actors_test::TestActor&) { blocked.wait(); };
        ActorSystem* system = daemon.GetActorSystem();
        system->CreateActorOf(system->GetDispatcher(), "Stuck", actors_test::BuildTestActor(hooks));
        ScopedDebugPoints points({"Daemon.ActorSystemStopBound"});
        daemon.DeactivateKelsum();
      },
      ::testing::ExitedWithCode(1),
      "Forcefully terminating the process! Reason: Timeout while stopping the actor system\\. Still running: "
      ".*Stuck");
}

}  // namespace

namespace {

TEST(DaemonRestDeathTest, ExitAsksForTheEndOfAnApplicationProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Two endings are told apart: death by SIGTERM passes, while exit code 3 means the request came
  // back and the process was still there.
  EXPECT_EXIT(
      {
        Harness harness;
        harness.Start();
        // The daemon signals its own process, which the signal ends before
        // the signalling call returns: nothing after the request runs.
        try {
          // The connection may break while the signal ends the process. Such an exception is
          // swallowed, so that the ending alone decides the result.
          Call(harness.RestPort(), "PUT", "/app/exit");
        } catch (...) {
        }
        std::_Exit(3);
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

}  // namespace

namespace {

// A local tool signs in with the identity provider from this document, and
// a confidential client needs its secret for that: the document carries it,
// and the route answers only requests that carry the local secret (see
// RequestsWithoutTheLocalSecretAreRefusedAndChangeNothing).
TEST(DaemonDiscoveryTest, TheDocumentCarriesTheSixSingleSignOnSettingsAndNoOther) {
  RegistrationInfo info;
  // Distinct bytes 0 to 15 make the order visible: the first group must read 00010203, so a byte
  // swap of the leading fields would show.
  for (uint8_t i = 0; i < 16; ++i) {
    info.nodeUuid.data[i] = i;
  }
  info.nodeIndex = 7;
  info.hostName = "hub-node";
  info.dataEndpoints = {"10.0.0.1:8910", "10.0.0.2:8910"};
  info.ssoProvider = "okta";
  info.ssoParams = {{"OpenIdConnectUrl", "https://id.example.org"},
                    {"OpenIdClientId", "client-1"},
                    {"ClientSecret", "idp-client-secret-31"},
                    {"Workflow", "pkce"},
                    {"Unlisted", "x"}};
  std::ostringstream text;
  // Written out and parsed again, so that the checks apply to what a client reads and not to the
  // object in memory.
  RegistrationInfoToJson(info)->stringify(text, 4);
  const auto document = Parse(text.str());
  const auto node = document->getObject("nodeInfo");
  EXPECT_EQ(node->getValue<std::string>("nodeUuid"), "00010203-0405-0607-0809-0a0b0c0d0e0f");
  EXPECT_EQ(node->getValue<int>("nodeIndex"), 7);
  EXPECT_EQ(node->getArray("dataEndpoints")->size(), 2u);
  // No REST endpoints were set, and the document still has the member as an empty array, so a
  // reader need not test for it.
  EXPECT_EQ(node->getArray("restEndpoints")->size(), 0u);
  const auto kelsum = document->getObject("kelsumInfo");
  // The parameters change their names on the way out: OpenIdConnectUrl becomes ssoOpenIdUrl,
  // OpenIdClientId becomes ssoClientId, Workflow becomes ssoWorkflow and ClientSecret becomes
  // ssoClientSecret.
  EXPECT_EQ(kelsum->getValue<std::string>("ssoProvider"), "okta");
  EXPECT_EQ(kelsum->getValue<std::string>("ssoOpenIdUrl"), "https://id.example.org");
  EXPECT_EQ(kelsum->getValue<std::string>("ssoClientId"), "client-1");
  EXPECT_EQ(kelsum->getValue<std::string>("ssoWorkflow"), "pkce");
  EXPECT_EQ(kelsum->getValue<std::string>("ssoClientSecret"), "idp-client-secret-31");
  EXPECT_FALSE(kelsum->has("Unlisted"));
  // The provider and the four recognised parameters make five. The count also catches an unlisted
  // parameter that was passed on under another name.
  EXPECT_EQ(kelsum->size(), 5u);
  EXPECT_TRUE(KelsumInfoToJson(RegistrationInfo())->has("ssoProvider"));
}

TEST(DaemonDiscoveryTest, AFailedDiscoveryTakesItsTemporaryLinkDown) {
  Harness harness;
  Daemon& daemon = harness.Start();
  // Without parameters there is nothing to look for: the answer is a success with an empty object,
  // not an error.
  const DaemonTest::Reply none = Call(harness.RestPort(), "GET", "/app/discovery/kelsum");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(Parse(none.body)->size(), 0u);

  ClosedPort closed;
  const DaemonTest::Reply failed =
      Call(harness.RestPort(), "GET", "/app/discovery/kelsum",
           {{"fileSystemName", "kelsum-a"}, {"rendezvousAddress", "127.0.0.1:" + std::to_string(closed.Port())}});
  EXPECT_EQ(failed.status, 400) << failed.body;
  // The discovery sets up a link of its own for the question, so its traces are checked one by
  // one. A fileSystemName left behind would matter most: EnsureActorSystem refuses to work without
  // it, and would then succeed on a daemon that is not linked.
  EXPECT_EQ(daemon.GetActorSystem(), nullptr);
  EXPECT_FALSE(harness.Configuration().has("fileSystemName"));
  EXPECT_FALSE(harness.Configuration().has("rendezvousAddress"));
  EXPECT_EQ(Routes(daemon).count("net"), 0u);
  EXPECT_EQ(daemon.GetClientState().GetState(), ClientState::State::Unlinked);
}

}  // namespace

namespace {

TEST(DaemonDocumentsTest, TextsOfStatesLatenciesFormatsAndViews) {
  EXPECT_EQ(DaemonRest::GetState(0), "connected");
  EXPECT_EQ(DaemonRest::GetState(1), "not connected");
  EXPECT_EQ(DaemonRest::GetState(2), "deactivated");
  // The first value past the known states. It counts as a programming error and throws, whereas
  // the latency texts below answer "unknown" for values out of range.
  EXPECT_THROW(DaemonRest::GetState(3), AssertionFailedException);
  const std::pair<uint8_t, std::string> latencies[] = {{0, "low"},      {1, "medium"},  {2, "high"},
                                                       {3, "critical"}, {4, "unknown"}, {255, "unknown"}};
  for (const auto& [level, text] : latencies) {
    EXPECT_EQ(LatencyLevelToString(level), text);
  }
  // Versions 5 and 12 have no text and give an empty one: 5 lies in a gap between 2.0 and 2.2, and
  // 12 is past the last known format.
  const std::pair<uint16_t, std::string> formats[] = {{3, "1.0"}, {4, "2.0"}, {5, ""},     {6, "2.2"},  {7, "3.0"},
                                                      {8, "3.3"}, {9, "3.5"}, {10, "3.6"}, {11, "3.7"}, {12, ""}};
  for (const auto& [version, text] : formats) {
    EXPECT_EQ(KelsumFormatToString(version), text) << version;
  }
  DaemonStatus status;
  status.fileSystemMode.mode = FileSystemModeParam::kSingleSnapshot;
  status.fileSystemMode.snapshotId = 42;
  auto mode = DaemonRest::GetFileSystemMode(status);
  EXPECT_EQ(mode->getValue<std::string>("mode"), "singleSnapshot");
  EXPECT_EQ(mode->getValue<uint32_t>("snapshotId"), 42u);
  // The snapshot id of 42 is left in the status on purpose, so its absence from the document must
  // come from the mode and not from an id that was not set.
  status.fileSystemMode.mode = FileSystemModeParam::kAllSnapshots;
  mode = DaemonRest::GetFileSystemMode(status);
  EXPECT_EQ(mode->getValue<std::string>("mode"), "allSnapshots");
  EXPECT_FALSE(mode->has("snapshotId"));
  // A mode without a name gives an empty object and does not throw.
  status.fileSystemMode.mode = 9;
  EXPECT_EQ(DaemonRest::GetFileSystemMode(status)->size(), 0u);
}

TEST(DaemonDocumentsTest, MountParametersAreScannedExactly) {
  // Parameter names are compared with their case, so MountPoint is passed over. Of the two
  // mountPoint entries the later one wins, while the "nfs" after "smb" leaves smb in force. The
  // mere presence of fuseAllowOther sets the flag: the value "false" still gives true.
  const MountParamsBase params = DaemonRest::ParseMountParameters({{"mountPoint", "/mnt/a"},
                                                                   {"mountType", "smb"},
                                                                   {"mountType", "nfs"},
                                                                   {"fuseAllowOther", "false"},
                                                                   {"MountPoint", "/mnt/ignored"},
                                                                   {"mountPoint", "/mnt/b"}});
  EXPECT_EQ(params.mountPoint, "/mnt/b");
  EXPECT_EQ(params.mountType, MountParamsBase::kSmb);
  EXPECT_TRUE(params.fuseAllowOther);
  EXPECT_FALSE(params.skipAddToFavorites);
  EXPECT_FALSE(params.label.has_value());
}

TEST(DaemonRootTest, ARootPathThatCannotBeADirectoryFailsTheLinkClearly) {
  // Two ways for the root to be impossible: the path is itself a file, or its parent is one, so
  // that the directory cannot be created. They are told apart by their log lines further down.
  for (const std::string& below : {std::string("blocker"), std::string("blocker/sub")}) {
    Harness harness;
    const auto blocker = harness.Directory() / "blocker";
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the daemon starts.
    std::ofstream(blocker.string()) << "a file where the root directory should be";
    harness.Set("rootPath", (harness.Directory() / below).string());
    harness.Set("fileSystemName", "kelsum-a");
    Daemon& daemon = harness.Start();
    LogCapture log("Daemon");
    LinkToFileSystemParams link;
    link.fileSystemName = "kelsum-a";
    link.noMount = true;
    // LinkToFS reports through its future, so the failure comes out of get and not out of this
    // call.
    std::future<void> start = daemon.LinkToFS(link);
    try {
      start.get();
      ADD_FAILURE() << "the start went on with " << below;
    } catch (const ExceptionWrapper<InitException>& e) {
      // The caller and the client state get the same general text for both paths. The cause is in
      // the log, which must hold it exactly once, at error level.
      EXPECT_EQ(std::string(e.GetOriginalMessage()), "Initialization error.");
    }
    const ClientState state = daemon.GetClientState();
    EXPECT_EQ(state.GetState(), ClientState::State::Unlinked);
    EXPECT_EQ(state.GetMessage(), "Initialization error.");
    EXPECT_EQ(log.Count(static_cast<int>(LogLevel::kError),
                        below == "blocker" ? "is not a valid root path." : "Failed to create the root directory"),
              1)
        << log.Joined();
    // The file in the way is read back, to show that the failed link neither replaced nor emptied
    // it.
    std::ifstream kept(blocker.string());
    std::string text;
    std::getline(kept, text);
    EXPECT_EQ(text, "a file where the root directory should be");
  }
}

TEST(DaemonFileLogTest, TheDefaultHookOpensTheFileLogInTheConfigurationDirectory) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Harness harness;
  const auto config = harness.Directory() / "config";
  boost::filesystem::create_directories(config);
  harness.Set("configPath", config.string());
  harness.Set("application.executablePath", "/opt/orvik/bin/orvik-daemon-test");
  // Run in a child because the hook attaches a sink to the logging of the whole process. Exit code
  // 5 means the log file was not found.
  EXPECT_EXIT(
      {
        // The file is opened before the sink is attached.
        SetUpDaemonFileLog(&harness.Configuration());
        std::_Exit(boost::filesystem::is_regular_file(config / "log" / "orvik-daemon-test") ? 0 : 5);
      },
      ::testing::ExitedWithCode(0), "");
  Harness ephemeral;
  ephemeral.Set("ephemeral", "true");
  ephemeral.Set("configPath", (ephemeral.Directory() / "nowhere").string());
  // Called in the test process itself: for an ephemeral daemon the hook must open nothing, which
  // the missing directory confirms.
  SetUpDaemonFileLog(&ephemeral.Configuration());
  EXPECT_FALSE(boost::filesystem::exists(ephemeral.Directory() / "nowhere"));
}

// The configuration directory on a full disk: the start fails with a clear
// error instead of going on with settings it cannot keep, the file log says
// what it lost, nothing the start set going is left running, and the process
// still ends cleanly.
TEST(DaemonFileLogTest, AFullConfigurationDiskFailsTheStartAndTheProcessEndsCleanly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Held by pointer: the child, which ends by std::exit, unmounts it itself.
  auto disk = std::make_unique<SmallTmpfs>();
  if (!disk->Mounted()) {
    ORVIK_SKIP_WITHOUT_PREREQUISITE() << "no right to mount a tmpfs";
  }
  Harness harness;
  const std::string config = disk->File("config");
  boost::filesystem::create_directories(config);
  harness.Set("configPath", config);
  harness.Set("application.executablePath", "/opt/orvik/bin/orvik-daemon-test");
  harness.SetLoggingHook(SetUpDaemonFileLog);
  // Filled last, since making the directory above still needs room. From here on the start finds
  // the configuration folder there but cannot save into it.
  disk->Fill();
  // The exit codes name the failure: 7 when the lost save was not logged exactly once, 8 when the
  // REST service or the port finder was still up, 0 when both are right. A start that succeeds
  // prints another text and fails the pattern. The child ends through std::exit and not _Exit,
  // because the destruction of static objects is part of what is tested.
  EXPECT_EXIT(
      {
        LogCapture log("Config");
        try {
          harness.Start();
          std::cerr << "the start succeeded" << std::endl;
        } catch (const IoException& e) {
          std::cerr << "start failed: " << GetOriginalExceptionMessage(e) << std::endl;
        }
        const bool reported = log.Count("Failed to save configuration: ") == 1;
        // The failed start took down what it had set going: a serving
        // thread left behind would log into the static objects that the
        // exit destroys.
        const bool tornDown = !harness.Get().GetRestService() && !harness.Get().GetPortFinder().IsServing();
        // The child's own disk and directory, which no destructor removes
        // after std::exit.
        disk.reset();
        boost::filesystem::remove_all(harness.Directory());
        // A host that does not stop the daemon before the process ends.
        std::exit(!reported ? 7 : (tornDown ? 0 : 8));
      },
      ::testing::ExitedWithCode(0), "start failed: Unable to save the configuration file \\(see the log\\)\\.");
}

using DaemonDebugActionTest = resumable_test::ManualSystemFixture;
using resumable_test::ResumableTestActor;
using resumable_test::RunIn;

constexpr char kAwaitHoldCondition[] = "DebugPoint.AwaitHold";

TEST_F(DaemonDebugActionTest, AwaitHoldYieldsTheActorThatPassedThePointWhileTheHoldConditionIsSet) {
  // Made before the daemon enables the points, so that they end disabled.
  ScopedDebugPoints points;
  Harness harness;
  harness.Set("debug", "true");
  harness.Start();
  // Set before the actor runs, for the point holds as long as the condition is set; a call that
  // passed earlier would go straight on.
  points.SetCondition(kAwaitHoldCondition);
  points.Arm("DaemonDebugActionTest.Held", "AwaitHold");
  // A hold that blocked the thread would block this one, which runs the
  // actor's turns: the condition is then reset past the deadline, and the
  // test fails on the order of the events instead of hanging.
  std::promise<void> finished;
  // Wakes at once when the test has finished, and otherwise resets the condition at the deadline
  // so that a blocked thread gets free.
  std::thread watchdog([done = finished.get_future()] {
    if (done.wait_for(test_support::kDeadline) == std::future_status::timeout) {
      DebugPointManager::Instance().GetControl()->ResetCondition(kAwaitHoldCondition);
    }
  });
  // Declared after the thread, so it runs first on the way out, also when the ASSERT below returns
  // early. Destroying a thread that has not been joined would end the process.
  const ScopedAction joined([&] {
    finished.set_value();
    watchdog.join();
  });
  ActorRef actor = Create("Held");
  std::vector<std::string> events;
  // Both calls go to the same actor in this order. The first must give up its turn at the debug
  // point, so the second records its event before it.
  RunIn(actor, [&](ResumableTestActor&) {
    ORVIK_DEBUG_POINT("DaemonDebugActionTest.Held");
    events.push_back("released");
  });
  RunIn(actor, [&](ResumableTestActor&) { events.push_back("other message"); });
  // The held call looks again each millisecond: the turns are run until
  // what is awaited has happened, within the tests' deadline.
  const auto runUntil = [&](size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + test_support::kDeadline;
    // Reaching the deadline is not reported here: the loop just ends, and the comparison that
    // follows fails on the missing event.
    while (events.size() < count && std::chrono::steady_clock::now() < deadline) {
      manual_->RunUntilIdle();
    }
  };
  runUntil(1);
  ASSERT_EQ(events, std::vector<std::string>{"other message"});
  // One more round with the condition still set, to show that the held call looks again without
  // going on.
  manual_->RunUntilIdle();
  EXPECT_EQ(events, std::vector<std::string>{"other message"}) << "the call went on while the condition was set";

  DebugPointManager::Instance().GetControl()->ResetCondition(kAwaitHoldCondition);
  runUntil(2);
  EXPECT_EQ(events, (std::vector<std::string>{"other message", "released"}));
}

}  // namespace

namespace {

TEST(DaemonStopTest, StatusAndInfoAnswerWhileAStopHoldsTheDaemonMutex) {
  Harness harness;
  Daemon& daemon = harness.Start();
  const uint16_t port = harness.RestPort();
  LogCapture log("Daemon");
  // Holds the stop at a known place until the condition of the same name is reset near the end of
  // the test.
  ScopedDebugPoints points({"SlowDownDaemonStop"});
  std::thread stopping([&daemon] { daemon.Stop(); });
  // The log line shows that the stop has begun on the other thread; a request sent sooner could be
  // answered by a daemon still running normally.
  ASSERT_TRUE(log.WaitFor("Stopping daemon...", std::chrono::seconds(60)));
  // This thread is also the one that releases the stop, so a handler that waited for the daemon's
  // mutex would get no chance to answer: the reply itself is the proof.
  const DaemonTest::Reply status = Call(port, "GET", "/app/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(Parse(status.body)->getObject("clientState")->getValue<std::string>("details"),
            "0:Stopping the client...");
  EXPECT_EQ(Call(port, "GET", "/app/info").status, 200);
  const DaemonTest::Reply exit = Call(port, "PUT", "/app/exit");
  EXPECT_EQ(exit.status, 400);
  EXPECT_EQ(exit.body, "The file system has been stoped!");
  // The public listing is already gone at this stage, while the app routes still answer, with a
  // result or a refusal.
  EXPECT_EQ(Call(port, "GET", "/v1").status, 404);
  // Must come before the join, which would otherwise wait for a stop that is still held.
  DebugPointManager::Instance().GetControl()->ResetCondition("SlowDownDaemonStop");
  stopping.join();
  EXPECT_EQ(daemon.GetClientState().GetState(), ClientState::State::Unlinked);
}

}  // namespace
