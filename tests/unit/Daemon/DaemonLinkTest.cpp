#include <Poco/JSON/Object.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Parser.h>

#include <cerrno>
#include <future>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <boost/filesystem/path.hpp>
#include <boost/lexical_cast.hpp>

#include "Client/Kelsum/MemFileSystemClient.h"
#include "Client/Root/Client.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Common/Exceptions.h"
#include "Daemon/Daemon.h"
#include "Daemon/DaemonRest.h"
#include "FileSystem/Facade/FileSystemAspects.h"
#include "DaemonTestSupport.h"
#include "FailureActions.h"
#include "KelsumTokens.h"
#include "DevSupport/DebugActions.h"
#include "DevSupport/DebugPointManager.h"
#include "LogCapture.h"
#include "ScopedDebugPoints.h"
#include "BoundedCall.h"
#include "TestDeadline.h"
#include "Platform/Base64.h"
#include "Platform/Unix/FolderLock.h"
#include "Platform/SecureString.h"

namespace {

using DaemonTest::Call;
using DaemonTest::Harness;
using Parameters = std::vector<std::pair<std::string, std::string>>;

constexpr char kEmail[] = "ada@example.org";
constexpr char kPassword[] = "link-password-5Rk2";
// The text of the failure the tests inject at the client's link.
constexpr char kInjected[] = "Invalid argument";

std::string Plain(const SecureString& text) { return std::string(text.data(), text.size()); }

// Without an e-mail, the token has no "email" claim.
std::string SignedToken(const std::optional<std::string>& email,
                        const SecureString& key = test_support::TestKelsumTokenPrivateKey()) {
  Poco::JSON::Object claims;
  claims.set("iss", "https://web.example.org");
  claims.set("workspaceId", "workspace-1");
  claims.set("principalId", "6f1c2a4e-0d3b-4c55-9a7e-2b8f1d0c3e4a");
  if (email) {
    claims.set("email", *email);
  }
  std::ostringstream text;
  claims.stringify(text);
  return Plain(test_support::SignTokenParts(R"({"alg":"PS256","typ":"JWT"})", text.str(), key));
}

// A complete link request but for what `change` does to it.
Parameters LinkRequest(const std::string& token) {
  return {
      {"fileSystemName", "kelsum-a"},
      {"password", kPassword},
      {"kelsumId", "0b6e7f52-1f1c-4e0e-8c3a-7d2f9e1a5b60"},
      {"unencryptedWorkspaceCommonKey", "d29ya3NwYWNlLWtleQ=="},
      {"unencryptedPrivateKey", "cHJpdmF0ZS1rZXk="},
      {"workspaceAccessToken", token},
      {"user", "someone-else"},
      {"hubEndpoints", "127.0.0.1:1"},
  };
}

Parameters Without(Parameters parameters, const std::string& name) {
  std::erase_if(parameters, [&name](const auto& pair) { return pair.first == name; });
  return parameters;
}

class DaemonLinkTest : public ::testing::Test {
 protected:
  DaemonLinkTest() {
    harness_.Set(Daemon::kWorkspaceTokenKeySetting, test_support::TestKelsumTokenPublicKey());
    // The rendezvous registration a link makes stays on loopback.
    harness_.Set("rendezvousAddress", "127.0.0.1:1");
    harness_.Start();
  }

  Daemon& TheDaemon() { return harness_.Get(); }
  uint16_t Port() { return harness_.RestPort(); }

