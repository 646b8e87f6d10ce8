#include <string>
#include <vector>

#include <Poco/Logger.h>
#include <gtest/gtest.h>

#include "BoxedTestSupport.h"
#include "MetaStore/Common/ConflictResolver.h"

using namespace MetaStoreCommonTest;

namespace {

KeyValueUpdate Update(KeyStoreOperation operation, const std::string& key, const std::string& value,
                      uint64_t counter) {
  KeyValueUpdate update;
  update.operation = operation;
  update.key = T(key);
  update.value = value.empty() ? Tuple() : T(value);
  update.version = Version(7, counter);
  return update;
}

KeyValueUpdate Put(const std::string& key, const std::string& value = "v", uint64_t counter = 1) {
  return Update(KeyStoreOperation::Put, key, value, counter);
}

KeyValueUpdate Del(const std::string& key, uint64_t counter = 1) {
  return Update(KeyStoreOperation::Delete, key, "", counter);
}

// "op key=value@version" per update, for comparing whole lists.
std::vector<std::string> Texts(const TransactionUpdates& updates) {
  std::vector<std::string> texts;
  for (const KeyValueUpdate& update : updates) {
    texts.push_back(std::string(update.operation == KeyStoreOperation::Put ? "put " : "del ") +
                    update.key.ToString() + "=" + update.value.ToString() + "@" + update.version.ToString());
  }
  return texts;
}

ConflictResolver Provider(TransactionConflicts conflicts, TransactionUpdates theirs, TransactionUpdates ours) {
  ConflictResolver provider;
  provider.SetConflicts(std::move(conflicts));
  provider.SetTheirUpdates(std::move(theirs));
  provider.SetOurUpdates(std::move(ours));
  return provider;
}

TEST(ConflictResolver, NonConflictingUpdatesLeaveOutEveryConflictKey) {
  // Pair (ours "a", theirs "b"): both "a" and "b" are conflict keys.
  const ConflictResolver provider =
      Provider({{Put("a"), Put("b")}}, {Put("b", "t", 5), Put("a", "t", 5), Put("c", "t", 5)},
               {Put("a", "o", 3), Del("d", 3), Put("b", "o", 3)});
  EXPECT_EQ(Texts(provider.GetTheirUpdates(false)),
            (std::vector<std::string>{"put (\"c\")=(\"t\")@" + Version(7, 5).ToString()}));
  EXPECT_EQ(Texts(provider.GetOurUpdates(false)),
            (std::vector<std::string>{"del (\"d\")=()@" + Version(7, 3).ToString()}));
  EXPECT_EQ(provider.GetTheirUpdates(true).size(), 3u);
  EXPECT_EQ(Texts(provider.GetOurUpdates(true)),
            (std::vector<std::string>{"put (\"a\")=(\"o\")@" + Version(7, 3).ToString(),
                                      "del (\"d\")=()@" + Version(7, 3).ToString(),
                                      "put (\"b\")=(\"o\")@" + Version(7, 3).ToString()}));
  EXPECT_EQ(provider.GetConflicts().size(), 1u);
}

TEST(ConflictResolver, SettersReplaceAndEmptyTheirArgument) {
  ConflictResolver provider;
  TransactionUpdates first = {Put("x"), Put("y")};
  provider.SetTheirUpdates(std::move(first));
  EXPECT_TRUE(first.empty());  // NOLINT(bugprone-use-after-move)
  TransactionUpdates second = {Put("z")};
  provider.SetTheirUpdates(std::move(second));
  EXPECT_EQ(Texts(provider.GetTheirUpdates(true)),
            (std::vector<std::string>{"put (\"z\")=(\"v\")@" + Version(7, 1).ToString()}));
  TransactionConflicts conflicts = {{Put("z"), Put("z")}};
  provider.SetConflicts(std::move(conflicts));
  EXPECT_TRUE(conflicts.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(provider.GetTheirUpdates(false).empty());
}

TEST(DefaultConflictResolver, OurDeleteSurvivesOtherwiseTheirsWins) {
  struct Case {
    std::string name;
    KeyValueUpdate ours;
    KeyValueUpdate theirs;
    std::string winner;
  };
  const std::string nil = "@" + Version().ToString();
  const std::vector<Case> cases = {
      {"our delete, their put", Del("k", 2), Put("k", "t", 9), "del (\"k\")=()" + nil},
      {"our put, their delete", Put("k", "o", 2), Del("k", 9), "del (\"k\")=()" + nil},
      {"put against put", Put("k", "o", 9), Put("k", "t", 2), "put (\"k\")=(\"t\")" + nil},
      {"delete against delete", Update(KeyStoreOperation::Delete, "k", "ours", 2),
       Update(KeyStoreOperation::Delete, "k", "theirs", 9), "del (\"k\")=(\"ours\")" + nil},
  };
  const DefaultConflictResolver strategy;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ConflictResolver provider = Provider({{c.ours, c.theirs}}, {c.theirs}, {c.ours});
    const std::vector<TransactionUpdates> batches = strategy.ResolveConflict(provider);
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(Texts(batches[0]), (std::vector<std::string>{c.winner}));
  }
}

TEST(DefaultConflictResolver, TheirFreeUpdatesComeFirstAndEveryVersionIsNil) {
  DefaultConflictResolver strategy;
  EXPECT_FALSE(strategy.GetKeyFilter());
  EXPECT_EQ(strategy.GetLogger().name(), "Conflicts.Default");
  const std::string nil = "@" + Version().ToString();

  const ConflictResolver provider = Provider(
      {{Put("b", "o", 4), Put("b", "t", 8)}, {Del("a", 4), Put("a", "t", 8)}},
      {Put("z", "t", 8), Put("b", "t", 8), Put("a", "t", 8), Put("c", "t", 8)}, {Put("b", "o", 4), Del("a", 4)});
  const std::vector<TransactionUpdates> batches = strategy.ResolveConflict(provider);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(Texts(batches[0]), (std::vector<std::string>{"put (\"z\")=(\"t\")" + nil, "put (\"c\")=(\"t\")" + nil,
                                                         "put (\"b\")=(\"t\")" + nil, "del (\"a\")=()" + nil}));

  const ConflictResolver noConflicts = Provider({}, {Put("x", "t", 3), Del("y", 3)}, {});
  const auto plain = strategy.ResolveConflict(noConflicts);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(Texts(plain[0]), (std::vector<std::string>{"put (\"x\")=(\"t\")" + nil, "del (\"y\")=()" + nil}));

  const auto nothing = strategy.ResolveConflict(ConflictResolver());
  ASSERT_EQ(nothing.size(), 1u);
  EXPECT_TRUE(nothing[0].empty());
}

}  // namespace
