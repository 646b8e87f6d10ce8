// The strategies for concurrent changes of a file's global metadata record,
// over values as the client's metadata store keeps them (partial updates
// merged by a real store on LMDB): deletes, base pointers and root-pointer
// versions decide, the losing layout gets a garbage-collection marker, and
// from V7 on the winner keeps the later last-access day.
#include "Metadata/FileNodeConflicts.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Common/Exceptions.h"
#include "Common/Kelsum/KelsumCapabilities.h"
#include "KeyStore/Common/KeyRangeQuery.h"
#include "LogCapture.h"
#include "MetadataTestSupport.h"
#include "Metadata/KvHelpers/FileMetadataKvHelper.h"
#include "Metadata/KvHelpers/LayoutKvHelper.h"
#include "Metadata/KvHelpers/NodeKvHelper.h"
#include "Metadata/V3/FileNodeConflicts.h"
#include "ThrownBy.h"

namespace {

constexpr KeyStoreOperation kPut = KeyStoreOperation::Put;
constexpr KeyStoreOperation kDelete = KeyStoreOperation::Delete;
const FileId kFile(41, 7);
// One day in seconds; the last-access days below are multiples of it, so 2 * kDay is 172'800.
constexpr uint64_t kDay = 86'400;

// The seed makes pointers distinct whatever their versions: seed 1 gives offset 4096 and seed 2
// gives 8192, besides the first byte of physId. Two sides can therefore carry the same version and
// still name different layouts, which the "equal counters" row of the rules test depends on.
ObjectLayout::Pointer RootPointer(uint8_t seed, Version version) {
  ObjectLayout::Pointer pointer;
  pointer.physId.data[0] = seed;
  pointer.type = 1;
  pointer.data.offset = 4096u * seed;
  pointer.data.size = 512;
  pointer.ver = version;
  return pointer;
}

// Feeds a strategy exactly what the test sets. The flag of the two update getters is ignored, and
// our side never has updates outside the conflict, so whatever a strategy passes on beyond the
// conflict comes from theirsAlone.
class Provider : public TransactionConflictsProvider {
 public:
  TransactionConflicts conflicts;
  // Updates of their side that conflict with nothing; the strategy has to hand them back unchanged
  // ahead of its own answer.
  TransactionUpdates theirsAlone;
  TransactionConflicts GetConflicts() const override { return conflicts; }
  TransactionUpdates GetOurUpdates(bool) const override { return {}; }
  TransactionUpdates GetTheirUpdates(bool) const override { return theirsAlone; }
};

/// The records of one kelsum version: values made by the helpers and merged
/// by the store as a client stores them.
class Records {
 public:
  explicit Records(KelsumVersion version)
      : store_(version), layout_(ObjectLayout::LayoutKvHelper::Create(version)), version_(version) {}

  // The strategy gets raw pointers to helpers owned by this object and its store, so the Records
  // must outlive it. The file metadata helper is null because the formats built here start at
  // version 5; the format test at the end passes one only below V4. An empty merger leaves the
  // strategy to choose between the two sides.
  std::unique_ptr<ResolutionStrategy> Strategy(LayoutMerger merger = {}) const {
    return CreateFileNodeConflicts(version_, nullptr, layout_.get(), &store_.Helper(), std::move(merger));
  }
  const NodeKvHelper& Helper() const { return store_.Helper(); }
  const ObjectLayout::LayoutKvHelperBase& Layout() const { return *layout_; }
  Tuple Key() const { return layout_->MakeRootPointerKey(kFile); }

  /// The stored value of the global record after these partial writes.
  Tuple Value(const std::optional<ObjectLayout::Pointer>& root, uint64_t day,
              const ObjectLayout::BasePointer& base = ObjectLayout::NoBasePointer{}, uint64_t size = 10) {
    // Each write sets every element the test cares about, so the record
    // holds exactly this side's layout whatever was stored before. Formats
    // before V9 keep no file metadata in this record's value here.
    if (version_ >= KelsumVersion::V9) {
      Put(Helper().Meta().MakeFileMetadataValue(FileMetadata{size, 1, 2, TieringData{day}}));
    }
    // Without a root pointer the first element is written as empty, which clears a pointer left by
    // an earlier call, while the suffix wildcard leaves the later elements of the record as they
    // are.
    Tuple pointer;
    pointer.AppendCompact(TupleElement::Empty()).AppendCompact(TupleElement::AnySuffix());
    Put(root ? layout_->MakeRootPointerValue(*root) : pointer);
    // The base pointer is the second element: the leading wildcard keeps the root pointer just
    // written, and the empty element clears a base pointer left by an earlier call.
    Tuple external;
    external.AppendCompact(TupleElement::Any())
        .AppendCompact(TupleElement::Empty())
        .AppendCompact(TupleElement::AnySuffix());
    // The position of the alternative in the BasePointer variant is used as the type number of the
    // external metadata, so reordering the variant would change what is stored here.
    Put(std::holds_alternative<ObjectLayout::NoBasePointer>(base)
            ? external
            : layout_->MakeExternalMetadataValue(base,
                                                 ExternalFileMetadata{static_cast<uint8_t>(base.index()), 10}));
    return Stored();
  }

