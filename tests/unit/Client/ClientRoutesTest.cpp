// The file-system routes of a linked client as local tools meet them: an
// in-memory link with its routes on the real local REST service over HTTP
// on 127.0.0.1, each route answering a read with the members of its
// document, the configuration route and the proof checks once a user
// session is among the components, and every route gone after the teardown.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include "Actors/ActorSystem.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "Client/Root/ClientRoutes.h"
#include "ClientTestSupport.h"
#include "Common/Kelsum/KelsumCapabilities.h"
#include "FileSystem/Auth/UserSessionBase.h"
#include "FileSystem/Facade/FileSystemAspects.h"
#include "RecordingRestService.h"

namespace {

using client_test::ClientSurroundings;
using client_test::RecordingRestService;
using Reply = RestCallTest::Reply;

constexpr char kName[] = "team.projects";
constexpr char kRequired[] = "Empty required parameter 'workspaceAccessToken' is not allowed!";

Poco::JSON::Object::Ptr ParseObject(const std::string& body) {
  return Poco::JSON::Parser().parse(body).extract<Poco::JSON::Object::Ptr>();
}
Poco::JSON::Array::Ptr ParseArray(const std::string& body) {
  return Poco::JSON::Parser().parse(body).extract<Poco::JSON::Array::Ptr>();
}
std::vector<std::string> Keys(const Poco::JSON::Object::Ptr& object) {
  std::vector<std::string> keys;
  object->getNames(keys);
  return keys;
}

class ClientRoutesTest : public ::testing::Test {
 protected:
  ClientRoutesTest() {
    around_.Settings().setBool("memfs", true);
    around_.Settings().setString("fileSystemName", kName);
    link_.credentials = &credentials_;
    link_.mode = &mode_;
  }

  void Link() {
    client_ = std::make_unique<Client>(around_.Params(system_, nullptr, &rest_), MountFactory());
    client_->Link(link_);
    facade_ = client_->GetFileSystemClient()->GetFileSystemAspects();
    ASSERT_NE(facade_, nullptr);
  }

  /// The body of a read that must succeed.
  std::string Ok(const std::string& path, const RestCallTest::QueryParameters& parameters = {}) {
    const Reply reply = rest_.Call("GET", path, parameters);
    EXPECT_EQ(reply.status, 200) << path << ": " << reply.body;
    return reply.body;
  }

  void WriteFile(const std::string& path, const std::string& data) {
    const FileHandle handle = facade_->Create(path, FileSystem::LockingOptions());
    facade_->Write(FileContext{handle.linkId, handle.fileId, handle.snapshotId}, MemRange(data.data(), data.size()),
                   0);
    facade_->Close(handle);
  }

