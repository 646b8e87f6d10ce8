// The attribute manager over the client's metadata store on a real LMDB
// file: values of every size class round-trip encrypted under the link's key
// and never reach the file in plain text; visibility decides what each client
// node reads, lists, replaces and removes; the create and replace rules;
// merges at a position; copies of whole attribute sets; a tampered or
// keyless value is refused.
#include "Metadata/FileAttributeManager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "CallableTestSupport.h"
#include "Common/BasicTypes/Version.h"
#include "Common/Tuple/TupleComparator.h"
#include "Common/Utils/Settings.h"
#include "KeyStore/Common/AwaitingTupleKeyStore.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "MetaStore/Interface/SynchronizerControl.h"
#include "MetaStore/MetaStoreBuilder/ClientMetaStoreActorFactory.h"
#include "MetaStore/MetaStoreBuilder/MetaStoreActorFactory.h"
#include "Common/Exceptions.h"
#include "Metadata/Helpers/SetAttribute.h"
#include "Metadata/KvHelpers/AttributeKvHelper.h"
#include "Metadata/KvHelpers/NodeKvHelper.h"
#include "ThrownBy.h"
#include "MetaStoreActors.h"
#include "TempDir.h"
#include "unit/Metadata/AttributeTestSupport.h"
#include "TestDeadline.h"

namespace {

using MetadataTest::Bytes;
using MetadataTest::Text;

// An entry of no directory, for records of another node.
const FileId kOther(30, 7);

/// The system class -5.
class AppleClass final : public SystemVisibilityProvider {
 public:
  // A manager built with this provider sees records stored at -5 and no longer those at -4, the
  // class that the other managers here see.
  AttributeVisibility GetSystemVisibility() const override { return -5; }
};

// Each test starts with one file entry, the link it is reached through and a manager for node 7.
// Managers for further nodes come from the same parts_, so they work on the same records and
// differ only in what they may see.
class FileAttributeManagerTest : public ::testing::Test {
 protected:
  FileAttributeManagerTest() : manager_(parts_.Manager(7)) {}

  // Visibility 0 lets the manager choose from the name, and 1 asks for a record of the calling
  // node alone. With flags 0 a value is written whether or not the name exists.
  SetAttrResult Set(FileAttributeManager& manager, const std::string& name, const std::string& value,
                    AttributeVisibility visibility = 0, uint32_t flags = 0, uint64_t position = 0) {
    return manager.SetAttribute(link_, file_, SetAttrParams{name, visibility, flags, position}, Bytes(value), {});
  }

  // nullopt means that no visible attribute has the name, while a stored empty value comes back as
  // "". The buffer handed in matters only for bounded reads, where its size limits how many bytes
  // are returned.
  std::optional<std::string> Get(FileAttributeManager& manager, const std::string& name, uint32_t flags = 0,
                                 uint64_t position = 0, MutableBuffer out = MutableBuffer()) {
    if (!manager.GetAttribute(link_, file_, GetAttrParams{name, flags, position}, &out)) {
      EXPECT_EQ(out.Size(), 0u);
      return std::nullopt;
    }
    return Text(out);
  }

  /// Every stored attribute record of the file as (name, visibility).
  std::vector<std::pair<std::string, AttributeVisibility>> Records() {
    // The scan goes to the store itself and so passes by the manager's visibility rules. Records
    // come in key order, by name and then by visibility, which is why the tests can compare whole
    // lists without sorting.
    std::vector<std::pair<std::string, AttributeVisibility>> records;
    const MutableBufferPair range = parts_.helper.MakeNodeRange(file_);
    for (auto found = parts_.kelsum.Store().Store().GetIterator(
             KeyRangeQuery(TupleRange(range.first.GetRange(), range.second.GetRange()), kNoSnapshotId));
         found->IsValid(); found->MoveNext()) {
      // Only the key is parsed, so a record whose value can't be decoded or decrypted is still
      // reported.
      FsEntryAttribute attribute;
      parts_.helper.ParseKey(found->GetKey(), attribute);
      records.emplace_back(attribute.name, attribute.visibility);
    }
    return records;
  }

  // Must stay the first member: file_, link_ and manager_ are initialised from it in declaration
  // order, and it is destroyed after them.
  MetadataTest::AttributeParts parts_;
  // The entry is reached through a link of another id: the values are
  // sealed under the key of the link.
  const FileId file_ = parts_.file.fileId;
  const LinkId link_ = parts_.file.linkId;
  std::unique_ptr<FileAttributeManager> manager_;
};

}  // namespace

