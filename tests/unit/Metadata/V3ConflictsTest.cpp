// The strategies of kelsums below V4 for concurrent changes of a file's
// metadata record and of its active root pointer, over records made by the
// V3 helpers: our deletion wins, otherwise their update; the root-pointer
// strategy marks the losing layout for collection and hands back every
// update with the nil version.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Common/Exceptions.h"
#include "LogCapture.h"
#include "Metadata/FileNodeConflicts.h"
#include "Metadata/KvHelpers/FileMetadataKvHelper.h"
#include "Metadata/KvHelpers/LayoutKvHelper.h"
#include "Metadata/V3/FileLayoutConflicts.h"
#include "Metadata/V3/FileNodeConflicts.h"
#include "ThrownBy.h"

namespace {

// Feeds hand-made pairs of updates to the two strategies and compares the answers byte by byte.
// Our side is built from 10 or seed 1 and theirs from 20 or seed 2, so the result shows whose
// record was taken. The file-metadata strategy answers with one group of updates; the root-pointer
// strategy answers with three, in this order: their updates without conflict, the collection
// markers, the root pointer that stays. Provider stands between the tests and the strategies and
// returns what a test stored in it.
constexpr KeyStoreOperation kPut = KeyStoreOperation::Put;
constexpr KeyStoreOperation kDelete = KeyStoreOperation::Delete;
const FileId kFile(41, 7);

// Copies by length, so zero bytes inside a tuple count in the comparison.
std::string Bytes(const ConstTuple& tuple) { return std::string(tuple.Data(), tuple.DataSize()); }

// The bool of both update getters is ignored, and our own updates are empty throughout; tests fill
// in the two public fields before they call a strategy.
class Provider : public TransactionConflictsProvider {
 public:
  TransactionConflicts conflicts;
  TransactionUpdates theirsAlone;
  TransactionConflicts GetConflicts() const override { return conflicts; }
  TransactionUpdates GetOurUpdates(bool) const override { return {}; }
  TransactionUpdates GetTheirUpdates(bool) const override { return theirsAlone; }
};

// Equal seeds give equal pointers, and different seeds differ in id and offset: seed 1 starts at
// 4096, seed 2 at 8192.
ObjectLayout::Pointer Root(uint8_t seed) {
  ObjectLayout::Pointer pointer;
  pointer.physId.data[0] = seed;
  pointer.type = 1;
  pointer.data.offset = 4096u * seed;
  pointer.data.size = 512;
  pointer.ver = Version(3, 7);
  return pointer;
}

class V3ConflictsTest : public ::testing::Test {
 protected:
  // Node 0 selects the file's global metadata record, any other number that node's local one. A
  // deletion carries an empty value. The version is made from the size, so it is never nil going
  // in and the nil version in the result must come from the strategy.
  KeyValueUpdate Metadata(KeyStoreOperation operation, uint64_t size, uint32_t node = 0) const {
    const Tuple key = node == 0 ? files_->MakeMetadataKey(kFile) : files_->MakeLocalMetadataKey(node, kFile);
    return {operation, key, operation == kPut ? files_->MakeFileMetadataValue({size, 1, 2, {}}) : Tuple(),
            Version(size, 3)};
  }
  KeyValueUpdate RootUpdate(KeyStoreOperation operation, uint8_t seed) const {
    return {operation, layouts_->MakeRootPointerKey(kFile),
            operation == kPut ? layouts_->MakeRootPointerValue(Root(seed)) : Tuple(), Version(seed, 3)};
  }

  std::unique_ptr<FileMetadataKvHelperBase> files_ = FileMetadataKvHelper::Create(KelsumVersion::V3);
  std::unique_ptr<ObjectLayout::LayoutKvHelperBase> layouts_ =
      ObjectLayout::LayoutKvHelper::Create(KelsumVersion::V3);
};

}  // namespace

