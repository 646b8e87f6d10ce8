// The forwarding base of the key-store wrappers: every operation of a
// persistent store reaches the wrapped LMDB store inside the wrapper's scope
// object, which is left again also when the operation fails.
#include "KeyStore/Common/ForwardingPersistentKeyStore.h"

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ConfigManager/Settings/Setting.h"
#include "KeyStore/Common/DefaultKeyComparator.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "KeyStoreTestSupport.h"

namespace {

using keystore_test::Bytes;
using keystore_test::GetText;
using keystore_test::TempDir;
using keystore_test::Text;

/// Counts the scopes its forwarded calls enter and leave.
class CountingStore final : public ForwardingPersistentKeyStore<CountingStore> {
 public:
  explicit CountingStore(std::shared_ptr<PersistentKeyStore> store) : store_(std::move(store)) {}

  // The test's record, not the store's state: counted by const calls too.
  mutable int entered = 0;
  mutable int left = 0;

 private:
  friend class ForwardingKeyStore<CountingStore, PersistentKeyStore>;
  friend class ForwardingPersistentKeyStore<CountingStore>;

  class Scope {
   public:
    explicit Scope(const CountingStore* owner) : owner_(owner) { ++owner_->entered; }
    ~Scope() { ++owner_->left; }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    const CountingStore* owner_;
  };

  PersistentKeyStore& ForwardTarget() const { return *store_; }
  template <typename Call>
  decltype(auto) RunForwardedCall(Call&& call) const {
    const Scope scope(this);
    return std::forward<Call>(call)();
  }

  std::shared_ptr<PersistentKeyStore> store_;
};

TEST(ForwardingKeyStoreTest, EveryOperationReachesTheWrappedStoreInsideOneScope) {
  TempDir dir;
  auto lmdb = std::make_shared<LMDBStore>(std::make_shared<DefaultKeyComparator>(),
                                          LMDBStore::kDefaultEnvironmentFlags, nullptr);
  CountingStore store(lmdb);
  MutableBuffer buffer;
  std::unique_ptr<SnapshotHandle> snapshot;
  // In order: each leaves the state the next one needs.
  const std::vector<std::pair<const char*, std::function<void()>>> operations = {
      {"Open",
       [&] {
         EXPECT_EQ(store.Open(dir.Path() / "db", PersistentKeyStore::ResourcePolicy::Keep),
                   PersistentKeyStore::OpenResult::Created);
       }},
      {"GetPath", [&] { EXPECT_EQ(store.GetPath(), dir.Path() / "db"); }},
      {"SetCorruptionHandler", [&] { store.SetCorruptionHandler([](const std::string&) {}); }},
      {"Put", [&] { store.Put(Bytes("a"), Bytes("1")); }},
      {"Get", [&] { EXPECT_EQ(Text(store.Get(Bytes("a"), &buffer, nullptr)), "1"); }},
      {"Get of an absent key", [&] { EXPECT_THROW(store.Get(Bytes("b"), &buffer, nullptr), std::out_of_range); }},
      {"Exists", [&] { EXPECT_TRUE(store.Exists(Bytes("a"), nullptr)); }},
      {"Lookup",
       [&] {
         // Forwarded as itself, not walked through the forwarded iterator.
         const uint64_t walks = lmdb->GetCounters().getIterators;
         EXPECT_EQ(Text(store.Lookup(Bytes("a"), &buffer, nullptr).value()), "1");
         EXPECT_EQ(lmdb->GetCounters().getIterators, walks);
       }},
      {"CreateWriteBatch",
       [&] {
         auto batch = lmdb->CreateWriteBatch();
         batch->Put(Bytes("b"), Bytes("2"));
         lmdb->CommitWrites(batch);
         EXPECT_NE(store.CreateWriteBatch(), nullptr);
       }},
      {"CommitWrites",
       [&] {
         auto batch = lmdb->CreateWriteBatch();
         batch->Put(Bytes("c"), Bytes("3"));
         store.CommitWrites(batch);
         EXPECT_EQ(GetText(*lmdb, "c"), "3");
       }},
      {"GetIterator", [&] { EXPECT_EQ(keystore_test::Keys(*store.GetIterator(KeyRange(), nullptr)).size(), 3u); }},
      {"GetReverseIterator",
       [&] {
         auto iterator = store.GetReverseIterator(KeyRange(), nullptr);
         EXPECT_EQ(keystore_test::Keys(*iterator).front(), "c");
       }},
      {"CreateSnapshot", [&] { snapshot = store.CreateSnapshot(); }},
      {"GetCounters", [&] { EXPECT_EQ(store.GetCounters().openSnapshots, 1u); }},
      {"ReleaseSnapshot", [&] { store.ReleaseSnapshot(std::move(snapshot)); }},
      {"GetStats", [&] { EXPECT_EQ(store.GetStats(), lmdb->GetStats()); }},
      {"Delete", [&] { store.Delete(Bytes("c")); }},
      {"Flush", [&] { store.Flush(); }},
      {"GetComparator", [&] { EXPECT_EQ(store.GetComparator(), lmdb->GetComparator()); }},
      {"GetMaxKeySize", [&] { EXPECT_EQ(store.GetMaxKeySize(), lmdb->GetMaxKeySize()); }},
      {"Backup", [&] { store.Backup(dir.Path() / "backup"); }},
      {"Reconfigure", [&] { store.Reconfigure({}); }},
      {"CreateReadOnlyClone",
       [&] {
         try {
           static_cast<void>(store.CreateReadOnlyClone());
         } catch (...) {
           // The store's own refusal passes unchanged; the scope is left.
         }
       }},
      {"DeleteAll",
       [&] {
         store.DeleteAll();
         EXPECT_FALSE(lmdb->Exists(Bytes("a"), nullptr));
       }},
      {"Quiesce", [&] { store.Quiesce(); }},
      {"Close", [&] { store.Close(); }},
  };
  for (const auto& [name, operation] : operations) {
    SCOPED_TRACE(name);
    const int before = store.entered;
    operation();
    EXPECT_EQ(store.entered, before + 1);
    EXPECT_EQ(store.left, store.entered);
  }
}

}  // namespace
