// The crypto context over a real kelsum: a client metadata store on LMDB,
// entries written as the file-system manager writes them, the real cipher and
// fresh random keys. Keys resolved along the parent chain are the keys the
// entries were made with, forward and backward, also by a second context that
// starts cold; names sealed under the name key open with the key readers
// look up; the key checks and the failures of a chain that cannot be resolved.
#include "Metadata/FsCryptoContext.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Common/Exceptions.h"
#include "Metadata/FsCryptoChainCache.h"
#include "Metadata/KvHelpers/AttributeCryptoManager.h"
#include "MetadataTestSupport.h"
#include "ThrownBy.h"

using MetadataTest::MetadataTestKelsum;
using MetadataTest::TestEntry;

namespace {

constexpr char kNoKey[] = "Cannot find a crypto key that decrypts the currently used object.";

std::string Text(const SecureString& key) { return std::string(key.data(), key.size()); }

/// root / d1 / d2 / ... / d8 / leaf
std::vector<TestEntry> MakeDeepPath(MetadataTestKelsum& kelsum, int depth) {
  std::vector<TestEntry> path;
  LinkId parent = FileId::Root();
  for (int level = 1; level <= depth; ++level) {
    path.push_back(kelsum.PutEntry(parent, "d" + std::to_string(level), FsEntry::Type::Dir));
    parent = path.back().linkId;
  }
  path.push_back(kelsum.PutEntry(parent, "leaf", FsEntry::Type::File));
  return path;
}

/// The name an entry's record holds, opened the way readers open it: with
/// the backward key of its link and the nonce of its name hash.
std::string ReadName(MetadataTestKelsum& kelsum, FsCryptoContextBase& context, const TestEntry& entry) {
  const NodeKvHelper& helper = kelsum.Store().Helper();
  auto found = kelsum.Store().Store().GetIterator(
      KeyRangeQuery(TupleRange(entry.key.GetRange(), entry.key.GetRange()), kNoSnapshotId));
  EXPECT_TRUE(found->IsValid());
  RawFileSystemManagerBase::RawDirEntry raw;
  kelsum.Raw().ParseDirEntry(found->GetKey(), found->GetValue(), &raw);
  (void)helper;
  return context.Decrypt(MemRange(raw.sealedName.data(), raw.sealedName.size()),
                         {context.GetBwdCryptoKey(entry.linkId, {}), raw.nameNonce});
}

}  // namespace

TEST(FsCryptoContext, DecryptionWithAnEmptyKeyIsRefused) {
  MetadataTestKelsum kelsum;
  FsCryptoContext& context = kelsum.Context();
  const std::string sealed = "some bytes";
  for (const MemRange cipher : {MemRange(), MemRange(sealed.data(), sealed.size())}) {
    EXPECT_EQ(MessageOf<AuthorizationException>([&] {
                context.Decrypt(cipher, {SecureString(), "123456789012"});
              }),
              kNoKey);
    EXPECT_EQ(MessageOf<AuthorizationException>([&] {
                context.DecryptSecure(cipher, {SecureString(), "123456789012"});
              }),
              kNoKey);
  }
}

TEST(FsCryptoContext, SealsOpenAndNamesHashWithoutRegardToCase) {
  MetadataTestKelsum kelsum;
  FsCryptoContext& context = kelsum.Context();
  const SecureString key = context.GenerateKey();
  EXPECT_EQ(key.size(), 32u);
  EXPECT_NE(Text(key), Text(context.GenerateKey()));
  const std::string nonce = "nonce-12byte";
  const AESEncryptedData name = context.Encrypt("Report.txt", {key, nonce});
  EXPECT_EQ(name.iv, nonce);
  EXPECT_EQ(context.Decrypt(name.data.GetRange(), {key, nonce}), "Report.txt");
  const SecureString secret = context.GenerateKey();
  const AESEncryptedData wrapped = context.EncryptData(secret, {key, nonce});
  EXPECT_EQ(Text(context.DecryptSecure(wrapped.data.GetRange(), {key, nonce})), Text(secret));

  const MutableBuffer lower = context.HashName("report.txt", key);
  const MutableBuffer upper = context.HashName("REPORT.TXT", key);
  EXPECT_EQ(lower.Size(), 20u);
  EXPECT_EQ(std::string(lower.Data(), lower.Size()), std::string(upper.Data(), upper.Size()));
  const MutableBuffer other = context.HashName("report.txt", context.GenerateKey());
  EXPECT_NE(std::string(lower.Data(), lower.Size()), std::string(other.Data(), other.Size()));
}

