// The S3 store against a real S3 server that checks signatures
// (@20minutes/s3rver on 127.0.0.1): what users meet through the store's
// actor, over the wire.
#include "ObjectStore/S3Store/S3Store.h"

#include <cerrno>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Common/Buffers/MutableBuffer.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Profile/EventTracer.h"
#include "Common/Profile/EventTracerManager.h"
#include "ScopedDebugPoints.h"
#include "LogCapture.h"
#include "ObjectStore/Common/ObjectStoreProviderConfig.h"
#include "S3StoreTestSupport.h"
#include "ThrownBy.h"
#include "TinyProxy.h"

namespace {

using s3_test::Params;
using s3_test::Peer;

// This fixture adds nothing to its base; it only gives these tests a suite name of their own. The
// stores, the buckets and the name used to capture a store's log come from the base.
class S3StoreTest : public s3_test::S3StoreFixture {};

// One store with valid keys prepares the bucket and one object, so that each refusal below can
// only come from the keys and not from a missing bucket or object.
TEST_F(S3StoreTest, WrongCredentialsAreRefusedByTheServer) {
  const ActorRef good = MakeStore();
  const std::string bucket = NewBucket(good, "creds");
  Put(good, bucket, "k", "value");
  const struct {
    const char* name;
    const char* id;
    const char* secret;
    const char* code;
    const char* type;
  } kCases[] = {
      {"wrong secret", S3rverPeer::kAccessKeyId, "not-the-secret-key-at-all-0123456789abcd", "SignatureDoesNotMatch",
       "SIGNATURE_DOES_NOT_MATCH(22)"},
      {"unknown key id", "AKIAUNKNOWNKEY000000", S3rverPeer::kSecretKey, "InvalidAccessKeyId",
       "INVALID_ACCESS_KEY_ID(23)"},
  };
  // Each case gets a store of its own against the same server, with one half of the key pair wrong
  // and the other half right. The server has a different error code for each half, so a mix-up of
  // the two would show.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const ActorRef store = MakeStore(Params(Peer().Endpoint(), c.id, c.secret));
    // ThrownBy hands back the caught exception's details, so the text can be examined after the
    // throw. Calling rfind with position 0 can only match at index 0, which makes it a starts-with
    // test: the expected result 0 means the message begins with this text, and whatever the server
    // wrote as its own message is left open.
    const Thrown put = ThrownBy<ObjectStoreAuthException>([&] { Put(store, bucket, "other", "x"); });
    // The description of the service's error: type, name, message, the
    // retry hint, status and headers.
    EXPECT_EQ(
        put.message.rfind(
            std::string("S3 error: ") + c.type + "! Details: exceptionName == \"" + c.code + "\"; message == \"", 0),
        0u)
        << put.message;
    // The server's own message sits between the prefix checked above and this part, so this is
    // searched for anywhere in the text. The run of spaces before the quote is part of the format
    // and has to match exactly.
    EXPECT_NE(put.message.find("\"; shouldRetry: False; httpCode: 403; responseHeaders:     '"), std::string::npos)
        << put.message;
    // The key read here exists, and the listing names an existing bucket, so both would succeed
    // with the right keys. Reads and listings must map the refusal to the same exception type as
    // the write does.
    ThrownBy<ObjectStoreAuthException>([&] { Get(store, bucket, "k", 0, 16); });
    ThrownBy<ObjectStoreAuthException>([&] {
      On(store, &ObjectStore::ListObjects, bucket, std::string(), static_cast<ListObjectsContext*>(nullptr));
    });
  }
  // Nothing was written with the refused keys.
  EXPECT_EQ(
      Keys(On(good, &ObjectStore::ListObjects, bucket, std::string(), static_cast<ListObjectsContext*>(nullptr))),
      std::vector<std::string>{"k"});
}

