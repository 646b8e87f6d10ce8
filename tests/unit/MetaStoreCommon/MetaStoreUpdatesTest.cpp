#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BoxedTestSupport.h"
#include "Common/Logging/LogLevel.h"
#include "LogCapture.h"
#include "MetaStore/Common/Iterators/StagePersistentIterator.h"
#include "MetaStore/Common/MetaStoreUpdates.h"
#include "MetaStore/Common/StageRecords.h"

using namespace MetaStoreCommonTest;

namespace {

BoxedKey Key(const std::string& key, uint8_t index = BoxedIndex::App) { return BoxedKey(index, T(key)); }
BoxedValue Value(const std::string& value) { return BoxedValue(T(value)); }

std::vector<std::string> Texts(const MetaStoreUpdates& updates) {
  std::vector<std::string> texts;
  for (const MetaStoreUpdate& update : updates) {
    std::ostringstream text;
    text << update;
    texts.push_back(text.str());
  }
  return texts;
}

std::string Text(const MetaStoreUpdates& updates) {
  std::ostringstream text;
  text << updates;
  return text.str();
}

const std::string kV = "((\"v\"), sTime=__not_set__, mTime=__not_set__, __not_set__)";
const std::string kDeletion = "((), sTime=__not_set__, mTime=__not_set__, __not_set__)";

TEST(MetaStoreUpdates, EntriesStayInKeyOrderOnePerKey) {
  MetaStoreUpdates updates;
  updates.AddPut(Key("c"), Value("v"));
  updates.AddPut(Key("a", 21), Value("v"));
  updates.AddDelete(Key("b"));
  updates.AddPut(BoxedKeyValue::Make(1, T("a"), T("v"), nullptr), Value("old"));
  EXPECT_EQ(updates.GetCount(), 4u);
  EXPECT_EQ(Texts(updates),
            (std::vector<std::string>{
                "put: [App|1](\"a\") -> " + kV + " / ((\"old\"), sTime=__not_set__, mTime=__not_set__, __not_set__)",
                "delete: [App|1](\"b\") -> " + kDeletion + " / <missing>",
                "put: [App|1](\"c\") -> " + kV + " / <missing>",
                "put: [VerModTime|21](\"a\") -> " + kV + " / <missing>",
            }));
  ASSERT_NE(updates.Find(Key("b")), nullptr);
  EXPECT_TRUE(updates.Find(Key("b"))->IsDelete());
  EXPECT_TRUE(updates.Find(Key("b"))->GetValue().IsDeleted());
  EXPECT_EQ(updates.Find(Key("zz")), nullptr);
}

TEST(MetaStoreUpdates, ALaterUpdateOfAKeyReplacesTheEarlierOne) {
  ScopedRootLevel level(static_cast<int>(LogLevel::kDebug));
  LogCapture capture;
  MetaStoreUpdates updates;
  updates.AddPut(Key("k"), Value("v"), Value("before"));
  MetaStoreUpdate& entry = updates.AddDelete(Key("k"));
  EXPECT_EQ(updates.GetCount(), 1u);
  EXPECT_TRUE(entry.IsDelete());
  EXPECT_TRUE(entry.GetValue().IsDeleted());
  EXPECT_FALSE(entry.GetPreviousValue());
  EXPECT_EQ(
      capture.Count(
          "Overwriting an existing update put: [App|1](\"k\") -> " + kV +
          " / ((\"before\"), sTime=__not_set__, mTime=__not_set__, __not_set__) with delete: [App|1](\"k\") -> " +
          kDeletion + " / <missing>"),
      1)
      << capture.Joined();

  updates.AddPut(Key("k"), Value("v"), Value("p1"));
  updates.AddPut(Key("k"), Value("w"));
  EXPECT_EQ(updates.GetCount(), 1u);
  EXPECT_FALSE(updates.Find(Key("k"))->GetPreviousValue());
  EXPECT_EQ(updates.Find(Key("k"))->GetValue(), Value("w"));

  MetaStoreUpdates withDeleteValue;
  withDeleteValue.AddDelete(BoxedKeyValue::Make(1, T("k"), T("gone"), nullptr));
  EXPECT_EQ(withDeleteValue.Find(Key("k"))->GetValue(), Value("gone"));
}

TEST(MetaStoreUpdates, MergeKeepsThisSetsEntriesAndEmptiesTheOther) {
  MetaStoreUpdates mine;
  mine.AddPut(Key("k2"), Value("mine"));
  mine.AddPut(Key("k3"), Value("mine"));
  MetaStoreUpdates other;
  other.AddPut(Key("k1"), Value("theirs"));
  other.AddPut(Key("k2"), Value("theirs"));
  other.SetOrigin(MetaStoreUpdates::UpdateOrigin::RemoteData);
  other.SetRange(BoxedRange::WholeIndex(1));
  mine.MergeFrom(other);
  EXPECT_EQ(mine.GetCount(), 3u);
  EXPECT_EQ(mine.Find(Key("k1"))->GetValue(), Value("theirs"));
  EXPECT_EQ(mine.Find(Key("k2"))->GetValue(), Value("mine"));
  EXPECT_EQ(mine.Find(Key("k3"))->GetValue(), Value("mine"));
  EXPECT_EQ(other.GetCount(), 0u);
  EXPECT_EQ(other.begin(), other.end());
  EXPECT_EQ(other.GetOrigin(), MetaStoreUpdates::UpdateOrigin::RemoteData);
  EXPECT_TRUE(other.GetRange());
  EXPECT_EQ(mine.GetOrigin(), MetaStoreUpdates::UpdateOrigin::Local);
}

TEST(MetaStoreUpdates, EraseIfAndClear) {
  MetaStoreUpdates updates;
  for (const char* key : {"a", "b", "c", "d"}) {
    updates.AddPut(Key(key), Value("v"));
  }
  updates.AddDelete(Key("e"));
  updates.EraseIf([](const MetaStoreUpdate& update) { return update.IsDelete() || update.GetKey() == Key("b"); });
  EXPECT_EQ(updates.GetCount(), 3u);
  EXPECT_EQ(updates.Find(Key("b")), nullptr);
  EXPECT_EQ(updates.Find(Key("e")), nullptr);
  updates.EraseIf([](const MetaStoreUpdate&) { return true; });
  EXPECT_EQ(updates.GetCount(), 0u);
  EXPECT_EQ(updates.begin(), updates.end());

  updates.AddPut(Key("x"), Value("v"));
  updates.SetRange(BoxedRange::WholeIndex(1));
  updates.SetOrigin(MetaStoreUpdates::UpdateOrigin::RemoteTime);
  updates.Clear();
  EXPECT_EQ(updates.GetCount(), 0u);
  EXPECT_TRUE(updates.GetRange());
  EXPECT_EQ(updates.GetOrigin(), MetaStoreUpdates::UpdateOrigin::RemoteTime);
}

TEST(MetaStoreUpdates, HasAppUpdatesLooksForIndexOne) {
  MetaStoreUpdates updates;
  EXPECT_FALSE(updates.HasAppUpdates());
  updates.AddPut(Key("t", 21), Value("v"));
  updates.AddPut(Key("t", 43), Value("v"));
  updates.AddPut(Key("t", 0), Value("v"));
  EXPECT_FALSE(updates.HasAppUpdates());
  updates.AddDelete(BoxedKey(1, ConstTuple()));
  EXPECT_TRUE(updates.HasAppUpdates());
}

TEST(MetaStoreUpdates, CopiesAreDeepAndMovesEmptyTheSource) {
  MetaStoreUpdates source;
  source.AddPut(Key("a"), Value("v"), Value("p"));
  source.AddDelete(Key("b"));
  source.SetRange(BoxedRange::WholeIndex(1));
  source.SetOrigin(MetaStoreUpdates::UpdateOrigin::ConflictResolution);

  MetaStoreUpdates copy(source);
  source.Find(Key("a"))->GetValue().SetFourthElementByte(1);
  EXPECT_EQ(Texts(copy).size(), 2u);
  EXPECT_FALSE(copy.Find(Key("a"))->GetValue().GetFourthElementByte());
  EXPECT_EQ(copy.GetRange(), source.GetRange());
  EXPECT_EQ(copy.GetOrigin(), MetaStoreUpdates::UpdateOrigin::ConflictResolution);

  MetaStoreUpdates assigned;
  assigned.AddPut(Key("z"), Value("v"));
  assigned = copy;
  EXPECT_EQ(Text(assigned), Text(copy));

  MetaStoreUpdates target;
  target.AddPut(Key("old"), Value("v"));
  target.SetRange(BoxedRange::WholeIndex(5));
  MetaStoreUpdates noRange;
  noRange.AddPut(Key("n"), Value("v"));
  target = std::move(noRange);
  EXPECT_EQ(target.GetCount(), 1u);
  EXPECT_FALSE(target.GetRange());
  EXPECT_EQ(noRange.GetCount(), 0u);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(noRange.begin(), noRange.end());

  MetaStoreUpdates moved(std::move(copy));
  EXPECT_EQ(moved.GetCount(), 2u);
  EXPECT_EQ(copy.GetCount(), 0u);  // NOLINT(bugprone-use-after-move)
  copy.AddPut(Key("again"), Value("v"));
  EXPECT_EQ(copy.GetCount(), 1u);
}

TEST(MetaStoreUpdates, TextForms) {
  MetaStoreUpdates updates;
  EXPECT_EQ(Text(updates), "{\n}\n");
  updates.AddPut(Key("a"), Value("v"));
  EXPECT_EQ(Text(updates), "{\nput: [App|1](\"a\") -> " + kV + " / <missing>\n}\n");
  const std::vector<std::pair<MetaStoreUpdates::UpdateOrigin, std::string>> origins = {
      {MetaStoreUpdates::UpdateOrigin::Local, "Local"},
      {MetaStoreUpdates::UpdateOrigin::RemoteTime, "RemoteTime"},
      {MetaStoreUpdates::UpdateOrigin::RemoteData, "RemoteData"},
      {MetaStoreUpdates::UpdateOrigin::ConflictResolution, "ConflictResolution"},
      {static_cast<MetaStoreUpdates::UpdateOrigin>(9), "ConflictResolution"},
  };
  for (const auto& [origin, name] : origins) {
    std::ostringstream text;
    text << origin;
    EXPECT_EQ(text.str(), name);
  }
  std::ostringstream invalid;
  invalid << MetaStoreUpdate(UpdateOperation{}, Key("a"), Value("v"));
  EXPECT_EQ(invalid.str(), "invalid: [App|1](\"a\") -> " + kV + " / <missing>");
  std::ostringstream outside;
  outside << MetaStoreUpdate(static_cast<UpdateOperation>(7), Key("a"), Value("v"));
  EXPECT_EQ(outside.str().rfind("invalid: ", 0), 0u);
}

std::unique_ptr<StageIterator> IteratorOver(const std::vector<std::string>& keys) {
  std::vector<BoxedKeyValue> entries;
  for (const std::string& key : keys) {
    entries.push_back(BoxedKeyValue::Make(1, T(key), T("v"), nullptr));
  }
  return std::make_unique<StagePersistentIterator>(std::move(entries), std::unique_ptr<IteratorLimiterBase>());
}

TEST(MetaStoreUpdates, AFetchResultGivesPutsFromTheIteratorsPosition) {
  FetchResult result(BoxedRange(T("a"), T("z")), IteratorOver({"a", "b", "c"}), Tuple());
  result.GetIterator()->MoveFirst();
  result.GetIterator()->MoveNext();
  const MetaStoreUpdates updates(result);
  EXPECT_EQ(updates.GetOrigin(), MetaStoreUpdates::UpdateOrigin::RemoteData);
  EXPECT_EQ(updates.GetCount(), 2u);
  EXPECT_EQ(updates.Find(Key("a")), nullptr);
  EXPECT_TRUE(updates.Find(Key("c"))->IsPut());
  EXPECT_FALSE(updates.Find(Key("c"))->GetPreviousValue());
  EXPECT_FALSE(result.GetIterator()->IsValid());
  EXPECT_EQ(*updates.GetRange(), BoxedRange(T("a"), T("z")));

  result.SetRange(BoxedRange(T("a"), T("m")));
  const MetaStoreUpdates exhausted(result);
  EXPECT_EQ(exhausted.GetCount(), 0u);
  EXPECT_EQ(*exhausted.GetRange(), BoxedRange(T("a"), T("m")));

  FetchResult noIterator(BoxedRange(T("a"), T("b")), nullptr, Tuple());
  EXPECT_EQ(MetaStoreUpdates(noIterator).GetCount(), 0u);
}

}  // namespace