  Harness harness_;
};

TEST_F(DaemonLinkTest, RefusedRequestsGetTheirTextStartNothingAndKeepTheLinkPassword) {
  const std::string token = SignedToken(kEmail);
  struct Case {
    Parameters parameters;
    std::string body;
  };
  const Case cases[] = {
      {{}, "Kelsum name cannot be empty."},
      {Without(LinkRequest(token), "fileSystemName"), "Kelsum name cannot be empty."},
      {Without(LinkRequest(token), "password"), "Missing argument \"password\"!"},
      {Without(LinkRequest(token), "kelsumId"), "Missing argument \"kelsumId\"!"},
      {Without(LinkRequest(token), "unencryptedWorkspaceCommonKey"),
       "Missing argument \"unencryptedWorkspaceCommonKey\"!"},
      {Without(LinkRequest(token), "unencryptedPrivateKey"), "Missing argument \"unencryptedPrivateKey\"!"},
      {Without(LinkRequest(token), "hubEndpoints"), "Missing argument \"hubEndpoints\"!"},
      {[&] {
         Parameters p = LinkRequest(token);
         p.emplace_back("provider", "okta");
         return p;
       }(),
       "Parameter 'provider' is not expected when providing 'workspaceAccessToken'."},
      {[&] {
         Parameters p = LinkRequest(token);
         p.emplace_back("resetCacheLocation", "");
         p.emplace_back("requireCacheDirExists", "");
         return p;
       }(),
       "Invalid argument"},
  };
  for (const Case& c : cases) {
    const DaemonTest::Reply reply = Call(Port(), "PUT", "/app/link", c.parameters);
    EXPECT_EQ(reply.status, 400) << c.body;
    EXPECT_EQ(reply.body, c.body);
    EXPECT_FALSE(TheDaemon().HasPendingSecret()) << c.body;
    EXPECT_EQ(TheDaemon().GetClientState().GetState(), ClientState::State::Unlinked) << c.body;
    EXPECT_EQ(TheDaemon().GetActorSystem(), nullptr);
  }
}

TEST_F(DaemonLinkTest, ATokenThatIsNoJwtAndOneWithoutAnEmailAreRefusedEachWithItsOwnText) {
  const std::pair<std::string, std::string> cases[] = {
      {"not-a-token", "Not a valid JWT"},
      {SignedToken(std::nullopt), "The workspace token does not contain the user email."},
      // Signed, but a payload that is no JSON: no JWT either, not a token
      // without an e-mail.
      {Plain(test_support::SignTokenParts(R"({"alg":"PS256","typ":"JWT"})", "not json",
                                          test_support::TestKelsumTokenPrivateKey())),
       "Not a valid JWT"},
  };
  for (const auto& [token, text] : cases) {
    const DaemonTest::Reply reply = Call(Port(), "PUT", "/app/link", LinkRequest(token));
    EXPECT_EQ(reply.status, 400) << token;
    EXPECT_EQ(reply.body, text) << token;
    EXPECT_EQ(TheDaemon().GetClientState().GetState(), ClientState::State::Unlinked);
  }
}

TEST_F(DaemonLinkTest, AWorkspaceTokenNamesThePrincipalOnlyWithTheWebServicesSignature) {
  // A token whose signature does not match its content: the configured key
  // does not verify it, so its e-mail names nobody.
  const std::string forgedToken = [] {
    std::string token = SignedToken("mallory@example.org");
    char& c = token[token.rfind('.') + 8];
    c = c == 'A' ? 'B' : 'A';
    return token;
  }();
  const DaemonTest::Reply forged = Call(Port(), "PUT", "/app/link", LinkRequest(forgedToken));
  EXPECT_EQ(forged.status, 400);
  EXPECT_NE(forged.body, kInjected);
  EXPECT_EQ(TheDaemon().GetClientState().GetState(), ClientState::State::Unlinked);
  EXPECT_FALSE(harness_.Configuration().has("user"));

  // A token the configured key verifies: the link goes ahead with its
  // e-mail as the principal, whatever "user" says, up to the client's link.
  ScopedDebugPoints points;
  points.Arm("Daemon.Link.ClientLink", "RaiseInvalidArgumentException");
  LogCapture log("Daemon");
  const DaemonTest::Reply linked = Call(Port(), "PUT", "/app/link", LinkRequest(SignedToken(kEmail)));
  EXPECT_EQ(linked.status, 400);
  EXPECT_EQ(linked.body, kInjected);
  EXPECT_EQ(log.Count(std::string("Failed to activate 'kelsum-a' with loginName '") + kEmail + "'"), 1)
      << log.Joined();
  // The failed activation takes back what the link wrote.
  EXPECT_FALSE(harness_.Configuration().has("user"));
  EXPECT_FALSE(harness_.Configuration().has("fileSystemName"));
}

TEST(DaemonLinkTokenTest, WithoutAConfiguredKeyATokenPrincipalIsRefused) {
  Harness harness;
  harness.Start();
  const DaemonTest::Reply reply = Call(harness.RestPort(), "PUT", "/app/link", LinkRequest(SignedToken(kEmail)));
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(
      reply.body,
      "The workspace token cannot be verified: no web-service token key is configured (\"workspaceTokenKey\").");
  EXPECT_FALSE(harness.Configuration().has("user"));
}

TEST_F(DaemonLinkTest, AFailedLinkLeavesUnlinkedWithItsErrorTakesItsMachineryDownAndWipesThePassword) {
  ScopedDebugPoints points;
  points.Arm("Daemon.Link.ClientLink", "RaiseInvalidArgumentException");
  const DaemonTest::Reply reply = Call(Port(), "PUT", "/app/link", LinkRequest(SignedToken(kEmail)));
  EXPECT_EQ(reply.status, 400);
  const ClientState state = TheDaemon().GetClientState();
  EXPECT_EQ(state.GetState(), ClientState::State::Unlinked);
  EXPECT_EQ(state.GetCode(), 1);
  EXPECT_EQ(state.GetMessage(), kInjected);
  EXPECT_FALSE(TheDaemon().HasPendingSecret());
  EXPECT_EQ(TheDaemon().GetActorSystem(), nullptr);
  EXPECT_EQ(TheDaemon().GetClient(), nullptr);
  EXPECT_TRUE(boost::filesystem::is_directory(harness_.Configuration().getString("rootPath")));

  const auto status = Call(Port(), "GET", "/app/status");
  Poco::JSON::Parser parser;
  const auto document = parser.parse(status.body).extract<Poco::JSON::Object::Ptr>();
  EXPECT_EQ(document->getObject("clientState")->getValue<std::string>("details"), std::string("1:") + kInjected);

  const DaemonTest::Reply unlink = Call(Port(), "PUT", "/app/unlink");
  EXPECT_EQ(unlink.status, 200) << unlink.body;
  EXPECT_EQ(TheDaemon().GetClientState().GetState(), ClientState::State::Unlinked);
  EXPECT_EQ(TheDaemon().GetClientState().GetCode(), 0);
  EXPECT_FALSE(harness_.Configuration().has("fileSystemName"));
  EXPECT_FALSE(harness_.Configuration().has("user"));
}

TEST_F(DaemonLinkTest, NoLogLineOfALinkRequestCarriesItsSecrets) {
  // The in-memory kelsum: the link runs to its end at once, instead of
  // waiting out the unreachable hub.
  harness_.Set("memfs", "true");
  ScopedRootLevel trace(8);
  CapturedLog::Instance().Clear();
  const std::string token = SignedToken(kEmail);
  Parameters request = LinkRequest(token);
  request.emplace_back("idToken", "id-token-secret-77");
  request.emplace_back("accessToken", "access-token-secret-88");
  request.emplace_back("fsKey", "fs-key-secret-99");
  Call(Port(), "PUT", "/app/link", request);
  Call(Port(), "PUT", "/app/link", Without(request, "kelsumId"));
  const auto lines = CapturedLog::Instance().Flush();
  ASSERT_FALSE(lines.empty());
  const std::vector<std::string> secrets = {kPassword,
                                            token.substr(token.rfind('.') + 1),
                                            token,
                                            "id-token-secret-77",
                                            "access-token-secret-88",
                                            "fs-key-secret-99",
                                            "d29ya3NwYWNlLWtleQ",
                                            "workspace-key",
                                            "cHJpdmF0ZS1rZXk",
                                            "private-key",
                                            DaemonTest::kSecret};
  for (const auto& line : lines) {
    for (const std::string& secret : secrets) {
      EXPECT_EQ(line.line.find(secret), std::string::npos) << secret << " in: " << line.line;
    }
  }
}

TEST_F(DaemonLinkTest, StatusAnswersWhileALinkHoldsTheDaemonMutex) {
  harness_.Set("memfs", "true");
  ScopedDebugPoints points({"Daemon.HoldLink"});
  LogCapture log("Daemon");
  Parameters request = LinkRequest(SignedToken(kEmail));
  request.emplace_back("async", "false");
  const DaemonTest::Reply started = Call(Port(), "PUT", "/app/link", request);
  ASSERT_EQ(started.status, 200) << started.body;
  ASSERT_TRUE(log.WaitFor("Link held by the debug condition Daemon.HoldLink", std::chrono::seconds(60)));

  // The link holds the daemon mutex: the status and the information
  // document answer, every other route is refused while the link runs.
  const DaemonTest::Reply status = Call(Port(), "GET", "/app/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_NE(status.body.find("Linking"), std::string::npos) << status.body;
  EXPECT_EQ(Call(Port(), "GET", "/app/info").status, 200);
  const DaemonTest::Reply refused = Call(Port(), "PUT", "/app/sync");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "There's a pending link/unlink command!");
  EXPECT_EQ(TheDaemon().GetClientState().GetState(), ClientState::State::Linking);

  DebugPointManager::Instance().GetControl()->ResetCondition("Daemon.HoldLink");
  // The synchronous unlink waits until the link has ended (the guard lets
  // it in once the link's future is ready; the unlink then takes the mutex
  // after the link).
  DaemonTest::Reply unlink;
  test_support::PollFor([&] {
    unlink = Call(Port(), "PUT", "/app/unlink");
    return unlink.status == 200 || unlink.body != "There's a pending link/unlink command!";
  });
  EXPECT_EQ(unlink.status, 200) << unlink.body;
  EXPECT_EQ(TheDaemon().GetClientState().GetState(), ClientState::State::Unlinked);
  EXPECT_EQ(TheDaemon().GetClientState().GetCode(), 0);
}

TEST(DaemonServiceStartTest, AViewThatCannotBeReadLeavesUnlinkedWithTheError) {
  Harness harness(/*service=*/true);
  harness.Set("fileSystemName", "kelsum-a");
  harness.Set("fileSystemMode", "1");
  Daemon& daemon = harness.Start();
  std::future<void> start = daemon.StartAsService();
  EXPECT_ANY_THROW(start.get());
  const ClientState state = daemon.GetClientState();
  EXPECT_EQ(state.GetState(), ClientState::State::Unlinked);
  EXPECT_EQ(state.GetCode(), 1);
  EXPECT_NE(state.GetMessage().find("snapshotId"), std::string::npos) << state.GetMessage();
}

}  // namespace