TEST_F(V3ConflictsTest, FileMetadataOurDeletionWinsOtherwiseTheirUpdate) {
  const std::unique_ptr<ResolutionStrategy> strategy =
      CreateFileNodeConflicts(KelsumVersion::V3, files_.get(), layouts_.get(), nullptr);
  // The strategy offers no filter: the function it returns is empty.
  EXPECT_FALSE(static_cast<bool>(strategy->GetKeyFilter()));
  struct Case {
    KeyStoreOperation ours;
    KeyStoreOperation theirs;
    bool ourSide;
  };
  // Our operation alone decides: with a deletion we win whatever they did, and with a put their
  // update is taken, even when it is a deletion.
  for (const Case& c : {Case{kDelete, kPut, true}, Case{kPut, kPut, false}, Case{kPut, kDelete, false},
                        Case{kDelete, kDelete, true}}) {
    // Puts both operations into one number, ours in the tens and theirs in the units, to name the
    // failing case.
    SCOPED_TRACE(static_cast<int>(c.ours) * 10 + static_cast<int>(c.theirs));
    Provider provider;
    provider.conflicts = {{Metadata(c.ours, 10), Metadata(c.theirs, 20)}};
    // Made anew for each case and before the call, so the count of 1 below covers this case's
    // message alone.
    const LogCapture log("Conflicts.FileNode");
    const std::vector<TransactionUpdates> resolved = strategy->ResolveConflict(provider);
    ASSERT_EQ(resolved.size(), 1u);
    ASSERT_EQ(resolved[0].size(), 1u);
    // In a conflict pair, first is our update and second is theirs.
    const KeyValueUpdate& expected = c.ourSide ? provider.conflicts[0].first : provider.conflicts[0].second;
    EXPECT_EQ(resolved[0][0].operation, expected.operation);
    EXPECT_EQ(Bytes(resolved[0][0].key), Bytes(expected.key));
    EXPECT_EQ(Bytes(resolved[0][0].value), Bytes(expected.value));
    EXPECT_EQ(resolved[0][0].version, Version::Nil);
    EXPECT_EQ(log.Count(std::string("Resolved file metadata conflict by using ") + (c.ourSide ? "our" : "their") +
                        " side: "),
              1)
        << log.Joined();
  }
  // Local records are not this strategy's; two conflicts are refused.
  Provider local;
  local.conflicts = {{Metadata(kPut, 10, 7), Metadata(kPut, 20, 7)}};
  // An empty answer, not an exception, tells that the conflict was not for this strategy.
  EXPECT_TRUE(strategy->ResolveConflict(local).empty());
  Provider two;
  // The second pair is a local one, which by itself would be passed over; next to a global one it
  // still makes the conflict unsupported, and the extra text gives the number of pairs.
  two.conflicts = {{Metadata(kPut, 10), Metadata(kPut, 20)}, {Metadata(kPut, 10, 7), Metadata(kPut, 20, 7)}};
  const Thrown thrown = ThrownBy<ConflictException>([&] { strategy->ResolveConflict(two); });
  EXPECT_EQ(thrown.message, "Unsupported conflict in the filestore.");
  EXPECT_EQ(thrown.extras, std::vector<std::string>{"2"});
}

