// The crypto chain of the newer formats over a real kelsum (LMDB store,
// entries written as the manager writes them, the real cipher) seen by users
// who reach different shares: keys flow down from a share and up from one,
// principals of nested shares merge, the audit directory marks what lies
// below it, and damaged chains fail clearly instead of looping.
#include "Metadata/FsCryptoChainCache.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Common/Exceptions.h"
#include "Crypto/AESCrypto.h"
#include "Metadata/V4/FsCryptoChainCache.h"
#include "MetadataTestSupport.h"
#include "ThrownBy.h"

using MetadataTest::MetadataTestKelsum;
using MetadataTest::TestEntry;

namespace {

std::string Text(const SecureString& key) { return std::string(key.data(), key.size()); }

ShareAccess::PrincipalPermissions Principal(uint8_t id, Permissions permissions) {
  ShareAccess::PrincipalPermissions principal;
  principal.principalId[0] = id;
  principal.permissions = permissions;
  return principal;
}

/// The share of a directory as access management hands it to a user who
/// reaches it: the directory's two keys.
ShareAccess ShareOf(const TestEntry& dir, std::vector<ShareAccess::PrincipalPermissions> principals) {
  ShareAccess share;
  share.rootId = dir.linkId;
  share.principals = std::move(principals);
  for (const auto& principal : share.principals) {
    share.access.permissions.Merge(principal.permissions);
  }
  share.access.fwdKey = dir.keys.entryKey;
  share.access.bwdKey = dir.keys.nameKey;
  return share;
}

/// root / a / { d / f, g },  root / b / h / k
class ChainTree : public ::testing::Test {
 protected:
  ChainTree()
      : a(kelsum.PutEntry(FileId::Root(), "a", FsEntry::Type::Dir)),
        d(kelsum.PutEntry(a.linkId, "d", FsEntry::Type::Dir)),
        f(kelsum.PutEntry(d.linkId, "f", FsEntry::Type::File)),
        g(kelsum.PutEntry(a.linkId, "g", FsEntry::Type::File)),
        b(kelsum.PutEntry(FileId::Root(), "b", FsEntry::Type::Dir)),
        h(kelsum.PutEntry(b.linkId, "h", FsEntry::Type::Dir)),
        k(kelsum.PutEntry(h.linkId, "k", FsEntry::Type::File)) {}

  /// A chain for a user who reaches these shares, walking the test store.
  std::unique_ptr<FsCryptoChainCache> ChainFor(const ShareAccessList& shares, bool withRaw = true) {
    return std::make_unique<FsCryptoChainCache>(shares, withRaw ? &kelsum.Raw() : nullptr, cipher, 64);
  }

  MetadataTestKelsum kelsum;
  AESCrypto cipher;
  TestEntry a, d, f, g, b, h, k;
};

}  // namespace

TEST_F(ChainTree, AShareRootIsAnsweredFromItsSeed) {
  // No raw manager: nothing can be walked, the seed is all there is.
  auto chain = ChainFor({ShareOf(d, {})}, false);
  EXPECT_EQ(Text(chain->GetFwdCryptoKey(d.linkId)), Text(d.keys.entryKey));
  EXPECT_EQ(Text(chain->GetBwdCryptoKey(d.linkId, {})), Text(d.keys.nameKey));
  EXPECT_EQ(MessageOf<InvalidStateException>([&] { chain->GetFwdCryptoKey(f.linkId); }),
            "The raw file-system manager is not set.");
}

TEST_F(ChainTree, TheInnerShareOverridesTheOuterOnePrincipalByPrincipal) {
  const ShareAccess outer = [&] {
    ShareAccess share = kelsum.RootShare();
    share.principals = {Principal(1, {1, 2})};
    return share;
  }();
  auto chain = ChainFor({outer, ShareOf(d, {Principal(1, {3}), Principal(2, {4})})});
  struct Case {
    const TestEntry* entry;
    Permissions permissions;
  };
  for (const Case& c : {Case{&f, {3, 4}}, Case{&d, {3, 4}}, Case{&g, {1, 2}}, Case{&k, {1, 2}}}) {
    SCOPED_TRACE(c.entry->fileId.ToString());
    const ShareAccess::Access access = chain->GetAccessData(c.entry->linkId);
    EXPECT_EQ(Text(access.fwdKey), Text(c.entry->keys.entryKey));
    EXPECT_EQ(access.permissions, c.permissions);
  }
}

TEST_F(ChainTree, AShareWithNoShareAboveItStandsOnItsOwn) {
  auto chain = ChainFor({ShareOf(d, {Principal(1, {3})})});
  const ShareAccess::Access access = chain->GetAccessData(f.linkId);
  EXPECT_EQ(Text(access.fwdKey), Text(f.keys.entryKey));
  EXPECT_EQ(access.permissions, Permissions{3});
  EXPECT_EQ(chain->GetAccessData(d.linkId).permissions, Permissions{3});
}