  /// The stored value of a V9/V10 record whose base-pointer element holds
  /// `pointer` as another client wrote it, whatever type it names.
  Tuple ValueWithBaseTuple(const ObjectLayout::Pointer& root, const Tuple& pointer) {
    // The returned value is not needed; the call fills the record with root pointer and metadata,
    // and the write after it replaces just the base-pointer element.
    Value(root, 0);
    Tuple external;
    external.AppendCompact(TupleElement::Any())
        .AppendCompact(TupleElement(pointer))
        .AppendCompact(TupleElement::AnySuffix());
    Put(external);
    return Stored();
  }

  // Builds one side of a conflict on the global record. The version given here belongs to the
  // update and is separate from the version inside the root pointer that the value holds.
  KeyValueUpdate Update(KeyStoreOperation operation, Tuple value, Version version) {
    return KeyValueUpdate{operation, Key(), std::move(value), version};
  }

  // The marker a strategy is expected to add for a losing layout. It is a new write with no
  // version of its own yet, and since SameUpdate compares versions too, the strategy's marker must
  // carry Nil as well.
  KeyValueUpdate GcMarker(const ObjectLayout::Pointer& pointer) const {
    return KeyValueUpdate{kPut, layout_->MakeGcMarkerKey(kFile, pointer), layout_->MakeGcMarkerValue(pointer),
                          Version::Nil};
  }

 private:
  // Reads the record back after the merge, so the strategies see a complete value and not the
  // partial tuples that were put. The range begins and ends at the same key, which limits the
  // query to this one record.
  Tuple Stored() {
    const Tuple key = Key();
    const auto found =
        store_.Store().GetIterator(KeyRangeQuery(TupleRange(key.GetRange(), key.GetRange()), kNoSnapshotId));
    EXPECT_TRUE(found->IsValid());
    return Tuple(found->GetValue());
  }

  // Each partial tuple is committed in a batch of its own, so it is merged over the result of the
  // one before. Value relies on that order: metadata, then root pointer, then base pointer.
  void Put(const Tuple& value) {
    auto batch = store_.Store().CreateWriteBatch();
    batch->Put(Key(), value);
    store_.Store().Commit(batch);
  }

