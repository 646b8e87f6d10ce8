// The kelsum's public route "v1/<name>" over real HTTP on the real
// file-system actor: the upload state of one file, and the statuses of
// every refusal.
#include "FileSystem/Rest/V1KelsumRest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Actors/ActorCall.h"
#include "Common/Kelsum/KelsumCapabilities.h"
#include "FileSystem/Interface/FileSystem.h"
#include "RestRouteChain.h"

namespace {

using rest_test::Keys;
using rest_test::ParseObject;
using rest_test::Reply;

// Only this name is registered with the service, yet kFiles below it is served too, so one handler
// answers for its sub-paths.
constexpr char kRoute[] = "v1/kelsum.workspace";
constexpr char kFiles[] = "v1/kelsum.workspace/files";

class V1KelsumRestTest : public rest_test::RestRouteChain {
 protected:
  void SetUp() override {
    // The base's ASSERT ends only the base's SetUp, so the failure has to be asked for here;
    // without the return, Client() would dereference a null client_.
    RestRouteChain::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    // The tree is made before Route, which starts the service, so the first request already finds
    // it.
    fs_test::FsClient& client = Client();
    client.CreateDir("/docs");
    client.WriteFile("/docs/a.txt", "hello");
    client.Close(client.CreateLink("/docs/link", "/docs/a.txt"));
    Route(kRoute, std::make_shared<V1KelsumRest>(&Facade(), &Facade()));
  }

  static std::string Files() { return kFiles; }
};

TEST_F(V1KelsumRestTest, AFilesUploadStateNamesItsIdAndThePathAsGiven) {
  // The facade's id for the file is the yardstick for both paths: /docs/link must answer with the
  // id of /docs/a.txt but with the path /docs/link.
  const FsEntry file = Facade().GetEntry("/docs/a.txt", 0);
  for (const std::string& path : {std::string("/docs/a.txt"), std::string("/docs/link")}) {
    SCOPED_TRACE(path);
    // Both spellings of the parameter are accepted, unlike the sub-path, where Files instead of
    // files is a 404.
    for (const char* name : {"path", "Path"}) {
      const Poco::JSON::Object::Ptr answer = ParseObject(Ok("GET", Files(), {{name, path}}));
      EXPECT_EQ(Keys(answer), (std::vector<std::string>{"files"}));
      const Poco::JSON::Array::Ptr files = answer->getArray("files");
      ASSERT_EQ(files->size(), 1u);
      const Poco::JSON::Object::Ptr entry = files->getObject(0);
      // The parsed object keeps its names sorted, so this checks which members exist, not their
      // order in the text.
      EXPECT_EQ(Keys(entry), (std::vector<std::string>{"id", "path", "remoteUpload"}));
      EXPECT_EQ(entry->getValue<std::string>("id"), file.fileId.ToString()) << "a link stands for its target";
      EXPECT_EQ(entry->getValue<std::string>("path"), path);
      EXPECT_EQ(entry->getValue<std::string>("remoteUpload"), "no") << "no other node uploads it";
    }
  }
}

TEST_F(V1KelsumRestTest, ARefusalCarriesItsStatusAndText) {
  // The path has no leading slash, as Send adds it. The body is compared exactly, so an empty one
  // means the answer must carry no text.
  struct Case {
    const char* what;
    std::string path;
    rest_test::Parameters parameters;
    int status;
    std::string body;
  };
  const std::string route = kRoute;
  const std::string noPath = "'path' parameter not found, or empty.";
  // The first three rows carry a valid path parameter, so only the sub-path can cause their 404.
  // The 400s differ by text: a missing or empty path is named, an extra parameter gets an empty
  // body.
  const std::vector<Case> cases = {
      {"another sub-path", route + "/Files", {{"path", "/docs/a.txt"}}, 404, ""},
      {"a path below files", route + "/files/x", {{"path", "/docs/a.txt"}}, 404, ""},
      {"the route itself", route, {{"path", "/docs/a.txt"}}, 404, ""},
      {"no parameter", route + "/files", {}, 400, noPath},
      {"an empty path", route + "/files", {{"path", ""}}, 400, noPath},
      {"a second parameter", route + "/files", {{"path", "/docs/a.txt"}, {"depth", "1"}}, 400, ""},
      {"a directory", route + "/files", {{"path", "/docs"}}, 405, ""},
      {"a path that does not resolve", route + "/files", {{"path", "/docs/none"}}, 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Reply reply = Send("GET", c.path, c.parameters);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.body, c.body);
  }
  for (const char* method : {"PUT", "POST", "DELETE"}) {
    const Reply reply = Send(method, Files(), {{"path", "/docs/a.txt"}});
    EXPECT_EQ(reply.status, 405) << method;
  }
}

TEST_F(V1KelsumRestTest, AKelsumOfAnOlderFormatIsRefusedBeforeItsParametersAreRead) {
  // The context is global and the service runs in this process, so the handler sees the swap. The
  // copy is put back before the checks because the next fixture's SetUp reads the version from it.
  const KelsumContext linked = GetKelsumContext();
  GetKelsumContext() = KelsumContext(KelsumVersion::V3);
  // This request has no path, which a served format answers with 400; a 405 here shows that the
  // format is checked first.
  const Reply bad = Send("GET", Files(), {{"depth", "1"}});
  const Reply good = Send("GET", Files(), {{"path", "/docs/a.txt"}});
  GetKelsumContext() = linked;
  for (const Reply& reply : {bad, good}) {
    EXPECT_EQ(reply.status, 405);
    EXPECT_EQ(reply.body, "API is only supported on Orvik Kelsum format 2.0 and above.");
  }
  GetKelsumContext() = KelsumContext(KelsumVersion::V4);
  const Reply first = Send("GET", Files(), {{"path", "/docs/a.txt"}});
  GetKelsumContext() = linked;
  EXPECT_EQ(first.status, 200) << "format 4 is the first one served: " << first.body;
}

TEST_F(V1KelsumRestTest, ThePathMeetsTheRulesOfTheFacadeTheAuditDirectoryAndTheRootPoint) {
  fs_test::FsClient& client = Client();
  client.CreateDir("/.orvik_audit");
  client.WriteFile("/.orvik_audit/log.json", "{}");
  // The link leads to /, so /docs/root/.orvik_audit/log.json reaches the audit file by a path that
  // does not begin with the audit directory.
  client.Close(client.CreateLink("/docs/root", "/"));
  for (const std::string& path :
       {std::string("/.orvik_audit/log.json"), std::string("/docs/root/.orvik_audit/log.json")}) {
    SCOPED_TRACE(path);
    const Reply refused = Send("GET", Files(), {{"path", path}});
    EXPECT_NE(refused.status, 200);
    EXPECT_EQ(refused.body.find("remoteUpload"), std::string::npos) << refused.body;
  }
  // With a root point the path is taken inside the view.
  const FsEntry file = Facade().GetEntry("/docs/a.txt", 0);
  // From here /a.txt means /docs/a.txt. The expected id is read before this line, since
  // /docs/a.txt would now be looked up inside docs.
  Facade().SetRootPoint("docs");
  const Poco::JSON::Object::Ptr answer = ParseObject(Ok("GET", Files(), {{"path", "/a.txt"}}));
  const Poco::JSON::Object::Ptr entry = answer->getArray("files")->getObject(0);
  EXPECT_EQ(entry->getValue<std::string>("id"), file.fileId.ToString());
  EXPECT_EQ(entry->getValue<std::string>("path"), "/a.txt");
}

}  // namespace