TEST(FsCryptoContext, TheKeysOfANewEntry) {
  MetadataTestKelsum kelsum;
  const FsCryptoContext& context = kelsum.Context();
  const EntryKeys file = MakeEntryKeys(FsEntry::Type::File, context);
  EXPECT_EQ(Text(file.entryKey), Text(file.nameKey));
  const EntryKeys dir = MakeEntryKeys(FsEntry::Type::Dir, context);
  EXPECT_NE(Text(dir.entryKey), Text(dir.nameKey));
  EXPECT_NE(Text(file.entryKey), Text(dir.entryKey));

  const SecureString one = context.GenerateKey();
  const SecureString two = context.GenerateKey();
  struct Case {
    const char* what;
    FsEntry::Type type;
    bool secondKey;
    const char* nameKey;  // "first", "second" or "fresh"
  };
  for (const Case& c :
       {Case{"a directory keeps both template keys", FsEntry::Type::Dir, true, "second"},
        Case{"a directory without a second key gets a fresh one", FsEntry::Type::Dir, false, "fresh"},
        Case{"a file's name key is its entry key", FsEntry::Type::File, false, "first"},
        Case{"also when the template has a second key", FsEntry::Type::File, true, "first"},
        Case{"and for a link", FsEntry::Type::Link, true, "first"}}) {
    SCOPED_TRACE(c.what);
    const EntryKeys keys = MakeEntryKeysFromTemplate(
        one, c.secondKey ? std::optional<SecureString>(two) : std::nullopt, c.type, context);
    EXPECT_EQ(Text(keys.entryKey), Text(one));
    const std::string expected = std::string(c.nameKey) == "first"    ? Text(one)
                                 : std::string(c.nameKey) == "second" ? Text(two)
                                                                      : Text(keys.nameKey);
    EXPECT_EQ(Text(keys.nameKey), expected);
    if (std::string(c.nameKey) == "fresh") {
      EXPECT_NE(Text(keys.nameKey), Text(one));
      EXPECT_NE(Text(keys.nameKey), Text(two));
    }
  }
}

TEST(FsCryptoContext, ANameSealedFromAFileTemplateWithTwoKeysOpensForItsReaders) {
  MetadataTestKelsum kelsum;
  FsCryptoContext& context = kelsum.Context();
  const TestEntry dir = kelsum.PutEntry(FileId::Root(), "dir", FsEntry::Type::Dir);
  // A file template that carries a second key, as one made from a directory's
  // record would.
  TestEntry copy;
  copy.type = FsEntry::Type::File;
  copy.fileId = FileId(900, 7);
  copy.linkId = FileId(900, 7);
  copy.keys = MakeEntryKeysFromTemplate(context.GenerateKey(), context.GenerateKey(), copy.type, context);
  copy.key = kelsum.Put(dir.linkId, "copy of notes.txt", copy);
  EXPECT_EQ(ReadName(kelsum, context, copy), "copy of notes.txt");
  // Its record also carries the parent's backward key, for walks up from it.
  EXPECT_EQ(Text(context.GetBwdCryptoKey(copy.linkId, {})), Text(copy.keys.nameKey));
}

TEST(FsCryptoContext, KeysResolvedAlongAChainAreTheKeysTheEntriesWereMadeWith) {
  MetadataTestKelsum kelsum;
  const std::vector<TestEntry> path = MakeDeepPath(kelsum, 8);
  // A second context over the same store and share starts cold, as another
  // client of the kelsum would; the first one resolves from its cache.
  FsCryptoContext cold(ShareAccessList{kelsum.RootShare()}, std::make_unique<AESCrypto>(), 64, KelsumVersion::V11);
  cold.SetRawFileSystemManager(&kelsum.Raw());
  for (FsCryptoContextBase* context :
       {static_cast<FsCryptoContextBase*>(&kelsum.Context()), static_cast<FsCryptoContextBase*>(&cold)}) {
    // Deepest first, then from the top: both orders.
    for (auto entry = path.rbegin(); entry != path.rend(); ++entry) {
      SCOPED_TRACE(entry->fileId.ToString());
      EXPECT_EQ(Text(context->GetFwdCryptoKey(entry->linkId)), Text(entry->keys.entryKey));
      EXPECT_EQ(Text(context->GetBwdCryptoKey(entry->linkId, {})), Text(entry->keys.nameKey));
    }
    for (const TestEntry& entry : path) {
      EXPECT_EQ(ReadName(kelsum, *context, entry),
                entry.type == FsEntry::Type::Dir ? "d" + std::to_string(&entry - path.data() + 1) : "leaf");
      const ShareAccess::Access access = context->GetAccessData(entry.linkId);
      EXPECT_EQ(Text(access.fwdKey), Text(entry.keys.entryKey));
      EXPECT_EQ(Text(access.bwdKey.value()), Text(entry.keys.nameKey));
      EXPECT_EQ(access.permissions, (Permissions{1, 2}));
      EXPECT_EQ(access.insideAuditDir, false);
    }
  }
  // The root's keys are the share's.
  EXPECT_EQ(Text(cold.GetFwdCryptoKey(FileId::Root())), Text(kelsum.RootShare().access.fwdKey));
  EXPECT_EQ(Text(cold.GetBwdCryptoKey(FileId::Root(), {})), Text(*kelsum.RootShare().access.bwdKey));
}

