/*
 * Drives a cache transaction over a TransactionKeyStore and checks what the store beneath holds,
 * what reads through the key store show and which listener hooks ran. Changes made through the key
 * store are held there until Commit passes them down or Rollback drops them, so the tests read the
 * store beneath directly to tell held changes from written ones. Listeners follow the same steps:
 * a counter saves its value at Begin and takes it back on Rollback. The fixture tests run over
 * both kinds of store, while the failing commit and the on-disk check need LMDB.
 */
#include "BlockStore/CacheStore/CacheTransaction.h"

#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BlockStore/CacheStore/TransactionKeyStore.h"
#include "CacheStoreTestSupport.h"
#include "KeyStoreTestSupport.h"

namespace {

using BlockStore::CacheTransaction;
using BlockStore::CacheTransactionListener;
using BlockStore::TransactionalCounter;
using cachestore_test::Beneath;
using cachestore_test::StoreMaker;
using keystore_test::Bytes;
using keystore_test::Text;
using keystore_test::TupleBytes;

// Encodes the name as a one-element tuple, because the stores beneath order their keys with a
// TupleComparator.
std::string K(const std::string& name) { return TupleBytes({TupleElement(name)}); }

// Appends name and step to a log that several listeners can share, so that one vector shows the
// order of calls across all of them. The log is not owned and has to outlive the hooks.
class RecordingListener : public CacheTransactionListener {
 public:
  explicit RecordingListener(std::vector<std::string>* log, std::string name) : log_(log), name_(std::move(name)) {}
  void OnBegin() override { log_->push_back(name_ + ".begin"); }
  void OnCommit() override { log_->push_back(name_ + ".commit"); }
  void OnRollback() override { log_->push_back(name_ + ".rollback"); }

 private:
  std::vector<std::string>* log_;
  std::string name_;
};

class CacheTransactionTest : public ::testing::TestWithParam<Beneath> {
 protected:
  CacheTransactionTest()
      : maker_(GetParam()),
        keyStore_(std::make_shared<TransactionKeyStore>(maker_.Function())),
        transaction_(keyStore_) {}

  // Reads past the key store, so a change that is still held does not show here. An absent key
  // gives nullopt, which keeps it apart from a key with an empty value.
  std::optional<std::string> Beneath(const std::string& name) {
    const auto& store = keyStore_->GetStore();
    if (!store->Exists(Bytes(K(name)), nullptr)) {
      return std::nullopt;
    }
    MutableBuffer buffer;
    return Text(store->Get(Bytes(K(name)), &buffer, nullptr));
  }