TEST_F(ChainTree, ThePathAboveADeepShareOpensBackwardsOnly) {
  auto chain = ChainFor({ShareOf(h, {Principal(1, {3})}), ShareOf(d, {Principal(1, {3})})});
  EXPECT_EQ(Text(chain->GetBwdCryptoKey(a.linkId, {})), Text(a.keys.nameKey));
  EXPECT_EQ(Text(chain->GetBwdCryptoKey(FileId::Root(), {})), Text(*kelsum.RootShare().access.bwdKey));
  const ShareAccess::Access above = chain->GetAccessData(a.linkId);
  EXPECT_TRUE(above.fwdKey.empty());
  EXPECT_EQ(Text(above.bwdKey.value()), Text(a.keys.nameKey));
  EXPECT_EQ(above.permissions, Permissions{1});
  EXPECT_EQ(MessageOf<CryptoException>([&] { chain->GetFwdCryptoKey(a.linkId); }),
            "Could not find fwd crypto key for " + a.linkId.Version::ToString());
  // The root always has access data; an entry beside every share has none.
  EXPECT_NO_THROW(chain->GetAccessData(FileId::Root()));
  EXPECT_EQ(MessageOf<CryptoException>([&] { chain->GetAccessData(g.linkId); }),
            "Could not find access data key for " + g.linkId.Version::ToString());
  EXPECT_EQ(MessageOf<CryptoException>([&] { chain->GetBwdCryptoKey(g.linkId, {}); }),
            "Could not find bwd key for " + g.linkId.Version::ToString());
}

TEST_F(ChainTree, AHintThatLeadsNowhereLeavesTheOtherWaysOpen) {
  // h is not below a: the walk up from h never meets a, and nothing above a
  // is reachable forwards; the share d below a still yields a's key.
  auto chain = ChainFor({ShareOf(h, {}), ShareOf(d, {})});
  FsEntryHints hints;
  hints.entry = h.linkId;
  EXPECT_EQ(Text(chain->GetBwdCryptoKey(a.linkId, hints)), Text(a.keys.nameKey));
}

TEST_F(ChainTree, AnEntryKnownOnlyBackwardsIsStillDerivedForwards) {
  // The share of d grants only the names above it; the root share grants
  // everything.
  ShareAccess namesOnly = ShareOf(d, {});
  namesOnly.access.fwdKey = SecureString();
  auto chain = ChainFor({kelsum.RootShare(), namesOnly});
  FsEntryHints hints;
  hints.entry = d.linkId;
  // Walks up from d: a is cached with its backward key alone.
  EXPECT_EQ(Text(chain->GetBwdCryptoKey(a.linkId, hints)), Text(a.keys.nameKey));
  EXPECT_EQ(Text(chain->GetFwdCryptoKey(a.linkId)), Text(a.keys.entryKey));
  EXPECT_EQ(Text(chain->GetFwdCryptoKey(g.linkId)), Text(g.keys.entryKey));
  EXPECT_EQ(Text(chain->GetAccessData(a.linkId).fwdKey), Text(a.keys.entryKey));
}

TEST_F(ChainTree, EverythingBelowTheAuditDirectoryIsMarked) {
  TestEntry audit;
  audit.type = FsEntry::Type::Dir;
  audit.fileId = audit.linkId = FileId::ReservedId5();
  audit.keys = MakeEntryKeys(audit.type, kelsum.Context());
  audit.key = kelsum.Put(FileId::Root(), ".orvik_audit", audit);
  const TestEntry day = kelsum.PutEntry(audit.linkId, "day", FsEntry::Type::Dir);
  const TestEntry trail = kelsum.PutEntry(day.linkId, "trail", FsEntry::Type::File);
  auto chain = ChainFor({kelsum.RootShare()});
  EXPECT_EQ(chain->GetAccessData(trail.linkId).insideAuditDir, true);
  EXPECT_EQ(chain->GetAccessData(day.linkId).insideAuditDir, true);
  EXPECT_EQ(chain->GetAccessData(audit.linkId).insideAuditDir, true);
  EXPECT_EQ(chain->GetAccessData(f.linkId).insideAuditDir, false);
  EXPECT_EQ(chain->GetAccessData(FileId::Root()).insideAuditDir, false);
}

