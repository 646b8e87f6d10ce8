// The scheduler between a caller and a small in-test store actor: each
// store operation follows a script of failures and can be held until the
// test lets it go, so that queueing, retries, cancellation and the
// connection state are seen from the caller's side.
#include "ObjectStore/ObjectStoreScheduler/ObjectStoreScheduler.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Actors/ActorCall.h"
#include "Actors/ResumableActorHostBase.h"
#include "Actors/Semaphore.h"
#include "CallableTestSupport.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/ThreadAnnotations.h"
#include "Common/Profile/EventTracer.h"
#include "Common/Profile/EventTracerManager.h"
#include "ScopedDebugPoints.h"
#include "LogCapture.h"
#include "ManualClock.h"
#include "BoundedCall.h"
#include "TestDeadline.h"
#include "ObjectStore/ObjectStoreScheduler/ObjectSchedulerSettings.h"
#include "SchedulerSettingsActor.h"

namespace {

using callable_test::SystemFixture;

/// A ping period no test outlives: the probe timer never fires by itself.
constexpr uint64_t kNoPing = 3600000;

/// Records what the scheduler tells its handlers (on its own thread).
class Recorder {
 public:
  void OnConnection(bool connected) {
    ThreadMutexLock lock(mutex_);
    events_.push_back(connected ? "connected" : "lost");
  }
  void OnWindow(unsigned int window) {
    ThreadMutexLock lock(mutex_);
    events_.push_back(std::to_string(window));
  }
  // Empties the record as it returns it, so each check sees just the events since the previous
  // Take.
  std::vector<std::string> Take() {
    ThreadMutexLock lock(mutex_);
    return std::exchange(events_, {});
  }

 private:
  // The handlers append on the scheduler's thread while the test takes the events on its own, so
  // both sides lock.
  ThreadMutex mutex_;
  std::vector<std::string> events_ GUARDED_BY(mutex_);
};

/// An override that leaves the setting out of the answer.
constexpr uint64_t kMissing = kMissingSetting;

using SettingsActor = SchedulerSettingsActor;

/// What the test tells the store; read on the store's thread.
class StoreControl {
 public:
  virtual ~StoreControl() = default;
  /// The next calls of `operation` throw these, one each, in order.
  virtual void Script(const std::string& operation, std::vector<std::string> failures) = 0;
  /// Reads park until released while held.
  virtual void HoldReads(bool hold) = 0;
  // Hands out permits, not wake-ups: permits beyond the reads parked now stay in the gate and let
  // later reads through. Releasing 3 with one read parked therefore covers that read and the next
  // two.
  virtual void ReleaseReads(int count) = 0;
  virtual int ParkedReads() = 0;
  /// How many calls of `operation` arrived.
  virtual int Calls(const std::string& operation) = 0;
  /// The bucket of the last BucketExists.
  virtual std::string LastBucket() = 0;
  /// The keys of the reads, in the order they arrived.
  virtual std::string Arrivals() = 0;
};

// The store's interfaces and the test's controls live on one actor, so scripts and counters are
// reached by actor calls and carry no lock. GetObject and HeadObject exist both by bucket and by
// URL, which is why the tests pick them with a cast to the full signature.
class TestStore
    : public CallableActor<ObjectStore, ObjectStoreConfig, HttpObjectStore, RemoteCacheControl, StoreControl> {
 public:
  Type GetType() const override { return Type::Memory; }
  std::string ConstructBucketName(std::string prefix, std::string kelsumId) const override {
    return prefix + kelsumId;
  }
  bool BucketExists(const std::string& bucket, const std::string&) override {
    Enter("BucketExists");
    lastBucket_ = bucket;
    return true;
  }
  void CreateBucket(const std::string&, const std::string&) override { Enter("CreateBucket"); }
  void EmptyBucket(const std::string&) override { Enter("EmptyBucket"); }
  void DeleteBucket(const std::string&, const std::string&) override { Enter("DeleteBucket"); }
  MemRange GetObject(const std::string&, const std::string& key, BasicMutableBuffer* buffer, uint64_t offset,
                     GetObjectOptions) override {
    // Noted before the hold, so Arrivals gives the order in which the scheduler let the reads out,
    // including those still parked or about to fail.
    arrivals_ += key + " ";
    Park();
    // Fails after the hold, so that a held read can fail later.
    Enter("GetObject");
    // Eleven characters plus the key, so key "k" reads as 12 bytes, the number the byte counters
    // are checked against. An offset past the end makes substr throw.
    const std::string content = "content of " + key;
    const std::string rest = content.substr(offset);
    return buffer->Copy(MemRange(rest.data(), rest.size()));
  }
  void PutObject(const std::string&, const std::string& key, MemRange data, ObjectStoreRetryStrategy) override {
    Enter("PutObject");
    objects_[key] = std::string(data.Data(), data.Size());
  }
  ObjectInfo HeadObject(const std::string&, const std::string& key) override {
    Enter("HeadObject");
    // The lookup creates an empty entry for an unknown key, so the answer is then size 0 and not a
    // failure.
    return ObjectInfo{key, 0, objects_[key].size()};
  }
  void DeleteObject(const std::string&, const std::string&) override { Enter("DeleteObject"); }
  std::vector<ObjectInfo> ListObjects(const std::string&, const std::string&, ListObjectsContext*) override {
    Enter("ListObjects");
    return {ObjectInfo{"a", 0, 1}, ObjectInfo{"b", 0, 2}, ObjectInfo{"c", 0, 3}};
  }

  void Reconfigure(const ConnectionParams& params) override {
    Enter("Reconfigure");
    params_ = params;
  }
  void SetConcurrency(const ObjectStoreConcurrency&) override { Enter("SetConcurrency"); }
  void ResetConnections() override { Enter("ResetConnections"); }
  // Does not go through Enter, so this call can be neither scripted to fail nor counted.
  ConnectionParams GetConnectionParams() const override { return params_; }

  MemRange GetObject(const std::string& url, const std::optional<std::string>&, BasicMutableBuffer* buffer, uint64_t,
                     GetObjectOptions) override {
    Enter("HttpGetObject");
    return buffer->Copy(MemRange(url.data(), url.size()));
  }
  HeadObjectResult HeadObject(const std::string&) override {
    Enter("HttpHeadObject");
    return HeadObjectResult{7, "tag"};
  }
  HttpFileSizeResult FetchHttpFileSize(const std::string&) override {
    Enter("FetchHttpFileSize");
    return HttpFileSizeResult{HttpFileSizeResult::Found, 9};
  }

  void ChangedRemoteCacheConfiguration(const std::optional<RemoteCacheConfiguration>&) override {
    Enter("ChangedRemoteCacheConfiguration");
  }

  void Script(const std::string& operation, std::vector<std::string> failures) override {
    // Replaces whatever is left of the operation's earlier script; nothing is appended to it.
    scripts_[operation] = std::deque<std::string>(failures.begin(), failures.end());
  }
  // Affects reads that arrive from now on. Reads already parked stay parked until ReleaseReads
  // gives them permits, even after the hold is switched off.
  void HoldReads(bool hold) override { hold_ = hold; }
  void ReleaseReads(int count) override { gate_.Release(static_cast<uint64_t>(count)); }
  int ParkedReads() override { return parked_; }
  int Calls(const std::string& operation) override { return calls_[operation]; }
  std::string LastBucket() override { return lastBucket_; }
  std::string Arrivals() override { return arrivals_; }

 private:
  // Counts the call, then throws the next scripted failure, if one is left. The count comes first,
  // so failed attempts are included: with the script {"retriable"} a retried read leaves Calls at
  // 2, one failure and one success. Once the script has run out the operation succeeds.
  void Enter(const std::string& operation) {
    ++calls_[operation];
    std::deque<std::string>& script = scripts_[operation];
    if (script.empty()) {
      return;
    }
    const std::string failure = script.front();
    script.pop_front();
    if (failure == "retriable") {
      ORVIK_THROW(BucketNotFoundException());
    }
    if (failure == "final") {
      ORVIK_THROW(ObjectNotFoundException());
    }
    if (failure == "http") {
      ORVIK_THROW(HttpStoreException("HTTP 503", 1));
    }
    if (failure == "reset") {
      ORVIK_THROW(ObjectStoreConnectionResetException());
    }
    // A word with no branch of its own becomes the message of a plain runtime_error, which lets a
    // test raise an error from outside the object-store exceptions.
    ORVIK_THROW(std::runtime_error(failure));
  }
  void Park() {
    if (!hold_) {
      return;
    }
    ++parked_;
    // The wait must suspend this read and leave the actor able to serve others: the tests ask for
    // ParkedReads and call ReleaseReads while a read is waiting here.
    gate_.Acquire(1);
    --parked_;
  }

  std::map<std::string, std::deque<std::string>> scripts_;
  std::map<std::string, int> calls_;
  std::map<std::string, std::string> objects_;
  // The starting point for the reconfiguration test, which expects a "changed" mark where a new
  // value differs from these. Another test counts the four entries.
  ConnectionParams params_ = {{"provider", "test"},
                              {"region", "r1"},
                              {"serverAccessKeyId", "AKIAOLDKEY123456"},
                              {"serverSecretKey", "0ldS3cretValue"}};
  std::string lastBucket_;
  std::string arrivals_;
  bool hold_ = false;
  int parked_ = 0;
  // Starts without permits, so a held read waits until the test calls ReleaseReads.
  Semaphore gate_{this, 0};
};

class ObjectStoreSchedulerTest : public SystemFixture {
 protected:
  /// A fresh chain; `suffix` tells the actors of several chains apart.
  void Start(std::map<std::string, uint64_t> overrides = {}, const std::string& suffix = "",
             bool congestionControl = true,
             std::shared_ptr<const ObjectStore::ErrorRetryPolicy> policy =
                 std::make_shared<ObjectStore::RetryOnlyRetriableErrors>()) {
    // The store and the settings actor come first because the scheduler is built from references
    // to both. Starting again replaces all three references, after which the helpers below talk to
    // the new chain.
    store_ = Make<TestStore>("Store" + suffix);
    settings_ = system_.CreateActorOf(system_.GetDispatcher(), "Settings" + suffix,
                                      [overrides] { return new SettingsActor(overrides); });
    scheduler_ = system_.CreateActorOf(
        system_.GetDispatcher(), "ObjectScheduler" + suffix, [this, congestionControl, policy] {
          // The clock is taken from the fixture at this point, so a test that wants its own has to
          // set throttlerClock_ before it calls Start. With kNoPing as the period, probes happen
          // just when a test asks for them.
          return new ObjectStoreScheduler("bucket", "prefix", store_, settings_, nullptr, policy, kNoPing,
                                          congestionControl, 4096, throttlerClock_);
        });
  }