  // The order of these members matters: the key store is built from a function that captures the
  // maker's address, and the transaction is built from the key store.
  StoreMaker maker_;
  std::shared_ptr<TransactionKeyStore> keyStore_;
  CacheTransaction transaction_;
};

TEST_P(CacheTransactionTest, CommitWritesEachKeyOnceInItsLastState) {
  // Put straight into the store beneath, so the delete below has a committed record to remove.
  keyStore_->GetStore()->Put(Bytes(K("doomed")), Bytes("v"));
  transaction_.Begin();
  EXPECT_TRUE(transaction_.IsActive());
  keyStore_->Put(Bytes(K("twice")), Bytes("first"));
  keyStore_->Put(Bytes(K("twice")), Bytes("second"));
  // A key that is put and deleted within one transaction ends as a delete, so its value never
  // shows beneath.
  keyStore_->Put(Bytes(K("short")), Bytes("lived"));
  keyStore_->Delete(Bytes(K("short")));
  keyStore_->Delete(Bytes(K("doomed")));
  // Before the commit even the first value of the key is absent beneath.
  EXPECT_EQ(Beneath("twice"), std::nullopt);
  transaction_.Commit();
  EXPECT_FALSE(transaction_.IsActive());
  EXPECT_EQ(Beneath("twice"), "second");
  EXPECT_EQ(Beneath("short"), std::nullopt);
  EXPECT_EQ(Beneath("doomed"), std::nullopt);
  // Nothing is held any more: a rollback now changes nothing beneath.
  transaction_.Begin();
  transaction_.Rollback();
  EXPECT_EQ(Beneath("twice"), "second");
}

TEST_P(CacheTransactionTest, RollbackRestoresTheStateBeforeBegin) {
  keyStore_->GetStore()->Put(Bytes(K("k")), Bytes("before"));
  transaction_.Begin();
  keyStore_->Put(Bytes(K("k")), Bytes("during"));
  keyStore_->Put(Bytes(K("n")), Bytes("during"));
  transaction_.Rollback();
  MutableBuffer buffer;
  // Read through the key store this time: the held "during" has to be gone, so that the value
  // beneath shows again.
  EXPECT_EQ(Text(keyStore_->Get(Bytes(K("k")), &buffer, nullptr)), "before");
  EXPECT_FALSE(keyStore_->Exists(Bytes(K("n")), nullptr));
}

TEST_P(CacheTransactionTest, ChangesMadeOutsideATransactionJoinTheNextOne) {
  // The key store holds changes even when no transaction is open. Begin neither writes nor drops
  // them, so the rollback takes "1" away although it was put before Begin.
  keyStore_->Put(Bytes(K("early")), Bytes("1"));
  transaction_.Begin();
  transaction_.Rollback();
  EXPECT_FALSE(keyStore_->Exists(Bytes(K("early")), nullptr));

  // The same with a commit: "2", put before Begin, goes down together with "3", put after it.
  keyStore_->Put(Bytes(K("early")), Bytes("2"));
  transaction_.Begin();
  keyStore_->Put(Bytes(K("late")), Bytes("3"));
  transaction_.Commit();
  EXPECT_EQ(Beneath("early"), "2");
  EXPECT_EQ(Beneath("late"), "3");
}

// A commit that throws ends the active state but is no rollback: the held changes stay readable,
// the listeners hear of neither outcome and the counter keeps its new value. Only the explicit
// Rollback drops the changes and restores the counter.
TEST(CacheTransactionFailure, AFailedCommitKeepsTheChangesUntilTheRollback) {
  StoreMaker maker(Beneath::Lmdb);
  auto keyStore = std::make_shared<TransactionKeyStore>(maker.Function());
  CacheTransaction transaction(keyStore);
  TransactionalCounter<unsigned long> total;
  transaction.AddListener(&total);
  std::vector<std::string> log;
  RecordingListener listener(&log, "l");
  transaction.AddListener(&listener);
  // Set before Begin, because Begin saves the value that a rollback brings back: 5 is saved, 8 is
  // set, and 5 returns.
  total.value = 5;

  transaction.Begin();
  total.value = 8;
  keyStore->Put(Bytes(K("good")), Bytes("v"));
  // LMDB refuses a key above its key limit only when the batch commits.
  keyStore->Put(Bytes(K(std::string(4096, 'x'))), Bytes("v"));
  EXPECT_THROW(transaction.Commit(), std::invalid_argument);
  EXPECT_FALSE(transaction.IsActive());
  EXPECT_EQ(log, (std::vector<std::string>{"l.begin"}));
  EXPECT_EQ(total.value, 8u);
  EXPECT_TRUE(keyStore->Exists(Bytes(K("good")), nullptr));
  // The valid key was in the same batch as the refused one, and it did not reach the store either:
  // the batch goes down whole or not at all.
  EXPECT_FALSE(keyStore->GetStore()->Exists(Bytes(K("good")), nullptr));

  // Rollback does its work here although IsActive is already false after the failed commit.
  transaction.Rollback();
  EXPECT_EQ(log, (std::vector<std::string>{"l.begin", "l.rollback"}));
  EXPECT_EQ(total.value, 5u);
  EXPECT_FALSE(keyStore->Exists(Bytes(K("good")), nullptr));
  // The transaction holds plain pointers to the listeners. Both were declared after it and are
  // destroyed before it, so they are taken out first.
  transaction.ClearListeners();
}

TEST_P(CacheTransactionTest, AllChangesReachTheStoreBeneathInOneCommit) {
  // Only the difference is compared, so commits made before the transaction do not count.
  const uint64_t before = keyStore_->GetStore()->GetCounters().commits;
  transaction_.Begin();
  for (int i = 0; i < 10; ++i) {
    keyStore_->Put(Bytes(K("k" + std::to_string(i))), Bytes("v"));
  }
  transaction_.Commit();
  // The commit count is checked for LMDB alone. Within the fixture Beneath is also a method, but a
  // name before :: is looked up among types and namespaces only, so this is still the enum.
  if (GetParam() == Beneath::Lmdb) {
    EXPECT_EQ(keyStore_->GetStore()->GetCounters().commits - before, 1u);
  }
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(Beneath("k" + std::to_string(i)), "v");
  }
}