TEST(FsCryptoContext, AChainThatCannotBeResolvedFailsClearly) {
  MetadataTestKelsum kelsum;
  FsCryptoContext& context = kelsum.Context();
  // An entry filed under a directory that has no record of its own.
  TestEntry orphan;
  orphan.type = FsEntry::Type::File;
  orphan.fileId = orphan.linkId = FileId(500, 7);
  orphan.keys = MakeEntryKeys(orphan.type, context);
  const TestEntry ghost = kelsum.PutEntry(FileId::Root(), "ghost", FsEntry::Type::Dir);
  kelsum.Put(ghost.linkId, "orphan", orphan);
  kelsum.Raw().DeleteEntryRecord({ghost.fileId, ghost.linkId, ghost.type, ghost.key, Tuple(), FileId(), {}});
  // A fresh context, so that nothing of the ghost is cached.
  FsCryptoContext fresh(ShareAccessList{kelsum.RootShare()}, std::make_unique<AESCrypto>(), 64, KelsumVersion::V11);
  fresh.SetRawFileSystemManager(&kelsum.Raw());
  const Thrown broken = ThrownBy<InvalidKeyException>([&] { fresh.GetFwdCryptoKey(orphan.linkId); });
  EXPECT_EQ(broken.message, "Invalid key Inconsistent PATH_BWD keyspace chain");
  ASSERT_EQ(broken.extras.size(), 3u);
  EXPECT_EQ(broken.extras[0], orphan.linkId.ToString());
  EXPECT_EQ(broken.extras[2], ghost.linkId.ToString());

  const FileId stray(777, 7);
  EXPECT_EQ(MessageOf<InvalidKeyException>([&] { fresh.GetFwdCryptoKey(stray); }), "Invalid key.");
  EXPECT_EQ(MessageOf<InvalidKeyException>([&] { fresh.GetBwdCryptoKey(stray, {}); }), "Invalid key.");
}

TEST(FsCryptoContext, TheKeyCacheStaysWithinItsCapacity) {
  constexpr uint32_t kCapacity = 8;
  MetadataTestKelsum kelsum(KelsumVersion::V11, kCapacity);
  std::vector<TestEntry> entries;
  const TestEntry dir = kelsum.PutEntry(FileId::Root(), "dir", FsEntry::Type::Dir);
  for (int i = 0; i < 40; ++i) {
    entries.push_back(kelsum.PutEntry(dir.linkId, "f" + std::to_string(i), FsEntry::Type::File));
  }
  auto& chain = dynamic_cast<FsCryptoChainCache&>(kelsum.Context().GetChain());
  for (int round = 0; round < 2; ++round) {
    for (const TestEntry& entry : entries) {
      ASSERT_EQ(Text(kelsum.Context().GetFwdCryptoKey(entry.linkId)), Text(entry.keys.entryKey));
      ASSERT_LE(chain.GetKeyCache().Size(), kCapacity + 1) << "the capacity and the pinned root share";
    }
  }
  EXPECT_EQ(chain.GetKeyCache().PinnedCount(), 1u);
}

TEST(FsCryptoContext, AttributeValuesAreProtectedByTheKeyTheirVersionLooksUp) {
  MetadataTestKelsum kelsum;
  const TestEntry dir = kelsum.PutEntry(FileId::Root(), "dir", FsEntry::Type::Dir);
  struct Case {
    KelsumVersion version;
    bool nameKey;
  };
  for (const Case& c :
       {Case{KelsumVersion::V3, false}, Case{KelsumVersion::V4, true}, Case{KelsumVersion::V11, true}}) {
    SCOPED_TRACE(c.version.ToString());
    const auto manager = AttributeCryptoManagerBase::Create(kelsum.Context(), c.version);
    EXPECT_EQ(Text(manager->GetCryptoKey(dir.linkId)), Text(c.nameKey ? dir.keys.nameKey : dir.keys.entryKey));
  }
}
