// The route "files" over real HTTP: listings of a tree of the real
// file-system actor to a depth, with the key and type filters, the flush of
// one file, and the refusals of bad requests.
#include "FileSystem/Rest/FilesRest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <tuple>
#include <string>
#include <vector>

#include "Actors/ActorCall.h"
#include "Common/Utils/Utf8.h"
#include "FileSystem/Interface/FileSystem.h"
#include "RestRouteChain.h"

namespace {

using rest_test::Keys;
using rest_test::Parameters;
using rest_test::ParseArray;
using rest_test::Reply;

class FilesRestTest : public rest_test::RestRouteChain {
 protected:
  void SetUp() override {
    RestRouteChain::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    fs_test::FsClient& client = Client();
    client.CreateDir("/docs");
    client.WriteFile("/docs/a.txt", "hello");
    client.CreateDir("/docs/sub");
    client.WriteFile("/docs/sub/b.bin", std::string(70000, 'b'));
    client.CreateDir("/docs/sub/deep");
    client.WriteFile("/docs/sub/deep/c", "c");
    client.Close(client.CreateLink("/docs/link", "/docs/a.txt"));
    Route("files", std::make_shared<FilesRest>(&Facade(), &Facade()));
  }

  /// The entries of a directory as the actor lists them, each named by the
  /// directory's full path as the actor gives it, "/" and its own name.
  std::vector<FsEntry> Children(const std::string& directory) {
    const ActorRef actor = Client().Actor();
    const FsEntry entry =
        CallExternal(0, actor, &FileSystem::GetEntry, FileSystem::Path(directory), FileSystem::GetFlags::Type{0});
    const std::string full =
        CallExternal(0, actor, &FileSystemExtended::GetEntryPath, entry.fileId, kLiveFileSystemSnapshotId).string();
    EXPECT_EQ(full, directory.substr(1)) << "full paths are relative to the kelsum's root";
    std::vector<FsEntry> children = CallExternal(0, actor, &FileSystem::ReadDir, FileSystem::Path(directory));
    for (FsEntry& child : children) {
      child.name = full + "/" + child.name;
    }
    return children;
  }

  /// The full paths a listing names, in its order.
  std::vector<std::string> Names(const Parameters& parameters, const std::string& path = "files/docs") {
    const Poco::JSON::Array::Ptr listing = ParseArray(Ok("GET", path, parameters));
    std::vector<std::string> names;
    for (unsigned i = 0; i < listing->size(); ++i) {
      names.push_back(listing->getObject(i)->getValue<std::string>("name"));
    }
    return names;
  }

  std::unique_ptr<FileSystemAspects> userFacade_;