namespace {

TEST(DaemonServiceLinkTest, AServiceLinkNeedsTheWebServiceAddress) {
  Harness harness(/*service=*/true);
  harness.Set(Daemon::kWorkspaceTokenKeySetting, test_support::TestKelsumTokenPublicKey());
  harness.Start();
  const DaemonTest::Reply reply = Call(harness.RestPort(), "PUT", "/app/link", LinkRequest(SignedToken(kEmail)));
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, "webServiceUrl is required when running as a service");
  const ClientState state = harness.Get().GetClientState();
  EXPECT_EQ(state.GetState(), ClientState::State::Unlinked);
  EXPECT_EQ(state.GetCode(), 1);
  EXPECT_EQ(harness.Get().GetActorSystem(), nullptr);

  Parameters withAddress = LinkRequest(SignedToken(kEmail));
  withAddress.emplace_back("webServiceUrl", "https://web.example.org");
  ScopedDebugPoints points;
  points.Arm("Daemon.Link.ClientLink", "RaiseInvalidArgumentException");
  const DaemonTest::Reply next = Call(harness.RestPort(), "PUT", "/app/link", withAddress);
  EXPECT_EQ(next.body, kInjected);
  EXPECT_EQ(harness.Configuration().getString("webServiceUrl"), "https://web.example.org");
}

}  // namespace

namespace {

// A daemon whose links make the in-memory kelsum, driven over its REST API
// as a local tool drives it.
class DaemonMemLinkTest : public ::testing::Test {
 protected:
  DaemonMemLinkTest() {
    harness_.Set("memfs", "true");
    // The rendezvous registration a link makes stays on loopback.
    harness_.Set("rendezvousAddress", "127.0.0.1:1");
    harness_.Set(Daemon::kWorkspaceTokenKeySetting, test_support::TestKelsumTokenPublicKey());
    harness_.Start();
  }

  Daemon& TheDaemon() { return harness_.Get(); }
  uint16_t Port() { return harness_.RestPort(); }

  // A link without mount parameters, as the Python module makes them.
  static Parameters MemLinkRequest(bool async) {
    Parameters request = LinkRequest(SignedToken(kEmail));
    request.emplace_back("noMount", "");
    if (async) {
      request.emplace_back("async", "");
    }
    return request;
  }

  // The asynchronous link answers before it ends; its end is the client
  // state leaving Linking, within the tests' deadline.
  ClientState AwaitLinkEnd() {
    ClientState state = TheDaemon().GetClientState();
    EXPECT_TRUE(test_support::PollFor([&] {
      state = TheDaemon().GetClientState();
      return state.GetState() != ClientState::State::Linking;
    })) << "the link never ended";
    return state;
  }

  Poco::JSON::Object::Ptr Status() {
    const DaemonTest::Reply reply = Call(Port(), "GET", "/app/status");
    EXPECT_EQ(reply.status, 200);
    Poco::JSON::Parser parser;
    return parser.parse(reply.body).extract<Poco::JSON::Object::Ptr>();
  }