  MetadataTest::MetadataTestStore store_;
  std::unique_ptr<ObjectLayout::LayoutKvHelperBase> layout_;
  KelsumVersion version_;
};

// Keys and values are compared by their printed form, operation and version directly.
bool SameUpdate(const KeyValueUpdate& a, const KeyValueUpdate& b) {
  return a.operation == b.operation && a.key.ToString() == b.key.ToString() &&
         a.value.ToString() == b.value.ToString() && a.version == b.version;
}

// Order counts, as updates are compared index by index. The size check must be an ASSERT because
// the loop indexes both lists; it leaves this helper alone, and the calling test goes on.
void ExpectUpdates(const TransactionUpdates& actual, const TransactionUpdates& expected, const char* what) {
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (size_t i = 0; i < actual.size(); ++i) {
    EXPECT_TRUE(SameUpdate(actual[i], expected[i])) << what << " " << i << ": " << KeyValueUpdateToString(actual[i])
                                                    << " vs " << KeyValueUpdateToString(expected[i]);
  }
}

// A lone conflict on a node's local record gives an empty answer and no log line, in a format with
// the base rules and in one with the extended rules. The same kind of conflict next to one on the
// global record is refused instead, as UnsupportedShapesAreRefused shows. The strategy brings no
// key filter of its own.
TEST(FileNodeConflictsTest, OnlyAConflictOnTheGlobalRecordIsAnswered) {
  for (const KelsumVersion version : {KelsumVersion(5), KelsumVersion::V11}) {
    Records records(version);
    const auto strategy = records.Strategy();
    Provider provider;
    const Tuple local = records.Helper().MakeLocalMetadataKey(3, kFile);
    provider.conflicts = {{{kPut, local, Tuple(), Version(1, 1)}, {kPut, local, Tuple(), Version(2, 1)}}};
    const LogCapture log("Conflicts.FileNode");
    EXPECT_TRUE(strategy->ResolveConflict(provider).empty());
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_FALSE(strategy->GetKeyFilter());
  }
}

// One conflict on the global record and its expected outcome. A root version without a value means
// that side's record has no root pointer, or that the side deletes the record and has no value at
// all.
struct RuleCase {
  const char* name;
  KelsumVersion version;
  KeyStoreOperation ours, theirs;
  std::optional<Version> ourRoot, theirRoot;  // versions of distinct pointers; none: no root pointer
  bool sameRoot;                              // both sides put our pointer
  uint64_t ourDay, theirDay;
  // Their value holds an HTTP base pointer; the row that sets this gives them no root pointer,
  // since a value with both is refused.
  bool theirBase;
  bool ourWins;
  // The losing side's root pointer must get a garbage-collection marker. It stays false when the
  // loser has no layout, as when both delete, or when the winner still uses the same one.
  bool marksLoser;
  std::optional<uint64_t> rewrittenDay;  // the winner's day after the merge, when rewritten
};

// The base rules let our delete win and otherwise take their side, even with our pointer at (1, 9)
// against (1, 7). The extended rules compare counters within one node, so there (1, 9) beats (1,
// 7), but between nodes their side wins: (1, 99) loses to (2, 9).
TEST(FileNodeConflictsTest, TheRulesOfEachFormatChooseTheWinnerAndMarkTheLosingLayout) {
  const Version v7(1, 7), v9(1, 9), other(2, 9);
  const RuleCase cases[] = {
      {"base rules: their put wins", KelsumVersion(5), kPut, kPut, v9, v7, false, 0, 0, false, false, true, {}},
      {"base rules: our delete wins", KelsumVersion(5), kDelete, kPut, {}, v7, false, 0, 0, false, true, true, {}},
      {"base rules: both delete", KelsumVersion(5), kDelete, kDelete, {}, {}, false, 0, 0, false, true, false, {}},
      {"base rules: the same layout is kept",
       KelsumVersion(6),
       kPut,
       kPut,
       v9,
       v9,
       true,
       0,
       0,
       false,
       false,
       false,
       {}},
      {"extended: their delete wins",
       KelsumVersion::V11,
       kPut,
       kDelete,
       v9,
       {},
       false,
       kDay,
       0,
       false,
       false,
       true,
       {}},
      {"extended: newer version of one node",
       KelsumVersion::V11,
       kPut,
       kPut,
       v9,
       v7,
       false,
       0,
       0,
       false,
       true,
       true,
       {}},
      {"extended: equal counters go to them",
       KelsumVersion::V11,
       kPut,
       kPut,
       v9,
       Version(1, 9),
       false,
       0,
       0,
       false,
       false,
       true,
       {}},
      {"extended: other nodes go to them",
       KelsumVersion::V11,
       kPut,
       kPut,
       Version(1, 99),
       other,
       false,
       0,
       0,
       false,
       false,
       true,
       {}},
      {"extended: winner takes the later day", KelsumVersion::V11, kPut, kPut, v9, v7, false, kDay, 2 * kDay, false,
       true, true, 2 * kDay},
      {"extended: winner keeps its later day",
       KelsumVersion::V11,
       kPut,
       kPut,
       v9,
       v7,
       false,
       2 * kDay,
       kDay,
       false,
       true,
       true,
       {}},
      {"extended: their base pointer wins",
       KelsumVersion::V10,
       kPut,
       kPut,
       v9,
       {},
       false,
       0,
       0,
       true,
       false,
       true,
       {}},
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.name);
    Records records(c.version);
    // A side without a root version still gets a pointer object here, but Value is then passed
    // nullopt, so that pointer reaches neither the record nor the expected markers.
    const ObjectLayout::Pointer ourPointer = RootPointer(1, c.ourRoot.value_or(Version()));
    const ObjectLayout::Pointer theirPointer =
        c.sameRoot ? ourPointer : RootPointer(2, c.theirRoot.value_or(Version()));
    const ObjectLayout::BasePointer base =
        c.theirBase ? ObjectLayout::BasePointer(ObjectLayout::HttpPointer{"https://example.test/x"})
                    : ObjectLayout::BasePointer(ObjectLayout::NoBasePointer{});
    // Both sides are built through the same stored record, one after the other, so the value of
    // ours has to be taken before theirs overwrites it. A delete carries an empty tuple.
    const KeyValueUpdate ours = records.Update(
        c.ours,
        c.ours == kPut ? records.Value(c.ourRoot ? std::optional(ourPointer) : std::nullopt, c.ourDay) : Tuple(),
        Version(1, 100));
    // The update counters, 100 for ours and 200 for theirs, are the same in all rows, yet ours
    // wins in some of them: the contents of the records decide, not these versions.
    const KeyValueUpdate theirs = records.Update(
        c.theirs,
        c.theirs == kPut
            ? records.Value(c.theirRoot || c.sameRoot ? std::optional(theirPointer) : std::nullopt, c.theirDay, base)
            : Tuple(),
        Version(2, 200));
    // Lies on a local record, outside the conflict, so it must come back untouched whichever side
    // wins.
    const KeyValueUpdate alone{kPut, records.Helper().MakeLocalMetadataKey(2, kFile), Tuple(), Version(2, 201)};
    Provider provider;
    provider.conflicts = {{ours, theirs}};
    provider.theirsAlone = {alone};
    const auto result = records.Strategy()->ResolveConflict(provider);
    // The answer has three batches in a fixed order: their updates without conflict, the
    // garbage-collection markers, then the winning record. The second is present even when it is
    // empty.
    ASSERT_EQ(result.size(), 3u);
    ExpectUpdates(result[0], {alone}, "their other updates");
    const KeyValueUpdate& loser = c.ourWins ? theirs : ours;
    ExpectUpdates(result[1],
                  c.marksLoser ? TransactionUpdates{records.GcMarker(c.ourWins ? theirPointer : ourPointer)}
                               : TransactionUpdates{},
                  "markers");
    (void)loser;
    KeyValueUpdate winner = c.ourWins ? ours : theirs;
    // Only the day may differ from the side that won; its operation, version and layout must stay
    // as they were. With ours at one day and theirs at two, our record wins but is expected with
    // 172'800. Rows without a rewritten day require the winner exactly as it was given.
    if (c.rewrittenDay) {
      FileMetadata metadata = records.Helper().Meta().ParseFileMetadata(winner.value);
      metadata.tiering.lastAccessDay = *c.rewrittenDay;
      records.Helper().Meta().SetFileMetadata(&winner.value, metadata);
    }
    ExpectUpdates(result[2], {winner}, "winner");
  }
}

