// What a failure of the client's routes looks like at the REST edge, over
// HTTP on 127.0.0.1: the status and body each kind of error gets, from a
// linked in-memory kelsum's handlers.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Actors/ActorSystem.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "ClientTestSupport.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "FileSystem/Auth/UserSessionBase.h"
#include "RecordingRestService.h"

namespace {

using client_test::ClientSurroundings;
using client_test::RecordingRestService;

// Links an in-memory client without a mount before each test, so the routes are there from the
// start. The tests then provoke a failure by bad input, by stopping the actor behind a route or by
// removing the routes, and read what the caller gets back.
class ClientRestErrorsTest : public ::testing::Test {
 protected:
  ClientRestErrorsTest() {
    around_.Settings().setBool("memfs", true);
    link_.credentials = &credentials_;
    link_.mode = &mode_;
    client_ = std::make_unique<Client>(around_.Params(system_, nullptr, &rest_), MountFactory());
    client_->Link(link_);
  }
  // The client uses the service and the actor system, so it has to go first. Being the last member
  // gives the same order; the reset spells it out.
  ~ClientRestErrorsTest() override { client_.reset(); }

  ActorSystem system_{std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(2)};
  ClientSurroundings around_;
  RecordingRestService rest_;
  Auth::UserCredentials credentials_;
  FileSystemModeParam mode_;
  ClientLinkParams link_;
  std::unique_ptr<Client> client_;
};

TEST_F(ClientRestErrorsTest, EachKindOfFailureGetsItsStatusAndItsPlainMessage) {
  struct Case {
    const char* method;
    const char* path;
    RestCallTest::QueryParameters parameters;
    int status;
    std::string body;  // its start
  };
  // The statuses separate three situations: 405 for a known route that lacks the operation, 400
  // for a parameter that cannot be used, such as "many" where a number is expected, and 404 for an
  // unknown route.
  const std::vector<Case> cases{
      {"GET", "/trace/status", {}, 200, "{"},
      {"DELETE", "/trace/status", {}, 405, "This operation is not implemented."},
      {"POST", "/pin", {}, 405, "This operation is not implemented."},
      {"PUT", "/pin", {}, 405, "This operation is not implemented."},
      {"PUT", "/trace/configure", {{"maxEvents", "many"}}, 400, "bad lexical cast"},
      {"PUT", "/trace/on", {{"tracers", "no such tracer"}}, 400, ""},
      {"GET", "/no-such-route", {}, 404, ""},
  };
  for (const Case& c : cases) {
    const RestCallTest::Reply reply = rest_.Call(c.method, c.path, c.parameters);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path << ": " << reply.body;
    // Compares only as many characters as the case gives, so for "bad lexical cast" the first 16,
    // and the rest of the message may vary.
    EXPECT_EQ(reply.body.substr(0, c.body.size()), c.body) << c.method << " " << c.path;
    EXPECT_EQ(reply.body.find("Exception in "), std::string::npos) << "the plain message, not the detailed one";
  }
}

TEST_F(ClientRestErrorsTest, ARequestToAStoppedComponentAnswersActorStopped) {
  ActorRef fileSystem = system_.GetActorRef("FileSystem");
  ASSERT_NE(fileSystem, nullptr);
  // Stops the actor behind the client's back. The route stays registered, so the request still
  // reaches its handler and the answer is 400, not 404.
  system_.StopActor(fileSystem, std::chrono::seconds(300));
  const RestCallTest::Reply reply = rest_.Call("GET", "/pin", {{"path", "/a"}});
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, "ActorStoppedException");
}

TEST_F(ClientRestErrorsTest, AHandlerReachedBeforeItsRouteWentIsRefusedAndTheRouteAnswers404) {
  std::string path = "pin";
  // The shared pointer keeps the handler alive after Unmount() has dropped its route, as for a
  // request that was already under way.
  std::shared_ptr<HttpHandlerBase> handler = rest_.FindHandler(path);
  ASSERT_NE(handler, nullptr);
  client_->Unmount();
  try {
    std::ostringstream out;
    // Calls the handler directly, because the service no longer leads to it.
    handler->HandleGet("", {}, {}, nullptr, &out);
    FAIL() << "the handler was stopped with its route";
  } catch (const InvalidStateException& e) {
    EXPECT_STREQ(GetOriginalExceptionMessage(e), "Calling a stopped handler");
  }
  EXPECT_EQ(rest_.Call("GET", "/pin").status, 404);
  EXPECT_EQ(rest_.Call("GET", "/trace/status").status, 404);
}

}  // namespace
