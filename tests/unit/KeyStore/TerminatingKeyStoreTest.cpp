#include "KeyStore/Common/TerminatingKeyStore.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <pthread.h>

#include <Poco/AutoPtr.h>
#include <Poco/ConsoleChannel.h>
#include <Poco/FormattingChannel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <Poco/PatternFormatter.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Common/Exceptions.h"
#include "Common/Logging/LoggingSystem.h"
#include "KeyStore/Common/DefaultKeyComparator.h"
#include "KeyStore/Common/ForwardingKeyStore.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "KeyStore/MemKeyStore/MemKeyStore.h"
#include "KeyStoreTestSupport.h"

namespace {

using keystore_test::Bytes;
using keystore_test::GetText;
using keystore_test::TempDir;

class FixedPolicy : public TerminationPolicy {
 public:
  FixedPolicy(bool terminate, int exitCode) : terminate_(terminate), exitCode_(exitCode) {}
  bool ShouldTerminate() override {
    ++asked;
    return terminate_;
  }
  int GetExitCode() override { return exitCode_; }

  int asked = 0;

 private:
  bool terminate_;
  int exitCode_;
};

// Routes the root logger straight to standard error as "<level letter>
// <text>", so a death test can read what was logged before the end.
void LogToStandardError(int level) {
  LoggingSystem::Instance();
  Poco::AutoPtr<Poco::PatternFormatter> formatter(new Poco::PatternFormatter("%q %t"));
  Poco::AutoPtr<Poco::Channel> channel(
      new Poco::FormattingChannel(formatter, Poco::AutoPtr<Poco::Channel>(new Poco::ConsoleChannel)));
  Poco::Logger::root().setChannel(channel);
  Poco::Logger::root().setLevel(level);
}

// The store beneath whose Put ends the calling thread (pthread_exit), which
// unwinds the thread's stack through the call without any exception thrown.
class EndsItsThreadOnPut final : public ForwardingKeyStore<EndsItsThreadOnPut> {
 public:
  explicit EndsItsThreadOnPut(std::shared_ptr<KeyStore> store) : store_(std::move(store)) {}
  void Put(MemRange /*key*/, MemRange /*value*/) override { pthread_exit(nullptr); }

 private:
  friend class ForwardingKeyStore<EndsItsThreadOnPut>;
  KeyStore& ForwardTarget() const { return *store_; }

  std::shared_ptr<KeyStore> store_;
};

class TerminatingKeyStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

  std::shared_ptr<KeyComparator> comparator_ = std::make_shared<DefaultKeyComparator>();
  std::shared_ptr<MemKeyStore> inner_ = std::make_shared<MemKeyStore>(comparator_);
};

