#include "FileSystem/Client/Helpers/DirectLinkGenerator.h"

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Common/Exceptions.h"
#include "Crypto/AESCrypto.h"
#include "FileSystem/Client/Helpers/DirectLinkName.h"
#include "Platform/Base64.h"
#include "ThrownBy.h"
#include "unit/FileSystemClient/PathTestSupport.h"

namespace {

using PathTest::PathFixture;

std::string Text(const FileId& id) {
  std::ostringstream text;
  text << id;
  return text.str();
}

/// A link cut at its slashes.
std::vector<std::string> Pieces(const std::string& link) {
  std::vector<std::string> pieces;
  std::string::size_type begin = 0;
  for (std::string::size_type slash = link.find('/'); slash != std::string::npos; slash = link.find('/', begin)) {
    pieces.push_back(link.substr(begin, slash - begin));
    begin = slash + 1;
  }
  pieces.push_back(link.substr(begin));
  return pieces;
}

// Links over the administrator's path manager of a real kelsum; the finder
// looks entries up through the same path manager, as the file-system actor
// does with its own lookups.
class DirectLinkTest : public PathFixture {
 protected:
  void SetUp() override {
    docs_ = Dir(Root(), "Docs");
    report_ = File(docs_, "Report.TXT");
    Link(Root(), "toReport", "Docs/Report.TXT");
    top_ = File(Root(), "Top");
    Auth::LoginEnvironmentData login;
    login.workspaceId = "workspace-7";
    login.kelsumId = "kelsum-42";
    generator_ = DirectLinkHelper::CreateGenerator(key_, login, Admin());
  }

  std::unique_ptr<FsEntryFinder> Finder(const SecureString& key) {
    return DirectLinkHelper::CreateFsEntryFinder(
        key, [this](const FileId& id) { return Admin().GetEntryById(id); },
        [this](const boost::filesystem::path& path) { return Admin().GetEntry(path, kQueryPathNone); }, Admin());
  }

  /// The hints a link carries, as the web application hands them back.
  static GetEntryHintParams HintsOf(const std::string& link) {
    const std::vector<std::string> pieces = Pieces(link);
    const std::vector<std::string> head = Pieces(Base64UrlDecode(pieces.at(pieces.size() - 2)));
    GetEntryHintParams params;
    params.parentId = FileId::FromString(head.at(2));
    params.entryId = FileId::FromString(head.at(3));
    params.name = pieces.back();
    params.nameEncrypted = 1;
    return params;
  }

