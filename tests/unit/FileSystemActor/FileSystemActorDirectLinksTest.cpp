// Direct links through the file-system actor, on clients that a member of the
// kelsum logged in to as the kelsum client does (the identity service logged
// in at the web service for tests, the user session over the client's
// metadata store), over the real chain: the link the actor writes for a path,
// and the way back from its pieces to the entry, also once the entry was
// replaced and on the member's other client.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/algorithm/string/split.hpp>

#include "Actors/ActorCall.h"
#include "Common/BasicTypes/Version.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "FileSystemActorChain.h"
#include "Platform/Base64.h"
#include "ThrownBy.h"

namespace {

using fs_test::FileSystemActorChain;
using fs_test::FsClient;
using fs_test::Path;

constexpr char kBase[] = "https://app.kelsum.io/l/1/";
constexpr char kName[] = "Quarterly Plan.txt";

/// A link's pieces after the base: the decoded head's four texts and the
/// tail as it stands.
struct LinkPieces {
  std::vector<std::string> head;
  std::string tail;
};

LinkPieces Split(const std::string& link) {
  LinkPieces pieces;
  if (link.rfind(kBase, 0) != 0) {
    ADD_FAILURE() << "not a version 1 link of the web application: " << link;
    return pieces;
  }
  const std::string rest = link.substr(sizeof(kBase) - 1);
  const size_t slash = rest.find('/');
  if (slash == std::string::npos) {
    ADD_FAILURE() << "no tail in " << link;
    return pieces;
  }
  const std::string head = Base64UrlDecode(rest.substr(0, slash));
  boost::split(pieces.head, head, [](char c) { return c == '/'; });
  pieces.tail = rest.substr(slash + 1);
  return pieces;
}

FileId IdOf(const std::string& text) { return FileId(Version::FromString(text)); }

class FileSystemActorDirectLinksTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fs_.Ready()) << "The S3 server did not start: run ./dev deps"; }

  FsClient& LoggedIn(NodeId node) {
    fs_test::FsClientOptions options;
    options.node = node;
    options.loggedIn = true;
    return fs_.AddClient(options);
  }

  static std::string Link(FsClient& client, const Path& path, int32_t version = 1) {
    return CallExternal(0, client.Actor(), &FileSystemExtended::GetDirectLink, path, version);
  }
  static FsEntry Find(FsClient& client, const GetEntryHintParams& params) {
    return CallExternal(0, client.Actor(), &FileSystemExtended::GetEntryWithParentIdHint, params);
  }
  static FsEntry Entry(FsClient& client, const Path& path) {
    return CallExternal(0, client.Actor(), &FileSystem::GetEntry, path, FileSystem::GetFlags::Type{0});
  }
  /// What the web application hands back of a link: its ids and its tail.
  static GetEntryHintParams HintOf(const LinkPieces& pieces) {
    GetEntryHintParams params;
    params.parentId = IdOf(pieces.head.at(2));
    params.entryId = IdOf(pieces.head.at(3));
    params.name = pieces.tail;
    params.nameEncrypted = 1;
    return params;
  }

  FileSystemActorChain fs_;
};