// BucketExists is more than a query on a writable store: when the bucket is there, it also writes
// a marker object under the given prefix. The test follows the markers of the empty prefix and of
// a named one, then checks that a missing bucket stays missing.
TEST_F(S3StoreTest, BucketExistsClaimsTheBucketWithAnEmptyMarker) {
  const ActorRef store = MakeStore();
  const std::string bucket = NewBucket(store, "marker");
  const std::string marker = ".orvik_00000000-0000-0000-0000-000000000000";
  // The empty prefix's marker, written by CreateBucket, is hidden from listings.
  EXPECT_EQ(On(store, &ObjectStore::HeadObject, bucket, marker).size, 0u);
  EXPECT_TRUE(On(store, &ObjectStore::ListObjects, bucket, std::string(), static_cast<ListObjectsContext*>(nullptr))
                  .empty());
  // Asking with a prefix claims the bucket for it, so this call has a side effect that the next
  // two checks depend on. The new object's key is the prefix, a slash and the marker name.
  EXPECT_TRUE(On(store, &ObjectStore::BucketExists, bucket, std::string("kelsum")));
  EXPECT_EQ(On(store, &ObjectStore::HeadObject, bucket, "kelsum/" + marker).size, 0u);
  // Only the marker at the root of the bucket is filtered out. The one under the prefix shows up
  // in a listing of the whole bucket, so code that counts objects from the root has to expect it.
  EXPECT_EQ(
      Keys(On(store, &ObjectStore::ListObjects, bucket, std::string(), static_cast<ListObjectsContext*>(nullptr))),
      std::vector<std::string>{"kelsum/" + marker});
  // A bucket that is not there is not made by asking.
  const std::string missing = s3_test::UniqueBucket("missing");
  EXPECT_FALSE(On(store, &ObjectStore::BucketExists, missing, std::string()));
  // The listing must fail because the bucket still does not exist. Had the probe above created it,
  // this call would return an empty list instead.
  ThrownBy<S3StoreException>([&] {
    On(store, &ObjectStore::ListObjects, missing, std::string(), static_cast<ListObjectsContext*>(nullptr));
  });
  // CreateBucket on an existing bucket only probes it.
  On(store, &ObjectStore::CreateBucket, bucket, std::string());
}

TEST_F(S3StoreTest, AReadOnlyStoreWritesNothingAndRefusesWrites) {
  const ActorRef writer = MakeStore();
  const std::string bucket = NewBucket(writer, "readonly");
  // The second argument makes the store read-only. The bucket had to be made through the writer,
  // since CreateBucket is among the calls this store refuses.
  const ActorRef reader = MakeStore(Params(Peer().Endpoint()), true);
  // The probe finds the bucket without claiming it for the prefix.
  EXPECT_TRUE(On(reader, &ObjectStore::BucketExists, bucket, std::string("ro")));
  EXPECT_FALSE(On(reader, &ObjectStore::BucketExists, s3_test::UniqueBucket("gone"), std::string("ro")));
  // A missing object answers as such (the bucket probe behind it writes nothing either).
  ThrownBy<ObjectNotFoundException>([&] { On(reader, &ObjectStore::HeadObject, bucket, std::string("ro/none")); });
  // A marker under the prefix "ro" would be visible in this listing, as markers of named prefixes
  // are not hidden. An empty result therefore proves that neither the bucket probes nor the failed
  // HeadObject wrote anything.
  EXPECT_TRUE(On(writer, &ObjectStore::ListObjects, bucket, std::string(), static_cast<ListObjectsContext*>(nullptr))
                  .empty());
  const std::string data = "x";
  const Thrown put = ThrownBy<ObjectStoreAccessException>([&] { Put(reader, bucket, "k", data); });
  EXPECT_EQ(put.message, "PutObject is forbidden when accessing the object store in read-only mode.");
  // On a writable store, deleting a key that does not exist succeeds. The exception here thus
  // comes from the read-only mode and not from the absence of "k".
  ThrownBy<ObjectStoreAccessException>([&] { On(reader, &ObjectStore::DeleteObject, bucket, std::string("k")); });
  ThrownBy<ObjectStoreAccessException>([&] { On(reader, &ObjectStore::CreateBucket, bucket, std::string()); });
  ThrownBy<ObjectStoreAccessException>([&] { On(reader, &ObjectStore::EmptyBucket, bucket); });
  ThrownBy<ObjectStoreAccessException>([&] { On(reader, &ObjectStore::DeleteBucket, bucket, std::string()); });
}