  template <typename M, typename... Args>
  auto Call(M method, Args&&... args) {
    return CallExternal(0, scheduler_, method, std::forward<Args>(args)...);
  }
  // Goes straight to the store, past the scheduler, so these calls are not gated, retried or
  // counted in its performance figures. That lets the tests inspect the store even while the
  // scheduler holds it for lost.
  template <typename M, typename... Args>
  auto OnStore(M method, Args&&... args) {
    return CallExternal(0, store_, method, std::forward<Args>(args)...);
  }

  // Reads through the scheduler into a local buffer and copies the result into a string, since the
  // buffer's memory ends with this function. A failure of the read comes out as its exception.
  std::string Get(const std::string& key,
                  ObjectStoreRetryStrategy mode = ObjectStoreRetryStrategy::RetryWithTimeout) {
    std::vector<char> memory(64);
    BasicMutableBuffer buffer(memory.data(), memory.size());
    GetObjectOptions options;
    options.retryStrategy = mode;
    const MemRange read =
        Call(static_cast<MemRange (ObjectStore::*)(const std::string&, const std::string&, BasicMutableBuffer*,
                                                   uint64_t, GetObjectOptions)>(&ObjectStore::GetObject),
             std::string("bucket"), key, &buffer, uint64_t{0}, options);
    return std::string(read.Data(), read.Size());
  }

  ObjectStorePerformance Performance() { return Call(&ObjectStoreSchedulerBase::GetPerformance); }
  ConnectionState State() { return Call(&ObjectStoreSchedulerBase::GetConnectionState); }