INSTANTIATE_TEST_SUITE_P(Beneath, CacheTransactionTest, ::testing::Values(Beneath::Memory, Beneath::Lmdb),
                         [](const auto& info) { return cachestore_test::BeneathName(info.param); });

// The inner scope destroys the transaction and the key store, and with them the LMDB store, before
// the same directory is opened again. LMDB does not allow one environment to be open twice in a
// process.
TEST(CacheTransactionPersistence, CommittedChangesAreOnDiskAndRolledBackOnesAreNot) {
  StoreMaker maker(Beneath::Lmdb);
  {
    auto keyStore = std::make_shared<TransactionKeyStore>(maker.Function());
    CacheTransaction transaction(keyStore);
    transaction.Begin();
    keyStore->Put(Bytes(K("kept")), Bytes("1"));
    transaction.Commit();
    transaction.Begin();
    keyStore->Put(Bytes(K("dropped")), Bytes("2"));
    transaction.Rollback();
    keyStore->GetStore()->Flush();
  }
  // A bare LMDB store without a TransactionKeyStore above it, so what is found can only come from
  // the directory and not from held changes.
  LMDBStore reopened(std::make_shared<TupleComparator>(), LMDBStore::kDefaultEnvironmentFlags, nullptr);
  reopened.Open(maker.Directory(), PersistentKeyStore::ResourcePolicy::Keep);
  EXPECT_TRUE(reopened.Exists(Bytes(K("kept")), nullptr));
  EXPECT_FALSE(reopened.Exists(Bytes(K("dropped")), nullptr));
}