TEST_F(S3StoreTest, RangedReadsLandAtTheStartOfTheBuffer) {
  const ActorRef store = MakeStore();
  const std::string bucket = NewBucket(store, "ranges");
  std::string data(10000, '\0');
  // The letters repeat every 26 bytes, so a read that starts at the wrong place gives different
  // text unless it is off by a multiple of 26. For example, offset 1000 must begin with 'm' (1000
  // % 26 = 12) and offset 9000 with 'e' (9000 % 26 = 4).
  for (size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<char>('a' + i % 26);
  }
  Put(store, bucket, "object", data);
  // The size is what the caller asks for and expected is what must come back. They differ only
  // when the range crosses the end of the object: 4096 bytes from offset 9000 leave 10000 - 9000 =
  // 1000 bytes, and the short read is a success.
  const struct {
    uint64_t offset;
    size_t size;
    size_t expected;
  } kCases[] = {{0, 10000, 10000}, {1000, 4096, 4096}, {9999, 1, 1}, {9000, 4096, 1000}, {5, 1, 1}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.offset);
    EXPECT_EQ(Get(store, bucket, "object", c.offset, c.size), data.substr(c.offset, c.expected));
  }
  // A range past the end is the server's refusal, not an empty read.
  ThrownBy<S3StoreException>([&] { Get(store, bucket, "object", 10000, 16); });
  // This server answers "bytes=0-0" with the whole object: more than the
  // buffer holds is a failure, never a write past the buffer's end.
  ThrownBy<S3StoreException>([&] { Get(store, bucket, "object", 0, 1); });
  const ObjectInfo info = On(store, &ObjectStore::HeadObject, bucket, std::string("object"));
  EXPECT_EQ(info.key, "object");
  EXPECT_EQ(info.size, 10000u);
  // The time is compared in nanoseconds since the epoch: 1700000000 seconds times 1000000000 is
  // 1.7e18. A value in seconds or milliseconds would fall far below that bound. The int64_t
  // operand keeps the product from overflowing a 32-bit int.
  EXPECT_GT(info.lastModified, int64_t{1700000000} * 1000000000);
}

TEST_F(S3StoreTest, A64MiBObjectGoesAndComesBackWhole) {
  const ActorRef store = MakeStore();
  const std::string bucket = NewBucket(store, "large");
  std::vector<char> data(64u << 20);
  // The fixed seed gives the same bytes on every run, so a failure can be repeated. Random content
  // also makes lost, repeated or swapped blocks visible, which a constant fill would hide.
  std::mt19937_64 random(42);
  // The bound i + 8 <= size keeps the 8-byte copy inside the vector. 64 MiB is 67108864 bytes and
  // divides evenly by 8, so 8388608 values fill it with no tail left at zero.
  for (size_t i = 0; i + 8 <= data.size(); i += 8) {
    const uint64_t value = random();
    std::memcpy(data.data() + i, &value, 8);
  }
  On(store, &ObjectStore::PutObject, bucket, std::string("big"), MemRange(data.data(), data.size()),
     ObjectStoreRetryStrategy::RetryWithTimeout);
  std::vector<char> back(data.size());
  BasicMutableBuffer buffer(back.data(), back.size());
  const MemRange read =
      On(store, &ObjectStore::GetObject, bucket, std::string("big"), &buffer, uint64_t{0}, GetObjectOptions());
  // The size is asserted first, so a short read ends the test here with the two sizes in the
  // failure, before the contents are compared.
  ASSERT_EQ(read.Size(), data.size());
  EXPECT_EQ(std::memcmp(back.data(), data.data(), data.size()), 0);
}