  ActorRef store_;
  ActorRef settings_;
  ActorRef scheduler_;
  /// The clock of the throttlers of the next Start; empty: the steady clock.
  Throttler::Clock throttlerClock_;
};

TEST_F(ObjectStoreSchedulerTest, CallsReachTheStoreAndAreCounted) {
  Start();
  EXPECT_EQ(Call(&ObjectStore::GetType), ObjectStore::Type::Memory);
  EXPECT_EQ(Get("k"), "content of k");
  const std::string data = "12345";
  Call(&ObjectStore::PutObject, std::string("bucket"), std::string("p"), MemRange(data.data(), data.size()),
       ObjectStoreRetryStrategy::RetryWithTimeout);
  EXPECT_EQ(Call(static_cast<ObjectInfo (ObjectStore::*)(const std::string&, const std::string&)>(
                     &ObjectStore::HeadObject),
                 std::string("bucket"), std::string("p"))
                .size,
            5u);
  EXPECT_EQ(Call(&ObjectStore::ListObjects, std::string("bucket"), std::string(""),
                 static_cast<ListObjectsContext*>(nullptr))
                .size(),
            3u);
  const ObjectStorePerformance performance = Performance();
  EXPECT_EQ(performance.totalGetBytes, 12u);
  // The five bytes of `data`. Bytes are summed per direction, and listing adds entries instead of
  // bytes.
  EXPECT_EQ(performance.totalPutBytes, 5u);
  EXPECT_EQ(performance.totalListEntries, 3u);
  EXPECT_EQ(performance.get.completed, 1u);
  EXPECT_EQ(performance.put.completed, 1u);
  EXPECT_EQ(performance.list.completed, 1u);
  EXPECT_EQ(performance.get.active, 0u);
  EXPECT_EQ(State(), ConnectionState::Connected);
  // Each throttled call was timed once; direct calls are not.
  for (const auto& [row, timed] : {std::pair{&performance.get, 1u},
                                   {&performance.put, 1u},
                                   {&performance.list, 0u},
                                   {&performance.delete_, 0u}}) {
    // Summing all buckets gives the number of timed calls without depending on how long any of
    // them took, which would vary between machines.
    uint64_t counted = 0;
    for (const uint64_t count : row->latencies.Counts()) {
      counted += count;
    }
    EXPECT_EQ(counted, timed);
  }
  const ObjectStoreInfo info = Call(&ObjectStoreSchedulerBase::GetInfo);
  EXPECT_TRUE(info.accessible);
  EXPECT_EQ(info.getLatencyLevel, 0);
  EXPECT_EQ(info.putLatencyLevel, 0);
}

TEST_F(ObjectStoreSchedulerTest, RetriesAndFailuresByRetryMode) {
  // `attempts` counts arrivals at the store and `failed` what the scheduler records, and the two
  // need not match: two resets and a success make three attempts and no failure. A retried failure
  // counts although the caller sees a success.
  const struct {
    const char* name;
    ObjectStoreRetryStrategy mode;
    std::vector<std::string> failures;
    bool succeeds;
    int attempts;
    uint64_t failed;
    // Stays Initial where no attempt succeeded. Neither an error that is not retriable nor a
    // retriable one under NoRetry marks the store as lost here.
    ConnectionState state;
    uint32_t window;  // from 32 (half of 64)
  } kCases[] = {
      {"no retry, retriable",
       ObjectStoreRetryStrategy::NoRetry,
       {"retriable"},
       false,
       1,
       1,
       ConnectionState::Initial,
       16},
      // Halved for the retried failure, then 16.1 for the success.
      {"retried once",
       ObjectStoreRetryStrategy::RetryWithTimeout,
       {"retriable"},
       true,
       2,
       1,
       ConnectionState::Connected,
       16},
      {"not retriable",
       ObjectStoreRetryStrategy::RetryWithTimeout,
       {"final"},
       false,
       1,
       1,
       ConnectionState::Initial,
       16},
      // A reset is no failure of the store: only the success counts.
      {"resets are repeated",
       ObjectStoreRetryStrategy::RetryWithTimeout,
       {"reset", "reset"},
       true,
       3,
       0,
       ConnectionState::Connected,
       32},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Start({}, c.name);
    OnStore(&StoreControl::Script, std::string("GetObject"), c.failures);
    if (c.succeeds) {
      EXPECT_EQ(Get("k", c.mode), "content of k");
    } else {
      EXPECT_THROW(Get("k", c.mode), ObjectStoreException);
    }
    EXPECT_EQ(OnStore(&StoreControl::Calls, std::string("GetObject")), c.attempts);
    const ObjectStorePerformance performance = Performance();
    EXPECT_EQ(performance.get.failed, c.failed);
    EXPECT_EQ(performance.get.completed, c.succeeds ? 1u : 0u);
    EXPECT_EQ(performance.totalGetBytes, c.succeeds ? 12u : 0u);
    EXPECT_EQ(State(), c.state);
    const ObjectStoreInfo info = Call(&ObjectStoreSchedulerBase::GetInfo);
    EXPECT_EQ(info.getWindow, c.window);
    EXPECT_EQ(info.getMaxRequests, 64u);
    // Reads and writes have separate windows, so whatever the reads went through, the write window
    // stays at its starting 32.
    EXPECT_EQ(info.putWindow, 32u);
  }
}

TEST_F(ObjectStoreSchedulerTest, AFinalRetriableFailureLosesTheStoreUntilAProbeSucceeds) {
  Start();
  LogCapture log("ObjectScheduler");
  // With no time for retries the first retriable failure is already the final one. One scripted
  // failure is then enough; a second attempt would find the script empty and succeed.
  Call(&ObjectStoreSchedulerBase::SetMaxRetryTime, uint64_t{0});
  OnStore(&StoreControl::Script, std::string("DeleteObject"), std::vector<std::string>{"retriable"});
  EXPECT_THROW(Call(&ObjectStore::DeleteObject, std::string("bucket"), std::string("k")), BucketNotFoundException);
  EXPECT_EQ(State(), ConnectionState::Lost);
  EXPECT_FALSE(Call(&ObjectStoreSchedulerBase::GetInfo).accessible);
  EXPECT_EQ(log.Count("Connection to ObjectStore lost."), 1) << log.Joined();
  // Pass-through calls still reach the store.
  EXPECT_EQ(Call(&ObjectStoreConfig::GetConnectionParams).size(), 4u);

  // Object and bucket calls are refused without reaching the store.
  EXPECT_THROW(Call(&ObjectStore::BucketExists, std::string("bucket"), std::string("prefix")),
               ObjectStoreInaccessibleException);
  // A count of zero shows that the scheduler itself refused the call and the exception did not
  // come from the store.
  EXPECT_EQ(OnStore(&StoreControl::Calls, std::string("BucketExists")), 0);
  // Calls by URL have their own gate.
  EXPECT_EQ(
      Call(static_cast<HeadObjectResult (HttpObjectStore::*)(const std::string&)>(&HttpObjectStore::HeadObject),
           std::string("http://host/o"))
          .size,
      7u);
  // The success of a call by URL is a sign of life too.
  EXPECT_EQ(State(), ConnectionState::Connected);
  EXPECT_EQ(log.Count("Connection to ObjectStore established."), 1) << log.Joined();

  // An explicit disconnect goes further than a loss by failure: the call by URL that passed above
  // is now refused as well.
  Call(&ObjectStoreSchedulerBase::Disconnect);
  EXPECT_EQ(State(), ConnectionState::Lost);
  EXPECT_THROW(Call(&HttpObjectStore::FetchHttpFileSize, std::string("http://host/o")),
               ObjectStoreInaccessibleException);
  Call(&ObjectStoreSchedulerBase::Connect);  // probes the bucket
  EXPECT_EQ(State(), ConnectionState::Connected);
  // The single arrival is the probe made by Connect, as the earlier call was refused before it
  // reached the store.
  EXPECT_EQ(OnStore(&StoreControl::Calls, std::string("BucketExists")), 1);
}

TEST_F(ObjectStoreSchedulerTest, LosingTheStoreFailsQueuedReadsAndLetsRunningOnesFinish) {
  // A limit of 2 starts with a window of 2 / 2 = 1, so one held read fills it and the next read
  // has to queue in the scheduler.
  Start({{"MaxDownloadConns", 2}});  // window 1
  Call(&ObjectStoreSchedulerBase::SetMaxRetryTime, uint64_t{0});
  OnStore(&StoreControl::HoldReads, true);
  // The body runs inside an actor because it keeps several calls pending at once: MakeQueryCall
  // starts one without waiting for it, and AwaitCall waits on behalf of the owning actor.
  RunInActor([&] {
    ResumableActor& owner = *ResumableActorHostBase::currentActor;
    std::vector<char> first(64);
    std::vector<char> second(64);
    BasicMutableBuffer firstBuffer(first.data(), first.size());
    BasicMutableBuffer secondBuffer(second.data(), second.size());
    using Read = MemRange (ObjectStore::*)(const std::string&, const std::string&, BasicMutableBuffer*, uint64_t,
                                           GetObjectOptions);
    auto running =
        MakeQueryCall(owner, 0, scheduler_, static_cast<Read>(&ObjectStore::GetObject), std::string("bucket"),
                      std::string("a"), &firstBuffer, uint64_t{0}, GetObjectOptions{});
    // Only when "a" is parked in the store does it surely occupy the window. Starting "b" earlier
    // would leave open which of the two queues.
    while (AwaitCall(owner, 0, store_, &StoreControl::ParkedReads) < 1) {
    }
    auto queued =
        MakeQueryCall(owner, 0, scheduler_, static_cast<Read>(&ObjectStore::GetObject), std::string("bucket"),
                      std::string("b"), &secondBuffer, uint64_t{0}, GetObjectOptions{});
    // Waits until the second read is queued in the scheduler.
    while (AwaitCall(owner, 0, scheduler_, &ObjectStoreSchedulerBase::GetPerformance).get.active < 2) {
    }
    // The delete is a direct call that does not wait for the download window, so it reaches the
    // store although that window is full. Its final failure is what loses the store.
    AwaitCall(owner, 0, store_, &StoreControl::Script, std::string("DeleteObject"),
              std::vector<std::string>{"retriable"});
    EXPECT_THROW(
        AwaitCall(owner, 0, scheduler_, &ObjectStore::DeleteObject, std::string("bucket"), std::string("k")),
        BucketNotFoundException);
    try {
      queued->Get(owner);
      ADD_FAILURE() << "the queued read went on";
    } catch (const ObjectStoreInaccessibleException& e) {
      // The qualified call bypasses virtual dispatch and gives the message held by
      // std::runtime_error, without whatever an override of what() might return.
      EXPECT_EQ(std::string(e.std::runtime_error::what()), "Object store is not accessible.");
    }
    // Released after the loss on purpose: the read that had already left must still deliver its
    // content.
    AwaitCall(owner, 0, store_, &StoreControl::ReleaseReads, 1);
    const MemRange read = running->Get(owner);
    EXPECT_EQ(std::string(read.Data(), read.Size()), "content of a");
  });
  // Just "a" got as far as the store. "b" failed in the scheduler's queue and was not sent later.
  EXPECT_EQ(OnStore(&StoreControl::Calls, std::string("GetObject")), 1);
}

TEST_F(ObjectStoreSchedulerTest, ACancelledQueuedReadIsNeverSent) {
  Start({{"MaxDownloadConns", 2}});  // window 1
  OnStore(&StoreControl::HoldReads, true);
  RunInActor([&] {
    ResumableActor& owner = *ResumableActorHostBase::currentActor;
    std::vector<char> first(64);
    std::vector<char> second(64);
    BasicMutableBuffer firstBuffer(first.data(), first.size());
    BasicMutableBuffer secondBuffer(second.data(), second.size());
    using Read = MemRange (ObjectStore::*)(const std::string&, const std::string&, BasicMutableBuffer*, uint64_t,
                                           GetObjectOptions);
    auto running =
        MakeQueryCall(owner, 0, scheduler_, static_cast<Read>(&ObjectStore::GetObject), std::string("bucket"),
                      std::string("a"), &firstBuffer, uint64_t{0}, GetObjectOptions{});
    while (AwaitCall(owner, 0, store_, &StoreControl::ParkedReads) < 1) {
    }
    auto queued =
        MakeQueryCall(owner, 0, scheduler_, static_cast<Read>(&ObjectStore::GetObject), std::string("bucket"),
                      std::string("b"), &secondBuffer, uint64_t{0}, GetObjectOptions{});
    // `active` includes queued reads, so 2 with a window of 1 means that "b" has reached the
    // queue. Cancelling before that would not exercise the removal of a queued read.
    while (AwaitCall(owner, 0, scheduler_, &ObjectStoreSchedulerBase::GetPerformance).get.active < 2) {
    }
    queued->Cancel();
    try {
      queued->Get(owner);
      ADD_FAILURE() << "the queued read went on";
    } catch (const ObjectStoreOperationCancelledException& e) {
      EXPECT_EQ(std::string(e.std::runtime_error::what()), "Operation was cancelled!");
    }
    // "a" stays parked until the cancelled read has failed, so "b" could not have obtained a slot
    // in the meantime.
    AwaitCall(owner, 0, store_, &StoreControl::ReleaseReads, 1);
    running->Get(owner);
  });
  EXPECT_EQ(OnStore(&StoreControl::Calls, std::string("GetObject")), 1);
  const ObjectStorePerformance performance = Performance();
  // A cancelled read has a counter of its own and is not a failure. The state is Connected because
  // "a" completed.
  EXPECT_EQ(performance.get.canceled, 1u);
  EXPECT_EQ(performance.get.completed, 1u);
  EXPECT_EQ(performance.get.failed, 0u);
  EXPECT_EQ(State(), ConnectionState::Connected);
}

// A cancel that comes while a read waits out its retry delay concerns that
// read alone: it reaches the read's next attempt, which fails where it waits
// in the queue, and no other caller's queued read (whose call may sit where
// the answered attempt's call was) fails in its place.
TEST_F(ObjectStoreSchedulerTest, ACancelDuringARetryDelayReachesTheNextAttemptAndNoOtherCall) {
  Start({{"MaxDownloadConns", 2}});  // window 1
  // The last delay is 25 ms doubled five times: the cancel lands in it.
  constexpr int kFailures = 6;
  // The last delay is 25 ms * 32 = 800 ms. Within it the test has to start "c", queue "b" and
  // cancel "a", so a much shorter script would let the delay run out first.
  OnStore(&StoreControl::Script, std::string("GetObject"), std::vector<std::string>(kFailures, "retriable"));
  RunInActor([&] {
    ResumableActor& owner = *ResumableActorHostBase::currentActor;
    std::vector<std::vector<char>> memory(3, std::vector<char>(64));
    std::vector<BasicMutableBuffer> buffers;
    for (std::vector<char>& bytes : memory) {
      buffers.emplace_back(bytes.data(), bytes.size());
    }
    using Read = MemRange (ObjectStore::*)(const std::string&, const std::string&, BasicMutableBuffer*, uint64_t,
                                           GetObjectOptions);
    const auto read = [&](const std::string& key, BasicMutableBuffer& buffer) {
      return MakeQueryCall(owner, 0, scheduler_, static_cast<Read>(&ObjectStore::GetObject), std::string("bucket"),
                           key, &buffer, uint64_t{0}, GetObjectOptions{});
    };
    const auto performance = [&] {
      return AwaitCall(owner, 0, scheduler_, &ObjectStoreSchedulerBase::GetPerformance);
    };
    auto cancelled = read("a", buffers[0]);
    // Reads are not held yet, so the attempts of "a" run through and fail one after the other. The
    // sixth arrival uses up the script and begins the longest delay.
    while (AwaitCall(owner, 0, store_, &StoreControl::Calls, std::string("GetObject")) < kFailures) {
    }
    // "a" waits out its delay; "c" takes the window and "b" waits for it.
    AwaitCall(owner, 0, store_, &StoreControl::HoldReads, true);
    // The window is free while "a" waits out its delay, so "c" can leave and park, filling it
    // again.
    auto running = read("c", buffers[1]);
    while (AwaitCall(owner, 0, store_, &StoreControl::ParkedReads) < 1) {
    }
    auto queued = read("b", buffers[2]);
    // "a" counts as active during its delay, so together with the parked "c" and the queued "b"
    // the number reaches 3.
    while (performance().get.active < 3) {
    }
    cancelled->Cancel();
    // Until "a" has ended, or its delay has: a delay ends with one more
    // failed attempt counted, and the next attempt is queued in the same
    // turn.
    while (!cancelled->IsReady() && performance().get.failed < kFailures) {
    }
    // The hold ends first so that reads arriving from here on pass straight through. The permits
    // are for what is already parked.
    AwaitCall(owner, 0, store_, &StoreControl::HoldReads, false);
    AwaitCall(owner, 0, store_, &StoreControl::ReleaseReads, 3);
    try {
      const MemRange result = cancelled->Get(owner);
      ADD_FAILURE() << "the cancelled read went on to " << std::string(result.Data(), result.Size());
    } catch (const ObjectStoreOperationCancelledException& e) {
      EXPECT_EQ(std::string(e.std::runtime_error::what()), "Operation was cancelled!");
    }
    // "c" was sent and "b" was queued when the cancel came. Both must deliver their own content,
    // which shows that the cancel was not applied to a neighbour.
    const MemRange c = running->Get(owner);
    EXPECT_EQ(std::string(c.Data(), c.Size()), "content of c");
    try {
      const MemRange b = queued->Get(owner);
      EXPECT_EQ(std::string(b.Data(), b.Size()), "content of b");
    } catch (const std::exception& e) {
      ADD_FAILURE() << "another caller's queued read failed: " << e.what();
    }
  });
  const ObjectStorePerformance performance = Performance();
  EXPECT_EQ(performance.get.canceled, 1u);
  // Six attempts of "a", all from before the cancel, then "c" and "b". A seventh "a" would mean
  // that the cancelled read was sent once more.
  EXPECT_EQ(OnStore(&StoreControl::Arrivals), "a a a a a a c b ");
}

TEST_F(ObjectStoreSchedulerTest, ALoggedUrlStopsBeforeItsQuery) {
  Start();
  LogCapture log("ObjectScheduler");
  OnStore(&StoreControl::Script, std::string("FetchHttpFileSize"), std::vector<std::string>{"final", "final"});
  // The repeat is only counted, for the half-hourly summary.
  for (int i = 0; i < 2; ++i) {
    EXPECT_THROW(Call(&HttpObjectStore::FetchHttpFileSize, std::string("http://host/dir/o?X-Amz-Signature=s3cr3t")),
                 ObjectNotFoundException);
  }
  // Two calls fail but one line is expected, so the message must not be written again for an equal
  // failure shortly after the first.
  EXPECT_EQ(log.Count("Operation FetchHttpFileSize raised: Object not found!"), 1) << log.Joined();
  EXPECT_EQ(log.Count("http://host/dir/o"), 1) << log.Joined();
  EXPECT_EQ(log.Count("s3cr3t"), 0) << log.Joined();
}

TEST_F(ObjectStoreSchedulerTest, TheSettingsReportTheConfiguredConnectionLimits) {
  Start({{"MaxDownloadConns", 64}, {"MaxUploadConns", 10}, {"MaxUploadRate", 5000}});
  // The windows start at half the limits; the report shows the limits.
  const Config::EffectiveConfigMap settings = Call(&Config::Configurable::GetSettings);
  // MaxDownloadRate is not overridden and so appears as UINT64_MAX, the value for no limit. The
  // connection limits are reported as 64 and 10 although their windows begin at 32 and 5.
  const struct {
    const char* name;
    uint64_t value;
  } kExpected[] = {{"ObjectScheduler.MaxDownloadConns", 64},
                   {"ObjectScheduler.MaxUploadConns", 10},
                   {"ObjectScheduler.MaxDownloadRate", UINT64_MAX},
                   {"ObjectScheduler.MaxUploadRate", 5000}};
  for (const auto& e : kExpected) {
    SCOPED_TRACE(e.name);
    const auto found = settings.find(e.name);
    ASSERT_NE(found, settings.end());
    ASSERT_TRUE(found->second.effective.has_value());
    const Config::Setting& setting = *found->second.effective;
    // Connection limits are 32-bit settings and rates 64-bit ones, so the getter is chosen by the
    // type found before both are compared as 64-bit numbers.
    EXPECT_EQ(setting.GetType() == TupleElementType::UInt64 ? setting.GetUInt64() : setting.GetUInt32(), e.value);
  }
}

TEST_F(ObjectStoreSchedulerTest, AStartWithoutUsableSettingsFails) {
  // Either a value that cannot be used or a setting that is not answered prevents the start. An
  // alert threshold is as necessary as a connection limit.
  const struct {
    const char* setting;
    uint64_t value;
    const char* error;
  } kCases[] = {
      {"MaxUploadConns", 0, "Cannot set 0 parallel connections to the object store."},
      {"MaxDownloadConns", kMissing, "Invalid key MaxDownloadConns"},
      {"PutLatencyHighAlert", kMissing, "Invalid key PutLatencyHighAlert"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.setting);
    // The captured log is shared by the cases, so without clearing it the failed start of an
    // earlier case would be counted again.
    CapturedLog::Instance().Clear();
    Start({{c.setting, c.value}}, c.setting);
    // Calls wait for the start, which failed and stopped the actor.
    EXPECT_THROW(Call(&ObjectStoreSchedulerBase::GetConnectionState), ActorStoppedException);
    const std::vector<CapturedLog::Line> lines = CapturedLog::Instance().Flush();
    int failedStarts = 0;
    int errors = 0;
    for (const CapturedLog::Line& line : lines) {
      // The comparison yields 0 or 1, so each sum is the number of lines that contain the text.
      failedStarts += line.line.find(std::string(" failed to start")) != std::string::npos;
      errors += line.line.find(c.error) != std::string::npos;
    }
    EXPECT_EQ(failedStarts, 1);
    // A lower bound, since the error text may appear in more than one line, while the failed start
    // itself must be reported exactly once.
    EXPECT_GE(errors, 1);
  }
}

TEST_F(ObjectStoreSchedulerTest, HandlersHearTheWindowAndTheConnectionState) {
  Start({{"MaxDownloadConns", 8}});  // window 4
  Recorder windows;
  Recorder connection;
  // The handler holds a plain pointer to the recorder and the method to call. That pair identifies
  // the subscriber, so a separately allocated handler for the same pair is treated as the same
  // one.
  auto windowHandler =
      std::make_shared<ExternalMethodEventHandler<Recorder, unsigned int>>(&windows, &Recorder::OnWindow);
  auto connectionHandler =
      std::make_shared<ExternalMethodEventHandler<Recorder, bool>>(&connection, &Recorder::OnConnection);
  Call(&StoreSchedulerEventSource::AddDownloadWindowHandler,
       StoreSchedulerEventSource::WindowHandler(windowHandler));
  // The same subscriber again is not a second handler.
  Call(&StoreSchedulerEventSource::AddDownloadWindowHandler,
       StoreSchedulerEventSource::WindowHandler(
           std::make_shared<ExternalMethodEventHandler<Recorder, unsigned int>>(&windows, &Recorder::OnWindow)));
  Call(&StoreSchedulerEventSource::AddConnectionHandler,
       StoreSchedulerEventSource::ConnectionHandler(connectionHandler));
  // Adding a handler tells it the current window at once, and the repeated add does so too, hence
  // "4" twice. Later events arrive once each, which shows that one handler is registered.
  EXPECT_EQ(windows.Take(), (std::vector<std::string>{"4", "4"}));
  // No call has completed yet, and a scheduler in that initial condition already reports itself as
  // connected to a new handler.
  EXPECT_EQ(connection.Take(), (std::vector<std::string>{"connected"}));

  OnStore(&StoreControl::Script, std::string("GetObject"), std::vector<std::string>{"final"});
  EXPECT_THROW(Get("k"), ObjectNotFoundException);  // 4 -> 2
  // A limit of 6 leaves the window at 2, but the handler is still told, so the same number comes a
  // second time.
  Call(&ObjectStoreSchedulerBase::SetGetConfig, ObjectStoreSchedulerConfig{6, {}, {}});
  EXPECT_EQ(windows.Take(), (std::vector<std::string>{"2", "2"}));  // the outcome, the limit

  Call(&ObjectStoreSchedulerBase::Disconnect);
  // A disconnected store is announced as a window of 0. The window itself is kept, which is why
  // connecting again announces 2 and not a fresh starting value.
  EXPECT_EQ(windows.Take(), (std::vector<std::string>{"0"}));
  EXPECT_EQ(connection.Take(), (std::vector<std::string>{"lost"}));
  Call(&ObjectStoreSchedulerBase::Connect);
  EXPECT_EQ(windows.Take(), (std::vector<std::string>{"2"}));
  EXPECT_EQ(connection.Take(), (std::vector<std::string>{"connected"}));

  Call(&StoreSchedulerEventSource::RemoveDownloadWindowHandler,
       StoreSchedulerEventSource::WindowHandler(windowHandler));
  // A limit of 1 cuts the window from 2 to 1, a change that a handler still registered would have
  // heard.
  Call(&ObjectStoreSchedulerBase::SetGetConfig, ObjectStoreSchedulerConfig{1, {}, {}});
  EXPECT_TRUE(windows.Take().empty());
}

TEST_F(ObjectStoreSchedulerTest, LimiterConfigurationChangesLimitsAndStrategy) {
  Start();
  LogCapture log("ObjectScheduler");
  // The new limit is below the window of 32, so the window is cut to 5 along with it. The empty
  // fields leave the addend and the factor alone.
  Call(&ObjectStoreSchedulerBase::SetGetConfig, ObjectStoreSchedulerConfig{5, {}, {}});
  ObjectStoreInfo info = Call(&ObjectStoreSchedulerBase::GetInfo);
  EXPECT_EQ(info.getWindow, 5u);
  EXPECT_EQ(info.getMaxRequests, 5u);
  EXPECT_EQ(log.Count(6, "Max backend GET requests set to 5"), 1) << log.Joined();

  try {
    // A limit of 0 would let no request leave, so it is refused, and the limit of 5 set before
    // stays in force.
    Call(&ObjectStoreSchedulerBase::SetGetConfig, ObjectStoreSchedulerConfig{0, {}, {}});
    ADD_FAILURE() << "a zero limit was taken";
  } catch (const InvalidArgumentException& e) {
    EXPECT_EQ(std::string(e.std::runtime_error::what()), "Max requests cannot be smaller than min requests.");
  }
  EXPECT_EQ(Call(&ObjectStoreSchedulerBase::GetInfo).getMaxRequests, 5u);

  // Without a maximum in the record the limit of 64 and the window of 32 remain, and just the
  // strategy is replaced. The next failed write then divides by 4 instead of 2.
  Call(&ObjectStoreSchedulerBase::SetPutConfig, ObjectStoreSchedulerConfig{{}, 0.5, 4.0});
  EXPECT_EQ(log.Count(6, "New congestion control for PUT requests:"), 1) << log.Joined();
  EXPECT_EQ(log.Count(6, "Window increase addend = 0.5"), 1) << log.Joined();
  EXPECT_EQ(log.Count(6, "Window decrease factor = 4"), 1) << log.Joined();
  OnStore(&StoreControl::Script, std::string("PutObject"), std::vector<std::string>{"final"});
  const std::string data = "x";
  EXPECT_THROW(Call(&ObjectStore::PutObject, std::string("bucket"), std::string("k"),
                    MemRange(data.data(), data.size()), ObjectStoreRetryStrategy::RetryWithTimeout),
               ObjectNotFoundException);
  EXPECT_EQ(Call(&ObjectStoreSchedulerBase::GetInfo).putWindow, 8u);  // 32 / 4

  // The last argument switches congestion control off for this chain, so there is no addend or
  // factor that a record could change.
  Start({}, "Fixed", false);
  try {
    Call(&ObjectStoreSchedulerBase::SetGetConfig, ObjectStoreSchedulerConfig{7, 0.5, 4.0});
    ADD_FAILURE() << "a strategy was installed without congestion control";
  } catch (const InvalidArgumentException& e) {
    EXPECT_EQ(std::string(e.std::runtime_error::what()), "Congestion control strategy is not AIMD");
  }
  // The limit of the same record was applied before the refusal.
  EXPECT_EQ(Call(&ObjectStoreSchedulerBase::GetInfo).getMaxRequests, 7u);
}

// A record whose addend or factor the window cannot live with is refused
// whole, and the window goes on as before: a not-a-number addend would make
// the window (the throttler's limit) 0 after the next write, and no write
// would leave again.
TEST_F(ObjectStoreSchedulerTest, ACongestionRecordTheWindowCannotLiveWithIsRefusedWhole) {
  Start();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // In turn: an addend that is not a number, one that would shrink the window on success, a factor
  // below 1 that would enlarge it on failure, and an infinite factor that would reduce it to 0.
  // The maximum of 5 would be acceptable by itself, so finding 64 later proves that no part of the
  // record was used.
  const ObjectStoreSchedulerConfig refused[] = {
      {5, nan, 2.0}, {5, -0.5, 2.0}, {5, 0.1, 0.5}, {5, 0.1, std::numeric_limits<double>::infinity()}};
  for (const ObjectStoreSchedulerConfig& config : refused) {
    SCOPED_TRACE(std::to_string(*config.increaseAddend) + " " + std::to_string(*config.decreaseFactor));
    EXPECT_THROW(Call(&ObjectStoreSchedulerBase::SetPutConfig, config), InvalidArgumentException);
    EXPECT_THROW(Call(&ObjectStoreSchedulerBase::SetGetConfig, config), InvalidArgumentException);
  }
  ObjectStoreInfo info = Call(&ObjectStoreSchedulerBase::GetInfo);
  EXPECT_EQ(info.putMaxRequests, 64u) << "the maximum of a refused record is not applied";
  EXPECT_EQ(info.getMaxRequests, 64u);
  const std::string data = "x";
  Call(&ObjectStore::PutObject, std::string("bucket"), std::string("k"), MemRange(data.data(), data.size()),
       ObjectStoreRetryStrategy::RetryWithTimeout);
  EXPECT_EQ(Call(&ObjectStoreSchedulerBase::GetInfo).putWindow, 32u);  // 32.1
  OnStore(&StoreControl::Script, std::string("PutObject"), std::vector<std::string>{"final"});
  EXPECT_THROW(Call(&ObjectStore::PutObject, std::string("bucket"), std::string("k"),
                    MemRange(data.data(), data.size()), ObjectStoreRetryStrategy::RetryWithTimeout),
               ObjectNotFoundException);
  // 32.1 / 2 = 16.05, shown as 16. The window is kept with its fraction and reported as a whole
  // number.
  EXPECT_EQ(Call(&ObjectStoreSchedulerBase::GetInfo).putWindow, 16u) << "the factor is still 2";
  EXPECT_EQ(Get("a"), "content of a");
  // The read raised its window to 32.1, still shown as 32, so the refused records left this
  // direction alone as well.
  EXPECT_EQ(Call(&ObjectStoreSchedulerBase::GetInfo).getWindow, 32u);
}

TEST_F(ObjectStoreSchedulerTest, AppliedSettingsChangeLimitsRatesAndTheStore) {
  Start();
  const auto apply = [&](Config::SettingList settings) { Call(&Config::Configurable::ApplySettings, settings); };
  apply({Config::Setting("ObjectScheduler.MaxUploadRate", uint64_t{25000000})});
  // Rates are enforced in the scheduler, so changing one is not passed on to the store. A change
  // of a connection limit is, as the next check shows.
  EXPECT_EQ(OnStore(&StoreControl::Calls, std::string("SetConcurrency")), 0);
  apply({Config::Setting("ObjectScheduler.MaxDownloadConns", uint32_t{10})});
  EXPECT_EQ(OnStore(&StoreControl::Calls, std::string("SetConcurrency")), 1);
  const ObjectStoreInfo info = Call(&ObjectStoreSchedulerBase::GetInfo);
  EXPECT_EQ(info.getMaxRequests, 10u);
  // The starting window of 32 exceeds the new limit and is cut to 10. The upload side keeps its
  // own limit of 64.
  EXPECT_EQ(info.getWindow, 10u);
  EXPECT_EQ(info.putMaxRequests, 64u);
  const Config::EffectiveConfigMap settings = Call(&Config::Configurable::GetSettings);
  EXPECT_EQ(settings.at("ObjectScheduler.MaxUploadRate").effective->GetUInt64(), 25000000u);
  EXPECT_EQ(settings.at("ObjectScheduler.MaxDownloadConns").effective->GetUInt32(), 10u);
  // The rate limit is in force: a write within the budget still passes.
  const std::string data(1000, 'x');
  // The write's 1000 bytes are far below the 25000000 allowed in a second, so it passes without
  // having to wait for a refill.
  Call(&ObjectStore::PutObject, std::string("bucket"), std::string("k"), MemRange(data.data(), data.size()),
       ObjectStoreRetryStrategy::RetryWithTimeout);
  EXPECT_EQ(Performance().totalPutBytes, 1000u);
}

TEST_F(ObjectStoreSchedulerTest, ARefillThatKeepsThrowingBacksOffWhileCallsWaitAndIsLoggedOnce) {
  // The throttlers' clock stands still until the test moves it, and throws
  // on its next readings while failures are left, noting when; only the
  // ticks read it while the test has it fail, each tick once per direction.
  auto clock = std::make_shared<ManualClock>();
  auto failuresLeft = std::make_shared<std::atomic<int>>(0);
  auto failedEnough = std::make_shared<std::promise<void>>();
  // Filled on the scheduler's side and read by the test only after failedEnough is fulfilled. By
  // then no failures are left, so nothing is appended while the test reads, and the vector needs
  // no lock.
  auto failedAt = std::make_shared<std::vector<std::chrono::steady_clock::time_point>>();
  // The clock captures shared pointers by value, so what it uses lives as long as the scheduler
  // keeps a copy of the clock, whatever the order in which the test's locals go.
  throttlerClock_ = [clock, failuresLeft, failedEnough, failedAt] {
    if (failuresLeft->load() > 0) {
      failedAt->push_back(std::chrono::steady_clock::now());
      // fetch_sub returns the value before the subtraction, so exactly the reading that takes the
      // last failure sees 1. The promise must be fulfilled once; a second set_value would throw.
      if (failuresLeft->fetch_sub(1) == 1) {
        failedEnough->set_value();
      }
      ORVIK_THROW(std::runtime_error("clock unreadable"));
    }
    return clock->Elapsed();
  };
  // A budget of 1000 bytes a second above the burst of a block and a bit.
  Start({{"MaxUploadRate", 1000}});
  LogCapture log("ObjectScheduler");
  // 6120 bytes, as much as the budget and the burst together hold. The first write empties them,
  // and with the clock standing still nothing is earned back, so the second write has to wait.
  const std::string data(1000 + 4096 + 1024, 'x');
  const auto put = [&](const std::string& key) {
    return MakeExternalCall(0, scheduler_, &ObjectStore::PutObject, std::string("bucket"), key,
                            MemRange(data.data(), data.size()), ObjectStoreRetryStrategy::RetryWithTimeout);
  };
  put("first").get();  // takes the whole budget
  std::future<void> queued = put("second");
  // The failures must not begin before the second write is in the scheduler, because a failing
  // refill with nothing waiting stops the tick.
  while (Performance().put.active < 1) {
  }
  // Seven failing ticks: the queued write keeps the tick going.
  constexpr int kTicks = 7;
  // Two readings a tick, one for each direction, so seven ticks use up 14 failures.
  failuresLeft->store(2 * kTicks);
  EXPECT_EQ(failedEnough->get_future().wait_for(test_support::kDeadline), std::future_status::ready)
      << "the tick stopped at a failing refill while a call waited";
  // Each failing tick doubles the delay of the next, from the tick period
  // of 10 ms: the last gap is some 320 ms where a tick that kept its period
  // would leave 10.
  ASSERT_EQ(failedAt->size(), 2u * kTicks);
  // With two readings a tick, entry 12 is the first reading of the seventh tick and entry 10 the
  // first of the sixth. The six gaps grow as 10, 20, 40, 80, 160 and 320 ms.
  const auto lastGap = (*failedAt)[2 * kTicks - 2] - (*failedAt)[2 * kTicks - 4];
  // The bound lies below the expected 320 ms but above the 160 ms of the gap before, so a delay
  // that stopped doubling one step early would show.
  EXPECT_GE(lastGap, std::chrono::milliseconds(200)) << "the failing refill was not backed off";
  // Seven seconds earn the budget the queued write waits for.
  clock->Advance(std::chrono::seconds(7));
  test_support::FinishCall(
      std::move(queued), "The queued write", "a tick to refill the budget",
      [&] {
        // Another throttled call starts the tick again.
        failuresLeft->store(0);
        Get("restarts the tick");
        return true;
      },
      __FILE__, __LINE__);
  EXPECT_EQ(OnStore(&StoreControl::Calls, std::string("PutObject")), 2);
  // The refill failed 14 times with the same message, but the log must carry it once.
  EXPECT_EQ(log.Count("Rate limiter refill failed: clock unreadable"), 1);
}

TEST_F(ObjectStoreSchedulerTest, ARefillThatThrowsWithNothingWaitingStopsTheTickUntilTheNextCall) {
  auto failing = std::make_shared<std::atomic<bool>>(false);
  // Counts every reading of the clock, failed ones included, so the test can tell whether a tick
  // is running.
  auto reads = std::make_shared<std::atomic<int>>(0);
  throttlerClock_ = [failing, reads] {
    reads->fetch_add(1);
    if (failing->load()) {
      ORVIK_THROW(std::runtime_error("clock unreadable"));
    }
    return std::chrono::nanoseconds(std::chrono::steady_clock::now().time_since_epoch());
  };
  Start({{"MaxDownloadRate", 1000000}});
  LogCapture log("ObjectScheduler");
  // The limited download rate makes this read start the rate limiter. Once it has returned nothing
  // is waiting, which is the condition the failing refill has to meet in order to stop.
  EXPECT_EQ(Get("a"), "content of a");  // starts the tick
  failing->store(true);
  // A refill that succeeds ticks on for seconds after the last call; one
  // that fails with nothing waiting stops at once.
  ASSERT_TRUE(log.WaitFor("Rate limiter stopped.", test_support::kDeadline))
      << "the tick went on failing with nothing waiting: " << log.Joined();
  failing->store(false);
  // Taken after the limiter has reported its stop, so any higher count later comes from activity
  // that the next read set off.
  const int readsWhenStopped = reads->load();
  EXPECT_EQ(Get("b"), "content of b");
  EXPECT_TRUE(log.WaitForCount("Rate limiter started.", 2, test_support::kDeadline)) << log.Joined();
  EXPECT_TRUE(test_support::PollFor([&] { return reads->load() > readsWhenStopped; }))
      << "the tick the next call started never read the clock";
  EXPECT_EQ(log.Count("Rate limiter refill failed: clock unreadable"), 1);
}

TEST_F(ObjectStoreSchedulerTest, AReconfigurationIsLoggedWithoutItsSecrets) {
  Start();
  LogCapture log("ObjectScheduler");
  // Against the store's starting parameters the provider is the same, the region and both keys
  // differ, and the bucket name is new, which also counts as a change. In the log the key id keeps
  // its first and last four characters and the secret key none.
  const ObjectStoreConfig::ConnectionParams params = {{"provider", "test"},
                                                      {"region", "r2"},
                                                      {"bucketName", "other"},
                                                      {"serverAccessKeyId", "AKIANEWKEY987654"},
                                                      {"serverSecretKey", "n3wS3cretValue"}};
  Call(&ObjectStoreConfig::Reconfigure, params);
  EXPECT_EQ(log.Count(6,
                      "ObjectStore has been reconfigured to: provider(test), region(r2) "
                      "***changed***, bucketName(other) ***changed***, "
                      "serverAccessKeyId(AKIA********7654) ***changed***, "
                      "serverSecretKey(xxx) ***changed***"),
            1)
      << log.Joined();
  // Old values matter as much as new ones here: a message that showed what a parameter was changed
  // from could reveal them too.
  for (const char* secret : {"n3wS3cretValue", "0ldS3cretValue", "AKIANEWKEY987654", "AKIAOLDKEY123456"}) {
    EXPECT_EQ(log.Count(secret), 0) << secret;
  }
  // Later probes ask for the new bucket.
  Call(&ObjectStoreSchedulerBase::CheckConnectionState);
  // The store notes the bucket it was last asked about, so this shows where the probe went. The
  // scheduler has to take the name from the parameters and drop the one it was built with.
  EXPECT_EQ(OnStore(&StoreControl::LastBucket), "other");

  // Unchanged parameters are shown as they were; a list without a bucket
  // keeps the bucket.
  log.Clear();
  Call(&ObjectStoreConfig::Reconfigure, ObjectStoreConfig::ConnectionParams{{"provider", "test"}});
  EXPECT_EQ(log.Count(6,
                      "ObjectStore has been reconfigured to: provider(test), region(r2), "
                      "bucketName(other), serverAccessKeyId(AKIA********7654), "
                      "serverSecretKey(xxx)"),
            1)
      << log.Joined();
  Call(&ObjectStoreSchedulerBase::CheckConnectionState);
  EXPECT_EQ(OnStore(&StoreControl::LastBucket), "other");
}

TEST_F(ObjectStoreSchedulerTest, TheProbeTimerProbesOnlyAnIdleStore) {
  Start();
  // Nothing has completed since the start: the store is idle.
  Call(&ObjectStoreSchedulerBase::Ping);
  // The probe is an ordinary BucketExists on the scheduler's own bucket, so one arrival means one
  // probe.
  EXPECT_EQ(OnStore(&StoreControl::Calls, std::string("BucketExists")), 1);
  EXPECT_EQ(OnStore(&StoreControl::LastBucket), "bucket");
  EXPECT_EQ(State(), ConnectionState::Connected);
  // The probe itself was activity within the period.
  Call(&ObjectStoreSchedulerBase::Ping);
  EXPECT_EQ(Get("k"), "content of k");
  Call(&ObjectStoreSchedulerBase::Ping);
  // Still one: of three pings the last two found recent activity, first the probe and then the
  // read, well within the period of an hour.
  EXPECT_EQ(OnStore(&StoreControl::Calls, std::string("BucketExists")), 1);
}

TEST_F(ObjectStoreSchedulerTest, ARetryGoesAheadOfFirstAttemptsThatWaitLonger) {
  Start({{"MaxDownloadConns", 2}});  // window 1
  OnStore(&StoreControl::HoldReads, true);
  // One failure, which meets "a": it is the first read to be released, and a read takes its
  // failure after the hold.
  OnStore(&StoreControl::Script, std::string("GetObject"), std::vector<std::string>{"retriable"});
  RunInActor([&] {
    ResumableActor& owner = *ResumableActorHostBase::currentActor;
    std::vector<std::vector<char>> memory(3, std::vector<char>(64));
    std::vector<BasicMutableBuffer> buffers;
    for (std::vector<char>& m : memory) {
      buffers.emplace_back(m.data(), m.size());
    }
    using Read = MemRange (ObjectStore::*)(const std::string&, const std::string&, BasicMutableBuffer*, uint64_t,
                                           GetObjectOptions);
    auto read = [&](const std::string& key, BasicMutableBuffer* buffer) {
      return MakeQueryCall(owner, 0, scheduler_, static_cast<Read>(&ObjectStore::GetObject), std::string("bucket"),
                           key, buffer, uint64_t{0}, GetObjectOptions{});
    };
    const auto performance = [&] {
      return AwaitCall(owner, 0, scheduler_, &ObjectStoreSchedulerBase::GetPerformance);
    };
    const auto parked = [&] { return AwaitCall(owner, 0, store_, &StoreControl::ParkedReads); };
    auto a = read("a", &buffers[0]);
    while (parked() < 1) {
    }
    // Both queue behind "a" with the window full, and in this order, so "c" has been waiting since
    // before "a" fails.
    auto b = read("b", &buffers[1]);
    auto c = read("c", &buffers[2]);
    while (performance().get.active < 3) {
    }
    AwaitCall(owner, 0, store_, &StoreControl::ReleaseReads, 1);  // "a" fails, "b" leaves
    // The failure is counted when the retry is issued, in the same turn.
    while (performance().get.failed < 1) {
    }
    // "b" is parked now, and "a" and "c" will park after it, one at a time. The spare permits stay
    // in the gate for them, so one release serves all three.
    AwaitCall(owner, 0, store_, &StoreControl::ReleaseReads, 3);
    a->Get(owner);
    b->Get(owner);
    c->Get(owner);
  });
  // The retry of "a" was queued after "c" but arrives before it. Plain arrival order would have
  // given "a b c a".
  EXPECT_EQ(OnStore(&StoreControl::Arrivals), "a b a c ");
}

TEST_F(ObjectStoreSchedulerTest, ResettingConnectionsReachesTheStoreAndKeepsTheState) {
  Start();
  LogCapture log("ObjectScheduler");
  EXPECT_EQ(Get("k"), "content of k");
  Call(&ObjectStoreConfig::ResetConnections);
  EXPECT_EQ(OnStore(&StoreControl::Calls, std::string("ResetConnections")), 1);
  EXPECT_EQ(log.Count(5, "Network path changed, resetting object store connections"), 1) << log.Joined();
  EXPECT_EQ(State(), ConnectionState::Connected);
  OnStore(&StoreControl::Script, std::string("ResetConnections"), std::vector<std::string>{"final"});
  // The store's failure to reset reaches the caller as it is, and the connection state is not
  // judged by it.
  EXPECT_THROW(Call(&ObjectStoreConfig::ResetConnections), ObjectNotFoundException);
  EXPECT_EQ(State(), ConnectionState::Connected);
}

TEST_F(ObjectStoreSchedulerTest, TracedOperationsShowNoQueryOfTheirUrls) {
  // The tracer comes from a process-wide manager, so Clear drops what earlier tests may have
  // recorded. It is enabled before the scheduler starts and disabled before the dump is taken.
  EventTracer& tracer = EventTracerManager::Instance().GetTracer("objectscheduler");
  tracer.Enable();
  tracer.Start();
  tracer.Clear();
  Start();
  std::vector<char> memory(64);
  BasicMutableBuffer buffer(memory.data(), memory.size());
  Call(static_cast<MemRange (HttpObjectStore::*)(const std::string&, const std::optional<std::string>&,
                                                 BasicMutableBuffer*, uint64_t, GetObjectOptions)>(
           &HttpObjectStore::GetObject),
       std::string("http://host/o?X-Amz-Signature=s3cr3t"), std::optional<std::string>(), &buffer, uint64_t{0},
       GetObjectOptions{});
  EXPECT_EQ(Get("k"), "content of k");
  tracer.Disable();
  std::ostringstream dump;
  tracer.Dump(dump);
  const std::string text = dump.str();
  EXPECT_NE(text.find("http://host/o"), std::string::npos) << text;
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
  size_t exits = 0;
  // Goes on one character past each hit to count every occurrence. Two are expected, one from the
  // read by URL and one from the read by bucket.
  for (size_t at = text.find("GetObject exited"); at != std::string::npos;
       at = text.find("GetObject exited", at + 1)) {
    ++exits;
  }
  EXPECT_EQ(exits, 2u) << text;
}

TEST_F(ObjectStoreSchedulerTest, AnArmedDebugPointFailsAWriteBeforeItLeaves) {
  ScopedDebugPoints points;
  points.Arm("ObjectStoreScheduler.PutObject", "RaiseIoException");
  Start();
  const std::string data = "x";
  const auto put = [&] {
    Call(&ObjectStore::PutObject, std::string("bucket"), std::string("k"), MemRange(data.data(), data.size()),
         ObjectStoreRetryStrategy::RetryWithTimeout);
  };
  EXPECT_THROW(put(), IoException);
  // The injected error is raised in the scheduler, so the store saw no write at all.
  EXPECT_EQ(OnStore(&StoreControl::Calls, std::string("PutObject")), 0);
  put();  // the arming is spent
  EXPECT_EQ(OnStore(&StoreControl::Calls, std::string("PutObject")), 1);
  const ObjectStorePerformance performance = Performance();
  EXPECT_EQ(performance.put.completed, 1u);
  // A write that failed before it left is not entered as a failure; just the second one appears,
  // as completed.
  EXPECT_EQ(performance.put.failed, 0u);
}

TEST_F(ObjectStoreSchedulerTest, WhichFinalFailuresLoseTheStore) {
  // Losing the store depends on the policy and the error together. "final" loses it when every
  // error is retriable and not otherwise, a failed HTTP request does not even then, and a plain
  // runtime_error does under the narrow policy too.
  const struct {
    const char* name;
    bool retryAll;
    const char* failure;
    ConnectionState state;
  } kCases[] = {
      {"flag clear, only retriable errors", false, "final", ConnectionState::Initial},
      {"flag clear, every error", true, "final", ConnectionState::Lost},
      {"retriable", false, "retriable", ConnectionState::Lost},
      {"a failed HTTP request", true, "http", ConnectionState::Initial},
      {"not an object-store error", false, "broken", ConnectionState::Lost},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<const ObjectStore::ErrorRetryPolicy> policy;
    if (c.retryAll) {
      policy = std::make_shared<ObjectStore::RetryAllErrors>();
    } else {
      policy = std::make_shared<ObjectStore::RetryOnlyRetriableErrors>();
    }
    Start({{"RetryTimeout", 1}}, c.name, true, policy);
    // Makes the first failure the final one, so each case needs one scripted failure and waits for
    // no retry.
    Call(&ObjectStoreSchedulerBase::SetMaxRetryTime, uint64_t{0});
    OnStore(&StoreControl::Script, std::string("DeleteObject"), std::vector<std::string>{c.failure});
    EXPECT_ANY_THROW(Call(&ObjectStore::DeleteObject, std::string("bucket"), std::string("k")));
    EXPECT_EQ(State(), c.state);
    // The failure is counted in each case, whether or not it also changed the connection state.
    EXPECT_EQ(Performance().delete_.failed, 1u);
  }
}

/// A peer on 127.0.0.1 that sends one object to every connection and
/// closes it; stopped, its port refuses connections.
class ObjectPeer {
 public:
  explicit ObjectPeer(std::string body) : body_(std::move(body)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, and getsockname reads back which one, so tests
    // running side by side do not collide.
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    // Started last, since the thread uses the listener and the body straight away.
    thread_ = std::thread([this] { Serve(); });
  }
  ~ObjectPeer() { Stop(); }
  ObjectPeer(const ObjectPeer&) = delete;
  ObjectPeer& operator=(const ObjectPeer&) = delete;

