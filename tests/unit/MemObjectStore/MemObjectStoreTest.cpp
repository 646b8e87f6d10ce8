// The in-memory store through its actor, as the object-store chain calls it:
// every operation a method-call message, every failure rethrown at the
// caller with its class, message and retriable flag.
#include "ObjectStore/MemObjectStore/MemObjectStore.h"

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Actors/ActorCall.h"
#include "CallableTestSupport.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Common/Exceptions.h"
#include "LogCapture.h"
#include "ThrownBy.h"

namespace {

using callable_test::SystemFixture;

// The range refers to the string's own bytes, so the string must outlive the call that uses it. A
// temporary passed to Put lives until the end of the full expression, which is long enough.
MemRange Bytes(const std::string& text) { return MemRange(text.data(), text.size()); }

// Each test starts with a fresh store that holds one empty bucket, "b". The helpers send their
// calls to whatever store_ refers to at that moment, so a test can redirect them by assigning
// another actor to it.
class MemObjectStoreTest : public SystemFixture {
 protected:
  // The factory captures the bucket name by copy, so it does not depend on the caller's string
  // whenever the actor system runs it. Two stores in one test are given different actor names.
  ActorRef MakeStore(const std::string& bucket, const std::string& name = "MemStore") {
    return system_.CreateActorOf(system_.GetDispatcher(), name, [bucket] { return new MemObjectStore(bucket); });
  }

  void Put(const std::string& bucket, const std::string& key, const std::string& data) {
    CallExternal(0, store_, &ObjectStore::PutObject, bucket, key, Bytes(data), ObjectStoreRetryStrategy::NoRetry);
  }
  /// Reads into a buffer of `size` bytes, all 'x' beforehand; returns the
  /// whole buffer and, in `read`, what the store said it read.
  std::string Get(const std::string& bucket, const std::string& key, uint64_t offset, size_t size,
                  std::string* read = nullptr) {
    // The fill lets a test see which bytes the store left alone: a read of 4 bytes into a buffer
    // of 8 must end in "xxxx".
    std::string storage(size, 'x');
    BasicMutableBuffer buffer(storage.data(), storage.size());
    const MemRange range =
        CallExternal(0, store_, &ObjectStore::GetObject, bucket, key, &buffer, offset, GetObjectOptions{});
    // For an empty read the pointer is not checked, so the store may return any empty range there.
    EXPECT_TRUE(range.Size() == 0 || range.Data() == storage.data()) << "not read to the buffer's start";
    if (read != nullptr) {
      *read = std::string(range.Data(), range.Size());
    }
    return storage;
  }
  // The bucket is fixed to "b". The context may be null; otherwise the store updates its marker
  // and truncated flag, and passing the same object again continues the listing.
  std::vector<ObjectInfo> List(const std::string& prefix, ListObjectsContext* context) {
    return CallExternal(0, store_, &ObjectStore::ListObjects, std::string("b"), prefix, context);
  }
  bool Exists(const std::string& bucket) {
    return CallExternal(0, store_, &ObjectStore::BucketExists, bucket, std::string());
  }