TEST_F(TerminatingKeyStoreTest, ForwardsResultsUnchanged) {
  FixedPolicy policy(true, 129);
  TerminatingKeyStore store(&policy, inner_);
  store.Put(Bytes("a"), Bytes("1"));
  auto batch = store.CreateWriteBatch();
  batch->Put(Bytes("b"), Bytes("2"));
  store.CommitWrites(batch);
  auto snapshot = store.CreateSnapshot();
  store.Delete(Bytes("a"));

  EXPECT_EQ(GetText(store, "a", snapshot.get()), "1");
  EXPECT_FALSE(store.Exists(Bytes("a"), nullptr));
  EXPECT_EQ(keystore_test::ForwardKeys(store, "", ""), std::vector<std::string>{"b"});
  EXPECT_EQ(keystore_test::ReverseKeys(store, "", "", snapshot.get()), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(store.GetComparator(), comparator_);
  EXPECT_EQ(store.GetCounters().openSnapshots, 1u);
  store.ReleaseSnapshot(std::move(snapshot));
  EXPECT_EQ(inner_->GetCounters().openSnapshots, 0u);
  store.DeleteAll();
  EXPECT_FALSE(inner_->Exists(Bytes("b"), nullptr));
  EXPECT_EQ(policy.asked, 0);
}

TEST_F(TerminatingKeyStoreTest, WithoutPolicyOrWithRefusingPolicyExceptionsPassThrough) {
  FixedPolicy refusing(false, 129);
  TerminatingKeyStore store(nullptr, inner_);
  EXPECT_EQ(MessageOf<std::invalid_argument>([&] { store.Put(MemRange(), Bytes("v")); }), "Key cannot be empty.");
  store.SetPolicy(&refusing);
  MutableBuffer buffer;
  EXPECT_EQ(MessageOf<std::out_of_range>([&] { store.Get(Bytes("absent"), &buffer, nullptr); }), "Key not found.");
  EXPECT_EQ(MessageOf<NotImplementedException>([&] { store.Backup(boost::filesystem::path("/tmp")); }),
            "This operation is not implemented.");
  EXPECT_EQ(refusing.asked, 2);
}

TEST_F(TerminatingKeyStoreTest, FailureUnderAgreeingPolicyEndsTheProcessWithItsStatus) {
  EXPECT_EXIT(
      {
        LogToStandardError(Poco::Message::PRIO_TRACE);
        FixedPolicy policy(true, 129);
        TerminatingKeyStore store(&policy, inner_);
        store.Put(MemRange(), Bytes("v"));
      },
      ::testing::ExitedWithCode(129), "F Terminating due to uncaught exceptions\\.");
}

TEST_F(TerminatingKeyStoreTest, PolicyInstalledLaterAppliesToLaterCalls) {
  EXPECT_EXIT(
      {
        LogToStandardError(Poco::Message::PRIO_TRACE);
        FixedPolicy policy(true, 7);
        TerminatingKeyStore store(nullptr, inner_);
        try {
          store.Put(MemRange(), Bytes("v"));
        } catch (const std::invalid_argument&) {
          std::fputs("first failure passed\n", stderr);
        }
        store.SetPolicy(&policy);
        MutableBuffer buffer;
        store.Get(Bytes("absent"), &buffer, nullptr);
      },
      ::testing::ExitedWithCode(7), "first failure passed(.|\n)*Terminating due to");
}

TEST_F(TerminatingKeyStoreTest, DisabledLoggingStillEndsTheProcessWithoutALine) {
  EXPECT_EXIT(
      {
        LogToStandardError(0);
        FixedPolicy policy(true, 129);
        TerminatingKeyStore store(&policy, inner_);
        store.Delete(Bytes("a"));
        store.Put(MemRange(), Bytes("v"));
      },
      ::testing::ExitedWithCode(129), ::testing::Not(::testing::HasSubstr("Terminating")));
}

TEST_F(TerminatingKeyStoreTest, CallDuringUnwindingReactsOnlyToItsOwnFailure) {
  FixedPolicy policy(true, 129);
  TerminatingKeyStore store(&policy, inner_);
  store.Put(Bytes("a"), Bytes("1"));
  std::string seen;
  struct ReadsOnUnwind {
    ~ReadsOnUnwind() { *seen = GetText(*store, "a"); }
    TerminatingKeyStore* store;
    std::string* seen;
  };
  try {
    ReadsOnUnwind reader{&store, &seen};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(seen, "1");
  EXPECT_EQ(policy.asked, 0);
}

TEST_F(TerminatingKeyStoreTest, AThreadThatEndsInsideACallIsNoFailureOfIt) {
  FixedPolicy refusing(false, 129);
  TerminatingKeyStore store(&refusing, std::make_shared<EndsItsThreadOnPut>(inner_));
  bool returned = false;
  std::thread caller([&] {
    store.Put(Bytes("a"), Bytes("1"));
    returned = true;
  });
  caller.join();
  EXPECT_FALSE(returned);
  EXPECT_EQ(refusing.asked, 0);
  // The calls of other threads are still guarded.
  MutableBuffer buffer;
  EXPECT_THROW(store.Get(Bytes("absent"), &buffer, nullptr), std::out_of_range);
  EXPECT_EQ(refusing.asked, 1);
}

TEST_F(TerminatingKeyStoreTest, HandedOutObjectsAreNotGuarded) {
  TempDir dir;
  auto lmdb = std::make_shared<LMDBStore>(comparator_, LMDBStore::kDefaultEnvironmentFlags, nullptr);
  lmdb->Open(dir.Path(), PersistentKeyStore::ResourcePolicy::Keep);
  FixedPolicy policy(true, 129);
  TerminatingKeyStore store(&policy, lmdb);
  store.Put(Bytes("a"), Bytes("1"));
  auto iterator = store.GetIterator(KeyRange(), nullptr);
  lmdb->Close();
  // The iterator's own failure reaches the caller; the process lives on.
  EXPECT_THROW(iterator->IsValid(), InvalidIteratorException);
  EXPECT_EQ(policy.asked, 0);
}

TEST_F(TerminatingKeyStoreTest, NestedWrappersEachApplyTheirGuard) {
  FixedPolicy inner(false, 1);
  FixedPolicy outer(false, 2);
  auto wrapped = std::make_shared<TerminatingKeyStore>(&inner, inner_);
  TerminatingKeyStore store(&outer, wrapped);
  EXPECT_THROW(store.Put(MemRange(), Bytes("v")), std::invalid_argument);
  EXPECT_EQ(inner.asked, 1);
  EXPECT_EQ(outer.asked, 1);
}

}  // namespace