  static std::vector<std::string> NamesOf(const std::vector<FsEntry>& entries) {
    std::vector<std::string> names;
    for (const FsEntry& entry : entries) {
      names.push_back(entry.name);
    }
    return names;
  }
};

TEST_F(FilesRestTest, AListingWritesEveryMemberOfEachChildWithItsFullPath) {
  const std::vector<FsEntry> expected = Children("/docs");
  ASSERT_EQ(expected.size(), 3u);
  const Poco::JSON::Array::Ptr listing = ParseArray(Ok("GET", "files/docs"));
  ASSERT_EQ(listing->size(), expected.size());
  const std::map<FsEntry::Type, std::string> types = {
      {FsEntry::Type::File, "file"}, {FsEntry::Type::Dir, "directory"}, {FsEntry::Type::Link, "link"}};
  for (unsigned i = 0; i < listing->size(); ++i) {
    const Poco::JSON::Object::Ptr entry = listing->getObject(i);
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(Keys(entry), (std::vector<std::string>{"creationTime", "id", "name", "size", "type", "updateTime"}));
    EXPECT_EQ(entry->getValue<std::string>("name"), expected[i].name);
    EXPECT_EQ(entry->getValue<std::string>("id"), expected[i].fileId.ToString());
    EXPECT_EQ(entry->getValue<uint64_t>("size"), expected[i].size);
    EXPECT_EQ(entry->getValue<std::string>("type"), types.at(expected[i].type));
    EXPECT_EQ(entry->getValue<uint64_t>("creationTime"), expected[i].creationTime);
    EXPECT_EQ(entry->getValue<uint64_t>("updateTime"), expected[i].updateTime);
    EXPECT_NE(expected[i].creationTime, 0u);
  }
  const FsEntry file = CallExternal(0, Client().Actor(), &FileSystem::GetEntry, FileSystem::Path("/docs/a.txt"),
                                    FileSystem::GetFlags::Type{0});
  EXPECT_EQ(file.size, 5u);
}

TEST_F(FilesRestTest, DeeperLevelsFollowLevelByLevelInTheOrderOfTheirParents) {
  const std::vector<std::string> first = NamesOf(Children("/docs"));
  std::vector<std::string> second = first;
  for (const std::string& name : NamesOf(Children("/docs/sub"))) {
    second.push_back(name);
  }
  std::vector<std::string> all = second;
  all.push_back("docs/sub/deep/c");

  EXPECT_EQ(Names({}), first);
  EXPECT_EQ(Names({{"depth", "0"}}), first);
  EXPECT_EQ(Names({{"DEPTH", "1"}}), first) << "parameter names in any case";
  EXPECT_EQ(Names({{"depth", "2"}}), second);
  EXPECT_EQ(Names({{"depth", "+2"}}), second);
  EXPECT_EQ(Names({{"depth", "-1"}}), all) << "minus one wraps to the largest depth";
  EXPECT_EQ(Names({{"depth", "2"}, {"depth", "1"}}), second) << "the first occurrence counts";
  // The root's own listing names its children below "/".
  EXPECT_EQ(Names({}, "files"), (std::vector<std::string>{"/docs"}));
  EXPECT_EQ(Names({}, "files/"), (std::vector<std::string>{"/docs"}));
}

TEST_F(FilesRestTest, TheFiltersChooseKeysAndTypesAndTheTypesLimitTheWalk) {
  struct Case {
    const char* what;
    Parameters parameters;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {"directories and links, words in any case",
       {{"types", "DIR, Link"}, {"depth", "3"}},
       {"docs/sub", "docs/link", "docs/sub/deep"}},
      {"an unknown word lists nothing", {{"types", "folder"}}, {}},
      {"files only: the walk goes no deeper", {{"types", "file"}, {"depth", "3"}}, {"docs/a.txt"}},
      {"an empty filter lists every type", {{"types", ""}}, NamesOf(Children("/docs"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> names = Names(c.parameters);
    std::vector<std::string> expected = c.names;
    std::sort(names.begin(), names.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
  }

  const auto keysOf = [&](const std::string& fields) {
    const Poco::JSON::Array::Ptr listing = ParseArray(Ok("GET", "files/docs", {{"fields", fields}}));
    return Keys(listing->getObject(0));
  };
  EXPECT_EQ(keysOf("name, size"), (std::vector<std::string>{"name", "size"}));
  EXPECT_EQ(keysOf("Name"), (std::vector<std::string>{})) << "keys match exactly";
  EXPECT_EQ(keysOf("").size(), 6u);
}

TEST_F(FilesRestTest, ABadRequestGetsItsStatusAndChangesNothing) {
  struct Case {
    const char* what;
    std::string method;
    std::string path;
    Parameters parameters;
    int status;
    std::string body;
  };
  const std::string notImplemented = "This operation is not implemented.";
  const std::vector<Case> cases = {
      {"an empty depth", "GET", "files/docs", {{"depth", ""}}, 400, "Invalid 'depth' value: "},
      {"a depth with letters", "GET", "files/docs", {{"depth", "2x"}}, 400, "Invalid 'depth' value: 2x"},
      {"POST", "POST", "files/docs", {}, 405, notImplemented},
      {"DELETE", "DELETE", "files/docs/a.txt", {}, 405, notImplemented},
      {"PUT without parameters", "PUT", "files/docs/a.txt", {}, 405, notImplemented},
      {"PUT with flush not first", "PUT", "files/docs/a.txt", {{"x", "1"}, {"flush", ""}}, 405, notImplemented},
      {"PUT with Flush in capitals", "PUT", "files/docs/a.txt", {{"Flush", ""}}, 405, notImplemented},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Reply reply = Send(c.method, c.path, c.parameters);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.body, c.body);
  }
  const Reply file = Send("GET", "files/docs/a.txt");
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(ParseArray(file.body)->size(), 0u) << "a file has nothing below it";
  const Reply missing = Send("GET", "files/nowhere");
  EXPECT_EQ(missing.status, 400) << missing.body;
  EXPECT_EQ(Client().ReadFile("/docs/a.txt"), "hello");
  EXPECT_EQ(Names({}).size(), 3u);
}

TEST_F(FilesRestTest, AFlushOfAFileBeingWrittenAnswersEmptyAndKeepsItsData) {
  fs_test::FsClient& client = Client();
  const FileHandle writer = client.Open("/docs/a.txt", DesiredAccess::kWrite);
  client.Write(writer, 5, " world");
  const Reply reply = Send("PUT", "files/docs/a.txt", {{"flush", "anything"}});
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, "");
  client.Close(writer);
  EXPECT_EQ(client.ReadFile("/docs/a.txt"), "hello world");

  const Reply missing = Send("PUT", "files/docs/none.txt", {{"flush", ""}});
  EXPECT_NE(missing.status, 200);
}

TEST_F(FilesRestTest, ADirectoryThatCannotBeListedIsSkippedAndTheRestAnswered) {
  fs_test::FsClient& client = Client();
  client.CreateDir("/docs/closed");
  client.WriteFile("/docs/closed/secret", "s");
  // A user who may list one share and only write into the other; the
  // virtual tree of the shares names them from the root.
  const ShareAccessList shares = {fs_.ShareOf("/docs/sub", Permissions{1}, "open"),
                                  fs_.ShareOf("/docs/closed", Permissions{2}, "closed")};
  fs_.Sync(client, client);
  fs_test::FsClient& user = fs_.AddUser(shares);
  userFacade_ = std::make_unique<FileSystemAspects>(user.Actor(), ActorRef());
  Route("user-files", std::make_shared<FilesRest>(userFacade_.get(), userFacade_.get()));
  EXPECT_THROW(CallExternal(0, user.Actor(), &FileSystem::ReadDir, FileSystem::Path("/docs/closed")),
               AuthorizationException);
  std::vector<std::string> names = Names({{"depth", "3"}}, "user-files");
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{"/docs", "/docs/closed", "/docs/sub", "/docs/sub/b.bin", "/docs/sub/deep"}));
}

TEST_F(FilesRestTest, TheRoutesMeetTheRulesOfTheFacadeTheAuditDirectoryAndTheRootPoint) {
  fs_test::FsClient& client = Client();
  // The audit trail's writes reach the actor directly.
  client.CreateDir("/.orvik_audit");
  ASSERT_EQ(CallExternal(0, client.Actor(), &FileSystem::GetEntry, FileSystem::Path("/.orvik_audit"),
                         FileSystem::GetFlags::Type{0})
                .fileId,
            FileId::ReservedId5());
  client.WriteFile("/.orvik_audit/log.json", "{}");
  client.Close(client.CreateLink("/docs/root", "/"));
  // Nobody who is not the kelsum's administrator sees the directory, by its
  // name or through a link.
  std::vector<std::string> names = Names({{"depth", "2"}}, "files");
  for (const std::string& name : names) {
    EXPECT_EQ(name.find("orvik_audit"), std::string::npos) << name;
  }
  EXPECT_NE(std::find(names.begin(), names.end(), "/docs/a.txt"), names.end());
  for (const std::string& path : {std::string("files/.orvik_audit"), std::string("files/docs/root/.orvik_audit")}) {
    SCOPED_TRACE(path);
    const Reply refused = Send("GET", path);
    EXPECT_NE(refused.status, 200);
    EXPECT_EQ(refused.body.find("log.json"), std::string::npos) << refused.body;
  }
  EXPECT_NE(Send("PUT", "files/docs/root/.orvik_audit/log.json", {{"flush", ""}}).status, 200);
  // With a root point the routes name paths inside the view: the view's
  // root is listed as the kelsum's root is.
  Facade().SetRootPoint("docs");
  names = Names({}, "files");
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"/a.txt", "/link", "/root", "/sub"}));
  names = Names({}, "files/sub");
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"sub/b.bin", "sub/deep"}));
  EXPECT_EQ(Send("PUT", "files/a.txt", {{"flush", ""}}).status, 200);
}

