// The store chain: what each small store does to the records that pass, the
// absorb windows on a timer dispatcher driven by a manual clock, and the
// queries that travel the chain.
#include "Audit/Stores/AuditorStore.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Audit/Stores/AuditorAbsorbStore.h"
#include "Audit/Stores/AuditorDebugStore.h"
#include "Audit/Stores/AuditorEnrichmentStore.h"
#include "Audit/Stores/AuditorInMemStore.h"
#include "Audit/Utils/Json/AuditJson.h"
#include "Common/Time/TimeProvider.h"
#include "Common/Time/TimerDispatcher.h"
#include "LogCapture.h"
#include "ManualClock.h"

namespace {

using Type = AuditOperation::Type;
using namespace std::chrono_literals;

// Five minutes, crossed only by moving a manual clock, so no test waits in real time.
constexpr std::chrono::milliseconds kWindow = 300000ms;

// Gives the timer dispatcher its notion of now. The clock is borrowed, not owned, so it must
// outlive the dispatcher that holds this provider. Moving the clock alone runs no timer; the
// dispatcher has to be advanced afterwards.
class ManualTimeProvider : public TimeProvider {
 public:
  explicit ManualTimeProvider(const ManualClock* clock) : clock_(clock) {}
  int64_t Now() override { return clock_->Elapsed().count(); }

 private:
  const ManualClock* clock_;
};

// Unless a test says otherwise, all records carry the same file id and no target, so two of them
// differ only in the time, type and path passed in.
std::unique_ptr<AuditRecord> Record(uint64_t time, Type type, const std::string& path,
                                    std::optional<std::string> target = std::nullopt, FileId id = FileId(3, 4)) {
  std::optional<AuditOperation::Path> targetPath;
  if (target) {
    targetPath = *target;
  }
  return std::make_unique<AuditRecord>(time, AuditOperation(type, id, path, targetPath));
}

/// A chain of the stores under test, in order, ending in an in-memory store
/// that sees what passed.
class Chain {
 public:
  // Takes the address of clock_ for the dispatcher's time provider, which relies on clock_ being
  // declared, and so constructed, before dispatcher_.
  explicit Chain(std::vector<std::unique_ptr<AuditorStore>> stores)
      : dispatcher_("AuditorTimerDispatcher", std::make_unique<ManualTimeProvider>(&clock_)) {
    stores_ = std::move(stores);
    auto sink = std::make_unique<AuditorInMemStore>();
    // The raw pointer is taken before ownership moves into the vector; it stays valid because the
    // vector moves the unique_ptrs and not the stores themselves.
    sink_ = sink.get();
    stores_.push_back(std::move(sink));
    // Links each store to its successor. With an empty input the sink is the only element, the
    // loop does nothing and the sink is also the front.
    for (size_t i = 1; i < stores_.size(); ++i) {
      stores_[i - 1]->SetNext(stores_[i].get());
    }
    for (const auto& store : stores_) {
      store->Init({nullptr, &dispatcher_});
    }
  }

  void Put(std::unique_ptr<AuditRecord> record) { stores_.front()->Put(std::move(record)); }
  // Asks the sink directly, bypassing the stores under test, so a fault in forwarding queries
  // cannot hide what was stored. The upper bound is exclusive, so a record stamped UINT64_MAX
  // would not show up.
  AuditRecords Passed() { return sink_->Get({0, UINT64_MAX}, {UINT64_MAX}); }
  // Enters at the front, unlike Passed(), so the query goes through every store that precedes the
  // sink.
  AuditRecords Get(uint64_t from, uint64_t to, uint64_t count) { return stores_.front()->Get({from, to}, {count}); }
  // The clock moves first: the dispatcher compares its timers with the clock's current time, and
  // advancing it before the clock would leave a timer that has just become due unfired.
  void Elapse(std::chrono::milliseconds by) {
    clock_.Advance(by);
    dispatcher_.Advance();
  }