// The listing is made five keys longer than a page of 1000, so it takes exactly two calls with the
// same context. The same bucket then serves to check that deletion is refused while objects remain
// and works once it is emptied.
TEST_F(S3StoreTest, ListingsContinueAfterTheLastKeyOfEachPage) {
  const ActorRef store = MakeStore();
  const std::string bucket = NewBucket(store, "pages");
  std::vector<std::string> keys;
  for (int i = 0; i < 1005; ++i) {
    char name[32];
    // The number is padded to four digits so that the order of the keys as strings is also their
    // numeric order. Without padding "p/10" would sort before "p/2", and the expected page
    // boundary at index 1000 would not hold.
    std::snprintf(name, sizeof(name), "p/%04d", i);
    keys.emplace_back(name);
  }
  ASSERT_EQ(s3_test::PutMany(Peer().Endpoint(), bucket, keys), 0);
  // This key lies outside the prefix and sorts after every "p/" key, so a second page that
  // continued from the marker but forgot the prefix would pick it up.
  Put(store, bucket, "q/outside", "x");
  // The context carries the position between calls. The first call sets truncated and leaves the
  // last key of the page as the marker; the second is given the same object and starts after that
  // key. It must not be replaced or reset between the two calls.
  ListObjectsContext context;
  const std::vector<ObjectInfo> first = On(store, &ObjectStore::ListObjects, bucket, std::string("p/"), &context);
  ASSERT_EQ(first.size(), 1000u);
  EXPECT_TRUE(context.truncated);
  EXPECT_EQ(context.marker, "p/0999");
  // The page holds the five keys "p/1000" to "p/1004". A repeated "p/0999" would mean that the
  // marker was treated as inclusive. The last page also clears both fields of the context, which
  // is how a caller knows to stop.
  const std::vector<ObjectInfo> second = On(store, &ObjectStore::ListObjects, bucket, std::string("p/"), &context);
  EXPECT_EQ(Keys(second), std::vector<std::string>(keys.begin() + 1000, keys.end()));
  EXPECT_FALSE(context.truncated);
  EXPECT_TRUE(context.marker.empty());
  EXPECT_EQ(second.front().size, 1u);

  // Not empty: the marker goes first, then the server refuses.
  const Thrown notEmpty =
      ThrownBy<BucketNotEmptyException>([&] { On(store, &ObjectStore::DeleteBucket, bucket, std::string()); });
  EXPECT_EQ(notEmpty.message, "Bucket is not empty!");
  ThrownBy<ObjectNotFoundException>([&] {
    On(store, &ObjectStore::HeadObject, bucket, std::string(".orvik_00000000-0000-0000-0000-000000000000"));
  });
  // Emptied page by page, then deleted.
  On(store, &ObjectStore::EmptyBucket, bucket);
  // There were 1006 objects, the 1005 under "p/" and the one outside, which is more than one page.
  // An EmptyBucket that handled just its first listing would leave some behind.
  EXPECT_TRUE(On(store, &ObjectStore::ListObjects, bucket, std::string(), static_cast<ListObjectsContext*>(nullptr))
                  .empty());
  // The refused attempt above had already removed the marker, so this call also shows that
  // deleting a bucket works when its marker is gone.
  On(store, &ObjectStore::DeleteBucket, bucket, std::string());
  EXPECT_FALSE(On(store, &ObjectStore::BucketExists, bucket, std::string()));
}

TEST_F(S3StoreTest, KeysKeepEveryCharacterOnTheWayAndBack) {
  const ActorRef store = MakeStore();
  const std::string bucket = NewBucket(store, "keys");
  // Each key has characters that change if it is encoded or decoded once too often or too seldom.
  // "percent%20kept" would turn into "percent kept" after one extra decoding, and "plus+sign" into
  // "plus sign" if the plus were read as a form-encoded space.
  const char* kKeys[] = {"with space",        "plus+sign",
                         "tilde~name",        "utf8-\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87-\xe6\x97\xa5",
                         "dir/sub dir/a+b~c", "percent%20kept"};
  for (const char* key : kKeys) {
    SCOPED_TRACE(key);
    const std::string data = std::string("data of ") + key;
    Put(store, bucket, key, data);
    EXPECT_EQ(On(store, &ObjectStore::HeadObject, bucket, std::string(key)).size, data.size());
    EXPECT_EQ(Get(store, bucket, key, 0, data.size()), data);
    // Here the key travels as a prefix in the query and comes back in the listing's body, two
    // other encodings than the path used by the calls above. Exactly one key is expected, because
    // each round deletes its object before the next begins.
    EXPECT_EQ(Keys(On(store, &ObjectStore::ListObjects, bucket, std::string(key),
                      static_cast<ListObjectsContext*>(nullptr))),
              std::vector<std::string>{key});
    On(store, &ObjectStore::DeleteObject, bucket, std::string(key));
    ThrownBy<ObjectNotFoundException>([&] { On(store, &ObjectStore::HeadObject, bucket, std::string(key)); });
  }
}