  // Declared first: goes last, after the client.
  ActorSystem system_{std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(2)};
  ClientSurroundings around_;
  RecordingRestService rest_;
  Auth::UserCredentials credentials_;
  FileSystemModeParam mode_;
  ClientLinkParams link_;
  std::unique_ptr<Client> client_;
  FileSystemAspects* facade_ = nullptr;
};

TEST_F(ClientRoutesTest, EveryFileSystemRouteOfALinkAnswersAReadWithItsMembers) {
  Link();
  facade_->Close(facade_->CreateDir("/docs"));
  WriteFile("/docs/a.txt", "hello");
  const FsEntry docs = facade_->GetEntry("/docs", 0);
  const FsEntry file = facade_->GetEntry("/docs/a.txt", 0);
  ASSERT_EQ(file.size, 5u);

  // "files": the children of the root, each with every member.
  const Poco::JSON::Array::Ptr listing = ParseArray(Ok("/files"));
  ASSERT_EQ(listing->size(), 1u);
  const Poco::JSON::Object::Ptr listed = listing->getObject(0);
  EXPECT_EQ(Keys(listed), (std::vector<std::string>{"creationTime", "id", "name", "size", "type", "updateTime"}));
  EXPECT_EQ(listed->getValue<std::string>("id"), docs.fileId.ToString());
  EXPECT_EQ(listed->getValue<std::string>("type"), "directory");
  EXPECT_EQ(ParseArray(Ok("/files/docs"))->getObject(0)->getValue<std::string>("id"), file.fileId.ToString());

  // "fs": the kelsum's totals as the facade counts them.
  const FsStats stats = facade_->GetStatistics();
  const Poco::JSON::Object::Ptr totals = ParseObject(Ok("/fs/stats"));
  EXPECT_EQ(Keys(totals), (std::vector<std::string>{"totalDataSize", "totalDirCount", "totalFileCount",
                                                    "totalSymLinkCount", "totalUsedStorage"}));
  EXPECT_EQ(totals->getValue<uint64_t>("totalFileCount"), stats.files);
  EXPECT_EQ(totals->getValue<uint64_t>("totalDirCount"), stats.dirs);
  const Poco::JSON::Object::Ptr perf = ParseObject(Ok("/fs/perf"));
  EXPECT_TRUE(perf->has("totalBytesWritten")) << "the performance counters";
  EXPECT_TRUE(perf->has("totalTimedoutOps"));

  // "fsEntry": one entry by its path.
  const Poco::JSON::Object::Ptr entry = ParseObject(Ok("/fsEntry", {{"path", "/docs/a.txt"}}));
  EXPECT_EQ(Keys(entry),
            (std::vector<std::string>{"creationTime", "id", "path", "size", "snapshotId", "type", "updateTime"}));
  EXPECT_EQ(entry->getValue<std::string>("id"), file.fileId.ToString());
  EXPECT_EQ(entry->getValue<std::string>("path"),
            facade_->GetEntryPath(file.fileId, kLiveFileSystemSnapshotId).string());
  EXPECT_EQ(entry->getValue<uint64_t>("size"), 5u);

  // The kelsum's own route, named after it, with the upload state of a file.
  const Poco::JSON::Object::Ptr upload =
      ParseObject(Ok(std::string("/v1/") + kName + "/files", {{"path", "/docs/a.txt"}}));
  EXPECT_EQ(Keys(upload), (std::vector<std::string>{"files"}));
  ASSERT_EQ(upload->getArray("files")->size(), 1u);
  const Poco::JSON::Object::Ptr state = upload->getArray("files")->getObject(0);
  EXPECT_EQ(Keys(state), (std::vector<std::string>{"id", "path", "remoteUpload"}));
  EXPECT_EQ(state->getValue<std::string>("id"), file.fileId.ToString());
  EXPECT_EQ(rest_.Call("GET", "/v1/fs/files", {{"path", "/docs/a.txt"}}).status, 404) << "only under its name";

  // "external-files": the handler reads its proof first; an in-memory
  // kelsum has no user session to check one, so a read with a proof is
  // refused and creates nothing.
  const Reply unproven = rest_.Call("GET", "/external-files/single-object-file", {{"path", "/docs/a.txt"}});
  EXPECT_EQ(unproven.status, 400);
  EXPECT_EQ(unproven.body, kRequired);
  const Reply proven = rest_.Call("GET", "/external-files/single-object-file",
                                  {{"workspaceAccessToken", "token"}, {"path", "/docs/a.txt"}});
  EXPECT_EQ(proven.status, 400);
  EXPECT_EQ(proven.body, "The call has no target actor");
  EXPECT_FALSE(facade_->IsExternalFile("/docs/a.txt", kLiveFileSystemSnapshotId));

  // "locks": the in-memory kelsum locks nothing, so its audit is empty;
  // a bad flag is refused before the actor is asked.
  const Poco::JSON::Object::Ptr locks = ParseObject(Ok("/locks", {{"resolvePaths", "true"}}));
  EXPECT_EQ(Keys(locks), (std::vector<std::string>{"fileLocks", "parentLocks"}));
  EXPECT_EQ(locks->getArray("fileLocks")->size(), 0u);
  EXPECT_EQ(locks->getArray("parentLocks")->size(), 0u);
  const Reply badFlag = rest_.Call("GET", "/locks", {{"extended", "sometimes"}});
  EXPECT_EQ(badFlag.status, 400);
  EXPECT_EQ(badFlag.body, "Invalid 'extended' value: sometimes");

  // Without a user session among the components there is no "config".
  EXPECT_EQ(rest_.Call("GET", "/config/global").status, 404);

  client_->Unmount();
  for (const std::string& path :
       {std::string("/files"), std::string("/fs/stats"), std::string("/fsEntry"),
        std::string("/v1/") + kName + "/files", std::string("/external-files/x"), std::string("/locks")}) {
    EXPECT_EQ(rest_.Call("GET", path, {{"path", "/docs/a.txt"}}).status, 404) << path;
  }
}

TEST_F(ClientRoutesTest, WithAUserSessionTheConfigurationRouteReadsEachDocumentAndProofsAreChecked) {
  Link();
  // The in-memory client keeps its user session to itself; given to the
  // table beside the client's other components, "config" is added between
  // the key store's route and "trace".
  ClientComponents components = client_->GetFileSystemClient()->GetComponents();
  components.userSession = system_.GetActorRef("UserSessionActor");
  ASSERT_NE(components.userSession, nullptr);
  rest_.ClearEvents();
  ClientRoutes::Register(
      rest_, {*client_->GetFileSystemClient(), components, ResolveKeyStackVersion(KeyStackUnknown), kName});
  const std::vector<std::string> added = rest_.Routes("register");
  EXPECT_EQ(added,
            (std::vector<std::string>{"files", "external-files", std::string("v1/") + kName, "fs", "fsEntry", "pin",
                                      "trevane", "keyStore", "config", "trace", "metastore", "locks"}));

  for (const char* layer : {"/config/global", "/config/local"}) {
    const Poco::JSON::Array::Ptr settings = ParseArray(Ok(layer));
    for (unsigned i = 0; i < settings->size(); ++i) {
      EXPECT_EQ(Keys(settings->getObject(i)), (std::vector<std::string>{"key", "value"})) << layer;
    }
  }
  const Poco::JSON::Array::Ptr effective = ParseArray(Ok("/config/effective"));
  ASSERT_GT(effective->size(), 0u);
  for (unsigned i = 0; i < effective->size(); ++i) {
    EXPECT_EQ(Keys(effective->getObject(i)),
              (std::vector<std::string>{"default", "effective", "evalDefault", "key"}));
  }
  const Poco::JSON::Array::Ptr list = ParseArray(Ok("/config/list"));
  ASSERT_GT(list->size(), 0u);
  EXPECT_EQ(Keys(list->getObject(0)),
            (std::vector<std::string>{"description", "edit", "effect", "key", "typeDescription"}));
  EXPECT_EQ(Keys(ParseObject(Ok("/config/status"))), (std::vector<std::string>{"applyStatus"}));

  // The proofs of "external-files" now reach the session, which refuses
  // a forged one.
  const Reply forged =
      rest_.Call("GET", "/external-files/single-object-file", {{"workspaceAccessToken", "forged"}, {"path", "/"}});
  EXPECT_EQ(forged.status, 400);
  EXPECT_EQ(forged.body, "Hmm, that didn't work. Please check your username / password.");

  client_->Unmount();
  EXPECT_EQ(rest_.Call("GET", "/config/global").status, 404) << "removed with the others";
}

// "trevane" is there whatever the components: the in-memory kelsum has no
// remote cache and no object-store scheduler, so the reads that ask them
// are refused, a start without its path is refused first, and the verbs it
// does not serve answer 405; the route goes with the others.
TEST_F(ClientRoutesTest, TheRemoteCacheRouteAnswersFromItsHandlerAndGoesWithTheLink) {
  Link();
  struct Case {
    const char* method;
    const char* path;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/trevane/stats", 400, "The call has no target actor"},
      {"GET", "/trevane/pre-hydrations", 400, "The call has no target actor"},
      {"POST", "/trevane/pre-hydrations", 400, "Missing required parameter: path"},
      {"PUT", "/trevane/stats", 405, "This operation is not implemented."},
      {"GET", "/trevane/other", 405, "This operation is not implemented."},
  };
  for (const Case& c : cases) {
    const Reply reply = rest_.Call(c.method, c.path);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(reply.body, c.body) << c.method << " " << c.path;
  }
  client_->Unmount();
  EXPECT_EQ(rest_.Call("GET", "/trevane/stats").status, 404);
}

}  // namespace