// One run of a counter: start is its value at Begin, during is set inside the transaction, and
// expected is what remains after the commit or the rollback.
struct CounterCase {
  std::string label;
  long start;
  long during;
  bool commit;
  long expected;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the label for a failed
// case instead of the bytes of the struct.
void PrintTo(const CounterCase& counter, std::ostream* stream) { *stream << counter.label; }

class TransactionalCounterTest : public ::testing::TestWithParam<CounterCase> {};

TEST_P(TransactionalCounterTest, CommitKeepsAndRollbackRestores) {
  const CounterCase& c = GetParam();
  StoreMaker maker(Beneath::Memory);
  CacheTransaction transaction(std::make_shared<TransactionKeyStore>(maker.Function()));
  TransactionalCounter<long> signedCounter;
  TransactionalCounter<unsigned long> unsignedCounter;
  transaction.AddListener(&signedCounter);
  transaction.AddListener(&unsignedCounter);
  signedCounter.value = c.start;
  // An unsigned counter cannot hold a negative start, so it begins at the magnitude: -2 becomes 2.
  unsignedCounter.value = static_cast<unsigned long>(c.start < 0 ? -c.start : c.start);

  transaction.Begin();
  EXPECT_EQ(signedCounter.saved, c.start);
  signedCounter.value = c.during;
  // Both counters hang on one transaction and must end the same way: from 5 a commit leaves 105,
  // and from -2 a rollback leaves 2.
  unsignedCounter.value += 100;
  if (c.commit) {
    transaction.Commit();
  } else {
    transaction.Rollback();
  }
  EXPECT_EQ(signedCounter.value, c.expected);
  EXPECT_EQ(unsignedCounter.value,
            static_cast<unsigned long>(c.start < 0 ? -c.start : c.start) + (c.commit ? 100 : 0));
  // Either ending puts the marker back in the saved slot, so no value from this transaction is
  // left for the next one.
  EXPECT_EQ(signedCounter.saved, TransactionalCounter<long>::kNothingSaved);
  // Pins the marker of the unsigned counter as a number, 2^64 - 1, rather than through the
  // constant.
  EXPECT_EQ(unsignedCounter.saved, 18446744073709551615ul);
  transaction.ClearListeners();
}

INSTANTIATE_TEST_SUITE_P(Cases, TransactionalCounterTest,
                         ::testing::Values(CounterCase{"RaisedThenCommitted", 5, 8, true, 8},
                                           CounterCase{"RaisedThenRolledBack", 5, 8, false, 5},
                                           CounterCase{"BelowZeroThenRolledBack", 3, -7, false, 3},
                                           CounterCase{"NegativeRestoredExactly", -2, 40, false, -2}),
                         [](const auto& info) { return info.param.label; });

TEST(CacheTransactionListeners, AListenerJoiningAnOpenTransactionSavesItsValueAtOnce) {
  StoreMaker maker(Beneath::Memory);
  CacheTransaction transaction(std::make_shared<TransactionKeyStore>(maker.Function()));
  TransactionalCounter<unsigned long> counter;
  counter.value = 4;
  transaction.Begin();
  // The Begin hook has already passed for this counter, so joining has to save the 4 at once.
  // Without that the rollback would have nothing to bring back after the 9.
  transaction.AddListener(&counter);
  EXPECT_EQ(counter.saved, 4u);
  counter.value = 9;
  transaction.Rollback();
  EXPECT_EQ(counter.value, 4u);
  transaction.RemoveListener(&counter);
}

TEST(CacheTransactionListeners, StepsReachListenersInOrderAndRemovalTakesEveryEntry) {
  StoreMaker maker(Beneath::Memory);
  CacheTransaction transaction(std::make_shared<TransactionKeyStore>(maker.Function()));
  std::vector<std::string> log;
  RecordingListener a(&log, "a");
  RecordingListener b(&log, "b");
  transaction.AddListener(&a);
  transaction.AddListener(&b);
  // The same listener is registered a second time and is called once for each entry, in the order
  // of registration. Commit runs in that order too, not in reverse.
  transaction.AddListener(&a);
  transaction.Begin();
  transaction.Commit();
  EXPECT_EQ(log, (std::vector<std::string>{"a.begin", "b.begin", "a.begin", "a.commit", "b.commit", "a.commit"}));

  log.clear();
  // One call removes both entries of a, which leaves b alone in the log.
  transaction.RemoveListener(&a);
  transaction.Begin();
  transaction.Rollback();
  EXPECT_EQ(log, (std::vector<std::string>{"b.begin", "b.rollback"}));

  log.clear();
  transaction.ClearListeners();
  transaction.Begin();
  transaction.Commit();
  EXPECT_TRUE(log.empty());
}

TEST(CacheTransactionListeners, RemovingAListenerCallsNoHookAndLeavesItsValue) {
  StoreMaker maker(Beneath::Memory);
  CacheTransaction transaction(std::make_shared<TransactionKeyStore>(maker.Function()));
  TransactionalCounter<long> counter;
  transaction.AddListener(&counter);
  counter.value = 1;
  transaction.Begin();
  counter.value = 2;
  // Taken out in mid-transaction, the counter is not restored at removal and no longer hears the
  // rollback, so it stays at 2 rather than going back to 1.
  transaction.RemoveListener(&counter);
  transaction.Rollback();
  EXPECT_EQ(counter.value, 2);
}

}  // namespace