TEST_F(S3StoreTest, KeysThatBeginWithSlashesStayObjectsOfTheirOwn) {
  // An object prefix that begins with '/' makes every key of the kelsum
  // begin with one; the server checks each request's signature over the
  // path as sent.
  const ActorRef store = MakeStore();
  const std::string bucket = NewBucket(store, "slashes");
  // If slashes were collapsed or stripped on the way, these three would become one object. All of
  // them are written before the first read, so the later writes would then overwrite the earlier
  // ones and the contents would no longer match.
  const std::vector<std::string> keys = {"lead", "/lead", "//lead"};
  for (const std::string& key : keys) {
    Put(store, bucket, key, "data of " + key);
  }
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    EXPECT_EQ(Get(store, bucket, key, 0, 64), "data of " + key);
    // The three bodies also differ in length, 12, 13 and 14 bytes, so the size alone tells which
    // object answered.
    EXPECT_EQ(On(store, &ObjectStore::HeadObject, bucket, key).size, ("data of " + key).size());
  }
  const auto list = [&](const std::string& prefix) {
    return Keys(On(store, &ObjectStore::ListObjects, bucket, prefix, static_cast<ListObjectsContext*>(nullptr)));
  };
  // The order is by byte value: '/' comes before 'l', so "//lead" precedes "/lead", and "lead" is
  // last.
  EXPECT_EQ(list(""), (std::vector<std::string>{"//lead", "/lead", "lead"}));
  // "//lead" must not match, because its second character is a slash and not 'l'. A prefix whose
  // leading slash was dropped would find "lead" instead.
  EXPECT_EQ(list("/le"), std::vector<std::string>{"/lead"});
  On(store, &ObjectStore::DeleteObject, bucket, std::string("/lead"));
  EXPECT_EQ(list(""), (std::vector<std::string>{"//lead", "lead"}));
}

TEST_F(S3StoreTest, AnEmptyKeyIsRefusedBeforeAnythingIsSent) {
  // Without a key the path names the bucket: a read would bring its listing
  // back as the object's bytes.
  const ActorRef store = MakeStore();
  const std::string bucket = NewBucket(store, "emptykey");
  Put(store, bucket, "k", "value");
  const std::string none;
  ThrownBy<InvalidArgumentException>([&] { Get(store, bucket, none, 0, 4096); });
  ThrownBy<InvalidArgumentException>([&] { On(store, &ObjectStore::HeadObject, bucket, none); });
  ThrownBy<InvalidArgumentException>([&] { Put(store, bucket, none, "value"); });
  ThrownBy<InvalidArgumentException>([&] { On(store, &ObjectStore::DeleteObject, bucket, none); });
  // The earlier object is still the only one: the refused write added nothing, and the refused
  // delete, whose path would have named the bucket itself, removed nothing.
  EXPECT_EQ(
      Keys(On(store, &ObjectStore::ListObjects, bucket, std::string(), static_cast<ListObjectsContext*>(nullptr))),
      std::vector<std::string>{"k"});
}