TEST_F(FileAttributeManagerTest, ValuesOfEverySizeClassRoundTripAndListWithTheirSize) {
  // Empty, and on both sides of the one-, two- and four-byte length fields of
  // the record encoding.
  for (size_t size : {size_t{0}, size_t{1}, size_t{200}, size_t{255}, size_t{256}, size_t{65535}, size_t{65536},
                      size_t{1} << 20}) {
    // The sizes share one test body, so the trace is what tells which of them failed.
    SCOPED_TRACE(size);
    std::string value(size, '\0');
    // Letters repeat every 26 bytes, which divides neither 256 nor 65536: value[256] is 'w' and
    // value[65536] is 'q'. A block of such a length that was lost or repeated would therefore
    // change the text as well as the size.
    for (size_t i = 0; i < size; ++i) {
      value[i] = static_cast<char>('a' + i % 26);
    }
    // A name for each size keeps the earlier values in the file, so every later listing holds
    // several elements and the right one has to be searched for.
    const std::string name = "user.size" + std::to_string(size);
    EXPECT_FALSE(Set(*manager_, name, value).existed);
    EXPECT_EQ(Get(*manager_, name), value);
    const ListAttrResult listed = manager_->ListAttributes(file_);
    const auto found =
        std::find_if(listed.begin(), listed.end(), [&](const ListAttrElem& e) { return e.name == name; });
    ASSERT_NE(found, listed.end());
    // The listing reports the length of the plain value: 1 for a one-byte value, with nothing
    // added for the IV or the record encoding.
    EXPECT_EQ(found->size, size);
  }
}

TEST_F(FileAttributeManagerTest, EncryptedValuesNeverReachTheDatabaseFileInPlainText) {
  std::string value = "PLAINTEXT-ATTRIBUTE-MARKER:";
  // The marker has 27 bytes and each repeat 19, so 53 repeats bring the value to 1034 bytes. Even
  // a fragment of it in the file would probably hold a whole repeat for the searches below.
  while (value.size() < 1024) {
    value += "secret-value-bytes;";
  }
  Set(*manager_, "user.secret", value);
  const std::string file = parts_.DataFile();
  // This has to hold first: finding the name shows that the bytes read include the new record. On
  // an empty or stale file the two searches for plain text would succeed without proving anything.
  ASSERT_NE(file.find("user.secret"), std::string::npos) << "the names are keys and are stored as they are";
  EXPECT_EQ(file.find("PLAINTEXT-ATTRIBUTE-MARKER"), std::string::npos);
  EXPECT_EQ(file.find("secret-value-bytes;"), std::string::npos);
  // The value can still be read, so its plain text is missing from the file because it was
  // encrypted and not because it was lost.
  EXPECT_EQ(Get(*manager_, "user.secret"), value);
}

TEST_F(FileAttributeManagerTest, AValueIsReadOnlyThroughItsLinksKeyAndADamagedRecordIsRefused) {
  Set(*manager_, "user.a", "value");
  MutableBuffer out;
  // A link that no chain resolves has no key.
  EXPECT_EQ(ThrownBy<InvalidKeyException>([&] {
              manager_->GetAttribute(LinkId(file_), file_, GetAttrParams{"user.a", 0, 0}, &out);
            }).message,
            "Invalid key.");
  // Another entry's key does not open the value.
  const MetadataTest::TestEntry other = parts_.kelsum.PutEntry(FileId::Root(), "other", FsEntry::Type::File);
  // The call returns true even with the wrong link, since decryption itself does not notice a
  // wrong key. Only the bytes tell the difference, hence the comparison that follows.
  ASSERT_TRUE(manager_->GetAttribute(other.linkId, file_, GetAttrParams{"user.a", 0, 0}, &out));
  EXPECT_NE(Text(out), "value");
  EXPECT_EQ(Get(*manager_, "user.a"), "value");

  // A record of another client whose value lost its ciphertext element.
  const Tuple key = parts_.helper.MakeKey(file_, "user.a", -2);
  // "user.a" was set with visibility 0, which its prefix turns into -2, so the key above is that
  // of the existing record and the Put replaces it. A value needs two elements, and this one has
  // only one.
  Tuple damaged;
  damaged.AppendCompact(TupleElement(uint8_t{0}));
  // The batch goes straight to the store, because the manager itself writes only complete values.
  auto batch = parts_.kelsum.Store().Store().CreateWriteBatch();
  batch->Put(key, damaged);
  parts_.kelsum.Store().Store().Commit(batch);
  const Thrown refused = ThrownBy<KeyValueParseException>([&] { Get(*manager_, "user.a"); });
  EXPECT_EQ(refused.extras,
            (std::vector<std::string>{"AttributeKvHelper::ParseValue", "value.ElementCount() != 2"}));
  EXPECT_TRUE(ThrownBy<KeyValueParseException>([&] { manager_->ListAttributes(file_); }).thrown);
  // A plain set fails too, although it would replace the whole value: it parses the record already
  // stored under the name. The damaged record is therefore not overwritten this way.
  EXPECT_TRUE(ThrownBy<KeyValueParseException>([&] { Set(*manager_, "user.a", "new"); }).thrown);

  // A well-formed value whose header is no IV.
  const std::string header = "iv?";
  const std::string ciphertext = "0123456789";
  auto again = parts_.kelsum.Store().Store().CreateWriteBatch();
  // Two elements satisfy the parser, so this failure comes one step later, from the cipher, which
  // rejects a three-byte IV.
  again->Put(key, AttributeKvHelper().MakeValue(header, Bytes(ciphertext)));
  parts_.kelsum.Store().Store().Commit(again);
  EXPECT_EQ(ThrownBy<CryptoException>([&] { Get(*manager_, "user.a"); }).message, "Invalid IV length");
}