TEST_F(FileSystemActorDirectLinksTest, ALinkNamesItsEntryByIdsAndCarriesTheNameOnlySealed) {
  FsClient& client = LoggedIn(1);
  client.CreateDir("/docs");
  client.WriteFile(Path("/docs") / kName, "first");
  const FsEntry docs = Entry(client, "/docs");
  const FsEntry file = Entry(client, Path("/docs") / kName);

  const std::string link = Link(client, Path("/docs") / kName);
  const LinkPieces pieces = Split(link);
  ASSERT_EQ(pieces.head.size(), 4u) << link;
  EXPECT_FALSE(pieces.head[0].empty());
  EXPECT_FALSE(pieces.head[1].empty());
  // The ids the tree knows the parent and the entry by.
  EXPECT_EQ(IdOf(pieces.head[2]), FileId(docs.linkId));
  EXPECT_EQ(IdOf(pieces.head[3]), FileId(file.linkId));
  // Nowhere is the name readable: not in the link, not in its decoded
  // pieces.
  for (const std::string& text : {link, Base64UrlDecode(pieces.tail), pieces.head[0] + pieces.head[1]}) {
    EXPECT_EQ(text.find("Quarterly"), std::string::npos) << text;
    EXPECT_EQ(text.find("quarterly"), std::string::npos) << text;
  }
  // Every link seals the name afresh: the same head, another tail.
  const LinkPieces again = Split(Link(client, Path("/docs") / kName));
  EXPECT_EQ(again.head, pieces.head);
  EXPECT_NE(again.tail, pieces.tail);

  // A link of a directory in the root names the root as its parent.
  const LinkPieces dir = Split(Link(client, "/docs"));
  ASSERT_EQ(dir.head.size(), 4u);
  EXPECT_EQ(IdOf(dir.head[2]), FileId::Root());
  EXPECT_EQ(IdOf(dir.head[3]), FileId(docs.linkId));

  // The way back: by the id while the entry lives.
  const FsEntry found = Find(client, HintOf(pieces));
  EXPECT_EQ(found.fileId, file.fileId);
  EXPECT_EQ(found.name, kName);
  EXPECT_EQ(found.size, 5u);

  struct Refusal {
    Path path;
    int32_t version;
    std::string message;
  };
  for (const Refusal& r : {Refusal{Path("/docs") / kName, 2, "Requested Unsupported direct link version: 2"},
                           Refusal{Path("/docs") / kName, 0, "Requested Unsupported direct link version: 0"},
                           Refusal{Path("/docs") / kName, -1, "Requested Unsupported direct link version: -1"},
                           Refusal{"/", 1, "Cannot generate direct link for root entry."}}) {
    SCOPED_TRACE(r.message);
    EXPECT_EQ(ThrownBy<InvalidArgumentException>([&] { Link(client, r.path, r.version); }).message, r.message);
  }
  EXPECT_TRUE(ThrownBy<InvalidPathException>([&] { Link(client, "/docs/missing.txt"); }).thrown);
}

TEST_F(FileSystemActorDirectLinksTest, AReplacedEntryIsFoundAgainByItsSealedNameAlsoOnTheMembersOtherClient) {
  FsClient& first = LoggedIn(1);
  FsClient& second = LoggedIn(2);
  first.CreateDir("/docs");
  first.WriteFile(Path("/docs") / kName, "first");
  const FsEntry old = Entry(first, Path("/docs") / kName);
  const GetEntryHintParams hint = HintOf(Split(Link(first, Path("/docs") / kName)));

  // The other client follows the link while the entry lives...
  fs_.Sync(first, second);
  EXPECT_EQ(Find(second, hint).fileId, old.fileId);

  // ...and once it was replaced by a new entry under the same name, both
  // find the new one: the old id is gone, the name opens under the
  // member's key on either client.
  CallExternal(0, first.Actor(), &FileSystem::Delete, Path("/docs") / kName);
  first.WriteFile(Path("/docs") / kName, "second!");
  const FsEntry replaced = Entry(first, Path("/docs") / kName);
  ASSERT_NE(replaced.fileId, old.fileId);
  fs_.Sync(first, second);
  for (FsClient* client : {&first, &second}) {
    SCOPED_TRACE(client->Node());
    const FsEntry found = Find(*client, hint);
    EXPECT_EQ(found.fileId, replaced.fileId);
    EXPECT_EQ(found.name, kName);
    EXPECT_EQ(found.size, 7u);
  }
  // A plain name in the hint needs no key.
  GetEntryHintParams plain = hint;
  plain.name = kName;
  plain.nameEncrypted = 0;
  EXPECT_EQ(Find(second, plain).fileId, replaced.fileId);

  // A link the other client writes opens on the first.
  const GetEntryHintParams back = HintOf(Split(Link(second, Path("/docs") / kName)));
  EXPECT_EQ(back.parentId, hint.parentId);
  EXPECT_EQ(Find(first, back).fileId, replaced.fileId);

  // Once nothing answers to the name either, the lookup by path says so.
  CallExternal(0, first.Actor(), &FileSystem::Delete, Path("/docs") / kName);
  EXPECT_TRUE(ThrownBy<InvalidPathException>([&] { Find(first, hint); }).thrown);
}

}  // namespace
