// Conflict detection and resolution of the value-version stage: which pairs
// are real conflicts, which strategy is asked, the default rule, and the
// rejection that carries our transaction out intact.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Common/ExceptionWrapper.h"
#include "LogCapture.h"
#include "MetaStore/Common/ConflictExtendedException.h"
#include "MetaStore/MetaStore/MetaStoreVersion.h"
#include "unit/MetaStore/VersionTestSupport.h"

namespace MetaStoreTest {
namespace {

using MetaStoreCommonTest::T;

BoxedKeyValue Entry(const std::string& key, const std::string& value, std::optional<Version> mTime = Version(1, 1),
                    uint8_t state = kLive) {
  return BoxedKeyValue(App(key), Versioned(value, mTime, state));
}

ConflictedKeyPair Pair(BoxedKeyValue ours, BoxedKeyValue theirs) { return ConflictedKeyPair{ours, theirs}; }

std::string Text(const MetaStoreUpdates& set) {
  std::string text;
  for (const MetaStoreUpdate& update : set) {
    text += (update.IsPut() ? "put " : "delete ") + update.GetKey().Unbox().ToString() + "=" +
            update.GetValue().Unbox().ToString() + (update.GetValue().GetThirdElement() ? " stamped" : "") + ";";
  }
  return text;
}

class ConflictTest : public ::testing::Test {
 protected:
  ConflictTest() { stage.SetConflictResolutionProvider(&provider); }

  bool Resolve(std::vector<ConflictedKeyPair> pairs, std::vector<BoxedKeyValue> ours,
               std::vector<BoxedKeyValue> theirs, ConflictResolutionPolicy policy = 0) {
    return stage.Resolve(std::move(pairs), std::move(ours), std::move(theirs), policy, &resolution);
  }
  uint32_t Register(const std::string& name, std::function<bool(const ConstTuple&)> filter) {
    return stage.RegisterResolutionStrategy(filter, std::make_shared<StrategyRef>(name));
  }

