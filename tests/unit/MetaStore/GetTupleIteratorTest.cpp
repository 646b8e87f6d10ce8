// A plain read turned into a stage read: the query the accessor stage gets,
// the plain entries that come back, who owns the stage iterator, and that
// the accessor's errors reach the reader unchanged.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "MetaStore/Common/BoxedKeyValue.h"
#include "MetaStore/Common/Iterators/StagePersistentIterator.h"
#include "MetaStore/Common/StageInterfaces.h"
#include "MetaStore/Common/StageRecords.h"
#include "MetaStore/MetaStore/MetaStoreCommon.h"
#include "BoxedTestSupport.h"

using MetaStoreCommonTest::T;

namespace {

/// Forwards to a stage iterator over fixed entries and notes its end.
class TrackedIterator final : public StageIterator {
 public:
  TrackedIterator(std::vector<BoxedKeyValue> entries, bool* destroyed)
      : inner_(std::move(entries), nullptr), destroyed_(destroyed) {}
  ~TrackedIterator() override { *destroyed_ = true; }

  bool IsValid() override { return inner_.IsValid(); }
  bool HasMore() override { return inner_.HasMore(); }
  bool IsOffline() override { return inner_.IsOffline(); }
  ConstBoxedKey GetKey() const override { return inner_.GetKey(); }
  ConstBoxedValue GetValue() const override { return inner_.GetValue(); }
  void MoveFirst() override { inner_.MoveFirst(); }
  void MoveNext() override { inner_.MoveNext(); }
  void SetMarked(bool marked) override { inner_.SetMarked(marked); }
  uint32_t GetTag() override { return inner_.GetTag(); }

 private:
  StagePersistentIterator inner_;
  bool* destroyed_;
};

/// Keeps the query it was asked and answers with a tracked iterator, or
/// throws when told to.
class RecordingAccessor final : public StageAccessor {
 public:
  std::unique_ptr<StageIterator> GetIterator(const StageQuery& query) override {
    asked = query;
    if (fail) {
      throw std::runtime_error("accessor failed");
    }
    std::vector<BoxedKeyValue> entries;
    entries.emplace_back(BoxedKey(1, T("a")), BoxedValue(T("1")));
    // A default value carries the deletion flag.
    entries.emplace_back(BoxedKey(1, T("b")), BoxedValue());
    return std::make_unique<TrackedIterator>(std::move(entries), &destroyed);
  }
  std::unique_ptr<StageReverseIterator> GetReverseIterator(const StageQuery& /*query*/) override {
    ADD_FAILURE() << "plain reads go forwards";
    return nullptr;
  }

  std::optional<StageQuery> asked;
  bool fail = false;
  bool destroyed = false;
};

TEST(GetTupleIteratorTest, TheStageQueryIsThePlainQueryBoxedIntoTheApplicationIndex) {
  RecordingAccessor accessor;
  KeyRangeQuery query(TupleRange(T("a").GetRange(), T("m").GetRange()), 12, {30, 4000});
  // Options of the plain query that the stage query does not carry.
  query.optionText1 = "plain only";
  query.optionNumber64 = 9;
  const auto before = std::chrono::system_clock::now();
  auto iterator = MetaStoreCommon::GetTupleIterator(query, &accessor);
  ASSERT_TRUE(accessor.asked.has_value());
  const StageQuery& asked = *accessor.asked;
  EXPECT_EQ(asked.range, BoxedRange(BoxedKey(1, T("a")), BoxedKey(1, T("m"))));
  EXPECT_EQ(asked.snapshotId, 12u);
  EXPECT_EQ(asked.maxKeys, 30u);
  EXPECT_EQ(asked.maxSize, 4000u);
  EXPECT_EQ(asked.fromKeyRangeQuery, 1u);
  EXPECT_EQ(asked.cursor.DataSize(), 0u);
  EXPECT_TRUE(asked.optionText1.empty());
  EXPECT_EQ(asked.optionNumber1, 0u);
  EXPECT_FALSE(asked.optionText3.has_value());
  EXPECT_GE(asked.creationTime, before);
}

TEST(GetTupleIteratorTest, EntriesComeBackPlainAndTheReaderOwnsTheStageIterator) {
  RecordingAccessor accessor;
  auto iterator = MetaStoreCommon::GetTupleIterator(
      KeyRangeQuery(TupleRange(T("a").GetRange(), T("z").GetRange()), kNoSnapshotId), &accessor);
  std::vector<std::string> seen;
  for (iterator->MoveFirst(); iterator->IsValid(); iterator->MoveNext()) {
    seen.push_back(iterator->GetKey().ToString() + "=" + iterator->GetValue().ToString());
  }
  // An entry flagged deleted reads with an empty value.
  EXPECT_EQ(seen, (std::vector<std::string>{T("a").ToString() + "=" + T("1").ToString(),
                                            T("b").ToString() + "=" + Tuple().ToString()}));
  EXPECT_FALSE(accessor.destroyed);
  iterator.reset();
  EXPECT_TRUE(accessor.destroyed);
}

TEST(GetTupleIteratorTest, TheAccessorsErrorReachesTheReader) {
  RecordingAccessor accessor;
  accessor.fail = true;
  EXPECT_THROW(MetaStoreCommon::GetTupleIterator(
                   KeyRangeQuery(TupleRange(T("a").GetRange(), T("z").GetRange()), kNoSnapshotId), &accessor),
               std::runtime_error);
}

}  // namespace