  Harness harness_;
};

std::string ReadWhole(FileSystemAspects& fs, const boost::filesystem::path& path) {
  const FileHandle handle = fs.Open(path, DesiredAccess::kRead, FileSystem::LockingOptions{}, false);
  std::string bytes(1 << 16, '\0');
  BasicMutableBuffer buffer(bytes.data(), bytes.size());
  bytes.resize(fs.Read(FileContext{handle.linkId, handle.fileId, handle.snapshotId}, &buffer, 0));
  fs.Close(handle);
  return bytes;
}

void WriteWhole(FileSystemAspects& fs, const boost::filesystem::path& path, const std::string& data) {
  const FileHandle handle = fs.Create(path, FileSystem::LockingOptions{});
  fs.Write(FileContext{handle.linkId, handle.fileId, handle.snapshotId}, MemRange(data.data(), data.size()), 0);
  fs.Close(handle);
}

TEST_F(DaemonMemLinkTest, LinksServeFilesThroughTheClientReportLinkedUnlinkAndLinkAgain) {
  for (const bool async : {false, true}) {
    SCOPED_TRACE(async ? "async" : "synchronous");
    const DaemonTest::Reply linked = Call(Port(), "PUT", "/app/link", MemLinkRequest(async));
    ASSERT_EQ(linked.status, 200) << linked.body;
    const ClientState state = AwaitLinkEnd();
    ASSERT_EQ(state.GetState(), ClientState::State::Linked) << state.GetMessage();
    EXPECT_FALSE(TheDaemon().HasPendingSecret());

    Client* client = TheDaemon().GetClient();
    ASSERT_NE(client, nullptr);
    ASSERT_NE(client->GetFileSystemClient(), nullptr);
    FileSystemAspects* fs = client->GetFileSystemClient()->GetFileSystemAspects();
    ASSERT_NE(fs, nullptr);
    // Each link makes a new in-memory kelsum: the earlier link's file is
    // gone, and this one's is written and read back.
    EXPECT_THROW(ReadWhole(*fs, "/linked.txt"), InvalidPathException);
    WriteWhole(*fs, "/linked.txt", "bytes through the daemon's client");
    EXPECT_EQ(ReadWhole(*fs, "/linked.txt"), "bytes through the daemon's client");

    // The status reads the linked kelsum's client.
    const auto status = Status();
    EXPECT_EQ(status->getObject("clientState")->getValue<std::string>("state"), "Linked");
    EXPECT_EQ(status->getValue<std::string>("objectStoreState"), "connected");
    EXPECT_EQ(status->getValue<std::string>("serviceState"), "connected");
    EXPECT_EQ(status->getObject("fileSystem")->getValue<std::string>("name"), "kelsum-a");
    EXPECT_EQ(status->getObject("fileSystem")->getValue<uint64_t>("fileSizeLimit"),
              MemFileSystemClient::kFileSizeLimit);
    EXPECT_EQ(status->getObject("fileSystem")->getValue<uint64_t>("blockSize"), MemFileSystemClient::kBlockSize);
    EXPECT_TRUE(status->getValue<bool>("isAdmin"));
    EXPECT_EQ(status->getValue<std::string>("mountPoint"), "");

    const DaemonTest::Reply unlinked = Call(Port(), "PUT", "/app/unlink");
    ASSERT_EQ(unlinked.status, 200) << unlinked.body;
    EXPECT_EQ(TheDaemon().GetClientState().GetState(), ClientState::State::Unlinked);
    EXPECT_EQ(TheDaemon().GetClientState().GetCode(), 0);
    EXPECT_EQ(TheDaemon().GetClient(), nullptr);
    EXPECT_EQ(TheDaemon().GetActorSystem(), nullptr);
    EXPECT_FALSE(harness_.Configuration().has("fileSystemName"));
    EXPECT_EQ(Status()->getObject("clientState")->getValue<std::string>("state"), "Unlinked");
  }
  TheDaemon().Stop();
  EXPECT_EQ(TheDaemon().GetClientState().GetState(), ClientState::State::Unlinked);
}

// The root folder is held while a kelsum is linked there, and only then: a
// daemon whose link ended leaves it to the next one, and keeps its
// configuration folder until it stops.
TEST_F(DaemonMemLinkTest, TheRootFolderIsHeldFromTheLinkToTheUnlink) {
  const std::string root = harness_.Configuration().getString("rootPath");
  const std::string config = harness_.Configuration().getString("configPath");
  ASSERT_NE(root, config);
  const auto refusal = [](const std::string& folder) {
    try {
      FolderLock lock(folder);
    } catch (const std::system_error& e) {
      return e.code().value();
    }
    return 0;
  };
  ASSERT_EQ(Call(Port(), "PUT", "/app/link", MemLinkRequest(false)).status, 200);
  EXPECT_EQ(refusal(root), EBUSY);
  ASSERT_EQ(Call(Port(), "PUT", "/app/unlink").status, 200);
  EXPECT_EQ(refusal(root), 0);
  EXPECT_EQ(refusal(config), EBUSY);
  TheDaemon().Stop();
  EXPECT_EQ(refusal(config), 0);
}

TEST_F(DaemonMemLinkTest, ALinkWhileLinkedReplacesTheClientAndTheStopTakesItDown) {
  ASSERT_EQ(Call(Port(), "PUT", "/app/link", MemLinkRequest(false)).status, 200);
  Client* first = TheDaemon().GetClient();
  ASSERT_NE(first, nullptr);
  WriteWhole(*first->GetFileSystemClient()->GetFileSystemAspects(), "/first.txt", "one");

  const DaemonTest::Reply again = Call(Port(), "PUT", "/app/link", MemLinkRequest(false));
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(TheDaemon().GetClientState().GetState(), ClientState::State::Linked);
  Client* second = TheDaemon().GetClient();
  ASSERT_NE(second, nullptr);
  FileSystemAspects& fs = *second->GetFileSystemClient()->GetFileSystemAspects();
  EXPECT_THROW(ReadWhole(fs, "/first.txt"), InvalidPathException);
  WriteWhole(fs, "/second.txt", "two");
  EXPECT_EQ(ReadWhole(fs, "/second.txt"), "two");

  TheDaemon().Stop();
  EXPECT_EQ(TheDaemon().GetClientState().GetState(), ClientState::State::Unlinked);
  EXPECT_EQ(TheDaemon().GetClient(), nullptr);
  EXPECT_EQ(TheDaemon().GetActorSystem(), nullptr);
}

// A stop that meets a link under way waits for it, and never hangs. The
// "app" handler it takes down may hold the future of an asynchronous unlink
// whose task still waits for the daemon mutex, or serve a status request of
// a linked daemon that waits for it. Each round holds a link at its start
// (the daemon mutex held), queues the waiter behind it, starts the stop,
// then lets the link go: the waiter and the stop race for the mutex.
TEST_F(DaemonMemLinkTest, AStopThatMeetsALinkUnderWayWaitsForItAndNeverHangs) {
  constexpr int kRounds = 8;
  for (const bool status : {false, true}) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(std::string(status ? "status request" : "asynchronous unlink") + ", round " +
                   std::to_string(round));
      if (round > 0 || status) {
        harness_.Reset();
        harness_.Start();
      }
      ASSERT_EQ(Call(Port(), "PUT", "/app/link", MemLinkRequest(false)).status, 200);
      ScopedDebugPoints points({"Daemon.HoldLink"});
      LogCapture log("Daemon");
      std::future<void> link = TheDaemon().LinkToFS(
          DaemonRest::ParseFileSystemParams(MemLinkRequest(false), TheDaemon().GetWorkspaceTokenKey()));
      ASSERT_TRUE(log.WaitFor("Link held by the debug condition Daemon.HoldLink", test_support::kDeadline));
      std::future<DaemonTest::Reply> waiter;
      if (status) {
        // As a status request that read Linked just before the link began:
        // it waits for the daemon mutex.
        TheDaemon().SetClientState(ClientState::Linked());
        waiter = std::async(std::launch::async, [this] { return Call(Port(), "GET", "/app/status"); });
      } else {
        const DaemonTest::Reply unlink = Call(Port(), "PUT", "/app/unlink", {{"async", ""}});
        ASSERT_EQ(unlink.status, 200) << unlink.body;
      }
      std::future<void> stop = std::async(std::launch::async, [this] { TheDaemon().Stop(); });
      DebugPointManager::Instance().GetControl()->ResetCondition("Daemon.HoldLink");
      const auto release = [] { return false; };
      test_support::FinishCall(std::move(stop), "The stop", "the daemon mutex or the \"app\" handler", release,
                               __FILE__, __LINE__);
      if (waiter.valid()) {
        EXPECT_EQ(test_support::FinishCall(std::move(waiter), "The status request", "the daemon mutex", release,
                                           __FILE__, __LINE__)
                      .status,
                  200);
      }
      // The link ran to its end before the stop took the daemon down.
      EXPECT_NO_THROW(
          test_support::FinishCall(std::move(link), "The link", "the daemon mutex", release, __FILE__, __LINE__));
      EXPECT_EQ(TheDaemon().GetClientState().GetState(), ClientState::State::Unlinked);
      EXPECT_EQ(TheDaemon().GetClientState().GetCode(), 0) << TheDaemon().GetClientState().GetMessage();
      EXPECT_EQ(TheDaemon().GetClient(), nullptr);
    }
  }
}

