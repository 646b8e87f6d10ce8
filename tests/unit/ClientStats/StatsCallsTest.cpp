// The blocking calls of the statistics handlers and of the file-system
// calls, one table over the result types they carry: from a thread outside
// the actor system the value arrives whole (the latency bands of the
// scheduler's record, the compressor's description text, strings, paths and
// vectors included), the serving actor's exception arrives with its type and
// text, a call to a stopped actor fails with ActorStoppedException, and a
// query dropped unanswered breaks its promise. The external query names no
// sender and keeps its call's priority. A record answered by reference
// reaches the caller as the serving actor's own.
#include <gtest/gtest.h>

#include <future>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <memory>
#include <string>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/CallableActor.h"
#include "Actors/ExternalQuery.h"
#include "Actors/Mailbox.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "BlockStore/LogStore/LayoutManagerContext.h"
#include "BlockStore/Pipeline/Compressor/BlockCompressor.h"
#include "BlockStore/Pipeline/CryptoStore/CryptoStore.h"
#include "BlockStore/Pipeline/Prefetching/PrefetchTypes.h"
#include "Common/ExceptionWrapper.h"
#include "Common/FileId/FileId.h"
#include "Common/Exceptions.h"
#include "FileSystem/Actor/FileSystemActorRecords.h"
#include "FileSystem/Interface/FileSystemRecords.h"
#include "KeyStore/Common/KeyStoreStats.h"
#include "KeyStore/V3/KeyStoreSynchronizer/KeyStoreSynchronizer.h"
#include "KeyStore/V3/VersionedKeyStore/KeyStoreInterfaces.h"
#include "MetaStore/MetaStore/MetaStoreRecords.h"
#include "ObjectStore/ObjectStoreScheduler/ObjectStoreScheduler.h"
#include "ThrownBy.h"
#include "TestDeadline.h"