// A listing record nests the stored values; the helper opens each for the
// entry it belongs to, with the key of the entry's link.
TEST_F(FileAttributeManagerTest, AStoredValueOpensForItsEntryAsAListingCarriesIt) {
  // The lengths are 0, 1, 22 and 300, so both an empty value and one longer than 255 bytes are
  // covered.
  const std::vector<std::string> values = {"", "v", "a value of a few words", std::string(300, 'x')};
  for (size_t i = 0; i < values.size(); ++i) {
    Set(*manager_, "user.n" + std::to_string(i), values[i]);
  }
  // Only the two ids are filled in, which is all the helper needs: the file id says whose value it
  // is and the link id leads to the key.
  FsEntry entry;
  entry.linkId = link_;
  entry.fileId = file_;
  const MetadataTest::TestEntry other = parts_.kelsum.PutEntry(FileId::Root(), "other", FsEntry::Type::File);
  FsEntry stranger;
  stranger.linkId = other.linkId;
  // Same file, other link: the two entries differ only in the key that their link gives.
  stranger.fileId = file_;
  for (size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(i);
    const Tuple key = parts_.helper.MakeKey(file_, "user.n" + std::to_string(i), -2);
    // Start and end are the same key and the range includes both, so the iterator yields that one
    // record.
    auto found = parts_.kelsum.Store().Store().GetIterator(
        KeyRangeQuery(TupleRange(key.GetRange(), key.GetRange()), kNoSnapshotId));
    ASSERT_TRUE(found->IsValid());
    const Tuple stored(found->GetValue());
    EXPECT_EQ(Text(parts_.helper.ParseEntryValue(stored, entry)), values[i]);
    // The value's cipher carries no tag: another entry's key opens it as
    // other bytes of its length, which for one byte are the same bytes once
    // in 256 runs.
    if (values[i].size() >= 8) {
      EXPECT_NE(Text(parts_.helper.ParseEntryValue(stored, stranger)), values[i]);
    }
  }
  Tuple damaged;
  damaged.AppendCompact(TupleElement(uint8_t{0}));
  EXPECT_TRUE(ThrownBy<KeyValueParseException>([&] { parts_.helper.ParseEntryValue(damaged, entry); }).thrown);
}

// A request of 0 is resolved from the name, 1 becomes the manager's own node id, here 7, and other
// values stay as they are, even 12, the id of a different node. The prefixes count with their dot:
// "com.apple." alone gives -5, but "com.appl" falls back to -1.
TEST_F(FileAttributeManagerTest, TheDefaultVisibilityOfANameAndTheNodeOnlyRequest) {
  struct Case {
    const char* name;
    AttributeVisibility requested;
    AttributeVisibility stored;
  };
  for (const Case& c :
       {Case{"com.apple.FinderInfo", 0, -5}, Case{"com.apple.", 0, -5}, Case{"user.x", 0, -2}, Case{"user.", 0, -2},
        Case{"", 0, -1}, Case{"com.appl", 0, -1}, Case{"use", 0, -1}, Case{"security.x", 0, -1},
        Case{"user.x", 1, 7}, Case{"user.x", -3, -3}, Case{"user.x", 12, 12}}) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.requested));
    EXPECT_EQ(manager_->GetVisibility(c.name, c.requested), c.stored);
  }
}