// A failure at each step of the activation leaves the daemon Unlinked with
// the failure's code and text and nothing of the link standing; the next
// link succeeds. Every code the daemon gives is injected at every step, each
// by the exception type it stands for; a subclass in its own wrapper is any
// other failure.
TEST_F(DaemonMemLinkTest, AFailureAtEachLinkStepLeavesItsClientStateAndTheNextLinkSucceeds) {
  struct Action {
    std::string name;
    uint16_t code;
    std::string text;
  };
  using test_support::RegisterRaiseAction;
  const Action actions[] = {
      {"RaiseInvalidArgumentException", 1, "Invalid argument"},
      {RegisterRaiseAction(ReportEpochExtendedException(3, 17, "Epoch refused.")), 1,
       "Epoch refused. NodeId: 3 Error code: 17"},
      {"RaiseDataCorruptedException", 2, "Detected data corruption."},
      {RegisterRaiseAction(MetadataCorruptedException("The node config file is invalid.")), 2,
       "The node config file is invalid."},
      {RegisterRaiseAction(ReportEpochException("Epoch not reported.", 4)), 2, "Epoch not reported. Error code: 4"},
      {RegisterRaiseAction(StaleMetadataException("Local file index too old.")), 3, "Local file index too old."},
      {RegisterRaiseAction(CacheLocationUnreachableException("Cache location unreachable.")), 4,
       "Cache location unreachable."},
      {RegisterRaiseAction(InvalidKelsumKeyException("Invalid Kelsum key.")), 5, "Invalid Kelsum key."},
      {RegisterRaiseAction(CacheDirMissingException("Cache directory missing.")), 6, "Cache directory missing."},
      {RegisterRaiseAction(UnresolvableConflictException("Unresolvable conflict.")), 7, "Unresolvable conflict."},
      {RegisterRaiseAction(TimeoutException("I/O timeout.")), 8, "I/O timeout."},
      {RegisterRaiseAction(NoKelsumPermissionsException("No permissions on this kelsum.")), 9,
       "No permissions on this kelsum."},
  };
  const char* const steps[] = {"Daemon.Link.ActorSystem", "Daemon.Link.Rendezvous", "Daemon.Link.CreateClient",
                               "Daemon.Link.ClientLink", "Daemon.Link.Linked"};
  for (const char* step : steps) {
    for (const Action& action : actions) {
      SCOPED_TRACE(std::string(step) + " " + action.name);
      {
        ScopedDebugPoints points;
        points.Arm(step, action.name);
        const DaemonTest::Reply failed = Call(Port(), "PUT", "/app/link", MemLinkRequest(false));
        EXPECT_EQ(failed.status, 400);
        EXPECT_EQ(failed.body, action.text);
      }
      const ClientState state = TheDaemon().GetClientState();
      EXPECT_EQ(state.GetState(), ClientState::State::Unlinked);
      EXPECT_EQ(state.GetCode(), action.code);
      EXPECT_EQ(state.GetMessage(), action.text);
      EXPECT_EQ(Status()->getObject("clientState")->getValue<std::string>("details"),
                std::to_string(action.code) + ":" + action.text);
      EXPECT_FALSE(TheDaemon().HasPendingSecret());
      EXPECT_EQ(TheDaemon().GetClient(), nullptr);
      EXPECT_EQ(TheDaemon().GetActorSystem(), nullptr);
      for (const char* key : {"fileSystemName", "user", "fileSystemMode"}) {
        EXPECT_FALSE(harness_.Configuration().has(key)) << key;
      }

      const DaemonTest::Reply linked = Call(Port(), "PUT", "/app/link", MemLinkRequest(false));
      ASSERT_EQ(linked.status, 200) << linked.body;
      EXPECT_EQ(TheDaemon().GetClientState().GetState(), ClientState::State::Linked);
      Client* client = TheDaemon().GetClient();
      ASSERT_NE(client, nullptr);
      WriteWhole(*client->GetFileSystemClient()->GetFileSystemAspects(), "/after.txt", "linked again");
      ASSERT_EQ(Call(Port(), "PUT", "/app/unlink").status, 200);
      EXPECT_EQ(TheDaemon().GetClientState().GetState(), ClientState::State::Unlinked);
      EXPECT_EQ(TheDaemon().GetClientState().GetCode(), 0);
    }
  }
}

}  // namespace