// Another client's names reach a listing as the file system names them in
// paths: the answer stays UTF-8 (a byte of no UTF-8 sequence as the JSON
// escape of the surrogate Python gives it), a name holding "/" is no path of
// another entry, and a directory called "" is walked as the directory it is,
// so the answer follows the tree, not the depth asked.
TEST_F(FilesRestTest, ForeignNamesAreListedAsUtf8InTheirOwnFormAndTheWalkFollowsTheTreeAlone) {
  using Stored = std::tuple<std::string, std::string, FsEntry::Type>;
  for (const auto& [dir, name, type] :
       {Stored{"/docs", "", FsEntry::Type::Dir}, Stored{"/docs", "sub/b.bin", FsEntry::Type::File},
        Stored{"/docs", "\xFF-raw", FsEntry::Type::File}, Stored{"/docs/sub", "", FsEntry::Type::Dir}}) {
    fs_.StoreForeignEntry(Client(), dir, name, type);
  }
  std::vector<std::string> tree = {"docs/a.txt",
                                   "docs/sub",
                                   "docs/link",
                                   "docs/\xC0\x80",
                                   "docs/sub\xC0\xAF"
                                   "b.bin",
                                   "docs/\xFF-raw",
                                   "docs/sub/b.bin",
                                   "docs/sub/deep",
                                   "docs/sub/\xC0\x80",
                                   "docs/sub/deep/c"};
  std::sort(tree.begin(), tree.end());
  // The unbounded depth last, once the bounded ones stopped where the tree
  // does: a walk that went on with the depth would not end there.
  for (const char* depth : {"5", "10", "20", "-1"}) {
    SCOPED_TRACE(depth);
    const std::string body = Ok("GET", "files/docs", {{"depth", depth}});
    EXPECT_TRUE(IsValidUtf8(body)) << body;
    EXPECT_NE(body.find("\\udcff-raw"), std::string::npos) << body;
    std::vector<std::string> names = rest_test::FsDecodedStrings(body, "name");
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names, tree);
  }
  // The listed form is the path of that directory, and of no other.
  EXPECT_EQ(rest_test::FsDecodedStrings(Ok("GET", "files/docs/\xC0\x80"), "name"), std::vector<std::string>{});
  EXPECT_EQ(rest_test::FsDecodedStrings(Ok("GET", "files/docs/sub"), "name").size(), 3u);
}