TEST_F(FileAttributeManagerTest, StoredVisibilitiesDecideWhoReadsAndListsAnAttribute) {
  // One record for each visibility, with the number in its name: "v-3" is stored at -3. The values
  // 7 and 8 are node ids.
  const std::vector<AttributeVisibility> stored = {-1, -2, -3, -4, -5, 7, 8};
  for (AttributeVisibility visibility : stored) {
    Set(*manager_, "v" + std::to_string(visibility), "x", visibility);
  }
  // This manager differs from manager_ in both node id and system class, so the two share only the
  // records at -1 and -2.
  auto apple = parts_.Manager(8, std::make_unique<AppleClass>());
  struct Case {
    const char* name;
    FileAttributeManager* manager;
    std::vector<std::string> visible;
  };
  // Each node sees -1, -2, its own class and its own id. The record at -3 is in neither list, so
  // neither manager may show it.
  for (const Case& c : {Case{"node 7, class -4", manager_.get(), {"v-1", "v-2", "v-4", "v7"}},
                        Case{"node 8, class -5", apple.get(), {"v-1", "v-2", "v-5", "v8"}}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> listed;
    for (const ListAttrElem& element : c.manager->ListAttributes(file_)) {
      listed.push_back(element.name);
    }
    // Both lists are sorted, so the comparison does not depend on the order in which the manager
    // lists names.
    std::sort(listed.begin(), listed.end());
    std::vector<std::string> expected = c.visible;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);
    // The loop runs over all stored names and not just the expected ones, so a hidden attribute
    // that could still be read by its exact name would fail here.
    for (AttributeVisibility visibility : stored) {
      const std::string name = "v" + std::to_string(visibility);
      const bool visible = std::find(expected.begin(), expected.end(), name) != expected.end();
      EXPECT_EQ(Get(*c.manager, name).has_value(), visible) << name;
    }
  }
  // The raw set holds every record, visible or not, with its visibility.
  EXPECT_EQ(manager_->GetAttributes(link_, file_).size(), stored.size());
}

TEST_F(FileAttributeManagerTest, CreatingANameOnlyAnotherNodeSeesAddsARecordBesideIt) {
  auto other = parts_.Manager(8);
  // Visibility 1 is stored as the writer's node id, here 8, which hides the record from node 7.
  Set(*other, "user.n", "theirs", 1);
  // kAttrSetCreate looks only at records the caller can see, so node 8's record of the same name
  // does not make it fail.
  EXPECT_FALSE(Set(*manager_, "user.n", "mine", 1, kAttrSetCreate).existed);
  // Visibility is part of the key: ("user.n", 7) and ("user.n", 8) are separate records, and
  // neither write overwrites the other.
  EXPECT_EQ(Records(), (std::vector<std::pair<std::string, AttributeVisibility>>{{"user.n", 7}, {"user.n", 8}}));
  EXPECT_EQ(Get(*manager_, "user.n"), "mine");
  EXPECT_EQ(Get(*other, "user.n"), "theirs");
}

TEST_F(FileAttributeManagerTest, SettingAVisibleNameUnderAnotherVisibilityReplacesItsRecord) {
  // The explicit -1 takes precedence over the -2 that the "user." prefix would give.
  Set(*manager_, "user.r", "shared", -1);
  EXPECT_TRUE(Set(*manager_, "user.r", "mine", 1).existed);
  // The record at -1 is gone. Had it stayed, node 7 would see two records of one name. It also
  // means that making a shared attribute private takes it away from the other nodes.
  EXPECT_EQ(Records(), (std::vector<std::pair<std::string, AttributeVisibility>>{{"user.r", 7}}));
  EXPECT_EQ(Get(*manager_, "user.r"), "mine");
}