namespace {

// A failed activation takes back the settings its link wrote, so that no
// later start takes the kelsum for the linked one; the web service's address
// stays, and so do the mount flags unless the link named its mount point.
// Settings the daemon had before the link (its own rendezvous address and
// root path here) are what remains of those the link replaced.
TEST_F(DaemonMemLinkTest, AFailedActivationTakesBackTheSettingsOfItsLink) {
  const Poco::Util::AbstractConfiguration& settings = harness_.Configuration();
  const std::string ownRoot = settings.getString("rootPath");
  const std::string linkRoot = (harness_.Directory() / "linked-root").string();
  for (const bool namedMountPoint : {false, true}) {
    SCOPED_TRACE(namedMountPoint ? "with a mount point" : "without a mount point");
    Parameters request = MemLinkRequest(false);
    request.emplace_back("rendezvousAddress", "127.0.0.1:2");
    request.emplace_back("rootPath", linkRoot);
    request.emplace_back("proxy", "http://127.0.0.1:1");
    request.emplace_back("webServiceUrl", "https://web.example.org");
    request.emplace_back("fuseAllowOther", "");
    request.emplace_back("snapshot", "12");
    if (namedMountPoint) {
      request.emplace_back("mountPoint", (harness_.Directory() / "mount").string());
    }
    ScopedDebugPoints points;
    points.Arm("Daemon.Link.ClientLink", "RaiseInvalidArgumentException");
    const DaemonTest::Reply failed = Call(Port(), "PUT", "/app/link", request);
    EXPECT_EQ(failed.status, 400);
    EXPECT_EQ(failed.body, kInjected);
    for (const char* key : {"fileSystemName", "user", "fileSystemMode", "snapshotId", "proxy"}) {
      EXPECT_FALSE(settings.has(key)) << key;
    }
    EXPECT_EQ(settings.getString("rendezvousAddress"), "127.0.0.1:1");
    EXPECT_EQ(settings.getString("rootPath"), ownRoot);
    EXPECT_EQ(settings.getString("webServiceUrl", ""), "https://web.example.org");
    EXPECT_EQ(settings.has("fuseAllowOther"), !namedMountPoint);
    EXPECT_EQ(settings.has("skipAddToFavorites"), !namedMountPoint);
    EXPECT_EQ(TheDaemon().GetClientState().GetState(), ClientState::State::Unlinked);
  }
}

// What each kind of failure of a link looks like at the daemon's edge: the
// client state it leaves (Unlinked, its code, its plain text) and the answer
// of the synchronous "link" request (the status the REST service gives its
// type, the plain text as the body).
TEST_F(DaemonMemLinkTest, EachErrorTypeOfALinkGivesItsStateCodeAndRestStatus) {
  using test_support::RegisterPlainRaiseAction;
  using test_support::RegisterRaiseAction;
  struct Case {
    std::string action;
    uint16_t code;
    std::string state;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {RegisterRaiseAction(InvalidStateException("Already mounted")), 1, "Already mounted", 400, "Already mounted"},
      {RegisterRaiseAction(InternalErrorException("Cannot find Rendezvous actor")), 1,
       "Cannot find Rendezvous actor", 400, "Cannot find Rendezvous actor"},
      {"RaiseInitException", 1, "Initialization error.", 400, "Initialization error."},
      {RegisterRaiseAction(NotImplementedException()), 1, "This operation is not implemented.", 405,
       "This operation is not implemented."},
      {RegisterRaiseAction(ResourceNotFoundException("No kelsum with this name.")), 1, "No kelsum with this name.",
       404, "No kelsum with this name."},
      {RegisterRaiseAction(HttpErrorException("The kelsum is being migrated.", 409)), 1,
       "The kelsum is being migrated.", 409, "The kelsum is being migrated."},
      // A kelsum that is not found is answered with its code beside the text.
      {RegisterRaiseAction(OrvikFsNotFoundException("Kelsum not found.")), 1, "Kelsum not found.", 424,
       R"({"error":"Kelsum not found.","errorCode":1})"},
      {RegisterRaiseAction(std::runtime_error("Future<T>::Get called before the future is ready.")), 1,
       "Future<T>::Get called before the future is ready.", 400,
       "Future<T>::Get called before the future is ready."},
      {RegisterRaiseAction(TimeoutException("I/O timeout.")), 8, "I/O timeout.", 400, "I/O timeout."},
      // Failures of the libraries, as they throw them.
      {RegisterPlainRaiseAction(Poco::NotFoundException("fileSystemName")), 1, "Not found: fileSystemName", 400,
       "Not found (fileSystemName)"},
      {RegisterPlainRaiseAction(boost::bad_lexical_cast()), 1, boost::bad_lexical_cast().what(), 400,
       boost::bad_lexical_cast().what()},
      {RegisterPlainRaiseAction(ActorStoppedException()), 1, "ActorStoppedException", 400, "ActorStoppedException"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    {
      ScopedDebugPoints points;
      points.Arm("Daemon.Link.ClientLink", c.action);
      const DaemonTest::Reply failed = Call(Port(), "PUT", "/app/link", MemLinkRequest(false));
      EXPECT_EQ(failed.status, c.status);
      EXPECT_EQ(failed.body, c.body);
    }
    const ClientState state = TheDaemon().GetClientState();
    EXPECT_EQ(state.GetState(), ClientState::State::Unlinked);
    EXPECT_EQ(state.GetCode(), c.code);
    EXPECT_EQ(state.GetMessage(), c.state);
    EXPECT_EQ(Status()->getObject("clientState")->getValue<std::string>("details"),
              std::to_string(c.code) + ":" + c.state);
    EXPECT_EQ(TheDaemon().GetClient(), nullptr);
    EXPECT_EQ(TheDaemon().GetActorSystem(), nullptr);
  }
}

// A kelsum that is not found carries its own code to the answer, one up;
// the client state has no code of its own for it, so it holds 1.
// Named apart from the raise action of the type, which another test
// registers with a failure of its own.
class RaiseCodedKelsumNotFound : public DebugAction {
 public:
  RaiseCodedKelsumNotFound() : DebugAction("RaiseCodedKelsumNotFound") {}

 protected:
  void DoFire() override { ORVIK_THROW(OrvikFsNotFoundException("No such kelsum.", 6)); }
};

TEST_F(DaemonMemLinkTest, AKelsumNotFoundCarriesItsCodeToTheAnswer) {
  DebugPointManager::Instance().RegisterAction(std::make_shared<RaiseCodedKelsumNotFound>());
  const std::string action = "RaiseCodedKelsumNotFound";
  {
    ScopedDebugPoints points;
    points.Arm("Daemon.Link.ClientLink", action);
    const DaemonTest::Reply failed = Call(Port(), "PUT", "/app/link", MemLinkRequest(false));
    EXPECT_EQ(failed.status, 424);
    EXPECT_EQ(failed.body, R"({"error":"No such kelsum.","errorCode":7})");
  }
  const ClientState state = TheDaemon().GetClientState();
  EXPECT_EQ(state.GetState(), ClientState::State::Unlinked);
  EXPECT_EQ(state.GetCode(), 1);
  EXPECT_EQ(state.GetMessage(), "No such kelsum.");
  ASSERT_EQ(Call(Port(), "PUT", "/app/link", MemLinkRequest(false)).status, 200);
}

// The host's client factory: a link's client is the one it makes, from the
// daemon's own parameters, and its failure is the link's.
TEST(DaemonClientFactoryTest, TheHostsFactoryMakesTheClientOfALinkAndItsFailureFailsTheLink) {
  Harness harness;
  harness.Set("memfs", "true");
  harness.Set("rendezvousAddress", "127.0.0.1:1");
  int made = 0;
  bool fail = false;
  const Client* madeClient = nullptr;
  ActorSystem* seenSystem = nullptr;
  Daemon& daemon = harness.Make([&](const ClientParams& params) {
    ++made;
    if (fail) {
      throw std::runtime_error("no client today");
    }
    seenSystem = params.actorSystem;
    auto client = std::make_unique<Client>(params, MountFactory());
    madeClient = client.get();
    return client;
  });
  daemon.Start();
  LinkToFileSystemParams params;
  params.fileSystemName = "kelsum-a";
  params.kelsumId = "0b6e7f52-1f1c-4e0e-8c3a-7d2f9e1a5b60";
  params.noMount = true;
  daemon.LinkToFS(params).get();
  EXPECT_EQ(made, 1);
  EXPECT_EQ(daemon.GetClient(), madeClient);
  EXPECT_NE(seenSystem, nullptr);
  EXPECT_EQ(seenSystem, daemon.GetActorSystem());
  daemon.UnlinkFromFS().get();
  EXPECT_EQ(daemon.GetClient(), nullptr);

  fail = true;
  std::future<void> failed = daemon.LinkToFS(params);
  try {
    failed.get();
    ADD_FAILURE() << "the link succeeded without a client";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "no client today");
  }
  EXPECT_EQ(made, 2);
  EXPECT_EQ(daemon.GetClient(), nullptr);
  EXPECT_EQ(daemon.GetClientState().GetState(), ClientState::State::Unlinked);
}

}  // namespace