  // May be called more than once: after the join the thread is no longer joinable, so the
  // destructor does nothing after an explicit Stop. The descriptor is closed after the join
  // because the thread still uses it until accept has returned.
  void Stop() {
    if (thread_.joinable()) {
      ::shutdown(listener_, SHUT_RDWR);  // wakes the accept
      thread_.join();
      ::close(listener_);
    }
  }
  uint16_t Port() const { return port_; }

 private:
  void Serve() {
    for (;;) {
      const int connection = ::accept(listener_, nullptr, nullptr);
      // Any failure of accept ends the thread, including the one Stop causes by shutting the
      // listener down.
      if (connection < 0) {
        return;
      }
      (void)!::send(connection, body_.data(), body_.size(), MSG_NOSIGNAL);
      ::close(connection);
    }
  }

  std::string body_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

/// Reads objects from the peer named by its "endpoint" parameter (a port on
/// 127.0.0.1); a peer that refuses makes the store inaccessible.
class NetworkStore : public CallableActor<ObjectStore, ObjectStoreConfig> {
 public:
  explicit NetworkStore(uint16_t port) : port_(port) {}

  Type GetType() const override { return Type::S3; }
  std::string ConstructBucketName(std::string prefix, std::string kelsumId) const override {
    return prefix + kelsumId;
  }
  // Being able to connect is the whole check. Connect throws when the peer refuses, so a probe
  // either returns true or fails.
  bool BucketExists(const std::string&, const std::string&) override {
    ::close(Connect());
    return true;
  }
  void CreateBucket(const std::string&, const std::string&) override {}
  void EmptyBucket(const std::string&) override {}
  void DeleteBucket(const std::string&, const std::string&) override {}
  MemRange GetObject(const std::string&, const std::string&, BasicMutableBuffer* buffer, uint64_t,
                     GetObjectOptions) override {
    const int connection = Connect();
    uint64_t read = 0;
    // The peer marks the end of the object by closing, upon which recv returns 0. A full buffer
    // ends the loop too, as there are then 0 bytes left to ask for, so a longer object is cut to
    // the buffer's size.
    for (;;) {
      const ssize_t n = ::recv(connection, buffer->Begin() + read, buffer->Size() - read, 0);
      if (n <= 0) {
        break;
      }
      read += static_cast<uint64_t>(n);
    }
    ::close(connection);
    return buffer->GetBuffer(0, read);
  }
  void PutObject(const std::string&, const std::string&, MemRange, ObjectStoreRetryStrategy) override {}
  ObjectInfo HeadObject(const std::string&, const std::string& key) override { return {key, 0, 0}; }
  void DeleteObject(const std::string&, const std::string&) override {}
  std::vector<ObjectInfo> ListObjects(const std::string&, const std::string&, ListObjectsContext*) override {
    return {};
  }