TEST_F(FileAttributeManagerTest, CreateAndReplaceRulesRefuseWithoutWriting) {
  Set(*manager_, "user.e", "exists");
  // Taken after the setup write, so an unchanged time further down proves that none of the refused
  // calls committed anything.
  const Version before = parts_.kelsum.Store().Store().GetModTime();
  struct Case {
    const char* name;
    uint32_t flags;
    const char* message;
  };
  // With both flags set the call fails either way: an existing name breaks the create rule and an
  // absent one breaks the replace rule. The message shows which rule was hit.
  for (const Case& c :
       {Case{"user.e", kAttrSetCreate, "Can not create an attribute that already exists."},
        Case{"user.e", kAttrSetCreate | kAttrSetReplace, "Can not create an attribute that already exists."},
        Case{"user.absent", kAttrSetCreate | kAttrSetReplace, "Can not replace a non-existent attribute."},
        Case{"user.absent", kAttrSetReplace, "Can not replace a non-existent attribute."}}) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.flags));
    EXPECT_EQ(ThrownBy<InvalidStateException>([&] { Set(*manager_, c.name, "new", 0, c.flags); }).message,
              c.message);
  }
  EXPECT_EQ(parts_.kelsum.Store().Store().GetModTime(), before);
  EXPECT_EQ(Get(*manager_, "user.e"), "exists");
  EXPECT_TRUE(Set(*manager_, "user.e", "replaced", 0, kAttrSetReplace).existed);
  EXPECT_EQ(Get(*manager_, "user.e"), "replaced");
}

TEST_F(FileAttributeManagerTest, WritesAtAPositionMergeIntoTheStoredValueAndReadsHonourTheBound) {
  Set(*manager_, "user.m", "abcdefghij");
  // Offset 4 holds "ef", which "XY" replaces. The bytes before and after stay, and the length
  // remains 10.
  Set(*manager_, "user.m", "XY", 0, kAttrSetMerge, 4);
  EXPECT_EQ(Get(*manager_, "user.m"), "abcdXYghij");
  // The value ends at 10 and the write starts at 12, so bytes 10 and 11 are filled with zeros and
  // the length becomes 13.
  Set(*manager_, "user.m", "Z", 0, kAttrSetMerge, 12);
  // The explicit length is needed because a string built from the literal alone would stop at its
  // first zero byte.
  EXPECT_EQ(Get(*manager_, "user.m"), std::string("abcdXYghij\0\0Z", 13));
  // The four-byte buffer is the bound: reading from offset 2 gives bytes 2 to 5, "cdXY", although
  // the value has 13 bytes.
  EXPECT_EQ(Get(*manager_, "user.m", kAttrReadBounded, 2, MutableBuffer(Bytes("...."))), "cdXY");
  // Without kAttrSetMerge the old value is dropped, yet the position still counts: two zero bytes
  // and then "Q", three bytes in all.
  Set(*manager_, "user.m", "Q", 0, 0, 2);
  EXPECT_EQ(Get(*manager_, "user.m"), std::string("\0\0Q", 3));
}

TEST_F(FileAttributeManagerTest, RemovalDeletesOnlyVisibleRecordsAndCommitsNothingWhenNoneIs) {
  auto other = parts_.Manager(8);
  Set(*other, "user.d", "theirs", 1);
  const Version before = parts_.kelsum.Store().Store().GetModTime();
  // A name that only another node sees gives the same answer as one that does not exist, and
  // neither call moves the store's modification time.
  EXPECT_FALSE(manager_->RemoveAttribute(file_, "user.d").removed);
  EXPECT_FALSE(manager_->RemoveAttribute(file_, "user.none").removed);
  EXPECT_EQ(parts_.kelsum.Store().Store().GetModTime(), before);

  Set(*manager_, "user.d", "mine", 1);
  // "user.d" is a prefix of this name, so its survival shows that removal matches whole names.
  Set(*manager_, "user.d2", "shared");
  const RemoveAttrOutcome removed = manager_->RemoveAttribute(file_, "user.d");
  EXPECT_TRUE(removed.removed);
  EXPECT_EQ(removed.id, file_);
  EXPECT_EQ(Records(), (std::vector<std::pair<std::string, AttributeVisibility>>{{"user.d", 8}, {"user.d2", -2}}));

  // Unlike the removal of one name, this takes all records of the file whatever their visibility,
  // including node 8's "user.d".
  manager_->RemoveAllAttributes(file_);
  EXPECT_TRUE(Records().empty());
}

TEST_F(FileAttributeManagerTest, ANameWithASharedAndANodeOnlyRecordIsListedOnce) {
  // This node's own record, and a shared one that another node, which does
  // not see the first, wrote beside it.
  Set(*manager_, "user.twice", "own", 1);
  auto other = parts_.Manager(8);
  // Node 8 does not see the record at 7, so its write neither reports nor replaces it. Written by
  // node 7, the shared value would have replaced the node's own record instead.
  EXPECT_FALSE(Set(*other, "user.twice", "shared", -1).existed);
  ASSERT_EQ(Records().size(), 2u);
  const ListAttrResult listed = manager_->ListAttributes(file_);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, "user.twice");
}