namespace {

// A daemon whose links make the in-memory kelsum through the host's client
// factory, which notes the one-time start options the configuration holds
// when the kelsum client is made: what the client would read as it starts.
class OptionsDaemon {
 public:
  static constexpr const char* kOptions[] = {"resetLocalFs", "resetCacheLocation", "requireCacheDirExists",
                                             "syncStaleMetadata"};

  /// `settings`: set before the daemon starts.
  explicit OptionsDaemon(bool service = false, const std::vector<std::pair<std::string, std::string>>& settings = {})
      : harness_(service) {
    harness_.Set("memfs", "true");
    harness_.Set("rendezvousAddress", "127.0.0.1:1");
    harness_.Set(Daemon::kWorkspaceTokenKeySetting, test_support::TestKelsumTokenPublicKey());
    for (const auto& [key, value] : settings) {
      harness_.Set(key, value);
    }
    harness_
        .Make([this](const ClientParams& params) {
          seen_.clear();
          for (const char* option : kOptions) {
            if (params.config->has(option)) {
              seen_.push_back(std::string(option) + "=" + params.config->getString(option));
            }
          }
          return std::make_unique<Client>(params, MountFactory());
        })
        .Start();
  }

  Parameters Request(const std::vector<std::string>& options) const {
    Parameters request = LinkRequest(token_);
    request.emplace_back("noMount", "");
    request.emplace_back("webServiceUrl", "https://web.example.org");
    for (const std::string& option : options) {
      request.emplace_back(option, "");
    }
    return request;
  }

  DaemonTest::Reply Link(const std::vector<std::string>& options) {
    return Call(harness_.RestPort(), "PUT", "/app/link", Request(options));
  }

