// The route "fsEntry" over real HTTP, through the file-system facade to the
// real file-system actor: entries by path, by id (in or outside a
// snapshot) and by their parent's id and name, direct links, the states of
// a list of paths, and the refusals of bad requests.
#include "FileSystem/Rest/FsEntryRest.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Common/Utils/Utf8.h"
#include "FileSystem/Pinning/FsEntryStateJson.h"
#include "RestRouteChain.h"

namespace {

using rest_test::Keys;
using rest_test::ParseObject;
using rest_test::Reply;

// Gives each test two small files in one directory, and a route on the same facade that the tests
// query directly for the expected ids, sizes and times.
class FsEntryRestTest : public rest_test::RestRouteChain {
 protected:
  // Direct links seal the entry's name under the user's key.
  FsEntryRestTest() { loggedIn_ = true; }

  void SetUp() override {
    RestRouteChain::SetUp();
    // Without this return, a base SetUp that failed fatally would be followed by client calls on
    // an incomplete chain.
    if (HasFatalFailure()) {
      return;
    }
    fs_test::FsClient& client = Client();
    client.CreateDir("/docs");
    client.WriteFile("/docs/a.txt", "hello");
    client.WriteFile("/docs/b.txt", "other bytes");
    Route("fsEntry", std::make_shared<FsEntryRest>(&Facade(), &Facade()));
  }

  // Looks the entry up through the facade rather than the route, so expected values do not come
  // from the answer under test.
  FsEntry Entry(const std::string& path) { return Facade().GetEntry(path, 0); }