  AESCrypto crypto_;
  SecureString key_ = crypto_.GenerateKey();
  EntryKey docs_, report_, top_;
  std::unique_ptr<DirectLinkGenerator> generator_;
};

TEST_F(DirectLinkTest, ALinkCarriesTheIdsInItsHeadAndOnlyTheSealedNameInItsTail) {
  const std::string link = generator_->Create("https://app.example/web", "docs/report.txt", 1);
  const std::vector<std::string> pieces = Pieces(link);
  ASSERT_EQ(pieces.size(), 8u) << link;
  EXPECT_EQ(link.rfind("https://app.example/web/l/1/", 0), 0u) << link;
  EXPECT_EQ(Base64UrlDecode(pieces[6]),
            "workspace-7/kelsum-42/" + Text(FileId(docs_.linkId)) + "/" + Text(FileId(report_.linkId)));
  const std::string tail = pieces[7];
  for (const std::string& piece : {pieces[6], tail}) {
    EXPECT_EQ(piece.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << piece;
  }
  // The IV and exactly as many bytes as the name, which appears nowhere.
  const std::string sealed = Base64UrlDecode(tail);
  EXPECT_EQ(sealed.size(), 12u + std::string("Report.TXT").size());
  EXPECT_EQ(link.find("Report"), std::string::npos);
  EXPECT_EQ(sealed.find("Report"), std::string::npos);
  EXPECT_EQ(OpenDirectLinkName(crypto_, key_, tail), "Report.TXT");
}

TEST_F(DirectLinkTest, BasesWithAndWithoutSlashAgreeUpToTheTailWhichIsFreshEveryTime) {
  const std::string plain = generator_->Create("https://app.example", "docs/report.txt", 1);
  const std::string slashed = generator_->Create("https://app.example/", "docs/report.txt", 1);
  const std::string again = generator_->Create("https://app.example/", "docs/report.txt", 1);
  const auto head = [](const std::string& link) { return link.substr(0, link.rfind('/')); };
  EXPECT_EQ(head(plain), head(slashed));
  EXPECT_EQ(head(slashed), head(again));
  EXPECT_NE(slashed, again) << "every link draws its own IV";
  EXPECT_EQ(OpenDirectLinkName(crypto_, key_, Pieces(slashed).back()),
            OpenDirectLinkName(crypto_, key_, Pieces(again).back()));
  const std::string bare = generator_->Create("", "docs/report.txt", 1);
  EXPECT_EQ(bare.rfind("l/1/", 0), 0u) << bare;
  EXPECT_EQ(head(bare), "l/1/" + Pieces(plain)[5]);
}

TEST_F(DirectLinkTest, ParentIdsFollowTheVisibleTreeAndLinksNameTheirTargets) {
  struct Case {
    std::string path;
    FileId parent;
    FileId entry;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"top", FileId::Root(), FileId(top_.linkId), "Top"},
      {"docs", FileId::Root(), FileId(docs_.linkId), "Docs"},
      {"toreport", FileId(docs_.linkId), FileId(report_.linkId), "Report.TXT"},
      {"DOCS/REPORT.txt", FileId(docs_.linkId), FileId(report_.linkId), "Report.TXT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const GetEntryHintParams hints = HintsOf(generator_->Create("b", c.path, 1));
    EXPECT_EQ(hints.parentId, c.parent);
    EXPECT_EQ(hints.entryId, c.entry);
    EXPECT_EQ(OpenDirectLinkName(crypto_, key_, hints.name), c.name);
  }
}

TEST_F(DirectLinkTest, UnsupportedVersionsTheRootAndMissingPathsAreRefused) {
  for (const int32_t version : {2, 0, -1, 1000}) {
    const Thrown thrown = ThrownBy<InvalidArgumentException>([&] { generator_->Create("b", "top", version); });
    EXPECT_EQ(thrown.message, "Requested Unsupported direct link version: " + std::to_string(version));
  }
  for (const std::string root : {"", "/"}) {
    const Thrown thrown = ThrownBy<InvalidArgumentException>([&] { generator_->Create("b", root, 1); });
    EXPECT_EQ(thrown.message, "Cannot generate direct link for root entry.") << root;
  }
  EXPECT_TRUE(ThrownBy<InvalidPathException>([&] { generator_->Create("b", "docs/missing", 1); }).thrown);
}

TEST_F(DirectLinkTest, TheFinderReturnsALiveEntryAndFindsAReplacedOneByItsName) {
  const std::string link = generator_->Create("https://app.example", "docs/report.txt", 1);
  GetEntryHintParams hints = HintsOf(link);
  std::unique_ptr<FsEntryFinder> finder = Finder(key_);
  // A live id is found without the name: a wrong one changes nothing.
  GetEntryHintParams wrongName = hints;
  wrongName.name = "nothing here";
  wrongName.nameEncrypted = 0;
  EXPECT_EQ(finder->Find(wrongName).fileId, report_.fileId);

  kelsum_.Manager().DeleteEntry(FileId(report_.linkId), FsEntry::Type::File);
  const EntryKey replaced = File(docs_, "Report.TXT");
  ASSERT_NE(replaced.fileId, report_.fileId);
  const FsEntry found = finder->Find(hints);
  EXPECT_EQ(found.fileId, replaced.fileId);
  EXPECT_EQ(found.name, "Report.TXT");

  GetEntryHintParams plain = hints;
  plain.name = "report.txt";
  plain.nameEncrypted = 0;
  EXPECT_EQ(finder->Find(plain).fileId, replaced.fileId);

  // Under another user's key the tail opens to another name, which nothing
  // answers to.
  EXPECT_TRUE(ThrownBy<InvalidPathException>([&] { Finder(crypto_.GenerateKey())->Find(hints); }).thrown);
  // A tail too short to hold an IV is refused before any decryption.
  GetEntryHintParams shortTail = hints;
  shortTail.name = Base64UrlEncode(MemRange("eleven byte", 11));
  EXPECT_TRUE(ThrownBy<InvalidArgumentException>([&] { finder->Find(shortTail); }).thrown);
  // A parent that is gone too.
  GetEntryHintParams orphan = plain;
  orphan.parentId = FileId(report_.linkId);
  EXPECT_TRUE(ThrownBy<InvalidKeyException>([&] { finder->Find(orphan); }).thrown);
}

TEST_F(DirectLinkTest, FailuresOfTheIdLookupOtherThanAMissingEntryPassThrough) {
  bool pathAsked = false;
  FsEntryFinder finder(
      key_, [](const FileId&) -> FsEntry { ORVIK_THROW(CryptoException("no key")); },
      [&](const boost::filesystem::path&) {
        pathAsked = true;
        return FsEntry{};
      },
      Admin());
  GetEntryHintParams hints;
  hints.parentId = FileId(docs_.linkId);
  hints.entryId = FileId(report_.linkId);
  hints.name = "Report.TXT";
  EXPECT_EQ(ThrownBy<CryptoException>([&] { finder.Find(hints); }).message, "no key");
  EXPECT_FALSE(pathAsked);
}

TEST_F(DirectLinkTest, AUserWhoReachesTheEntryThroughTheVirtualTreeGetsAndFollowsLinks) {
  const EntryKey deep = Dir(docs_, "Deep");
  const EntryKey plan = File(deep, "Plan.md");
  PathManager& user = User({ShareOf(deep, "Deep")});
  Auth::LoginEnvironmentData login;
  login.workspaceId = "w";
  login.kelsumId = "k";
  const std::unique_ptr<DirectLinkGenerator> generator = DirectLinkHelper::CreateGenerator(key_, login, user);
  // Docs is not readable: it is presented by the virtual tree, and is the
  // share's visible parent.
  const GetEntryHintParams shared = HintsOf(generator->Create("", "docs/deep", 1));
  EXPECT_EQ(shared.parentId, FileId(docs_.linkId));
  EXPECT_EQ(shared.entryId, FileId(deep.linkId));
  const GetEntryHintParams hints = HintsOf(generator->Create("", "docs/deep/plan.md", 1));
  EXPECT_EQ(hints.parentId, FileId(deep.linkId));

  const std::unique_ptr<FsEntryFinder> finder = DirectLinkHelper::CreateFsEntryFinder(
      key_, [&](const FileId& id) { return user.GetEntryById(id); },
      [&](const boost::filesystem::path& path) { return user.GetEntry(path, kQueryPathNone); }, user);
  EXPECT_EQ(finder->Find(hints).fileId, plan.fileId);
  kelsum_.Manager().DeleteEntry(FileId(plan.linkId), FsEntry::Type::File);
  const EntryKey replaced = File(deep, "Plan.md");
  EXPECT_EQ(finder->Find(hints).fileId, replaced.fileId);
}

}  // namespace