TEST_F(ChainTree, NewSharesDropEveryDerivedKey) {
  auto chain = ChainFor({kelsum.RootShare()});
  chain->GetFwdCryptoKey(f.linkId);
  chain->GetFwdCryptoKey(k.linkId);
  EXPECT_GT(chain->GetKeyCache().Size(), 1u);
  chain->UpdateShares({kelsum.RootShare()});
  EXPECT_EQ(chain->GetKeyCache().Size(), 1u);
  chain->UpdateShares({});
  EXPECT_EQ(chain->GetKeyCache().Size(), 0u);
  EXPECT_EQ(MessageOf<CryptoException>([&] { chain->GetFwdCryptoKey(f.linkId); }),
            "Could not find fwd crypto key for " + f.linkId.Version::ToString());
}

TEST_F(ChainTree, ADirectoryRecordWithoutItsSecondKeyIsCorrupt) {
  // A directory entry whose wrapped forward key is missing.
  KvEntryFields fields;
  const std::string bytes(32, 'x');
  fields.encryptedName = MemRange(bytes.data(), bytes.size());
  fields.linkId = FileId(600, 7);
  fields.fileId = FileId(601, 7);
  fields.type = FsEntry::Type::Dir;
  fields.wrappedEntryKey = fields.encryptedName;
  fields.wrappedBwdKey = fields.encryptedName;
  const NodeKvHelper& helper = kelsum.Store().Helper();
  auto batch = kelsum.Store().Store().CreateWriteBatch();
  batch->Put(helper.MakeChildKey(FileId::Root(), MemRange(bytes.data(), 20)), helper.Fwd().MakeValue(fields));
  kelsum.Store().Store().Commit(batch);

  auto chain = ChainFor({kelsum.RootShare()});
  const Thrown corrupt = ThrownBy<DataCorruptedException>([&] { chain->GetFwdCryptoKey(FileId(600, 7)); });
  EXPECT_EQ(corrupt.message, "Missing crypto key !");
  EXPECT_EQ(corrupt.extras, (std::vector<std::string>{"7:600", FileId::Root().ToString(), "7:600"}));
}

TEST(FsCryptoChainCache, ALoopOfParentLinksIsReported) {
  MetadataTestKelsum kelsum;
  const TestEntry x = kelsum.PutEntry(FileId::Root(), "x", FsEntry::Type::Dir);
  const TestEntry y = kelsum.PutEntry(x.linkId, "y", FsEntry::Type::Dir);
  const TestEntry z = kelsum.PutEntry(y.linkId, "z", FsEntry::Type::File);
  // x filed again inside y: its first parent link now names y.
  kelsum.Put(y.linkId, "x again", x);
  const AESCrypto cipher;
  FsCryptoChainCache chain({kelsum.RootShare()}, &kelsum.Raw(), cipher, 64);
  const Thrown loop = ThrownBy<DataCorruptedException>([&] { chain.GetFwdCryptoKey(z.linkId); });
  EXPECT_EQ(loop.message, "Cycle in the parent links");
  EXPECT_EQ(MessageOf<DataCorruptedException>([&] { chain.GetBwdCryptoKey(z.linkId, {}); }),
            "Cycle in the parent links");
}

TEST_F(ChainTree, AWrappedKeyOfAnotherLengthIsRefused) {
  // An entry whose record carries a wrapped key five bytes long, as another
  // client's damaged record could.
  KvEntryFields fields;
  const std::string name(8, 'n');
  const std::string shortKey(5, 'k');
  const std::string key(32, 'k');
  fields.encryptedName = MemRange(name.data(), name.size());
  fields.linkId = FileId(700, 7);
  fields.fileId = FileId(701, 7);
  fields.type = FsEntry::Type::File;
  fields.wrappedEntryKey = MemRange(shortKey.data(), shortKey.size());
  fields.wrappedBwdKey = MemRange(key.data(), key.size());
  const NodeKvHelper& helper = kelsum.Store().Helper();
  auto batch = kelsum.Store().Store().CreateWriteBatch();
  batch->Put(helper.MakeChildKey(a.linkId, MemRange(key.data(), 20)), helper.Fwd().MakeValue(fields));
  kelsum.Store().Store().Commit(batch);

  auto chain = ChainFor({kelsum.RootShare()});
  const Thrown refused = ThrownBy<DataCorruptedException>([&] { chain->GetFwdCryptoKey(FileId(700, 7)); });
  EXPECT_EQ(refused.message, "Malformed crypto key !");
  EXPECT_EQ(refused.extras.back(), "5");
  // The single-key chain refuses it the same way.
  V4::FsCryptoChainCache v4({kelsum.RootShare()}, &kelsum.Raw(), cipher, 64);
  EXPECT_EQ(MessageOf<DataCorruptedException>([&] { v4.GetAccessData(FileId(700, 7)); }), "Malformed crypto key !");
}