TEST_F(V3ConflictsTest, RootPointersOurDeletionWinsAndTheLosingLayoutIsMarked) {
  const V3::FileLayoutConflicts strategy(layouts_.get());
  // Belongs to another file and is in no conflict; it has to come back unchanged but for its
  // version, which goes from (9, 9) to nil.
  const KeyValueUpdate other{kPut, files_->MakeMetadataKey(FileId(50, 7)), files_->MakeFileMetadataValue({}),
                             Version(9, 9)};
  struct Case {
    KeyStoreOperation ours;
    KeyStoreOperation theirs;
    bool ourSide;
    // The seed of the pointer that gets a marker; 0 none.
    uint8_t marked;
  };
  // The marker goes to the pointer that was put and lost: seed 1 when their side wins, seed 2 when
  // our deletion beats their put. With two deletions no new layout was written, so there is
  // nothing to mark.
  for (const Case& c : {Case{kPut, kPut, false, 1}, Case{kDelete, kPut, true, 2}, Case{kPut, kDelete, false, 1},
                        Case{kDelete, kDelete, true, 0}}) {
    SCOPED_TRACE(static_cast<int>(c.ours) * 10 + static_cast<int>(c.theirs));
    Provider provider;
    provider.conflicts = {{RootUpdate(c.ours, 1), RootUpdate(c.theirs, 2)}};
    provider.theirsAlone = {other};
    const LogCapture log("Conflicts.FileLayout");
    const std::vector<TransactionUpdates> resolved = strategy.ResolveConflict(provider);
    // All three groups are there even when one is empty, so their positions can be relied on.
    ASSERT_EQ(resolved.size(), 3u);
    ASSERT_EQ(resolved[0].size(), 1u);
    EXPECT_EQ(Bytes(resolved[0][0].key), Bytes(other.key));
    EXPECT_EQ(resolved[0][0].version, Version::Nil);
    if (c.marked == 0) {
      EXPECT_TRUE(resolved[1].empty());
    } else {
      ASSERT_EQ(resolved[1].size(), 1u);
      // The marker is built from the whole losing pointer, in its key as well as in its value;
      // marking the winner instead would give up a layout still in use.
      EXPECT_EQ(Bytes(resolved[1][0].key), Bytes(layouts_->MakeGcMarkerKey(kFile, Root(c.marked))));
      EXPECT_EQ(Bytes(resolved[1][0].value), Bytes(layouts_->MakeGcMarkerValue(Root(c.marked))));
      EXPECT_EQ(resolved[1][0].version, Version::Nil);
    }
    const KeyValueUpdate& expected = c.ourSide ? provider.conflicts[0].first : provider.conflicts[0].second;
    ASSERT_EQ(resolved[2].size(), 1u);
    EXPECT_EQ(resolved[2][0].operation, expected.operation);
    EXPECT_EQ(Bytes(resolved[2][0].value), Bytes(expected.value));
    EXPECT_EQ(resolved[2][0].version, Version::Nil);
    EXPECT_EQ(log.Count(std::string("Resolved root pointer conflict by using ") + (c.ourSide ? "our" : "their")), 1)
        << log.Joined();
  }
  // Both sides writing the same layout keep it unmarked.
  Provider same;
  // The loser here is also the winner, so a marker would send the layout that the remaining root
  // points to for collection.
  same.conflicts = {{RootUpdate(kPut, 4), RootUpdate(kPut, 4)}};
  EXPECT_TRUE(strategy.ResolveConflict(same)[1].empty());
  // Not this strategy's: a marker conflict; refused: two roots, or a root and another key.
  Provider marker;
  const KeyValueUpdate gc{kPut, layouts_->MakeGcMarkerKey(kFile, Root(1)), Tuple(), Version()};
  marker.conflicts = {{gc, gc}};
  // Here the whole answer is empty, without the three groups.
  EXPECT_TRUE(strategy.ResolveConflict(marker).empty());
  Provider roots;
  roots.conflicts = {{RootUpdate(kPut, 1), RootUpdate(kPut, 2)}, {RootUpdate(kPut, 3), RootUpdate(kPut, 4)}};
  EXPECT_EQ(ThrownBy<ConflictException>([&] { strategy.ResolveConflict(roots); }).message,
            "Unsupported conflict in the logstore");
  Provider mixed;
  // One root and one marker get a different message from two roots, so the two refusals can be
  // told apart.
  mixed.conflicts = {{RootUpdate(kPut, 1), RootUpdate(kPut, 2)}, {gc, gc}};
  EXPECT_EQ(ThrownBy<ConflictException>([&] { strategy.ResolveConflict(mixed); }).message,
            "Unsupported conflict in the client");
}