TEST_F(FileAttributeManagerTest, AWholeAttributeSetCopiesToAnotherEntry) {
  Set(*manager_, "user.one", "1");
  Set(*manager_, "com.apple.two", "22");
  // The three records are stored at -2, -5 and 7, so the set mixes a prefix default, a class this
  // node does not see and a node's own id.
  Set(*manager_, "node", "333", 1);
  const std::vector<FsEntryAttributeData> all = manager_->GetAttributes(link_, file_);
  // All three are returned, "com.apple.two" at -5 included: a copy made from visible attributes
  // alone would lose it.
  ASSERT_EQ(all.size(), 3u);
  const MetadataTest::TestEntry copy = parts_.kelsum.PutEntry(FileId::Root(), "copy", FsEntry::Type::File);
  const LinkId copyLink = copy.linkId;
  const FileId kCopy = copy.fileId;
  // The set is read through the source's link and written through the copy's, so the values are
  // sealed again under the key of the new link.
  const std::vector<SetAttrResult> results = manager_->SetAttributes(copyLink, kCopy, all, {});
  ASSERT_EQ(results.size(), 3u);
  for (const SetAttrResult& result : results) {
    EXPECT_EQ(result.id, kCopy);
    EXPECT_FALSE(result.existed);
  }
  EXPECT_EQ(manager_->GetAttributes(copyLink, kCopy), all);
}

TEST_F(FileAttributeManagerTest, WithoutANodeIdEveryCheckedOperationFailsBeforeTheStore) {
  // The largest node id stands for "not set", and the manager refuses to filter by it.
  auto unset = parts_.Manager(GetMaxNodeId());
  const Version before = parts_.kelsum.Store().Store().GetModTime();
  MutableBuffer out;
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"GetVisibility", [&] { unset->GetVisibility("a", 0); }},
      {"GetAttribute",
       [&] {
         unset->GetAttribute(link_, file_, GetAttrParams{"a", 0, 0}, &out);
       }},
      {"GetAttributes", [&] { unset->GetAttributes(link_, file_); }},
      {"ListAttributes", [&] { unset->ListAttributes(file_); }},
      {"SetAttribute", [&] { Set(*unset, "a", "b"); }},
      {"SetAttributes",
       [&] {
         unset->SetAttributes(link_, file_, {FsEntryAttributeData{"a", -1, MutableBuffer()}}, {});
       }},
      {"RemoveAttribute", [&] { unset->RemoveAttribute(file_, "a"); }},
  };
  // All calls give the same message, and the modification time read beforehand shows afterwards
  // that even the two setters wrote nothing.
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ThrownBy<InvalidStateException>(call).message,
              "Node ID is not set - it's required for attribute visibility filtering.");
  }
  EXPECT_EQ(parts_.kelsum.Store().Store().GetModTime(), before);
  // Removing everything involves no visibility filter, so this call works without a node id.
  EXPECT_NO_THROW(unset->RemoveAllAttributes(file_));
}

TEST_F(FileAttributeManagerTest, RemoteChangesOfVisibleAttributesBecomeNotificationsInTheirOrder) {
  // Another node writes and removes attributes; its records reach this node
  // as remote updates in the order they were applied.
  auto other = parts_.Manager(8);
  // The four records end up at -1, 8, -5 and 7. The last is written by node 8 but addressed to
  // node 7, which should therefore hear of it.
  Set(*other, "user.shared", "1", -1);
  Set(*other, "user.theirs", "2", 1);
  Set(*other, "com.apple.mac", "3");
  Set(*other, "user.mine", "4", 7);
  std::vector<std::shared_ptr<MetaStoreRemoteUpdate>> updates;
  const MutableBufferPair range = parts_.helper.MakeNodeRange(file_);
  // Building the updates from a store scan puts them in key order and not in the order of the
  // writes above.
  for (auto found = parts_.kelsum.Store().Store().GetIterator(
           KeyRangeQuery(TupleRange(range.first.GetRange(), range.second.GetRange()), kNoSnapshotId));
       found->IsValid(); found->MoveNext()) {
    auto update = std::make_shared<MetaStoreRemoteUpdate>();
    update->key = Tuple(found->GetKey());
    update->value = Tuple(found->GetValue());
    updates.push_back(update);
  }
  ASSERT_EQ(updates.size(), 4u);
  // A removal, and a record of another kind of the same node.
  auto removal = std::make_shared<MetaStoreRemoteUpdate>();
  removal->operation = UpdateOperation::Delete;
  removal->key = parts_.helper.MakeKey(kOther, "gone", -1);
  // The removal goes to the front although it was made last, and belongs to another file. Its
  // notification must come first and carry kOther, which shows that order and file id are taken
  // from the updates.
  updates.insert(updates.begin(), removal);
  auto metadata = std::make_shared<MetaStoreRemoteUpdate>();
  metadata->key = NodeKvHelper::Create(KelsumVersion::V11)->MakeKind20Key(file_);
  updates.push_back(metadata);

  std::vector<std::pair<FileId, std::string>> heard;
  // Six updates give three notifications: the removal at -1, "user.mine" at 7 and "user.shared" at
  // -1. The metadata record is no attribute and is passed over. Without a node id the record at 7
  // drops out too, which leaves two.
  for (const auto& notification : manager_->MakeAttrNotifications(updates)) {
    EXPECT_EQ(notification->GetType(), FsNotificationType::Attr);
    heard.emplace_back(notification->GetFileId(), notification->GetName());
  }
  // Key order of the records: "com.apple.mac" (-5, not this class), then
  // "user.mine", "user.shared", "user.theirs" (node 8 only).
  EXPECT_EQ(heard, (std::vector<std::pair<FileId, std::string>>{
                       {kOther, "gone"}, {file_, "user.mine"}, {file_, "user.shared"}}));
  // Notifications need no node id of their own.
  EXPECT_EQ(parts_.Manager(GetMaxNodeId())->MakeAttrNotifications(updates).size(), 2u);
}