  Logger parent{"MetaStore"};
  MetaStoreVersion stage{parent, 7, false};
  ScriptedProvider provider;
  std::vector<MetaStoreUpdates> resolution;
};

TEST_F(ConflictTest, EqualPutsAreNoConflictWhateverTheirVersions) {
  LogCapture log("MetaStore.Version");
  Register("s", [](const ConstTuple&) { return true; });
  EXPECT_FALSE(Resolve({Pair(Entry("k", "v", Version(1, 1)), Entry("k", "v", Version(2, 9)))}, {Entry("k", "v")},
                       {Entry("k", "v")}));
  EXPECT_TRUE(resolution.empty());
  EXPECT_TRUE(provider.calls.empty());
  EXPECT_EQ(log.Count("Conflict detected"), 0);
}

TEST_F(ConflictTest, DeletionRecordsConflictEvenWithEqualBytes) {
  LogCapture log("MetaStore.Version");
  // Ours deleted, theirs put the same bytes: a conflict; the default keeps our delete.
  EXPECT_TRUE(Resolve({Pair(Entry("k", "v", Version(1, 1), kDeleted), Entry("k", "v"))}, {}, {}));
  ASSERT_EQ(resolution.size(), 1u);
  EXPECT_EQ(Text(resolution[0]), "delete " + T("k").ToString() + "=" + T("v").ToString() + ";");
  EXPECT_EQ(log.Count("Conflict detected our=KeyValueUpdate2(DELETE, "), 1) << log.Joined();

  // Versions read node first, as everywhere.
  log.Clear();
  resolution.clear();
  EXPECT_TRUE(Resolve({Pair(Entry("k", "v", Version(2, 9), kDeleted), Entry("k", "w", Version(3, 5)))}, {}, {}));
  EXPECT_EQ(log.Count(", " + Version(2, 9).ToString() + "), their=KeyValueUpdate2(PUT, "), 1) << log.Joined();
  EXPECT_EQ(log.Count(", " + Version(3, 5).ToString() + ")"), 1) << log.Joined();
}

TEST_F(ConflictTest, TwoDeletionsOfOneRecordAreNoConflictUnlessAStrategySettlesThem) {
  LogCapture log("MetaStore.Version");
  const std::vector<std::pair<BoxedKeyValue, BoxedKeyValue>> deletions = {
      {Entry("k", "a", Version(1, 1), kDeleted), Entry("k", "b", Version(2, 2), kDeleted)},
      {Entry("k", "", Version(7, 40), kDeleted), Entry("k", "", Version(3, 5), kDeleted)},
      {Entry("k", "same", Version(7, 40), kDeleted), Entry("k", "same", Version(7, 40), kDeleted)},
      {Entry("k", "v", std::nullopt, kDeleted), Entry("k", "w", Version(3, 5), kDeleted)},
  };
  // No strategy takes the key, or the one that does answers nothing: the
  // deletion applies, also under the rejecting policy.
  const auto expectSettledAsDeletion = [&] {
    for (const auto& [ours, theirs] : deletions) {
      SCOPED_TRACE(ours.ToString() + " / " + theirs.ToString());
      for (const ConflictResolutionPolicy policy : {ConflictResolutionPolicy{0}, kConflictPolicyReject}) {
        EXPECT_FALSE(Resolve({Pair(ours, theirs)}, {ours}, {theirs}, policy));
      }
    }
    EXPECT_TRUE(resolution.empty());
  };
  Register("other", [](const ConstTuple& key) { return key.ToString() == T("other").ToString(); });
  expectSettledAsDeletion();
  EXPECT_TRUE(provider.calls.empty());
  EXPECT_EQ(log.Count("Conflict detected"), 0) << log.Joined();
  const uint32_t silent = Register("silent", [](const ConstTuple&) { return true; });
  expectSettledAsDeletion();
  EXPECT_EQ(provider.calls.size(), deletions.size() * 2);
  stage.DeregisterResolutionStrategy(silent);

  // A strategy that takes the key sees the pair (it may be half of a move)
  // and its answer settles it.
  provider.calls.clear();
  Register("s", [](const ConstTuple&) { return true; });
  KeyValueUpdate settled;
  settled.operation = KeyStoreOperation::Put;
  settled.key = T("k");
  settled.value = T("kept");
  provider.answers["s"] = {{settled}};
  EXPECT_TRUE(Resolve({Pair(deletions[0].first, deletions[0].second)}, {deletions[0].first}, {deletions[0].second},
                      kConflictPolicyReject));
  EXPECT_EQ(provider.calls, std::vector<std::string>{"s"});
  ASSERT_EQ(provider.seenConflicts.size(), 1u);
  EXPECT_EQ(provider.seenConflicts[0].first.operation, KeyStoreOperation::Delete);
  EXPECT_EQ(provider.seenConflicts[0].second.operation, KeyStoreOperation::Delete);
  ASSERT_EQ(resolution.size(), 1u);
  EXPECT_EQ(Text(resolution[0]), "put " + T("k").ToString() + "=" + T("kept").ToString() + ";");
}

TEST_F(ConflictTest, BesideARealConflictADeletionPairGoesAsTheirDeletion) {
  LogCapture log("MetaStore.Version");
  const BoxedKeyValue ourDeletion = Entry("k", "a", Version(1, 1), kDeleted);
  const BoxedKeyValue theirDeletion = Entry("k", "", Version(2, 2), kDeleted);
  EXPECT_TRUE(Resolve({Pair(ourDeletion, theirDeletion), Pair(Entry("j", "1"), Entry("j", "2"))},
                      {ourDeletion, Entry("j", "1")}, {theirDeletion, Entry("j", "2")}));
  ASSERT_EQ(resolution.size(), 1u);
  // The real conflict by the default rule, their deletion with it.
  EXPECT_EQ(Text(resolution[0]), "put " + T("j").ToString() + "=" + T("2").ToString() + ";delete " +
                                     T("k").ToString() + "=" + T("").ToString() + ";");
  EXPECT_EQ(log.Count("Conflict detected"), 1) << log.Joined();
  // The rejecting policy still rejects the real one.
  EXPECT_THROW(Resolve({Pair(ourDeletion, theirDeletion), Pair(Entry("j", "1"), Entry("j", "2"))},
                       {ourDeletion, Entry("j", "1")}, {theirDeletion, Entry("j", "2")}, kConflictPolicyReject),
               ConflictExtendedException);
}

TEST_F(ConflictTest, TheDefaultRuleLetsTheirChangesWinUnlessWeDeleted) {
  EXPECT_TRUE(Resolve({Pair(Entry("a", "ours", Version(1, 1), kDeleted), Entry("a", "theirs")),
                       Pair(Entry("b", "ours"), Entry("b", "theirs"))},
                      {Entry("a", "ours", Version(1, 1), kDeleted), Entry("b", "ours"), Entry("x", "mine")},
                      {Entry("a", "theirs"), Entry("b", "theirs"), Entry("y", "other")}));
  ASSERT_EQ(resolution.size(), 1u);
  EXPECT_EQ(resolution[0].GetOrigin(), MetaStoreUpdates::UpdateOrigin::Local);
  EXPECT_FALSE(resolution[0].GetRange());
  // Key order; no versions carried over; our other update not repeated.
  EXPECT_EQ(Text(resolution[0]), "delete " + T("a").ToString() + "=" + T("ours").ToString() + ";put " +
                                     T("b").ToString() + "=" + T("theirs").ToString() + ";put " + T("y").ToString() +
                                     "=" + T("other").ToString() + ";");
  for (const MetaStoreUpdate& update : resolution[0]) {
    EXPECT_EQ(update.GetKey().GetIndexId(), BoxedIndex::App);
    EXPECT_FALSE(update.GetPreviousValue());
  }

  resolution.clear();
  EXPECT_TRUE(Resolve({Pair(Entry("k", "1"), Entry("k", "2"))}, {Entry("k", "1")}, {}));
  ASSERT_EQ(resolution.size(), 1u);
  EXPECT_EQ(resolution[0].GetCount(), 1u);
}

TEST_F(ConflictTest, StrategiesAreAskedInRegistrationOrderWhenTheirFilterTakesAKey) {
  Register("never", [](const ConstTuple&) { return false; });
  Register("first", [](const ConstTuple& key) { return key.ToString() == T("k").ToString(); });
  Register("second", [](const ConstTuple&) { return true; });
  KeyValueUpdate settle;
  settle.key = T("k");
  settle.value = T("settled");
  settle.version = Version(5, 5);
  provider.answers["second"] = {{settle}};

  // The first answers nothing: the second is asked and settles.
  EXPECT_TRUE(
      Resolve({Pair(Entry("other", "1"), Entry("other", "2")), Pair(Entry("k", "1", std::nullopt), Entry("k", "2"))},
              {Entry("k", "1", std::nullopt)}, {Entry("k", "2")}));
  EXPECT_EQ(provider.calls, (std::vector<std::string>{"first", "second"}));
  ASSERT_EQ(resolution.size(), 1u);
  EXPECT_EQ(Text(resolution[0]), "put " + T("k").ToString() + "=" + T("settled").ToString() + ";");
  // What the strategy read: our entry without mTime has the nil version.
  ASSERT_EQ(provider.seenOurs.size(), 1u);
  EXPECT_EQ(provider.seenOurs[0].version, Version());
  EXPECT_EQ(provider.seenConflicts.size(), 2u);

  // When the first answers, the second is not asked.
  provider.calls.clear();
  provider.answers["first"] = {{settle}, {settle}};
  resolution.clear();
  EXPECT_TRUE(Resolve({Pair(Entry("k", "1"), Entry("k", "2"))}, {}, {}));
  EXPECT_EQ(provider.calls, std::vector<std::string>{"first"});
  EXPECT_EQ(resolution.size(), 2u);
}

TEST_F(ConflictTest, ADeregisteredStrategyIsNoLongerAsked) {
  const uint32_t first = Register("first", [](const ConstTuple&) { return true; });
  const uint32_t second = Register("second", [](const ConstTuple&) { return true; });
  EXPECT_EQ(second, first + 1);
  stage.DeregisterResolutionStrategy(first);
  stage.DeregisterResolutionStrategy(99);
  EXPECT_TRUE(Resolve({Pair(Entry("k", "1"), Entry("k", "2"))}, {}, {}));
  EXPECT_EQ(provider.calls, std::vector<std::string>{"second"});
}

TEST_F(ConflictTest, UnderTheRejectingPolicyOurTransactionTravelsInTheException) {
  LogCapture log("MetaStore.Version");
  std::vector<BoxedKeyValue> ours = {Entry("k", "1"), Entry("j", "2", Version(3, 4), kDeleted)};
  try {
    Resolve({Pair(Entry("k", "1"), Entry("k", "2"))}, ours, {Entry("k", "2")}, kConflictPolicyReject);
    ADD_FAILURE() << "not rejected";
  } catch (const ConflictExtendedException& e) {
    ASSERT_EQ(e.GetConflicts().size(), 2u);
    EXPECT_EQ(e.GetConflicts()[0].ToString(), ours[0].ToString());
    EXPECT_EQ(e.GetConflicts()[1].ToString(), ours[1].ToString());
    const auto* wrapper = dynamic_cast<const ExceptionWrapperBase*>(&e);
    ASSERT_NE(wrapper, nullptr);
    EXPECT_EQ(std::string(wrapper->GetOriginalMessage()), ours[0].ToString() + "; " + ours[1].ToString() + "; ");
    // A captured copy keeps the list.
    try {
      std::rethrow_exception(wrapper->ToExceptionPtr());
    } catch (const ConflictException& copy) {
      EXPECT_EQ(dynamic_cast<const ConflictExtendedException&>(copy).GetConflicts().size(), 2u);
    }
  }
  EXPECT_TRUE(resolution.empty());
  // Any other policy settles by default.
  EXPECT_TRUE(Resolve({Pair(Entry("k", "1"), Entry("k", "2"))}, {}, {}, 2));
}

TEST_F(ConflictTest, AFailingStrategyFailsTheCallAndAppendsNothing) {
  Register("s", [](const ConstTuple&) { return true; });
  provider.failure = [] { throw TimeoutException("no answer"); };
  EXPECT_THROW(Resolve({Pair(Entry("k", "1"), Entry("k", "2"))}, {}, {}), TimeoutException);
  EXPECT_TRUE(resolution.empty());

  // An empty filter cannot be asked.
  stage.RegisterResolutionStrategy(ConflictResolvable::KeyFilter(), std::make_shared<StrategyRef>("x"));
  provider.failure = nullptr;
  stage.DeregisterResolutionStrategy(0);
  EXPECT_THROW(Resolve({Pair(Entry("k", "1"), Entry("k", "2"))}, {}, {}), std::bad_function_call);
}

}  // namespace
}  // namespace MetaStoreTest