TEST_F(S3StoreTest, MissingObjectsAndBucketsAnswerAsSuch) {
  const ActorRef store = MakeStore();
  const std::string bucket = NewBucket(store, "missing");
  Put(store, bucket, "k", "v");
  On(store, &ObjectStore::DeleteObject, bucket, std::string("k"));
  // Deleting what is gone is no failure.
  On(store, &ObjectStore::DeleteObject, bucket, std::string("k"));
  const std::string gone = s3_test::UniqueBucket("gone");
  // The expected exception is given by name, because a type cannot be stored in a table of values.
  // The actions capture the store and the names by reference and run within this test, while those
  // are still alive.
  const struct {
    const char* name;
    std::function<void()> action;
    const char* expected;
  } kCases[] = {
      {"head of a missing key (a bare 404)", [&] { On(store, &ObjectStore::HeadObject, bucket, std::string("k")); },
       "ObjectNotFoundException"},
      {"read of a missing key", [&] { Get(store, bucket, "k", 0, 4); }, "ObjectNotFoundException"},
      // A buffer too small for the error document still tells the status.
      {"one-byte read of a missing key", [&] { Get(store, bucket, "k", 0, 1); }, "ObjectNotFoundException"},
      {"read from a missing bucket", [&] { Get(store, gone, "k", 0, 4); }, "BucketNotFoundException"},
      {"head in a missing bucket", [&] { On(store, &ObjectStore::HeadObject, gone, std::string("k")); },
       "BucketNotFoundException"},
      {"write to a missing bucket", [&] { Put(store, gone, "k", "v"); }, "BucketNotFoundException"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The initial value stands if the action does not throw, so a failure then reads "nothing"
    // against the expected name. Any other standard exception puts its own text here, which shows
    // what arrived in its place.
    std::string thrown = "nothing";
    try {
      c.action();
    } catch (const ObjectNotFoundException&) {
      thrown = "ObjectNotFoundException";
    } catch (const BucketNotFoundException&) {
      thrown = "BucketNotFoundException";
    } catch (const std::exception& e) {
      thrown = e.what();
    }
    EXPECT_EQ(thrown, c.expected);
  }
}

TEST_F(S3StoreTest, AHalfKeyPairIsRefusedAndTheStoreGoesOnAsBefore) {
  const ActorRef store = MakeStore();
  const std::string bucket = NewBucket(store, "reconfigure");
  Put(store, bucket, "k", "value");
  // The capture begins after the store is built and used, so the counts below cover only the
  // reconfigurations.
  LogCapture log(storeName_);
  for (const auto& params : {Params(Peer().Endpoint(), S3rverPeer::kAccessKeyId, ""),
                             Params(Peer().Endpoint(), "", S3rverPeer::kSecretKey)}) {
    ThrownBy<InvalidArgumentException>([&] { On(store, &ObjectStoreConfig::Reconfigure, params); });
  }
  // Two log lines tell an attempt from its completion: both attempts are announced, but neither
  // reaches the second line. The read that follows shows that the store still works with its old
  // keys.
  EXPECT_EQ(log.Count("S3Store reconfigured."), 0) << log.Joined();
  EXPECT_EQ(log.Count("Reconfiguring S3Store"), 2) << log.Joined();
  EXPECT_EQ(Get(store, bucket, "k", 0, 5), "value");
  // The same parameters change nothing; others take effect at once.
  log.Clear();
  On(store, &ObjectStoreConfig::Reconfigure, Params(Peer().Endpoint()));
  EXPECT_EQ(log.Count("Reconfiguring S3Store"), 1) << log.Joined();
  EXPECT_EQ(log.Count("S3Store reconfigured."), 0);
  // The pair "S3RVER" is another one that the server accepts, as the read after it shows. The
  // count is 1 because the log was cleared after the refused attempts and the unchanged parameters
  // did not add this line.
  On(store, &ObjectStoreConfig::Reconfigure, Params(Peer().Endpoint(), "S3RVER", "S3RVER"));
  EXPECT_EQ(log.Count("S3Store reconfigured."), 1);
  EXPECT_EQ(Get(store, bucket, "k", 0, 5), "value");
  // A complete pair with a wrong secret passes Reconfigure, which has no way to judge it without
  // the server. The mistake only surfaces at the next request, as an authentication error.
  On(store, &ObjectStoreConfig::Reconfigure, Params(Peer().Endpoint(), S3rverPeer::kAccessKeyId, "wrong-secret"));
  ThrownBy<ObjectStoreAuthException>([&] { Get(store, bucket, "k", 0, 5); });
}

TEST_F(S3StoreTest, ConnectionParamsReadBackIntoAnEqualStore) {
  const ActorRef store = MakeStore();
  const ObjectStoreConfig::ConnectionParams params = On(store, &ObjectStoreConfig::GetConnectionParams);
  const ObjectStoreProviderConfig config(params);
  EXPECT_EQ(config.endpoint, Peer().Endpoint());
  EXPECT_EQ(config.accessKeyId, S3rverPeer::kAccessKeyId);
  EXPECT_EQ(config.secretKey, S3rverPeer::kSecretKey);
  EXPECT_FALSE(config.useHttps);
  LogCapture log(storeName_);
  // Feeding the reported parameters back must count as no change: the attempt is logged, but no
  // reconfiguration follows. A parameter lost or altered in the report would show up as a
  // difference here.
  On(store, &ObjectStoreConfig::Reconfigure, params);
  EXPECT_EQ(log.Count("Reconfiguring S3Store"), 1) << log.Joined();
  EXPECT_EQ(log.Count("S3Store reconfigured."), 0) << log.Joined();
  // An empty endpoint is reported as the region's S3 host.
  const ActorRef regional = MakeStore({{"provider", "aws"}, {"region", "eu-west-1"}});
  const ObjectStoreConfig::ConnectionParams reported = On(regional, &ObjectStoreConfig::GetConnectionParams);
  EXPECT_EQ(ObjectStoreProviderConfig(reported).endpoint, "s3.eu-west-1.amazonaws.com");
}

}  // namespace