namespace {

/// What a component's control interface does for one record: answers it,
/// or refuses with a domain exception.
template <typename T>
class RecordSource {
 public:
  virtual ~RecordSource() = default;
  virtual T Give() = 0;
  // Has the same return type as Give, so the exception travels through a call that would otherwise
  // carry a T.
  virtual T Refuse() = 0;
};

/// One distinctive field per record, set and read back.
template <typename T>
struct Marks;

// Defines a whole Marks specialization for a record whose mark is one assignable field. The
// closing semicolon is left to the place of use, and a type name containing a comma would be split
// into two macro arguments.
#define ORVIK_RECORD_MARK(Type, field)                                    \
  template <>                                                             \
  struct Marks<Type> {                                                    \
    static void Set(Type& record, uint64_t mark) { record.field = mark; } \
    static uint64_t Get(const Type& record) { return record.field; }      \
  }

// The field is pasted after "record.", so a nested path works as well: this one becomes
// record.adapter.appDeletes.
ORVIK_RECORD_MARK(MetaStorePerf, adapter.appDeletes);
ORVIK_RECORD_MARK(MetaStoreInfo, pinnedRangesLimit);
ORVIK_RECORD_MARK(KeyStoreStats, totalGetIteratorTime);
ORVIK_RECORD_MARK(V3::VersionedKeyStoreStats, totalFlushTime);
ORVIK_RECORD_MARK(V3::SynchronizerPerformanceParams, totalRemoteApplyUpdatesTime);
ORVIK_RECORD_MARK(BlockStore::CryptoPerformance, totalDecryptFailures);
ORVIK_RECORD_MARK(BlockStore::CompressorPerformance, totalUncompressedBytesWritten);
ORVIK_RECORD_MARK(BlockStore::LogStorePerformance, pendingCompletionWrites);
ORVIK_RECORD_MARK(BlockStore::PrefetcherPerformance, maxIos);
ORVIK_RECORD_MARK(ObjectStoreInfo, putLatencyLevel);
ORVIK_RECORD_MARK(FsStats, size.externalFilesCount);
ORVIK_RECORD_MARK(FileHandle, handle);

#undef ORVIK_RECORD_MARK

// The records with more than plain fields: what must survive the trip is
// spelled out.
template <>
struct Marks<BlockStore::CompressionInfo> {
  // Both fields come from the one mark: 37 gives the threshold 37 and the text "lz4, level 37".
  // Get can therefore rebuild the expected text from the threshold alone.
  static void Set(BlockStore::CompressionInfo& record, uint64_t mark) {
    record.destageThreshold = static_cast<uint32_t>(mark);
    record.description = "lz4, level " + std::to_string(mark);
  }
  static uint64_t Get(const BlockStore::CompressionInfo& record) {
    EXPECT_EQ(record.description, "lz4, level " + std::to_string(record.destageThreshold));
    return record.destageThreshold;
  }
};

template <>
struct Marks<BlockStore::PrefetcherInfo> {
  // A flag keeps only whether the mark is odd: 37 and 1 both set it and read back as 1, an even
  // mark would read back as 0. This is why the tests compare with Get of an expected record and
  // not with the mark itself.
  static void Set(BlockStore::PrefetcherInfo& record, uint64_t mark) { record.state = mark % 2 == 1; }
  static uint64_t Get(const BlockStore::PrefetcherInfo& record) { return record.state ? 1 : 0; }
};

template <>
struct Marks<ObjectStorePerformance> {
  // Adds exactly one latency, which Get relies on when it sums the bands.
  static void Set(ObjectStorePerformance& record, uint64_t mark) {
    record.list.latencies.Add(mark);
    record.totalListEntries = mark;
  }
  static uint64_t Get(const ObjectStorePerformance& record) {
    uint64_t counted = 0;
    // Sums over all bands, so the check does not depend on which band the latency fell into.
    for (const uint64_t count : record.list.latencies.Counts()) {
      counted += count;
    }
    EXPECT_EQ(counted, 1u) << "the band of the one latency came along";
    // A fresh record supplies the expected number of bands; bands lost on the way would go
    // unnoticed by the sum if they were empty.
    EXPECT_EQ(record.list.latencies.Counts().size(), ObjectStorePerformance().list.latencies.Counts().size());
    return record.totalListEntries;
  }
};

// The plain values and containers the file-system calls answer with.
template <>
struct Marks<unsigned long> {
  static void Set(unsigned long& value, uint64_t mark) { value = mark; }
  static uint64_t Get(unsigned long value) { return value; }
};

template <>
struct Marks<std::string> {
  // The mark becomes the length. At 37 characters the text outgrows the inline buffers of the
  // common standard libraries, so a heap-allocated string makes the trip too.
  static void Set(std::string& text, uint64_t mark) { text = std::string(mark, 'm'); }
  static uint64_t Get(const std::string& text) { return text.size(); }
};

template <>
struct Marks<boost::filesystem::path> {
  static void Set(boost::filesystem::path& path, uint64_t mark) { path = "/dir/" + std::to_string(mark); }
  // For 37 the path is "/dir/37" and its last component parses back to 37. A path that arrived
  // empty makes std::stoull throw, which fails the test as well.
  static uint64_t Get(const boost::filesystem::path& path) { return std::stoull(path.filename().string()); }
};

template <>
struct Marks<std::vector<FileId>> {
  // The mark is both the number of elements and part of each one: 37 gives 37 times FileId(37, 3).
  // Get can then check the elements against the size it finds.
  static void Set(std::vector<FileId>& ids, uint64_t mark) { ids.assign(mark, FileId(mark, 3)); }
  static uint64_t Get(const std::vector<FileId>& ids) {
    for (const FileId& id : ids) {
      EXPECT_EQ(id, FileId(ids.size(), 3));
    }
    return ids.size();
  }
};

template <>
struct Marks<DeleteOutcome> {
  static void Set(DeleteOutcome& outcome, uint64_t mark) { outcome.fileId = FileId(mark, 9); }
  static uint64_t Get(const DeleteOutcome& outcome) { return outcome.fileId.GetCounter(); }
};

// Serves one fixed record. Deriving from CallableActor over the interface is what lets the tests
// name the call by a member pointer of RecordSource. Give returns a copy and leaves record_ in
// place, so repeated calls get equal answers.
template <typename T>
class RecordActor : public CallableActor<RecordSource<T>> {
 public:
  explicit RecordActor(T record) : record_(std::move(record)) {}
  T Give() override { return record_; }
  // The text is compared in TheComponentsExceptionArrivesWithItsTypeAndText, so the two must
  // change together.
  T Refuse() override { ORVIK_THROW(InvalidStateException("The component refused the record.")); }