  /// The entry object must describe `entry` exactly.
  void ExpectEntry(const std::string& body, const FsEntry& entry, const std::string& type) {
    const Poco::JSON::Object::Ptr object = ParseObject(body);
    EXPECT_EQ(Keys(object),
              (std::vector<std::string>{"creationTime", "id", "path", "size", "snapshotId", "type", "updateTime"}));
    // The expected path is derived from the entry's id, not from the request, so a lookup by id
    // and one by path are held to the same answer.
    EXPECT_EQ(object->getValue<std::string>("path"),
              Facade().GetEntryPath(entry.fileId, kLiveFileSystemSnapshotId).string());
    EXPECT_EQ(object->getValue<std::string>("id"), entry.fileId.ToString());
    EXPECT_EQ(object->getValue<std::string>("type"), type);
    // The largest unsigned 32-bit number, read as 64 bits wide so that it cannot turn negative. It
    // is expected also where the request named no snapshot.
    EXPECT_EQ(object->getValue<uint64_t>("snapshotId"), 4294967295u);
    EXPECT_EQ(object->getValue<uint64_t>("size"), entry.size);
    EXPECT_EQ(object->getValue<uint64_t>("creationTime"), entry.creationTime);
    EXPECT_EQ(object->getValue<uint64_t>("updateTime"), entry.updateTime);
  }
};

// Sends every form of lookup for known entries and holds each answer to the same full description,
// so the forms cannot drift apart.
TEST_F(FsEntryRestTest, AnEntryIsFoundByPathByIdAndByItsParentsIdAndName) {
  const FsEntry file = Entry("/docs/a.txt");
  const FsEntry other = Entry("/docs/b.txt");
  const FsEntry docs = Entry("/docs");
  // Ties the expected record to the five bytes of "hello"; otherwise two equally wrong sizes could
  // match each other.
  ASSERT_EQ(file.size, 5u);

  ExpectEntry(Ok("GET", "fsEntry", {{"path", "/docs/a.txt"}}), file, "file");
  ExpectEntry(Ok("GET", "fsEntry", {{"path", "/docs"}}), docs, "directory");
  ExpectEntry(Ok("GET", "fsEntry", {{"id", file.fileId.ToString()}}), file, "file");
  // Parameter names are found in any case.
  ExpectEntry(Ok("GET", "fsEntry", {{"ID", file.fileId.ToString()}}), file, "file");
  // A lookup by parent needs all three parameters; leaving out or emptying one is refused, as the
  // bad-request table shows.
  ExpectEntry(Ok("GET", "fsEntry",
                 {{"parentId", docs.fileId.ToString()}, {"fileName", "a.txt"}, {"id", file.fileId.ToString()}}),
              file, "file");
  // Naming this snapshot outright must give the same answer as leaving the parameter out.
  ExpectEntry(Ok("GET", "fsEntry", {{"id", file.fileId.ToString()}, {"snapshot", "4294967295"}}), file, "file");
  // "path" wins over "parentId" and "id".
  ExpectEntry(Ok("GET", "fsEntry", {{"id", other.fileId.ToString()}, {"path", "/docs/a.txt"}}), file, "file");
  // An empty "parentId" is refused when it drives the lookup, but here "path" is taken first and
  // it is never complained about.
  ExpectEntry(Ok("GET", "fsEntry", {{"parentId", ""}, {"path", "/docs/b.txt"}}), other, "file");
}

// Another client's names are answered in the form the file system names
// them in paths, which reaches that entry alone: UTF-8 on the wire, no "/"
// read as a separator, and a name given beside its parent is one name.
TEST_F(FsEntryRestTest, AnEntryAnotherClientNamedIsAnsweredInTheFormThatReachesItAlone) {
  // A real file at /docs/sub/b.txt stands beside the foreign entry of /docs whose single name is
  // "sub/b.txt". If the slash in that name were read as a separator, the lookups below would find
  // the wrong one of the two.
  Client().CreateDir("/docs/sub");
  Client().WriteFile("/docs/sub/b.txt", "below");
  const EntryKey slashed = fs_.StoreForeignEntry(Client(), "/docs", "sub/b.txt", FsEntry::Type::File);
  const EntryKey raw = fs_.StoreForeignEntry(Client(), "/docs", "\xFF-raw", FsEntry::Type::File);
  // A slash inside a name is written as the bytes C0 AF, the overlong two-byte form of 0x2F, which
  // no ordinary path contains. The literal is split after \xAF because the "b" that follows would
  // otherwise be read as another hex digit.
  for (const auto& [key, path] : {std::pair{slashed, std::string("docs/sub\xC0\xAF"
                                                                 "b.txt")},
                                  std::pair{raw, std::string("docs/\xFF-raw")}}) {
    SCOPED_TRACE(path);
    const std::string body = Ok("GET", "fsEntry", {{"id", key.fileId.ToString()}});
    // The expected path holds bytes that are not valid UTF-8, yet the answer must be; the names
    // are therefore compared only after decoding.
    EXPECT_TRUE(IsValidUtf8(body)) << body;
    EXPECT_EQ(rest_test::FsDecodedStrings(body, "path"), std::vector<std::string>{path});
    // Sends the answered path back as a request: it must lead to the id it came from.
    EXPECT_EQ(rest_test::FsDecodedStrings(Ok("GET", "fsEntry", {{"path", "/" + path}}), "id"),
              std::vector<std::string>{key.fileId.ToString()});
  }
  // The plain spelling still belongs to the real file below /docs/sub.
  EXPECT_EQ(rest_test::FsDecodedStrings(Ok("GET", "fsEntry", {{"path", "/docs/sub/b.txt"}}), "id"),
            std::vector<std::string>{Entry("/docs/sub/b.txt").fileId.ToString()});
  // By its parent and name, when the id is gone: the name is the entry's
  // own, never a path below another.
  const std::string docs = Entry("/docs").fileId.ToString();
  // An id that none of the entries made here is expected to have, so only the parent and the name
  // can lead to the entry.
  const std::string gone = FileId(99, 7).ToString();
  EXPECT_EQ(rest_test::FsDecodedStrings(Ok("GET", "fsEntry",
                                           {{"parentId", docs},
                                            {"fileName",
                                             "sub\xC0\xAF"
                                             "b.txt"},
                                            {"id", gone}}),
                                        "id"),
            std::vector<std::string>{slashed.fileId.ToString()});
  // The same name with a plain slash must fail, although /docs/sub/b.txt exists: the file name is
  // not walked as a path.
  const Reply below = Send("GET", "fsEntry", {{"parentId", docs}, {"fileName", "sub/b.txt"}, {"id", gone}});
  EXPECT_NE(below.status, 200) << below.body;
}

TEST_F(FsEntryRestTest, TheDirectLinkOfAPathIsTheFacadesAndTheStatesComeInRequestOrder) {
  const Poco::JSON::Object::Ptr link = ParseObject(Ok("GET", "fsEntry/direct-link", {{"path", "/docs/a.txt"}}));
  EXPECT_EQ(Keys(link), (std::vector<std::string>{"result"}));
  const std::string text = link->getValue<std::string>("result");
  // The sealed name at the link's end changes with each sealing; the rest
  // names the kelsum and the entry.
  const std::string direct = Facade().GetDirectLink("/docs/a.txt", 1);
  // With no slash found, substr would take the whole text and compare the changing sealed part as
  // well.
  ASSERT_NE(text.rfind('/'), std::string::npos);
  // Compares everything before the last slash, leaving out the part that differs between two
  // sealings of one name.
  EXPECT_EQ(text.substr(0, text.rfind('/')), direct.substr(0, direct.rfind('/')));
  EXPECT_EQ(text.rfind("https://", 0), 0u) << text;

  // An empty path goes to the facade as it is: the root has no link.
  const Reply empty = Send("GET", "fsEntry/direct-link", {{"path", ""}});
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, "Cannot generate direct link for root entry.");

