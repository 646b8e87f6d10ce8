// The route "locks" of a real linked kelsum, as local tools meet it over
// HTTP on 127.0.0.1: a kelsum of format 6 initialised and linked through the
// client against the hub for tests, whose locking service keeps the node's
// locks and whose metadata store holds the node's telemetry. The locks are
// taken through the facade as a mounted file system takes them (a byte range
// of an open file, and an Office document opened with a lock); the route
// lists them with their holder, resolves their paths on request, refuses a
// bad flag as the other routes refuse bad input, and goes with the unlink.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/ParseHandler.h>
#include <Poco/JSON/Parser.h>

#include "Actors/ActorCall.h"
#include "ClientTestSupport.h"
#include "ConfigTestCrypto.h"
#include "FileSystem/Auth/UserSessionBase.h"
#include "FileSystem/Facade/FileSystemAspects.h"
#include "FileSystem/Locking/FileLockingRecords.h"
#include "MetaStore/Interface/SynchronizerControl.h"
#include "RecordingRestService.h"

namespace {

using client_test::ClientSurroundings;
using KeyRangeLocking::LockType;
using Reply = RestCallTest::Reply;

constexpr char kRootPassword[] = "Kelsum-Passw0rd!";
constexpr DesiredAccess::Type kReadWrite = DesiredAccess::kRead | DesiredAccess::kWrite;

/// Keeps the members in the order of the text.
Poco::JSON::Object::Ptr ParseObject(const std::string& body) {
  Poco::JSON::Parser parser(new Poco::JSON::ParseHandler(true));
  return parser.parse(body).extract<Poco::JSON::Object::Ptr>();
}

std::vector<std::string> Keys(const Poco::JSON::Object::Ptr& object) {
  std::vector<std::string> keys;
  object->getNames(keys);
  return keys;
}

/// The locks of one list by their id.
std::map<std::string, Poco::JSON::Object::Ptr> ById(const Poco::JSON::Array::Ptr& locks) {
  std::map<std::string, Poco::JSON::Object::Ptr> byId;
  for (unsigned i = 0; i < locks->size(); ++i) {
    const Poco::JSON::Object::Ptr lock = locks->getObject(i);
    byId[lock->getValue<std::string>("id")] = lock;
  }
  return byId;
}

class ClientLocksRouteTest : public ::testing::Test {
 protected:
  ClientLocksRouteTest() {
    // The hub shares the process: both run the key stack of format 6.
    CurrentKeyStackVersion().store(KeyStackV2);
    client_test::HubSideOptions options;
    options.keyStack = KeyStackV2;
    options.users = {{"root", kRootPassword}};
    options.serverPublicKeyPem = config_test::SharedRsaKey()->ExportKeyPair().first;
    hub_ = &around_.StartHub(true, options);
    hub_->RegisterHub("fs", ExecutableVersion::SemVer());
    credentials_.name = "root";
    credentials_.password = SecureString(kRootPassword);
  }

  /// A new kelsum, initialised through a client of its own, then linked.
  void InitialiseAndLink() {
    const std::string dir = around_.InstanceDirectory().GetFullPath().toString() + ClientSurroundings::kKelsumId;
    boost::filesystem::create_directories(dir);
    std::ofstream(dir + "/localSettings.json") << R"({"_settingsVer" : 1, "settings" : {}})";
    {
      Client initialising(around_.HubParams(&rest_), MountFactory());
      initialising.InitializeFileSystem({{"objectStore", "ram"},
                                         {"bucketName", "client-locks"},
                                         {"encryptionMode", "encrypted"},
                                         {"kelsumVersion", "6"},
                                         {"password", kRootPassword}});
      initialising.Unmount();
    }
    client_ = std::make_unique<Client>(around_.HubParams(&rest_), MountFactory());
    link_.credentials = &credentials_;
    link_.mode = &mode_;
    link_.kelsumId = ClientSurroundings::kKelsumId;
    link_.endpoints = {hub_->Address()};
    client_->Link(link_);
    kelsum_ = client_->GetFileSystemClient();
    ASSERT_NE(kelsum_, nullptr);
    files_ = kelsum_->GetFileSystemAspects();
    ASSERT_NE(files_, nullptr);
  }

  /// The node's metadata (its entries, its telemetry records) at the hub.
  void Synchronize() {
    CallExternal(0, kelsum_->GetComponents().synchronizer, &SynchronizerControl::Synchronize);
  }

  void WriteFile(const std::string& path, const std::string& data) {
    const FileHandle handle = files_->Create(path, FileSystem::LockingOptions());
    files_->Write(FileContext{handle.linkId, handle.fileId, handle.snapshotId}, MemRange(data.data(), data.size()),
                  0);
    files_->Close(handle);
  }

  /// The document of a read that must succeed.
  Poco::JSON::Object::Ptr Locks(const RestCallTest::QueryParameters& parameters = {}) {
    const Reply reply = rest_.Call("GET", "/locks", parameters);
    EXPECT_EQ(reply.status, 200) << reply.body;
    const Poco::JSON::Object::Ptr answer = ParseObject(reply.body);
    EXPECT_EQ(Keys(answer), (std::vector<std::string>{"parentLocks", "fileLocks"})) << reply.body;
    return answer;
  }