  std::vector<std::string> Remaining() {
    std::vector<std::string> remaining;
    for (const char* option : kOptions) {
      if (harness_.Configuration().has(option)) {
        remaining.push_back(std::string(option) + "=" + harness_.Configuration().getString(option));
      }
    }
    return remaining;
  }

  Harness& TheHarness() { return harness_; }
  Daemon& TheDaemon() { return harness_.Get(); }
  const std::vector<std::string>& Seen() const { return seen_; }
  const std::string& Token() const { return token_; }

 private:
  Harness harness_;
  std::vector<std::string> seen_;
  const std::string token_ = SignedToken(kEmail);
};

// Each option of a link reaches the kelsum client's start as its setting;
// the in-memory client consumes none, so what stays after the link is what
// the daemon leaves: all but "syncStaleMetadata", meant for that link only.
TEST(DaemonLinkOptionsTest, EachOneTimeStartOptionReachesTheClientAndOnlyTheStaleMetadataOneGoesAfter) {
  using Options = std::vector<std::string>;
  struct Case {
    Options request;
    Options atStart;
    Options after;
  };
  const Case cases[] = {
      {{}, {}, {}},
      {{"resetLocalFs"}, {"resetLocalFs=true"}, {"resetLocalFs=true"}},
      {{"resetCacheLocation"}, {"resetCacheLocation=true"}, {"resetCacheLocation=true"}},
      {{"requireCacheDirExists"}, {"requireCacheDirExists=true"}, {"requireCacheDirExists=true"}},
      {{"syncStaleMetadata"}, {"syncStaleMetadata=true"}, {}},
      {{"resetLocalFs", "resetCacheLocation", "syncStaleMetadata"},
       {"resetLocalFs=true", "resetCacheLocation=true", "syncStaleMetadata=true"},
       {"resetLocalFs=true", "resetCacheLocation=true"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.request));
    OptionsDaemon daemon;
    const DaemonTest::Reply linked = daemon.Link(c.request);
    ASSERT_EQ(linked.status, 200) << linked.body;
    EXPECT_EQ(daemon.TheDaemon().GetClientState().GetState(), ClientState::State::Linked);
    EXPECT_EQ(daemon.Seen(), c.atStart);
    EXPECT_EQ(daemon.Remaining(), c.after);
  }
}

// A link that fails leaves no "syncStaleMetadata" for the next start, which
// would otherwise not report the stale metadata of another kelsum; the
// other options stay for the next try, as they do for a link that succeeds.
TEST(DaemonLinkOptionsTest, AFailedLinkLeavesNoStaleMetadataOptionBehind) {
  OptionsDaemon daemon;
  {
    ScopedDebugPoints points;
    points.Arm("Daemon.Link.ClientLink", "RaiseInvalidArgumentException");
    const DaemonTest::Reply failed = daemon.Link({"syncStaleMetadata", "resetLocalFs"});
    EXPECT_EQ(failed.status, 400);
    EXPECT_EQ(failed.body, kInjected);
  }
  EXPECT_EQ(daemon.Seen(), (std::vector<std::string>{"resetLocalFs=true", "syncStaleMetadata=true"}));
  EXPECT_EQ(daemon.Remaining(), std::vector<std::string>{"resetLocalFs=true"});
  EXPECT_EQ(daemon.TheDaemon().GetClientState().GetState(), ClientState::State::Unlinked);
}

// A daemon that runs as a service hands the credentials of each successful
// link, the link password with them, to its host's credential store, and
// says in its log whether the store kept them; a refusal does not fail the
// link, a failed link and an application host ask for nothing, and no log
// line carries a secret.
TEST(DaemonServiceCredentialsTest, ASuccessfulLinkAsksTheHostToKeepItsCredentials) {
  OptionsDaemon daemon(/*service=*/true);
  DaemonTest::ServiceHost& host = daemon.TheHarness().Host();
  LogCapture log("Daemon");
  ScopedRootLevel trace(8);
  CapturedLog::Instance().Clear();
  ASSERT_EQ(daemon.Link({}).status, 200);
  ASSERT_EQ(host.Requests().size(), 1u);
  const DaemonTest::ServiceHost::Stored stored = host.Requests().front();
  EXPECT_EQ(stored.kelsumName, "kelsum-a");
  EXPECT_EQ(stored.kelsumId, "0b6e7f52-1f1c-4e0e-8c3a-7d2f9e1a5b60");
  EXPECT_EQ(Plain(stored.privateKey), "private-key");
  EXPECT_EQ(Plain(stored.workspaceKey), "workspace-key");
  EXPECT_EQ(Plain(stored.workspaceToken), daemon.Token());
  ASSERT_TRUE(stored.password.has_value());
  EXPECT_EQ(Plain(*stored.password), kPassword);
  EXPECT_EQ(log.Count("The credentials are persisted in the Credential Store"), 1);
  EXPECT_FALSE(daemon.TheDaemon().HasPendingSecret());

  host.SetStoreAccepts(false);
  ASSERT_EQ(daemon.Link({}).status, 200);
  EXPECT_EQ(daemon.TheDaemon().GetClientState().GetState(), ClientState::State::Linked);
  EXPECT_EQ(host.Requests().size(), 2u);
  EXPECT_EQ(log.Count("The credentials could not be persisted in the Credential Store"), 1);

  {
    ScopedDebugPoints points;
    points.Arm("Daemon.Link.ClientLink", "RaiseInvalidArgumentException");
    EXPECT_EQ(daemon.Link({}).status, 400);
  }
  host.SetService(false);
  ASSERT_EQ(daemon.Link({}).status, 200);
  EXPECT_EQ(host.Requests().size(), 2u) << "only a service's successful links are kept";

  const std::string& token = daemon.Token();
  const auto lines = CapturedLog::Instance().Flush();
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) {
    for (const std::string& secret : {std::string(kPassword), token.substr(token.rfind('.') + 1),
                                      std::string("private-key"), std::string("workspace-key")}) {
      EXPECT_EQ(line.line.find(secret), std::string::npos) << secret << " in: " << line.line;
    }
  }
}

}  // namespace