  // The initializer uses system_, which works because the base fixture is constructed before the
  // members of this class.
  ActorRef store_ = MakeStore("b");
};

TEST_F(MemObjectStoreTest, StartsWithTheNamedBucketOnlyAndEmpty) {
  // An empty name creates no bucket at all, not one whose name is empty.
  const ActorRef unnamed = MakeStore("", "Unnamed");
  EXPECT_FALSE(CallExternal(0, unnamed, &ObjectStore::BucketExists, std::string(""), std::string()));
  EXPECT_FALSE(CallExternal(0, unnamed, &ObjectStore::BucketExists, std::string("b"), std::string()));

  EXPECT_TRUE(Exists("b"));
  EXPECT_FALSE(Exists("c"));
  ListObjectsContext context;
  EXPECT_TRUE(List("", &context).empty());
  EXPECT_FALSE(context.truncated);
  EXPECT_EQ(context.marker, "");
}

TEST_F(MemObjectStoreTest, FailuresCarryTheirClassMessageAndRetriableFlagAndChangeNothing) {
  Put("b", "k", "data");
  // This second bucket holds an object, so that deleting it fails and supplies the last case of
  // the table.
  CallExternal(0, store_, &ObjectStore::CreateBucket, std::string("full"), std::string());
  Put("full", "x", "1");
  std::string storage(4, 'x');
  BasicMutableBuffer buffer(storage.data(), storage.size());
  ListObjectsContext context;

  // The calls are kept as functions because each is run more than once, so a case has to fail the
  // same way every time and leave the store as it was.
  struct Case {
    std::string name;
    std::function<void()> call;
    std::string message;
    // The expected value of the exception's Flag(): 1 for a missing or non-empty bucket, 0 for a
    // missing object.
    uint8_t flag;
  };
  const std::string none = "none";
  // The order matters: the class checks after the loop pick the first entry, entry 8 and the last
  // one by position. New cases have to keep these in place or the indices must change with them.
  const std::vector<Case> cases = {
      {"EmptyBucket absent", [&] { CallExternal(0, store_, &ObjectStore::EmptyBucket, none); }, "Bucket not found!",
       1},
      {"DeleteBucket absent", [&] { CallExternal(0, store_, &ObjectStore::DeleteBucket, none, std::string()); },
       "Bucket not found!", 1},
      {"GetObject absent bucket",
       [&] {
         CallExternal(0, store_, &ObjectStore::GetObject, none, std::string("k"), &buffer, uint64_t{0},
                      GetObjectOptions{});
       },
       "Bucket not found!", 1},
      {"PutObject absent bucket", [&] { Put(none, "k", "data"); }, "Bucket not found!", 1},
      {"HeadObject absent bucket",
       [&] { CallExternal(0, store_, &ObjectStore::HeadObject, none, std::string("k")); }, "Bucket not found!", 1},
      {"DeleteObject absent bucket",
       [&] { CallExternal(0, store_, &ObjectStore::DeleteObject, none, std::string("k")); }, "Bucket not found!", 1},
      {"ListObjects absent bucket",
       [&] { CallExternal(0, store_, &ObjectStore::ListObjects, none, std::string(), &context); },
       "Bucket not found!", 1},
      {"GetObject absent key",
       [&] {
         CallExternal(0, store_, &ObjectStore::GetObject, std::string("b"), std::string("none"), &buffer,
                      uint64_t{0}, GetObjectOptions{});
       },
       "Object not found!", 0},
      {"HeadObject absent key",
       [&] { CallExternal(0, store_, &ObjectStore::HeadObject, std::string("b"), std::string("none")); },
       "Object not found!", 0},
      {"DeleteObject absent key",
       [&] { CallExternal(0, store_, &ObjectStore::DeleteObject, std::string("b"), std::string("none")); },
       "Object not found!", 0},
      {"DeleteBucket not empty",
       [&] { CallExternal(0, store_, &ObjectStore::DeleteBucket, std::string("full"), std::string()); },
       "Bucket is not empty!", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Catching by the common base class lets a single loop cover the bucket and the object
    // failures; the derived classes are checked separately below.
    const Thrown thrown = ThrownBy<ObjectStoreException>(c.call);
    EXPECT_TRUE(thrown.wrapped);
    EXPECT_EQ(thrown.message, c.message);
    // The flag is read from the exception itself, so the call is made a second time and caught
    // here by its type.
    try {
      c.call();
    } catch (const ObjectStoreException& e) {
      EXPECT_EQ(e.Flag(), c.flag);
    }
  }
  // The classes, beyond their messages.
  EXPECT_FALSE(ThrownBy<BucketNotEmptyException>(cases.back().call).message.empty());
  EXPECT_FALSE(ThrownBy<BucketNotFoundException>(cases[0].call).message.empty());
  // Entry 8 is HeadObject with an absent key in an existing bucket, so the object is what is
  // missing, not the bucket.
  EXPECT_FALSE(ThrownBy<ObjectNotFoundException>(cases[8].call).message.empty());

  // The failed PutObject must not have created the bucket it named.
  EXPECT_FALSE(Exists(none));
  EXPECT_TRUE(Exists("full"));
  // The object of the failed lookups' bucket and the one in the undeletable bucket are both still
  // there.
  EXPECT_EQ(Get("b", "k", 0, 4), "data");
  EXPECT_EQ(CallExternal(0, store_, &ObjectStore::HeadObject, std::string("full"), std::string("x")).size, 1u);
}

TEST_F(MemObjectStoreTest, AnOverwriteReplacesTheBytesAndKeepsTheFirstTime) {
  Put("b", "k", "0123456789");
  const ObjectInfo first = CallExternal(0, store_, &ObjectStore::HeadObject, std::string("b"), std::string("k"));
  EXPECT_EQ(first.key, "k");
  EXPECT_EQ(first.size, 10u);
  EXPECT_GT(first.lastModified, 0);

  Put("b", "k", "abcd");
  const ObjectInfo second = CallExternal(0, store_, &ObjectStore::HeadObject, std::string("b"), std::string("k"));
  EXPECT_EQ(second.size, 4u);
  // The time stays that of the first put although size and content are replaced, so lastModified
  // does not tell a reader that the object has been overwritten.
  EXPECT_EQ(second.lastModified, first.lastModified);
  std::string read;
  // Only four bytes come back for a buffer of ten. Had the old tail survived the shorter put,
  // "456789" would follow instead of the fill.
  EXPECT_EQ(Get("b", "k", 0, 10, &read), "abcdxxxxxx");
  EXPECT_EQ(read, "abcd");

  // Creating the existing bucket again keeps its objects.
  CallExternal(0, store_, &ObjectStore::CreateBucket, std::string("b"), std::string());
  EXPECT_EQ(Get("b", "k", 0, 4), "abcd");
  // An empty put stores an empty object.
  Put("b", "e", "");
  EXPECT_EQ(CallExternal(0, store_, &ObjectStore::HeadObject, std::string("b"), std::string("e")).size, 0u);
}

TEST_F(MemObjectStoreTest, ReadsCopyTheRequestedPartToTheBufferStart) {
  Put("b", "k", "0123456789");
  struct Case {
    uint64_t offset;
    size_t bufferSize;
    std::string read;    // what the store reports
    std::string buffer;  // the whole buffer afterwards
  };
  // With 10 stored bytes, offset 6 and a buffer of 8 yield the last 4 and leave the rest of the
  // buffer alone. Offsets at or past the end give an empty read, not an error. UINT64_MAX is there
  // because adding the size 4 to it wraps to 3, which would look like a valid end.
  const std::vector<Case> cases = {
      {0, 10, "0123456789", "0123456789"},
      {0, 4, "0123", "0123"},
      {3, 4, "3456", "3456"},
      {6, 8, "6789", "6789xxxx"},
      {9, 1, "9", "9"},
      {10, 4, "", "xxxx"},
      {11, 4, "", "xxxx"},
      {UINT64_MAX, 4, "", "xxxx"},
      {0, 0, "", ""},
      {5, 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("offset " + std::to_string(c.offset) + " size " + std::to_string(c.bufferSize));
    std::string read;
    EXPECT_EQ(Get("b", "k", c.offset, c.bufferSize, &read), c.buffer);
    EXPECT_EQ(read, c.read);
  }
}

TEST_F(MemObjectStoreTest, ListingsPageBy25InByteOrder) {
  std::set<std::string> keys;
  // The numbers 1000 to 1059 all have four digits, so byte order and numeric order agree. Each
  // object is i bytes long, which ties its size to its key for the check below.
  for (int i = 0; i < 60; ++i) {
    const std::string key = "p/" + std::to_string(1000 + i);
    keys.insert(key);
    Put("b", key, std::string(static_cast<size_t>(i), 'v'));
  }
  // This key lies outside the prefix and must not turn up on the last page.
  Put("b", "q/other", "x");

  ListObjectsContext context;
  std::set<std::string> seen;
  // The 60 keys come as 25 + 25 + 10. The same context goes into each call, so its marker carries
  // the position from one page to the next.
  for (const auto& [size, truncated] : std::vector<std::pair<size_t, bool>>{{25, true}, {25, true}, {10, false}}) {
    const std::vector<ObjectInfo> page = List("p/", &context);
    // An assertion that stops the test, because the marker check below calls page.back(), which
    // needs a page that is not empty.
    ASSERT_EQ(page.size(), size);
    EXPECT_EQ(context.truncated, truncated);
    // While more may follow, the marker is the last key returned; on the final short page it is
    // cleared.
    EXPECT_EQ(context.marker, truncated ? page.back().key : "");
    for (const ObjectInfo& info : page) {
      EXPECT_TRUE(seen.insert(info.key).second) << info.key << " listed twice";
      // Dropping the two bytes "p/" leaves the number: "p/1007" gives 1007 - 1000 = 7, the length
      // stored under that key.
      EXPECT_EQ(info.size, std::stoul(info.key.substr(2)) - 1000);
    }
  }
  EXPECT_EQ(seen, keys);
  // Without a context: the first page only.
  const std::vector<ObjectInfo> first = List("p/", nullptr);
  ASSERT_EQ(first.size(), 25u);
  EXPECT_EQ(first.front().key, "p/1000");
}

TEST_F(MemObjectStoreTest, AFullPageEndsTheWalkAndTheNextCallClearsTheContext) {
  // Exactly 25 keys, k10 to k34, fill one page and leave nothing behind it.
  for (int i = 0; i < 25; ++i) {
    Put("b", "k" + std::to_string(10 + i), "x");
  }
  ListObjectsContext context;
  EXPECT_EQ(List("k", &context).size(), 25u);
  // A full page is reported as truncated even though no key follows. A caller that walks the pages
  // must therefore accept an empty last one.
  EXPECT_TRUE(context.truncated);
  EXPECT_EQ(context.marker, "k34");
  // The call resumes after k34 and finds nothing, which is what resets both the flag and the
  // marker.
  EXPECT_TRUE(List("k", &context).empty());
  EXPECT_FALSE(context.truncated);
  EXPECT_EQ(context.marker, "");
}

TEST_F(MemObjectStoreTest, PrefixesMatchWholeLeadingBytes) {
  // The key with the byte 0xff tells unsigned from signed ordering: as unsigned bytes it sorts
  // after "abc", while as signed chars it would come before it. "B" comes first overall because
  // upper-case letters have smaller codes.
  for (const char* key : {"a", "ab", "abc", "b", "B", "ab\xff", "aa"}) {
    Put("b", key, "x");
  }
  const auto keysOf = [](const std::vector<ObjectInfo>& page) {
    std::vector<std::string> keys;
    for (const ObjectInfo& info : page) {
      keys.push_back(info.key);
    }
    return keys;
  };
  EXPECT_EQ(keysOf(List("ab", nullptr)), (std::vector<std::string>{"ab", "abc", "ab\xff"}));
  EXPECT_EQ(keysOf(List("", nullptr)), (std::vector<std::string>{"B", "a", "aa", "ab", "abc", "ab\xff", "b"}));
  // A prefix longer than the keys that begin like it matches none of them.
  EXPECT_TRUE(List("abcd", nullptr).empty());
}

TEST_F(MemObjectStoreTest, EmptyThenDeleteBucket) {
  Put("b", "one", "1");
  Put("b", "two", "2");
  CallExternal(0, store_, &ObjectStore::DeleteObject, std::string("b"), std::string("one"));
  EXPECT_EQ(List("", nullptr).size(), 1u);
  // Emptying removes the objects but keeps the bucket. It has to come before DeleteBucket, which
  // refuses a bucket that still holds objects.
  CallExternal(0, store_, &ObjectStore::EmptyBucket, std::string("b"));
  EXPECT_TRUE(List("", nullptr).empty());
  EXPECT_TRUE(Exists("b"));
  CallExternal(0, store_, &ObjectStore::DeleteBucket, std::string("b"), std::string());
  EXPECT_FALSE(Exists("b"));
}

TEST_F(MemObjectStoreTest, ControlsAreNoOpsThatReportNothing) {
  EXPECT_EQ(CallExternal(0, store_, &ObjectStore::GetType), ObjectStore::Type::Memory);
  // The number is checked as well as the name, so reordering the enumerators would fail here.
  EXPECT_EQ(static_cast<int>(CallExternal(0, store_, &ObjectStore::GetType)), 2);

  EXPECT_TRUE(CallExternal(0, store_, &ObjectStoreConfig::GetConnectionParams).empty());
  const ObjectStoreConfig::ConnectionParams params = {{"provider", "aws"}, {"endpoint", "e"}};
  CallExternal(0, store_, &ObjectStoreConfig::Reconfigure, params);
  CallExternal(0, store_, &ObjectStoreConfig::SetConcurrency, ObjectStoreConcurrency{3, 4});
  CallExternal(0, store_, &ObjectStoreConfig::ResetConnections);
  // The parameters are kept and handed back as given; the concurrency and reset calls in between
  // do not touch them.
  EXPECT_EQ(CallExternal(0, store_, &ObjectStoreConfig::GetConnectionParams), params);
  CallExternal(0, store_, &ObjectStoreConfig::Reconfigure, ObjectStoreConfig::ConnectionParams{{"a", "b"}});
  // A second Reconfigure replaces the whole map instead of merging into it: "provider" and
  // "endpoint" are gone.
  EXPECT_EQ(CallExternal(0, store_, &ObjectStoreConfig::GetConnectionParams),
            (ObjectStoreConfig::ConnectionParams{{"a", "b"}}));

  CallExternal(0, store_, &ObjectStoreSchedulerBase::Ping);
  CallExternal(0, store_, &ObjectStoreSchedulerBase::CheckConnectionState);
  CallExternal(0, store_, &ObjectStoreSchedulerBase::ClockTick);
  CallExternal(0, store_, &ObjectStoreSchedulerBase::SetMaxRetryTime, uint64_t{5});
  CallExternal(0, store_, &ObjectStoreSchedulerBase::Connect);
  CallExternal(0, store_, &ObjectStoreSchedulerBase::Disconnect);
  const ObjectStoreInfo info = CallExternal(0, store_, &ObjectStoreSchedulerBase::GetInfo);
  EXPECT_FALSE(info.accessible);
  EXPECT_EQ(info.getWindow + info.putWindow + info.getMaxRequests + info.putMaxRequests, 0u);
  EXPECT_EQ(info.getLatencyLevel + info.putLatencyLevel, 0);
  // The state is still Initial after Connect and Disconnect, so neither call moves the store
  // through any connection states.
  EXPECT_EQ(CallExternal(0, store_, &ObjectStoreSchedulerBase::GetConnectionState), ConnectionState::Initial);
  const ObjectStorePerformance performance = CallExternal(0, store_, &ObjectStoreSchedulerBase::GetPerformance);
  EXPECT_EQ(performance.get.completed + performance.put.completed + performance.totalGetBytes, 0u);

  ExpectWrapped<NotImplementedException>(
      [&] {
        CallExternal(0, store_, &RemoteCacheControl::ChangedRemoteCacheConfiguration,
                     std::optional<RemoteCacheConfiguration>(RemoteCacheConfiguration{"cache:1", true}));
      },
      "This operation is not implemented.");
  // The store is untouched by all of it.
  EXPECT_TRUE(Exists("b"));
}

TEST_F(MemObjectStoreTest, ConstructsBucketNamesWithoutItsState) {
  // This object is used directly, not through an actor, and has an empty bucket name. That its
  // answer equals that of the running store shows that the constructed name depends on the two
  // arguments alone.
  const MemObjectStore unstarted("");
  EXPECT_EQ(unstarted.ConstructBucketName("Pre", "0123456789abcdef"),
            CallExternal(0, store_, &ObjectStore::ConstructBucketName, std::string("Pre"),
                         std::string("0123456789abcdef")));
  EXPECT_FALSE(unstarted.ConstructBucketName("pre", "0123456789abcdef").empty());
}

TEST_F(MemObjectStoreTest, TracesEachChangingOrReadingCallWithItsArguments) {
  // The capture is set up before the actor exists, and both are given the same name, so lines are
  // collected from the first call on.
  LogCapture capture("Traced");
  // Replacing store_ sends the Put, Get and List helpers to the newly named actor as well.
  store_ = MakeStore("b", "Traced");
  Put("b", "k", "abc");
  // The trace shows the requested length, not the one read: len=8 is the buffer size, although
  // only 2 bytes follow offset 1 in "abc".
  Get("b", "k", 1, 8);
  CallExternal(0, store_, &ObjectStore::HeadObject, std::string("b"), std::string("k"));
  List("k", nullptr);
  CallExternal(0, store_, &ObjectStore::DeleteObject, std::string("b"), std::string("k"));
  CallExternal(0, store_, &ObjectStore::EmptyBucket, std::string("b"));
  // BucketExists has no entry in the expected list, so a trace added to it would fail this test.
  CallExternal(0, store_, &ObjectStore::BucketExists, std::string("b"), std::string());
  CallExternal(0, store_, &ObjectStore::CreateBucket, std::string("c"), std::string());
  CallExternal(0, store_, &ObjectStore::DeleteBucket, std::string("c"), std::string());

  std::vector<std::string> texts;
  for (const auto& [priority, text] : capture.Lines()) {
    // Other lines may be captured too; only those with the store's prefix are compared, and each
    // must have priority 8.
    if (text.starts_with("MemObjectStore::")) {
      EXPECT_EQ(priority, 8) << text;
      texts.push_back(text);
    }
  }
  // The vector is compared as a whole, so the order of the lines must follow the order of the
  // calls and no line may appear twice.
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "MemObjectStore::PutObject bucket=b, key=k, len=3",
                       "MemObjectStore::GetObject bucket=b, key=k, len=8, offset=1",
                       "MemObjectStore::HeadObject bucket=b, key=k",
                       "MemObjectStore::ListObjects bucket=b, prefix=k",
                       "MemObjectStore::DeleteObject bucket=b, key=k",
                       "MemObjectStore::EmptyBucket bucket=b",
                       "MemObjectStore::CreateBucket bucket=c",
                       "MemObjectStore::DeleteBucket bucket=c",
                   }));
}

}  // namespace