/// The same routes where the kelsum keeps the names this client makes in
/// NFD, and where it keeps them as given.
class FilesRestFormsTest : public FilesRestTest, public ::testing::WithParamInterface<bool> {
 protected:
  FilesRestFormsTest() { nfd_ = GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Forms, FilesRestFormsTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Nfd" : "AsGiven"; });

// Another client's directory "café" in NFC beside this client's in NFD: a
// walk lists each under its own name with its own children.
TEST_P(FilesRestFormsTest, AWalkListsEachNormalFormOfADirectoryWithItsOwnChildren) {
  const std::string nfc = "caf\xC3\xA9";
  const std::string nfd = "cafe\xCC\x81";
  Client().CreateDir("/docs/" + nfd);
  Client().WriteFile("/docs/" + nfd + "/mine.txt", "mine");
  fs_.StoreForeignEntry(Client(), "/docs", nfc, FsEntry::Type::Dir);
  fs_.StoreForeignEntry(Client(), "/docs/" + nfc, "foreign.txt", FsEntry::Type::File);
  fs_.StoreForeignEntry(Client(), "/docs/" + nfc, "x/y", FsEntry::Type::File);
  std::vector<std::string> names = rest_test::FsDecodedStrings(Ok("GET", "files/docs", {{"depth", "2"}}), "name");
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected = {"docs/a.txt",
                                       "docs/link",
                                       "docs/sub",
                                       "docs/sub/b.bin",
                                       "docs/sub/deep",
                                       "docs/" + nfc,
                                       "docs/" + nfc + "/foreign.txt",
                                       "docs/" + nfc + "/x\xC0\xAFy",
                                       "docs/" + nfd,
                                       "docs/" + nfd + "/mine.txt"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
  names = rest_test::FsDecodedStrings(Ok("GET", "files/docs/" + nfc), "name");
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"docs/" + nfc + "/foreign.txt", "docs/" + nfc + "/x\xC0\xAFy"}));
  EXPECT_EQ(rest_test::FsDecodedStrings(Ok("GET", "files/docs/" + nfd), "name"),
            std::vector<std::string>{"docs/" + nfd + "/mine.txt"});
}

}  // namespace
