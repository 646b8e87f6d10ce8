// The single-key crypto chain of formats up to V4 and its helper, over a real
// kelsum whose records carry each entry's key wrapped under its parent's key:
// one key per entry whatever is asked, the shares' rights below them, the
// default root share, the walk and the access cache of the helper.
#include "Metadata/V4/FsCryptoChainCache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Common/Exceptions.h"
#include "Crypto/AESCrypto.h"
#include "Metadata/FsCryptoChainCacheHelper.h"
#include "MetadataTestSupport.h"
#include "ThrownBy.h"

using MetadataTest::MetadataTestKelsum;
using MetadataTest::TestEntry;

namespace {

// Copies exactly size() bytes, so a key holding zero bytes is compared whole.
std::string Text(const SecureString& key) { return std::string(key.data(), key.size()); }

// Puts one key in both directions, as a single-key chain expects, and leaves insideAuditDir unset.
// The tests below rely on that: a value found there later was filled in by the code under test.
ShareAccess ShareOf(const LinkId& root, const SecureString& key, Permissions permissions) {
  ShareAccess share;
  share.rootId = root;
  share.access.fwdKey = key;
  share.access.bwdKey = key;
  share.access.permissions = permissions;
  return share;
}

/// root / a / d / f
class V4Chain : public ::testing::Test {
 protected:
  V4Chain()
      : a(kelsum.PutEntry(FileId::Root(), "a", FsEntry::Type::Dir)),
        d(kelsum.PutEntry(a.linkId, "d", FsEntry::Type::Dir)),
        f(kelsum.PutEntry(d.linkId, "f", FsEntry::Type::File)) {}

  // Must stay declared before the entries: members are initialized in declaration order, and a, d
  // and f are made by calls on the kelsum, each needing its parent's linkId.
  MetadataTestKelsum kelsum;
  AESCrypto cipher;
  TestEntry a, d, f;
};

}  // namespace

TEST_F(V4Chain, EachEntryHasOneKeyWhateverIsAsked) {
  V4::FsCryptoChainCache chain({ShareOf(FileId::Root(), kelsum.RootShare().access.fwdKey, {1, 2})}, &kelsum.Raw(),
                               cipher, 64);
  // The hints name a even when d or f is asked for; the answer must still be the entry's own key.
  FsEntryHints hints;
  hints.entry = a.linkId;
  // Deepest first: f is asked for before d or a, so its key has to be reached from the root share
  // through both parents, not from their earlier lookups.
  for (const TestEntry* entry : {&f, &d, &a}) {
    EXPECT_EQ(Text(chain.GetFwdCryptoKey(entry->linkId)), Text(entry->keys.entryKey));
    EXPECT_EQ(Text(chain.GetBwdCryptoKey(entry->linkId, hints)), Text(entry->keys.entryKey));
    const ShareAccess::Access access = chain.GetAccessData(entry->linkId);
    EXPECT_FALSE(access.bwdKey.has_value()) << "derived entries carry no backward key";
    EXPECT_EQ(access.permissions, (Permissions{1, 2}));
    // An unset optional does not equal false, so this needs a real value although ShareOf set
    // none.
    EXPECT_EQ(access.insideAuditDir, false);
  }
}

TEST_F(V4Chain, BelowAShareTheSharesRightsAndNothingAbove) {
  V4::FsCryptoChainCache chain({ShareOf(d.linkId, d.keys.entryKey, {3})}, &kelsum.Raw(), cipher, 64);
  const ShareAccess::Access below = chain.GetAccessData(f.linkId);
  EXPECT_EQ(Text(below.fwdKey), Text(f.keys.entryKey));
  EXPECT_EQ(below.permissions, Permissions{3});
  EXPECT_FALSE(below.insideAuditDir.has_value()) << "inherited from the share, which says nothing";
  // The default root share has no key: nothing above d opens.
  EXPECT_TRUE(chain.GetAccessData(FileId::Root()).fwdKey.empty());
  // a has a record but lies above the share, so no key reaches it. The id 777 was never put in the
  // kelsum and gives a different message.
  EXPECT_EQ(MessageOf<AuthorizationException>([&] { chain.GetFwdCryptoKey(a.linkId); }),
            "Cannot find a crypto key that decrypts the currently used object.");
  EXPECT_EQ(MessageOf<CryptoException>([&] { chain.GetFwdCryptoKey(FileId(777, 7)); }), "Invalid key.");
  EXPECT_EQ(MessageOf<InvalidKeyException>([&] { chain.GetAccessData(FileId(777, 7)); }), "Invalid key.");
  // Replacing the shares also drops what the lookups above derived: a kept entry for f would make
  // the size 3.
  chain.UpdateShares({ShareOf(d.linkId, d.keys.entryKey, {3})});
  EXPECT_EQ(chain.GetKeyCache().Size(), 2u) << "the share and the default root share";
}