namespace {

/// Two client nodes, each with its metadata-store actor on its own LMDB file,
/// synchronising with the hub's store chain in a metadata-store actor; each
/// node's attribute manager reaches its store through the awaiting store
/// wrapper from a resumable actor, as the file-system actor does.
class FileAttributeManagerClientsTest : public callable_test::SystemFixture {
 protected:
  FileAttributeManagerClientsTest() {
    // The hub has to run first, since each client store is started with a reference to it.
    hub_ = StoreActorsTest::StartHubStore(system_, Lmdb("hub"));
    for (uint32_t node : {7u, 8u}) {
      const ActorRef ref = StoreActorsTest::StartClientStore(system_, "Client" + std::to_string(node),
                                                             Lmdb("client" + std::to_string(node)), node, hub_);
      clients_.push_back(ref);
      // Without a session, synchronisation runs only when the test asks.
      CallExternal(0, ref, &SynchronizerControl::ResumeSync);
      // The wrapper is held by pointer because the manager is given a reference to it, and growing
      // the vector must not move the object.
      stores_.push_back(std::make_unique<AwaitingTupleKeyStore>(ref, 0));
      managers_.push_back(std::make_unique<FileAttributeManager>(
          *stores_.back(), std::make_unique<DefaultSystemVisibilityProvider>(), helper_,
          std::make_unique<NullDataStreamReader>(), std::make_unique<NullDataStreamWriter>(), node));
    }
  }
  // The actors are stopped in the destructor body, before any member is destroyed, so none of them
  // is still running when the stores and the directory go.
  ~FileAttributeManagerClientsTest() override { system_.Stop(test_support::kDeadline); }

  std::shared_ptr<LMDBStore> Lmdb(const std::string& name) {
    lmdbs_.push_back(StoreActorsTest::OpenTupleLmdb(dir_.Path() / name));
    return lmdbs_.back();
  }
  // Runs one client's synchronisation with the hub. A change passes between the nodes only when
  // the test calls this, which keeps the order of events fixed.
  void Synchronize(size_t client) { CallExternal(0, clients_[client], &SynchronizerControl::Synchronize); }

  TempDir dir_;
  std::vector<std::shared_ptr<LMDBStore>> lmdbs_;
  // The entry's keys come from a kelsum of their own; its records go
  // through the client nodes.
  MetadataTest::MetadataTestKelsum kelsum_;
  const MetadataTest::TestEntry entry_ = kelsum_.PutEntry(FileId::Root(), "file", FsEntry::Type::File);
  const FileId file_ = entry_.fileId;
  const LinkId link_ = entry_.linkId;
  NullDataStreamReader reader_;
  // Built from kelsum_ and reader_, so it must be declared after both. The two managers share it,
  // and with it the same key chain.
  FileAttributeKvHelperWrapper helper_{kelsum_.Context(), reader_, KelsumVersion::V11};
  ActorRef hub_;
  std::vector<ActorRef> clients_;
  std::vector<std::unique_ptr<AwaitingTupleKeyStore>> stores_;
  std::vector<std::unique_ptr<FileAttributeManager>> managers_;
};

}  // namespace