 private:
  T record_;
};

template <typename T>
class StatsCallsTest : public ::testing::Test {
 protected:
  StatsCallsTest() : system_(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(2)) {}
  // Runs before system_ is destroyed, and also after a test that ended early on a failure.
  ~StatsCallsTest() override { system_.Stop(test_support::kDeadline); }

  ActorRef Start(uint64_t mark) {
    T record{};
    Marks<T>::Set(record, mark);
    // The lambda holds its own copy of the record, so it does not depend on the local variable
    // outliving this method.
    return system_.CreateActorOf(system_.GetDispatcher(), "Component",
                                 [record] { return new RecordActor<T>(record); });
  }

  ActorSystem system_;
};

using Records =
    ::testing::Types<MetaStorePerf, MetaStoreInfo, KeyStoreStats, V3::VersionedKeyStoreStats,
                     V3::SynchronizerPerformanceParams, BlockStore::CryptoPerformance,
                     BlockStore::CompressorPerformance, BlockStore::CompressionInfo, BlockStore::LogStorePerformance,
                     BlockStore::PrefetcherPerformance, BlockStore::PrefetcherInfo, ObjectStorePerformance,
                     ObjectStoreInfo, FsStats, FileHandle, DeleteOutcome, unsigned long, std::string,
                     boost::filesystem::path, std::vector<FileId>>;
// Runs every TYPED_TEST below once per type in the list. A type added there needs a Marks
// specialization too, since the primary template is only declared and the build would fail.
TYPED_TEST_SUITE(StatsCallsTest, Records);

TYPED_TEST(StatsCallsTest, TheRecordArrivesWhole) {
  const ActorRef component = this->Start(37);
  // The component was started with the mark 37, so the expected record below has to be given the
  // same one.
  const TypeParam answered = CallExternal(0, component, &RecordSource<TypeParam>::Give);
  TypeParam expected{};
  Marks<TypeParam>::Set(expected, 37);
  EXPECT_EQ(Marks<TypeParam>::Get(answered), Marks<TypeParam>::Get(expected));
  // Two calls, two records of their own.
  std::future<TypeParam> first = MakeExternalCall(10, component, &RecordSource<TypeParam>::Give);
  // Both calls are made before either answer is taken, so two promises are outstanding together
  // and each future has to receive a record of its own.
  std::future<TypeParam> second = MakeExternalCall(0, component, &RecordSource<TypeParam>::Give);
  EXPECT_EQ(Marks<TypeParam>::Get(first.get()), Marks<TypeParam>::Get(second.get()));
}

TYPED_TEST(StatsCallsTest, TheComponentsExceptionArrivesWithItsTypeAndText) {
  const ActorRef component = this->Start(1);
  ExpectWrapped<InvalidStateException>([&] { CallExternal(0, component, &RecordSource<TypeParam>::Refuse); },
                                       "The component refused the record.");
  // The failure leaves the component serving its record.
  TypeParam expected{};
  Marks<TypeParam>::Set(expected, 1);
  // Made after the refusal on the same actor: an exception thrown in a method must reach the
  // caller without ending the actor.
  EXPECT_EQ(Marks<TypeParam>::Get(CallExternal(0, component, &RecordSource<TypeParam>::Give)),
            Marks<TypeParam>::Get(expected));
}

TYPED_TEST(StatsCallsTest, ACallToAStoppedComponentFails) {
  const ActorRef component = this->Start(1);
  // Has to come before the calls. The reference stays in the test's hands, and it is calling
  // through it afterwards that must fail.
  this->system_.StopActor(component, test_support::kDeadline);
  EXPECT_THROW(CallExternal(0, component, &RecordSource<TypeParam>::Give), ActorStoppedException);
  // Refuse would throw InvalidStateException if it ran, so getting ActorStoppedException shows
  // that the method was not reached.
  EXPECT_THROW(CallExternal(10, component, &RecordSource<TypeParam>::Refuse), ActorStoppedException);
}

// Builds the query by hand and sends it nowhere; the component serves only as a sender to compare
// with.
TYPED_TEST(StatsCallsTest, TheQueryNamesNoSenderAndBreaksItsPromiseWhenDropped) {
  const ActorRef component = this->Start(1);
  // Declared outside the inner block so that it outlives the query, whose destruction at the end
  // of that block abandons the promise.
  std::future<TypeParam> answer;
  {
    ExternalQuery<TypeParam> query(
        std::make_unique<typename InterfaceMethod<decltype(&RecordSource<TypeParam>::Give)>::Message>(
            MessagePriority{-5}, &RecordSource<TypeParam>::Give));
    EXPECT_EQ(query.GetPriority(), -5);
    EXPECT_FALSE(query.IsSentBy(component));
    // An empty reference must not match either, or a query without a sender would seem to come
    // from whoever holds an empty one.
    EXPECT_FALSE(query.IsSentBy(ActorRefWeak()));
    query.SetFutureTag(7);
    answer = query.GetFuture();
  }
  try {
    // Does not block: abandoning a promise makes its future ready, with an exception stored in it.
    answer.get();
    ADD_FAILURE() << "an answer from nowhere";
  } catch (const std::future_error& e) {
    // The type alone is not enough, as std::future_error also reports other misuse of futures; the
    // code singles out the dropped promise.
    EXPECT_EQ(e.code(), std::future_errc::broken_promise);
  }
}

// A record answered by reference: the caller reads the serving actor's own
// record, not a copy.
class PerformanceSource {
 public:
  virtual ~PerformanceSource() = default;
  virtual const FileSystemPerformance& GetPerformance() = 0;
};

// Returns a reference to its own member, which stays valid only as long as the actor exists.
class PerformanceActor : public CallableActor<PerformanceSource> {
 public:
  PerformanceActor() { performance_.totalTimedoutOps = 5; }
  const FileSystemPerformance& GetPerformance() override { return performance_; }

 private:
  FileSystemPerformance performance_;
};

// Stands apart from the typed tests because the answer is a reference, and so sets up and stops a
// system of its own.
TEST(StatsReferenceCallTest, TheCallerReadsTheActorsOwnRecord) {
  ActorSystem system(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(2));
  const ActorRef component =
      system.CreateActorOf(system.GetDispatcher(), "FileSystem", [] { return new PerformanceActor(); });
  const FileSystemPerformance& first = CallExternal(0, component, &PerformanceSource::GetPerformance);
  const FileSystemPerformance& second = CallExternal(0, component, &PerformanceSource::GetPerformance);
  // The comparison of addresses is the real check. Had the calls returned by value, the const
  // references would still compile and keep two temporaries alive, but at different addresses.
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(first.totalTimedoutOps, 5u);
  // Comes after the last read through first and second, since they refer into the actor. The call
  // that follows must then throw and not hand out another reference.
  system.StopActor(component, test_support::kDeadline);
  EXPECT_THROW(CallExternal(0, component, &PerformanceSource::GetPerformance), ActorStoppedException);
  system.Stop(test_support::kDeadline);
}

}  // namespace