namespace {

TEST_F(S3StoreTest, NewLimitsBuildANewClientTheSameOnesNothing) {
  // The last argument sets the starting limits, so that the first SetConcurrency below passes
  // values equal to the current ones.
  const ActorRef store = MakeStore(Params(Peer().Endpoint()), false, {}, {16, 16});
  const std::string bucket = NewBucket(store, "limits");
  Put(store, bucket, "k", "value");
  LogCapture log(storeName_);
  On(store, &ObjectStoreConfig::SetConcurrency, ObjectStoreConcurrency{16, 16});
  // The line with the access key is logged when a client is built, so its count stands for the
  // number of clients made since the capture began.
  EXPECT_EQ(log.Count("Using access key: "), 0) << log.Joined();
  On(store, &ObjectStoreConfig::SetConcurrency, ObjectStoreConcurrency{2, 1});
  // A client is built, and the key id is shown masked: 4 characters at each end.
  EXPECT_EQ(log.Count("Using access key: AKIA************0001"), 1) << log.Joined();
  EXPECT_EQ(Get(store, bucket, "k", 0, 5), "value");
  // Unlike SetConcurrency with equal values, a reset builds a new client even though no setting
  // has changed. That brings the total to 2, one for the new limits and one for this call.
  On(store, &ObjectStoreConfig::ResetConnections);
  EXPECT_EQ(log.Count("Resetting S3 client connections"), 1);
  EXPECT_EQ(log.Count("Using access key: "), 2);
  EXPECT_EQ(Get(store, bucket, "k", 0, 5), "value");
}

}  // namespace

namespace {

TEST_F(S3StoreTest, CallsAreTracedAndDebugPointsAct) {
  const ActorRef store = MakeStore();
  const std::string bucket = NewBucket(store, "traced");
  // The tracer is fetched by name from a process-wide manager, so it can outlive this test and
  // hold entries from elsewhere. It is therefore cleared before the calls and disabled after them.
  EventTracer& tracer = EventTracerManager::Instance().GetTracer("s3store");
  tracer.Enable();
  tracer.Start();
  tracer.Clear();
  Put(store, bucket, "traced-key", "data");
  EXPECT_EQ(Get(store, bucket, "traced-key", 0, 4), "data");
  On(store, &ObjectStore::ListObjects, bucket, std::string(), static_cast<ListObjectsContext*>(nullptr));
  tracer.Disable();
  std::ostringstream dump;
  tracer.Dump(dump);
  const std::string text = dump.str();
  for (const char* event : {"PutObject exited", "GetObject exited", "traced-key"}) {
    EXPECT_NE(text.find(event), std::string::npos) << event << ": " << text;
  }
  // The listing was made while tracing was on, so its absence from the dump shows that ListObjects
  // is not traced under its name, unlike PutObject and GetObject.
  EXPECT_EQ(text.find("ListObjects"), std::string::npos) << text;

  ScopedDebugPoints points;
  // The armed action is used up by one call: the first read throws and the second one succeeds,
  // with nothing disarmed in between.
  points.Arm("ObjectStore.GetObject", "RaiseIoException");
  EXPECT_THROW(Get(store, bucket, "traced-key", 0, 4), IoException);
  EXPECT_EQ(Get(store, bucket, "traced-key", 0, 4), "data");  // spent
  // A service that answers 403 for a missing object: found missing while
  // the bucket answers, refused when the bucket is not there either.
  points.SetCondition("HeadObject.NotFoundToForbidden", 2);
  ThrownBy<ObjectNotFoundException>([&] { On(store, &ObjectStore::HeadObject, bucket, std::string("none")); });
  const Thrown refused = ThrownBy<ObjectStoreAuthException>(
      [&] { On(store, &ObjectStore::HeadObject, s3_test::UniqueBucket("gone"), std::string("none")); });
  EXPECT_EQ(refused.message.rfind("S3 error: ACCESS_DENIED(15)!", 0), 0u) << refused.message;
}

}  // namespace