// Runs the same conflict with a merger that records its calls. The merger is expected to be asked
// when both sides put different root pointers and neither has a base pointer; in the other rows a
// side is chosen without it.
TEST(FileNodeConflictsTest, TwoBlockTreesAreMergedNotChosenBetween) {
  // Two nodes wrote different byte ranges of the file side by side: their
  // layouts have each node's blocks. Choosing one would drop the other's.
  struct Case {
    const char* name;
    KeyStoreOperation theirs;
    bool sameRoot;
    bool theirBase;
    // When false, the merger returns a default pointer, which the strategy must take as "cannot
    // merge" and fall back to choosing a side.
    bool merges;  // the merger answers a root
    bool asked;
    // V10 is used where a row needs the base pointer to be part of this record.
    KelsumVersion version = KelsumVersion::V11;
  };
  const Case cases[] = {
      {"two trees", kPut, false, false, true, true},
      {"two trees of a format with base pointers in this record", kPut, false, false, true, true,
       KelsumVersion::V10},
      {"the merger cannot merge them", kPut, false, false, false, true},
      {"one layout", kPut, true, false, true, false},
      {"their delete", kDelete, false, false, true, false},
      {"their base pointer", kPut, false, true, true, false, KelsumVersion::V10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Records records(c.version);
    const ObjectLayout::Pointer ourPointer = RootPointer(1, Version(1, 12));
    const ObjectLayout::Pointer theirPointer = c.sameRoot ? ourPointer : RootPointer(2, Version(2, 9));
    // A third pointer, equal to neither side, so finding it in the kept record proves that the
    // merger's answer was stored.
    ObjectLayout::Pointer merged = RootPointer(3, Version(1, 13));
    merged.type = ObjectLayout::Pointer::Descriptor;
    const ObjectLayout::BasePointer base =
        c.theirBase ? ObjectLayout::BasePointer(ObjectLayout::HttpPointer{"https://example.test/x"})
                    : ObjectLayout::BasePointer(ObjectLayout::NoBasePointer{});
    // The larger values are split between the sides: ours has the later day with size 100, theirs
    // has day 0 with 64 << 20, or 67'108'864 bytes. Copying the metadata of either side whole
    // would fail one of the two checks at the end.
    const KeyValueUpdate ours = records.Update(kPut, records.Value(ourPointer, kDay, {}, 100), Version(1, 100));
    const KeyValueUpdate theirs = records.Update(
        c.theirs,
        c.theirs == kPut ? records.Value(c.theirBase ? std::nullopt : std::optional(theirPointer), 0, base, 64 << 20)
                         : Tuple(),
        Version(2, 200));
    // Filled by the merger below, which captures it, the case and the merged pointer by reference;
    // all of them have to live until ResolveConflict returns.
    std::vector<std::pair<ObjectLayout::Pointer, ObjectLayout::Pointer>> asked;
    const auto strategy =
        records.Strategy([&](const FileId& file, const ObjectLayout::Pointer& a, const ObjectLayout::Pointer& b) {
          EXPECT_EQ(file, kFile);
          asked.emplace_back(a, b);
          return c.merges ? merged : ObjectLayout::Pointer();
        });
    Provider provider;
    provider.conflicts = {{ours, theirs}};
    const auto result = strategy->ResolveConflict(provider);
    ASSERT_EQ(result.size(), 3u);
    ASSERT_EQ(asked.size(), c.asked ? 1u : 0u);
    if (c.asked) {
      // Our pointer comes first and theirs second, so a merger can tell the sides apart.
      EXPECT_EQ(asked[0].first, ourPointer);
      EXPECT_EQ(asked[0].second, theirPointer);
    }
    if (!c.asked || !c.merges) {
      // A side is chosen as before: theirs, across nodes.
      ASSERT_EQ(result[2].size(), 1u);
      EXPECT_EQ(result[2][0].operation, c.theirs);
      continue;
    }
    EXPECT_TRUE(result[1].empty()) << "the merge uses both layouts: neither is collected";
    ASSERT_EQ(result[2].size(), 1u);
    const KeyValueUpdate& kept = result[2][0];
    // The merged record is a put of one value: the merger's root pointer together with metadata
    // combined from both sides.
    EXPECT_EQ(kept.operation, kPut);
    EXPECT_EQ(records.Layout().ParseRootPointer(kept.value), merged);
    const FileMetadata metadata = records.Helper().Meta().ParseFileMetadata(kept.value);
    EXPECT_EQ(metadata.size, uint64_t{64} << 20) << "the larger size of the two";
    EXPECT_EQ(metadata.tiering.lastAccessDay, kDay) << "the later day of the two, as a chosen side keeps it";
  }
}

// Both sides put a root pointer, so under the base rules theirs wins. One line has to name the
// winning update in full, and one more reports the marker for our layout.
TEST(FileNodeConflictsTest, TheBaseRulesLogTheWinningSide) {
  Records records(KelsumVersion(5));
  Provider provider;
  const KeyValueUpdate theirs = records.Update(kPut, records.Value(RootPointer(2, Version(2, 3)), 0), Version(2, 5));
  provider.conflicts = {
      {records.Update(kPut, records.Value(RootPointer(1, Version(1, 3)), 0), Version(1, 5)), theirs}};
  const LogCapture log("Conflicts.FileNode");
  records.Strategy()->ResolveConflict(provider);
  EXPECT_EQ(log.Count("Resolved root pointer conflict by using their side: " + KeyValueUpdateToString(theirs)), 1)
      << log.Joined();
  EXPECT_EQ(log.Count("Marking losing side for GC: "), 1);
}

// Each shape must raise a ConflictException with its exact message and a single detail, rather
// than let the strategy pick a side it cannot judge.
TEST(FileNodeConflictsTest, UnsupportedShapesAreRefused) {
  Records records(KelsumVersion::V10);
  const KeyValueUpdate put = records.Update(kPut, records.Value(RootPointer(1, Version(1, 1)), 0), Version(1, 2));
  // Root pointer and base pointer in one value, a combination the extended rules reject.
  const KeyValueUpdate both = records.Update(
      kPut, records.Value(RootPointer(1, Version(1, 1)), 0, ObjectLayout::HttpPointer{"https://e.test/"}),
      Version(2, 2));
  // A base pointer of a type this client does not know, as another client
  // may send it (the conflict fuzz search's record named type 11): the
  // conflict cannot be judged here, so it is refused like any other shape
  // the client does not support.
  Tuple unknownType;
  // The type number is the first element of the nested tuple, and the refusal must repeat it: 11.
  unknownType.AppendCompact(TupleElement(uint8_t{11}));
  const KeyValueUpdate unknown =
      records.Update(kPut, records.ValueWithBaseTuple(RootPointer(2, Version(2, 1)), unknownType), Version(2, 3));
  const KeyValueUpdate elsewhere{kPut, records.Helper().MakeLocalMetadataKey(3, kFile), Tuple(), Version(1, 3)};
  // Conflicts are written as pairs of ours and theirs. The unknown base pointer appears on either
  // side in turn, because both have to be checked. Two conflicts on global records get the
  // logstore message, while a second conflict on another kind of record gets the client one.
  struct Case {
    TransactionConflicts conflicts;
    std::string message;
    std::string extra;
  } const cases[] = {
      {{{put, put}, {put, put}},
       "Unsupported conflict in the logstore",
       "Multiple conflicting active roots detected in one batch."},
      {{{put, put}, {elsewhere, elsewhere}},
       "Unsupported conflict in the client",
       "Only root pointer conflicts are supported in the client!"},
      {{{put, both}},
       "Unsupported conflict in the client",
       "Updating the base pointer and root pointer is not supported!"},
      {{{put, unknown}}, "Unsupported conflict in the client", "Unknown base pointer type: 11"},
      {{{unknown, put}}, "Unsupported conflict in the client", "Unknown base pointer type: 11"},
  };
  // With a merger the sides' layouts are read before any side is chosen.
  const auto merger = [](const FileId&, const ObjectLayout::Pointer&, const ObjectLayout::Pointer&) {
    // This merger always answers with a root, so a strategy that asked it before checking the
    // shapes would settle the conflict and the expected exception would not come.
    return RootPointer(3, Version(1, 4));
  };
  for (const auto& strategy : {records.Strategy(), records.Strategy(merger)}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.extra);
      Provider provider;
      provider.conflicts = c.conflicts;
      const Thrown thrown = ThrownBy<ConflictException>([&] { strategy->ResolveConflict(provider); });
      EXPECT_EQ(thrown.message, c.message);
      EXPECT_EQ(thrown.extras, std::vector<std::string>{c.extra});
    }
  }
}