  void Reconfigure(const ConnectionParams& params) override {
    // Takes over just the port. Other parameters are ignored, and a list without an endpoint
    // leaves the port as it was.
    for (const auto& [name, value] : params) {
      if (name == "endpoint") {
        port_ = static_cast<uint16_t>(std::stoi(value));
      }
    }
  }
  void SetConcurrency(const ObjectStoreConcurrency&) override {}
  void ResetConnections() override {}
  ConnectionParams GetConnectionParams() const override { return {{"endpoint", std::to_string(port_)}}; }

 private:
  // Opens a new connection for each call, which the caller has to close. On failure it closes its
  // own descriptor before it throws, so a refused attempt leaves nothing open.
  int Connect() const {
    const int connection = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);
    if (connection < 0 || ::connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      if (connection >= 0) {
        ::close(connection);
      }
      ORVIK_THROW(ObjectStoreInaccessibleException());
    }
    return connection;
  }

  uint16_t port_;
};

TEST_F(ObjectStoreSchedulerTest, AStoppedPeerIsRetriedThenLostAndFoundAgainAtItsNewAddress) {
  auto peer = std::make_unique<ObjectPeer>("from the peer");
  const uint16_t port = peer->Port();
  // Put together by hand, as Start would build the in-test store. The lambda copies the port, so
  // the actor does not depend on the peer object.
  store_ = system_.CreateActorOf(system_.GetDispatcher(), "NetworkStore", [port] { return new NetworkStore(port); });
  settings_ = system_.CreateActorOf(system_.GetDispatcher(), "Settings", [] { return new SettingsActor({}); });
  scheduler_ = system_.CreateActorOf(system_.GetDispatcher(), "ObjectScheduler", [this] {
    return new ObjectStoreScheduler("bucket", "prefix", store_, settings_, nullptr,
                                    std::make_shared<ObjectStore::RetryOnlyRetriableErrors>(), kNoPing, true, 4096);
  });
  EXPECT_EQ(Get("k"), "from the peer");
  EXPECT_EQ(State(), ConnectionState::Connected);

  peer->Stop();
  // Tried at once, again at once and then after growing delays until 60 ms
  // have passed since the first failure (at 25 and 60 ms on an idle
  // machine), then given up.
  Call(&ObjectStoreSchedulerBase::SetMaxRetryTime, uint64_t{60});
  EXPECT_THROW(Get("k"), ObjectStoreInaccessibleException);
  const uint64_t failed = Performance().get.failed;  // the retried failures and the final one
  EXPECT_GE(failed, 2u);
  // The count varies with the machine's timing, so it is bounded instead of fixed. With three
  // failures the window goes from 32.1 after the first read to about 4.01, shown as 4, just as
  // shifting 32 right by three gives.
  EXPECT_LE(failed, 4u);
  EXPECT_EQ(State(), ConnectionState::Lost);
  // Every failure halved the window.
  EXPECT_EQ(Call(&ObjectStoreSchedulerBase::GetInfo).getWindow, 32u >> failed);
  EXPECT_THROW(Get("k"), ObjectStoreInaccessibleException);  // refused at the gate
  // An unchanged count shows that the refused read made no attempt and was not recorded as a
  // failure.
  EXPECT_EQ(Performance().get.failed, failed);

  // Listens on a port of its own, so the scheduler finds it only after the new endpoint has been
  // passed on. The reconfiguration goes through although the store counts as lost.
  ObjectPeer restarted("from the new peer");
  Call(&ObjectStoreConfig::Reconfigure,
       ObjectStoreConfig::ConnectionParams{{"endpoint", std::to_string(restarted.Port())}});
  // The new address alone does not reopen the gate for reads. The probe connects to the new peer,
  // and its success restores the state.
  Call(&ObjectStoreSchedulerBase::CheckConnectionState);
  EXPECT_EQ(State(), ConnectionState::Connected);
  EXPECT_EQ(Get("k"), "from the new peer");
}

}  // namespace