 private:
  // The order of these members matters. Destruction runs in reverse, so the stores go while the
  // dispatcher holding their timers is still alive, and the dispatcher goes before the clock its
  // provider reads.
  ManualClock clock_;
  TimerDispatcher dispatcher_;
  std::vector<std::unique_ptr<AuditorStore>> stores_;
  AuditorInMemStore* sink_ = nullptr;
};

// Filled with push_back because a braced list of unique_ptrs would have to copy them.
std::vector<std::unique_ptr<AuditorStore>> Absorbing() {
  std::vector<std::unique_ptr<AuditorStore>> stores;
  stores.push_back(std::make_unique<AuditorAbsorbStore>(kWindow));
  return stores;
}

// Keeps the order of the records, so comparing the result checks sequence as well as number.
std::vector<Type> Types(const AuditRecords& records) {
  std::vector<Type> types;
  for (const AuditRecord& record : records) {
    types.push_back(record.operation.action);
  }
  return types;
}

TEST(AuditorEnrichmentStoreTest, OverwritesVersionUserDeviceAndSource) {
  std::vector<std::unique_ptr<AuditorStore>> stores;
  stores.push_back(
      std::make_unique<AuditorEnrichmentStore>("u1", "Ann", "host", "Linux", "6.1", "K", "uuid-1", "7"));
  Chain chain(std::move(stores));
  auto record = Record(10, Type::Move, "/a", "/b");
  // The record arrives with every one of these fields already set, which proves that the store
  // replaces values and does not merely fill in blanks.
  record->schemaVersion = "0.9";
  record->user = {"x", "y"};
  record->device = {"h", "o", "v"};
  record->event = {"k", "u", "n"};
  chain.Put(std::move(record));

  const AuditRecords passed = chain.Passed();
  ASSERT_EQ(passed.size(), 1U);
  EXPECT_EQ(passed[0].schemaVersion, "1.1");
  EXPECT_EQ(passed[0].user, (AuditUser{"u1", "Ann"}));
  EXPECT_EQ(passed[0].device, (AuditDevice{"host", "Linux", "6.1"}));
  EXPECT_EQ(passed[0].event, (AuditEventSource{"K", "uuid-1", "7"}));
  EXPECT_EQ(passed[0].operation, AuditOperation(Type::Move, FileId(3, 4), "/a", AuditOperation::Path("/b")));
  EXPECT_EQ(passed[0].timestamp, 10U);
}

TEST(AuditorDebugStoreTest, LogsEachRecordsTextAndPassesItOn) {
  LogCapture capture("AuditorDebugStore");
  std::vector<std::unique_ptr<AuditorStore>> stores;
  stores.push_back(std::make_unique<AuditorDebugStore>());
  Chain chain(std::move(stores));
  auto record = Record(5, Type::FileCreate, "/f");
  // The expected text is rendered before the record is moved into the chain, since the pointer is
  // null afterwards.
  const std::string text = AuditJson::ToText(*record);
  chain.Put(std::move(record));

  EXPECT_EQ(capture.Count(Poco::Message::PRIO_DEBUG, text), 1) << capture.Joined();
  EXPECT_EQ(chain.Passed().size(), 1U);
}

// One row of puts and the types expected to reach the sink, in order. For example, read, write,
// write on one path gives read, write: the first of each type passes and the second write is
// dropped.
struct AbsorbCase {
  const char* name;
  std::vector<std::pair<Type, std::string>> puts;
  std::vector<Type> passed;
};

TEST(AuditorAbsorbStoreTest, DropsRepeatsOfAbsorbableTypesOnAPathInOneWindow) {
  const std::vector<AbsorbCase> cases = {
      {"second read of a path", {{Type::FileRead, "/p"}, {Type::FileRead, "/p"}}, {Type::FileRead}},
      {"read then write then write",
       {{Type::FileRead, "/p"}, {Type::FileWritten, "/p"}, {Type::FileWritten, "/p"}},
       {Type::FileRead, Type::FileWritten}},
      {"other path is another key",
       {{Type::FileRead, "/p"}, {Type::FileRead, "/q"}},
       {Type::FileRead, Type::FileRead}},
      {"attributes and pins",
       {{Type::ExtendedAttributeSet, "/p"},
        {Type::ExtendedAttributeSet, "/p"},
        {Type::ExtendedAttributeDelete, "/p"},
        {Type::ExtendedAttributeDelete, "/p"},
        {Type::Pin, "/p"},
        {Type::Pin, "/p"},
        {Type::Unpin, "/p"},
        {Type::Unpin, "/p"}},
       {Type::ExtendedAttributeSet, Type::ExtendedAttributeDelete, Type::Pin, Type::Unpin}},
      {"never absorbed types",
       {{Type::FileCreate, "/p"},
        {Type::FileCreate, "/p"},
        {Type::FileDelete, "/p"},
        {Type::FileDelete, "/p"},
        {Type::DirectoryCreate, "/p"},
        {Type::DirectoryCreate, "/p"},
        {Type::DirectoryDelete, "/p"},
        {Type::DirectoryDelete, "/p"},
        {Type::Move, "/p"},
        {Type::Move, "/p"},
        {Type::SymlinkCreate, "/p"},
        {Type::SymlinkCreate, "/p"},
        {Type::PreHydrate, "/p"},
        {Type::PreHydrate, "/p"}},
       {Type::FileCreate, Type::FileCreate, Type::FileDelete, Type::FileDelete, Type::DirectoryCreate,
        Type::DirectoryCreate, Type::DirectoryDelete, Type::DirectoryDelete, Type::Move, Type::Move,
        Type::SymlinkCreate, Type::SymlinkCreate, Type::PreHydrate, Type::PreHydrate}},
      {"a create between reads does not reset",
       {{Type::FileRead, "/p"}, {Type::FileCreate, "/p"}, {Type::FileRead, "/p"}},
       {Type::FileRead, Type::FileCreate}},
  };
  for (const AbsorbCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new chain for each case, because nearly every case uses "/p" and an absorb store carried
    // over would still remember the reads of the case before.
    Chain chain(Absorbing());
    // Only the record timestamps rise here. The chain's clock stands still, so all puts of a case
    // fall into one window.
    uint64_t time = 1;
    for (const auto& [type, path] : c.puts) {
      chain.Put(Record(time++, type, path));
    }
    EXPECT_EQ(Types(chain.Passed()), c.passed);
  }
}

TEST(AuditorAbsorbStoreTest, KeyIsThePathAndTypeOnlyAndTheDropIsLogged) {
  LogCapture capture("AuditAbsorbStore");
  Chain chain(Absorbing());
  chain.Put(Record(1, Type::FileRead, "/p", std::nullopt, FileId(1, 1)));
  // Differs from the first record in time, target and file id, and matches it in type and path
  // alone. That it is still dropped shows that the other fields are no part of the key.
  auto repeat = Record(2, Type::FileRead, "/p", std::string("/other"), FileId(9, 9));
  const std::string text = AuditJson::ToText(*repeat);
  chain.Put(std::move(repeat));

  const AuditRecords passed = chain.Passed();
  ASSERT_EQ(passed.size(), 1U);
  // The survivor is the first record; the later one neither replaces nor updates it.
  EXPECT_EQ(passed[0].timestamp, 1U);
  EXPECT_EQ(capture.Count(Poco::Message::PRIO_DEBUG, "Absorbing record: " + text), 1) << capture.Joined();
}

// Windows follow the dispatcher's clock and not the record timestamps. At 299999 ms record 2 is
// dropped; at 300000 the window closes, so 3 passes and 4 is dropped; at 600000 it closes again
// and 5 passes.
TEST(AuditorAbsorbStoreTest, EachWindowLetsTheFirstRepeatThroughAgain) {
  Chain chain(Absorbing());
  chain.Put(Record(1, Type::FileRead, "/p"));
  chain.Elapse(kWindow - 1ms);
  chain.Put(Record(2, Type::FileRead, "/p"));  // same window: dropped
  chain.Elapse(1ms);                           // the window closes
  chain.Put(Record(3, Type::FileRead, "/p"));
  chain.Put(Record(4, Type::FileRead, "/p"));
  chain.Elapse(kWindow);
  chain.Put(Record(5, Type::FileRead, "/p"));

  std::vector<uint64_t> times;
  for (const AuditRecord& record : chain.Passed()) {
    times.push_back(record.timestamp);
  }
  EXPECT_EQ(times, (std::vector<uint64_t>{1, 3, 5}));
}

TEST(AuditorAbsorbStoreTest, DestructionRemovesTheWindowTimer) {
  ManualClock clock;
  TimerDispatcher dispatcher("AuditorTimerDispatcher", std::make_unique<ManualTimeProvider>(&clock));
  // The store's timer takes the lowest free handle of the fresh dispatcher.
  const TimerDispatcher::Handle handle = 0;
  {
    AuditorAbsorbStore store(kWindow);
    store.Init({nullptr, &dispatcher});
    ASSERT_TRUE(dispatcher.HasTimer(handle));
    // Stopping leaves the timer registered; it is the destructor, at the end of this block, that
    // removes it.
    store.Stop();
    EXPECT_TRUE(dispatcher.HasTimer(handle));
  }
  EXPECT_FALSE(dispatcher.HasTimer(handle));
  clock.Advance(kWindow);
  dispatcher.Advance();  // no callback of the destroyed store runs
}

// Ranges are half-open: from 20 to 40 yields 20 and 30, while a range ending at 10 misses the
// record at 10. The limit is applied from the earliest match, so a count of 2 over everything
// yields 10 and 20.
TEST(AuditorInMemStoreTest, AnswersTimeRangesEarliestFirst) {
  struct QueryCase {
    const char* name;
    uint64_t from;
    uint64_t to;
    uint64_t count;
    std::vector<uint64_t> times;
  };
  // Records at 10, 20, 30, 40, 50.
  const std::vector<QueryCase> cases = {
      {"everything", 0, 100, 100, {10, 20, 30, 40, 50}},
      {"limit keeps the earliest", 0, 100, 2, {10, 20}},
      {"before the first", 0, 10, 10, {}},
      {"after the last", 51, 100, 10, {}},
      {"from inclusive, to exclusive", 20, 40, 10, {20, 30}},
      {"from the last", 50, 51, 10, {50}},
      {"starts inside, ends past", 35, 1000, 10, {40, 50}},
      {"limit zero", 0, 100, 0, {}},
      {"empty range", 30, 30, 10, {}},
  };
  // With no stores passed in, the in-memory store is the front of the chain and answers the
  // queries itself.
  Chain chain({});
  for (uint64_t time = 10; time <= 50; time += 10) {
    chain.Put(Record(time, Type::FileCreate, "/f"));
  }
  for (const QueryCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint64_t> times;
    for (const AuditRecord& record : chain.Get(c.from, c.to, c.count)) {
      times.push_back(record.timestamp);
    }
    EXPECT_EQ(times, c.times);
  }
}

// The store is used bare, without Init or a successor, so an empty result here needs neither.
TEST(AuditorInMemStoreTest, EmptyStoreAnswersNothing) {
  AuditorInMemStore store;
  EXPECT_TRUE(store.Get({0, UINT64_MAX}, {10}).empty());
}

TEST(AuditorStoreChainTest, QueriesTravelDownAndAChainWithoutAnAnsweringStoreFindsNothing) {
  // The dispatcher outlives the store whose timer it holds.
  ManualClock clock;
  TimerDispatcher dispatcher("AuditorTimerDispatcher", std::make_unique<ManualTimeProvider>(&clock));
  AuditorEnrichmentStore enrichment("u", "n", "h", "o", "v", "k", "id", "1");
  AuditorDebugStore debug;
  AuditorAbsorbStore absorb(kWindow);
  enrichment.SetNext(&debug);
  debug.SetNext(&absorb);
  // Only the absorb store is initialised, as it is the one that needs the dispatcher for its
  // window timer. The other two forward without it.
  absorb.Init({nullptr, &dispatcher});
  enrichment.Put(Record(10, Type::FileCreate, "/f"));
  // The absorb store has no successor yet, so the record at 10 drops off the end of the chain and
  // the query comes back empty instead of failing.
  EXPECT_TRUE(enrichment.Get({0, UINT64_MAX}, {10}).empty());

  AuditorInMemStore memory;
  // Attaching the memory store later does not bring back the record at 10; only what is put from
  // now on can be found, hence the single result at 20.
  absorb.SetNext(&memory);
  enrichment.Put(Record(20, Type::FileCreate, "/g"));
  const AuditRecords found = enrichment.Get({0, UINT64_MAX}, {10});
  ASSERT_EQ(found.size(), 1U);
  EXPECT_EQ(found[0].timestamp, 20U);
  // The user id was set by the first store, so the record found at the end did travel the whole
  // chain.
  EXPECT_EQ(found[0].user.id, "u");
}

}  // namespace