  // The file is asked for before its directory, so an answer sorted by path would put the two
  // states in the wrong places.
  const std::vector<FsEntryStateRecord> states = Facade().GetEntriesState({"/docs/b.txt", "/docs"});
  const Reply reply = SendFull("POST", "fsEntry/state", {}, {}, R"({"entries": ["/docs/b.txt", "/docs"]})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Poco::JSON::Object::Ptr answer = ParseObject(reply.body);
  EXPECT_EQ(Keys(answer), (std::vector<std::string>{"result"}));
  const Poco::JSON::Array::Ptr result = answer->getArray("result");
  // Fatal, because the loop uses one index for both the answer and the facade's records.
  ASSERT_EQ(result->size(), 2u);
  for (unsigned i = 0; i < result->size(); ++i) {
    const Poco::JSON::Object::Ptr state = result->getObject(i);
    EXPECT_EQ(Keys(state),
              (std::vector<std::string>{"IsDirty", "IsExternalFile", "IsVirtual", "PinState", "RemoteUpload"}));
    std::ostringstream text;
    state->stringify(text);
    // Reading the JSON back compares the whole record. The words are checked separately below,
    // since a reader and writer that changed together would still agree here.
    EXPECT_EQ(FsEntryStateFromJson(text.str()), states[i]) << text.str();
    EXPECT_EQ(state->getValue<std::string>("PinState"), "NotPinned");
    EXPECT_EQ(state->getValue<std::string>("RemoteUpload"), "no");
    EXPECT_EQ(state->getValue<std::string>("IsExternalFile"), "no");
  }
}

TEST_F(FsEntryRestTest, ABadRequestGetsItsStatusAndText) {
  // Real ids keep each row down to the one mistake it names, so a refusal cannot come from an
  // unknown id instead.
  const std::string docs = Entry("/docs").fileId.ToString();
  const std::string file = Entry("/docs/a.txt").fileId.ToString();
  struct Case {
    const char* what;
    std::string method;
    std::string path;
    rest_test::Parameters parameters;
    std::string body;
    int status;
    std::string answer;  // empty: not compared
  };
  const std::string notImplemented = "This operation is not implemented.";
  const std::string noPaths = "Missing entry path/s in the request body.";
  // The rows also fix the order of the checks. A request with only "parentId" lacks both the file
  // name and the id, and must report the file name. A request with none of "path", "parentId" and
  // "id" selects no lookup and gets 405, whereas a lookup that was selected but is incomplete gets
  // 400.
  const std::vector<Case> cases = {
      {"no parameter", "GET", "fsEntry", {}, "", 405, notImplemented},
      {"another sub-path", "GET", "fsEntry/entry", {{"path", "/docs"}}, "", 405, notImplemented},
      {"no lookup parameter", "GET", "fsEntry", {{"fileName", "a.txt"}}, "", 405, notImplemented},
      {"a direct link without path",
       "GET",
       "fsEntry/direct-link",
       {{"id", file}},
       "",
       400,
       "Missing `path` parameter."},
      {"an empty parent id",
       "GET",
       "fsEntry",
       {{"parentId", ""}, {"fileName", "a.txt"}, {"id", file}},
       "",
       400,
       "Missing `parentId` parameter."},
      {"no file name, reported before the id",
       "GET",
       "fsEntry",
       {{"parentId", docs}},
       "",
       400,
       "Missing `fileName` parameter."},
      {"no id", "GET", "fsEntry", {{"parentId", docs}, {"fileName", "a.txt"}}, "", 400, "Missing `id` parameter."},
      {"a snapshot with letters",
       "GET",
       "fsEntry",
       {{"id", file}, {"snapshot", "3a"}},
       "",
       400,
       "Invalid 'snapshot' value: 3a"},
      {"an id that is none", "GET", "fsEntry", {{"id", "nonsense"}}, "", 400, ""},
      {"a path that does not resolve", "GET", "fsEntry", {{"path", "/docs/none"}}, "", 400, ""},
      {"an empty state body", "POST", "fsEntry/state", {}, "", 400, noPaths},
      {"an empty path list", "POST", "fsEntry/state", {}, R"({"entries": []})", 400, noPaths},
      {"a body whose root is an array", "POST", "fsEntry/state", {}, R"(["/docs"])", 400, ""},
      {"a body without entries", "POST", "fsEntry/state", {}, R"({"paths": ["/docs"]})", 400, ""},
      {"a body that is no JSON", "POST", "fsEntry/state", {}, "{\"entries\": [", 400, ""},
      {"POST elsewhere", "POST", "fsEntry/states", {}, R"({"entries": ["/docs"]})", 405, notImplemented},
      {"PUT", "PUT", "fsEntry", {{"path", "/docs"}}, "", 405, notImplemented},
      {"DELETE", "DELETE", "fsEntry", {{"path", "/docs"}}, "", 405, notImplemented},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Reply reply = SendFull(c.method, c.path, c.parameters, {}, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    // Rows without a text, such as the malformed bodies, fix the status alone and leave the
    // wording free to change.
    if (!c.answer.empty()) {
      EXPECT_EQ(reply.body, c.answer);
    }
  }
}

}  // namespace