TEST_F(FileAttributeManagerClientsTest, AnAttributeSetOnOneNodeIsReadOnAnotherAsItsVisibilityAllows) {
  // The managers reach their stores through awaiting calls, which work only inside a resumable
  // actor. An ASSERT that fails in such a lambda leaves the lambda alone, and the test goes on
  // after it.
  RunInActor([&] {
    managers_[0]->SetAttribute(link_, file_, SetAttrParams{"user.shared", 0, kAttrSetCreate, 0}, Bytes("for all"),
                               {});
    managers_[0]->SetAttribute(link_, file_, SetAttrParams{"user.own", 1, 0, 0}, Bytes("node 7 only"), {});
  });
  Synchronize(0);
  RunInActor([&] {
    MutableBuffer out;
    ASSERT_TRUE(managers_[1]->GetAttribute(link_, file_, GetAttrParams{"user.shared", 0, 0}, &out));
    EXPECT_EQ(Text(out), "for all");
    EXPECT_FALSE(managers_[1]->GetAttribute(link_, file_, GetAttrParams{"user.own", 0, 0}, &out));
    const ListAttrResult listed = managers_[1]->ListAttributes(file_);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].name, "user.shared");
    // "for all" has seven bytes, so the size is that of the plain value on the other node as well.
    EXPECT_EQ(listed[0].size, 7u);
    // The other node replaces the shared value and adds its own beside 7's.
    EXPECT_TRUE(
        managers_[1]
            ->SetAttribute(link_, file_, SetAttrParams{"user.shared", 0, kAttrSetReplace, 0}, Bytes("changed"), {})
            .existed);
    // kAttrSetCreate succeeds because node 7's "user.own" is hidden from node 8. The new record is
    // stored at 8 beside the one at 7.
    EXPECT_FALSE(
        managers_[1]
            ->SetAttribute(link_, file_, SetAttrParams{"user.own", 1, kAttrSetCreate, 0}, Bytes("node 8"), {})
            .existed);
  });
  // Node 8 goes first so that its changes are at the hub when node 7 synchronises. In the opposite
  // order node 7 could still read "for all".
  Synchronize(1);
  Synchronize(0);
  RunInActor([&] {
    MutableBuffer out;
    ASSERT_TRUE(managers_[0]->GetAttribute(link_, file_, GetAttrParams{"user.shared", 0, 0}, &out));
    EXPECT_EQ(Text(out), "changed");
    ASSERT_TRUE(managers_[0]->GetAttribute(link_, file_, GetAttrParams{"user.own", 0, 0}, &out));
    EXPECT_EQ(Text(out), "node 7 only");
    // The raw set ignores visibility: "user.shared" once and "user.own" twice, at 7 and at 8.
    EXPECT_EQ(managers_[0]->GetAttributes(link_, file_).size(), 3u);
  });
  // No node's file holds a value in plain text; the hub's neither.
  CallExternal(0, hub_, &TupleKeyStore::Flush);
  for (size_t i = 0; i < clients_.size(); ++i) {
    CallExternal(0, clients_[i], &TupleKeyStore::Flush);
  }
  for (const char* name : {"hub", "client7", "client8"}) {
    std::ifstream file((dir_.Path() / name / "data.mdb").string(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(name);
    // The name must be found in each file, or the searches for plain values would prove nothing.
    // It also shows that the record reached the hub and both clients.
    EXPECT_NE(bytes.find("user.shared"), std::string::npos);
    for (const char* plain : {"for all", "node 7 only", "changed", "node 8"}) {
      EXPECT_EQ(bytes.find(plain), std::string::npos) << plain;
    }
  }
}

TEST_F(FileAttributeManagerTest, ANameTooLongForAKeyIsRefusedAndLosesNothing) {
  Set(*manager_, "user.kept", "value");
  // The name alone has 4101 bytes, and the key adds the file id and the visibility to it.
  const std::string longName = "user." + std::string(4096, 'n');
  EXPECT_EQ(ThrownBy<std::exception>([&] { Set(*manager_, longName, "x"); }).message, "Key size is too large!");
  // The refused write left no partial record, and the earlier one is still the only record of the
  // file.
  EXPECT_EQ(Records(), (std::vector<std::pair<std::string, AttributeVisibility>>{{"user.kept", -2}}));
  EXPECT_EQ(Get(*manager_, "user.kept"), "value");
  // The store goes on.
  Set(*manager_, "user.next", "later");
  EXPECT_EQ(Get(*manager_, "user.next"), "later");
}