namespace {

TEST_F(S3StoreTest, RequestsGoThroughTheConfiguredProxy) {
  TinyProxy proxy;
  ASSERT_TRUE(proxy.Ready());
  const ActorRef direct = MakeStore();
  const std::string bucket = NewBucket(direct, "proxied");
  // Written through the proxy, read back straight from the server.
  ObjectStoreConnectionParams params = Params(Peer().Endpoint());
  params.emplace_back("proxy", proxy.Uri());
  const ActorRef store = MakeStore(params);
  Put(store, bucket, "k", "via the proxy");
  // Reading with the direct store shows that the bytes reached the real server. That the proxy
  // setting is obeyed follows from the dead proxy below, where the same object cannot be read.
  EXPECT_EQ(Get(direct, bucket, "k", 0, 13), "via the proxy");
  // A proxy that is not there fails the call instead of going around it.
  ObjectStoreConnectionParams gone = Params(Peer().Endpoint());
  gone.emplace_back("proxy", "http://127.0.0.1:9");
  const ActorRef blocked = MakeStore(gone);
  const Thrown failed = ThrownBy<S3StoreException>([&] { Get(blocked, bucket, "k", 0, 13); });
  // The network error is in the exception's extras and not checked in its message. The list is
  // asserted to be non-empty first, since indexing an empty one would be undefined behaviour.
  ASSERT_FALSE(failed.extras.empty());
  EXPECT_EQ(failed.extras[0].rfind("S3 error: NETWORK_CONNECTION(99)!", 0), 0u) << failed.extras[0];
}

TEST_F(S3StoreTest, WithHalfAKeyPairTheStoreHasNoClientAndSaysSo) {
  // Building a store with half a key pair succeeds, whereas Reconfigure throws for the same input.
  // The store exists without a client, and the error is put off to its first call.
  const ActorRef store = MakeStore(Params(Peer().Endpoint(), S3rverPeer::kAccessKeyId, ""));
  const Thrown thrown = ThrownBy<ObjectStoreAuthException>([&] { Get(store, "bucket", "k", 0, 4); });
  EXPECT_NE(thrown.message.find("S3Store has no client"), std::string::npos) << thrown.message;
  // BucketExists has to throw here as well. Returning false would tell the caller that the bucket
  // is missing, when in fact nobody was asked.
  ThrownBy<ObjectStoreAuthException>(
      [&] { On(store, &ObjectStore::BucketExists, std::string("b"), std::string()); });
}

// A server of the tests stopped and started again comes back on its port:
// meanwhile no other socket of the machine may take it (a plain bind is
// refused, as are a listener's and a connection's choice of a free port),
// and clients find it closed. No connection is made before the stop, so
// none lingers on the port to refuse the bind by itself.
TEST_F(S3StoreTest, AStoppedServerKeepsItsPortAndComesBackOnIt) {
  // This test runs a server of its own, because it stops it; the shared one serves the other
  // tests. The bucket "kept" is named at construction, so it is used below without being created
  // through a store.
  S3rverPeer server(ORVIK_S3RVER_LAUNCHER, {"kept"});
  ASSERT_TRUE(server.Ready());
  const uint16_t port = server.Port();
  server.Stop();

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(other, 0);
  const int bound = ::bind(other, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  // errno is copied right after the call, since the next socket, connect or close may overwrite
  // it. The checks wait until both sockets are closed.
  const int bindError = errno;
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  // A second socket is used, so the failed bind cannot affect the connection attempt. ECONNREFUSED
  // means that nobody listens on the port, while EADDRINUSE above shows that it is still held:
  // both must be true at the same time.
  const int connected = ::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  const int connectError = errno;
  ::close(client);
  ::close(other);
  EXPECT_EQ(bound, -1);
  EXPECT_EQ(bindError, EADDRINUSE);
  EXPECT_EQ(connected, -1);
  EXPECT_EQ(connectError, ECONNREFUSED);

  ASSERT_TRUE(server.Start());
  // The port is compared with the one noted before the stop, since clients keep the old address.
  // The write and read that follow show that the server is really serving again and not merely
  // bound.
  EXPECT_EQ(server.Port(), port);
  const ActorRef store = MakeStore(Params(server.Endpoint()));
  Put(store, "kept", "k", "after");
  EXPECT_EQ(Get(store, "kept", "k", 0, 5), "after");
}

}  // namespace