// Version 0 stands for the version of the current context. The loop covers the choices in turn: 1
// to 3 give the V3 class, 4 to 6 the base rules, 7 to 12 the extended ones, and 0 follows the V11
// set here.
TEST(FileNodeConflictsTest, FormatChoiceByKelsumVersion) {
  // The context is shared by the whole process, so it is put back at the end. The checks in
  // between are EXPECTs, which do not return early; a failing ASSERT would skip the restore and
  // leave V11 to later tests.
  const KelsumContext saved = GetKelsumContext();
  GetKelsumContext() = KelsumContext(KelsumVersion::V11);
  for (uint16_t v = 0; v <= 12; ++v) {
    SCOPED_TRACE(v);
    const KelsumVersion effective = v == 0 ? KelsumVersion::V11 : KelsumVersion(v);
    // Formats below V4 need just the file metadata helper; from V4 on it is the other way round,
    // with the layout and node helpers given and the file helper null.
    if (effective < KelsumVersion::V4) {
      const auto files = FileMetadataKvHelper::Create(effective);
      const auto strategy = CreateFileNodeConflicts(KelsumVersion(v), files.get(), nullptr, nullptr);
      EXPECT_NE(dynamic_cast<V3::FileNodeConflicts*>(strategy.get()), nullptr);
      continue;
    }
    const auto layout = ObjectLayout::LayoutKvHelper::Create(effective);
    const auto nodes = NodeKvHelper::Create(effective);
    const auto strategy = CreateFileNodeConflicts(KelsumVersion(v), nullptr, layout.get(), nodes.get());
    const bool extended = dynamic_cast<FileNodeConflicts*>(strategy.get()) != nullptr;
    // The extended class derives from the base class, so this cast succeeds for both; the check
    // after it tells them apart at V7.
    EXPECT_NE(dynamic_cast<FileNodeConflictsBase*>(strategy.get()), nullptr);
    EXPECT_EQ(extended, effective >= KelsumVersion::V7);
  }
  GetKelsumContext() = saved;
}

}  // namespace