TEST_F(V4Chain, TheWalkGoesUpToTheRootAndStopsWhenTheVisitorSaysSo) {
  FsCryptoChainCacheHelper helper(&kelsum.Raw());
  std::vector<FileId> visited;
  // Returning true asks the walk to go on to the parent.
  auto record = [&](const FileId& id, const FileId&, const std::string* iv, const MutableBuffer* key) {
    EXPECT_EQ(iv->size(), 12u);
    EXPECT_FALSE(key->IsEmpty());
    visited.push_back(id);
    return true;
  };
  // The root has no parent key, so the visitor is not called at all; the walk from f likewise ends
  // with a and leaves the root out.
  helper.IterateParentKeys(FileId::Root(), record);
  EXPECT_TRUE(visited.empty());
  helper.IterateParentKeys(f.linkId, record);
  EXPECT_EQ(visited, (std::vector<FileId>{f.linkId, d.linkId, a.linkId}));
  visited.clear();
  // The id is stored before false is returned, so the entry that stops the walk is still seen: f
  // alone.
  helper.IterateParentKeys(f.linkId, [&](const FileId& id, const FileId&, const std::string*, const MutableBuffer*) {
    visited.push_back(id);
    return false;
  });
  EXPECT_EQ(visited, std::vector<FileId>{f.linkId});
}

TEST(FsCryptoChainCacheHelper, TheAccessCacheHoldsEveryShareAndARootShare) {
  const SecureString key("0123456789abcdef0123456789abcdef");
  // No share for the root here: the cache adds one, so two shares give three entries, all pinned.
  ShareAccessList withoutRoot = {ShareOf(FileId(5, 7), key, {3}), ShareOf(FileId::ReservedId5(), key, {4})};
  auto cache = FsCryptoChainCacheHelper::CreateAccessCache(withoutRoot, 0);
  EXPECT_EQ(cache->Size(), 3u);
  EXPECT_EQ(cache->PinnedCount(), 3u);
  ShareAccess::Access root;
  ASSERT_TRUE(cache->TryGetCryptoKey(FileId::Root(), &root));
  EXPECT_TRUE(root.fwdKey.empty());
  EXPECT_EQ(root.permissions, Permissions{1});
  EXPECT_EQ(root.insideAuditDir, false);
  ShareAccess::Access audit;
  ASSERT_TRUE(cache->TryGetCryptoKey(FileId::ReservedId5(), &audit));
  EXPECT_EQ(audit.insideAuditDir, true);
  EXPECT_FALSE(withoutRoot[1].access.insideAuditDir.has_value()) << "the caller's list is untouched";

  // With a root share present nothing is added, and the audit flags are written into the caller's
  // own list, unlike the list above, which stayed as it was.
  ShareAccessList withRoot = {ShareOf(FileId::Root(), key, {1}), ShareOf(FileId::ReservedId5(), key, {4})};
  cache = FsCryptoChainCacheHelper::CreateAccessCache(withRoot, 0);
  EXPECT_EQ(cache->Size(), 2u);
  EXPECT_EQ(withRoot[0].access.insideAuditDir, false);
  EXPECT_EQ(withRoot[1].access.insideAuditDir, true);
}

TEST(FsCryptoChain, TheFactoryPicksTheChainOfTheVersion) {
  const AESCrypto cipher;
  struct Case {
    KelsumVersion version;
    // True where the V4 class is expected; the switch lies between V4 and V6.
    bool singleKey;
  };
  for (const Case& c : {Case{KelsumVersion::V3, true}, Case{KelsumVersion::V4, true}, Case{KelsumVersion::V6, false},
                        Case{KelsumVersion::V10, false}, Case{KelsumVersion::V12, false}}) {
    SCOPED_TRACE(c.version.ToString());
    // No shares and a null store are enough, since the chain is created but never asked for a key.
    const auto chain = FsCryptoChain::Create({}, nullptr, cipher, 8, c.version);
    // The cast gives null for another chain class, so the comparison checks both outcomes.
    EXPECT_EQ(dynamic_cast<V4::FsCryptoChainCache*>(chain.get()) != nullptr, c.singleKey);
  }
}