  ClientSurroundings around_;
  client_test::HubSide* hub_ = nullptr;
  client_test::RecordingRestService rest_;
  Auth::UserCredentials credentials_;
  FileSystemModeParam mode_;
  ClientLinkParams link_;
  std::unique_ptr<Client> client_;
  FileSystemClientBase* kelsum_ = nullptr;
  FileSystemAspects* files_ = nullptr;
};

TEST_F(ClientLocksRouteTest, TheLocksHeldThroughTheFacadeAreListedWithTheirHolderAndOnRequestTheirPaths) {
  InitialiseAndLink();
  const Poco::JSON::Object::Ptr none = Locks();
  EXPECT_EQ(none->getArray("parentLocks")->size(), 0u);
  EXPECT_EQ(none->getArray("fileLocks")->size(), 0u);

  files_->Close(files_->CreateDir("/docs"));
  WriteFile("/docs/data.db", std::string(4096, 'd'));
  WriteFile("/report.docx", "minutes");
  Synchronize();
  const FileHandle data = files_->Open("/docs/data.db", kReadWrite, FileSystem::LockingOptions(), false);
  ASSERT_TRUE(files_->LockByteRange(LockFileParams{data, 100, 200, WaitType::NonBlocking, LockType::ProtectedWrite}));
  FileSystem::LockingOptions exclusive;
  exclusive.lockType = static_cast<uint8_t>(LockType::Exclusive);
  const FileHandle report = files_->Open("/report.docx", kReadWrite, exclusive, false);

  const NodeId node = kelsum_->GetNodeInfo().nodeIndex;
  struct Expected {
    FileHandle handle;
    const char* lockType;
    const char* path;
  };
  const std::vector<Expected> expected = {{data, "ProtectedWrite", "docs/data.db"},
                                          {report, "Exclusive", "report.docx"}};

  // Unresolved: the holder of each, no path and no kind.
  for (const RestCallTest::QueryParameters& query :
       {RestCallTest::QueryParameters{}, RestCallTest::QueryParameters{{"resolvePaths", "false"}}}) {
    const Poco::JSON::Object::Ptr plain = Locks(query);
    EXPECT_EQ(plain->getArray("parentLocks")->size(), 0u);
    const std::map<std::string, Poco::JSON::Object::Ptr> locks = ById(plain->getArray("fileLocks"));
    ASSERT_EQ(locks.size(), expected.size());
    for (const Expected& e : expected) {
      SCOPED_TRACE(e.path);
      ASSERT_EQ(locks.count(e.handle.fileId.ToString()), 1u);
      const Poco::JSON::Object::Ptr lock = locks.at(e.handle.fileId.ToString());
      EXPECT_EQ(Keys(lock), (std::vector<std::string>{"id", "lockType", "holder"}));
      EXPECT_EQ(lock->getValue<std::string>("lockType"), e.lockType);
      const Poco::JSON::Object::Ptr holder = lock->getObject("holder");
      EXPECT_EQ(Keys(holder), (std::vector<std::string>{"machineName", "userName", "nodeId"}));
      EXPECT_EQ(holder->getValue<NodeId>("nodeId"), node);
      // The user the node published when it linked.
      EXPECT_EQ(holder->getValue<std::string>("userName"), "root");
    }
  }

  // Resolved: each with its path below the root and its kind, by path.
  const Poco::JSON::Array::Ptr resolved = Locks({{"resolvePaths", "true"}})->getArray("fileLocks");
  ASSERT_EQ(resolved->size(), expected.size());
  const std::vector<std::string> byPath = {"docs/data.db", "report.docx"};
  for (unsigned i = 0; i < resolved->size(); ++i) {
    const Poco::JSON::Object::Ptr lock = resolved->getObject(i);
    EXPECT_EQ(Keys(lock), (std::vector<std::string>{"id", "lockType", "holder", "path", "type"}));
    EXPECT_EQ(lock->getValue<std::string>("path"), byPath[i]);
    EXPECT_EQ(lock->getValue<std::string>("type"), "file");
  }

  // "extended" is carried to the listing, which lists the same locks.
  const std::map<std::string, Poco::JSON::Object::Ptr> extended =
      ById(Locks({{"extended", "true"}, {"resolvePaths", "1"}})->getArray("fileLocks"));
  ASSERT_EQ(extended.size(), expected.size());
  for (const Expected& e : expected) {
    EXPECT_EQ(extended.at(e.handle.fileId.ToString())->getValue<std::string>("path"), e.path);
  }

  // Bad input is refused as the other routes refuse it, before any audit.
  struct Refused {
    const char* method;
    const char* path;
    RestCallTest::QueryParameters query;
    int status;
    std::string body;
  };
  const std::vector<Refused> refusals = {
      {"GET", "/locks", {{"extended", "maybe"}}, 400, "Invalid 'extended' value: maybe"},
      {"GET", "/locks", {{"resolvePaths", "2"}}, 400, "Invalid 'resolvePaths' value: 2"},
      {"GET", "/locks/other", {}, 405, "This operation is not implemented."},
      {"POST", "/locks", {}, 405, "This operation is not implemented."},
      {"DELETE", "/locks", {}, 405, "This operation is not implemented."},
  };
  for (const Refused& r : refusals) {
    const Reply reply = rest_.Call(r.method, r.path, r.query);
    EXPECT_EQ(reply.status, r.status) << r.method << " " << r.path;
    EXPECT_EQ(reply.body, r.body) << r.method << " " << r.path;
  }

  files_->UnlockByteRange(UnlockFileParams{data, UnlockFileParams::Range{100, 200}});
  files_->Close(data);
  files_->Close(report);
  client_->Unmount();
  EXPECT_EQ(rest_.Call("GET", "/locks").status, 404) << "gone with the link";
}

}  // namespace
