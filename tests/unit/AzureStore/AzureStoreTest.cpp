// The Azure store through its actor, against the Azure emulator on
// 127.0.0.1 (one for the program; each test works in containers of its own)
// and, where a request must stay in flight, a peer that accepts and never
// answers.
#include "ObjectStore/AzureStore/AzureStore.h"

#include <atomic>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include "Actors/ActorCall.h"
#include "AzuritePeer.h"
#include "CallableTestSupport.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Common/Exceptions.h"
#include "Common/Kelsum/KelsumCapabilities.h"
#include "Common/Profile/EventTracer.h"
#include "Common/Profile/EventTracerManager.h"
#include "ConfigManager/Settings/Setting.h"
#include "ScopedDebugPoints.h"
#include "LogCapture.h"
#include "ThrownBy.h"
#include "UnservedConfigManager.h"

namespace {

// The tests drive an Azure store actor through external calls and check what comes back, what it
// throws, what it logs and what it publishes. MakeStore creates the actor, On sends it one member
// call and hands back the result or the exception, and Put, Get and Keys are shorthands over On.
// Peer() holds the one emulator, started on first use and shared by the tests, so containers get
// unique names and SetUp refuses to run a test while the emulator is not ready. Tests that need a
// request in flight use MakeExternalCall for a future and play the server themselves on a loopback
// socket.
AzuritePeer& Peer() {
  static AzuritePeer peer;
  return peer;
}

// An empty parameter list, for stores that take their account and endpoint from a connection
// string.
ObjectStoreProviderConfig NoProvider() { return ObjectStoreProviderConfig(ObjectStoreConnectionParams{}); }

// One counter serves every stem and its increment is atomic, so no two calls in a process return
// the same name. With process id 4242 the first call for "delete" gives "delete-4242-1" and the
// next one for "reads" gives "reads-4242-2".
std::string UniqueContainer(const std::string& stem) {
  static std::atomic<int> next{0};
  return stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(++next);
}

/// The configuration manager of the node, as far as the store uses it: the
/// global settings it is given, the n-th call's into the n-th promise.
class PublishedSettings : public UnservedConfigManager {
 public:
  // The vector stays the test's: it has to be alive, and keep its size, whenever a setting is
  // published.
  explicit PublishedSettings(std::vector<std::promise<Config::SettingList>>* published) : published_(published) {}
  void SetGlobalConfig(const Config::SettingList& settings) override {
    // Calls beyond the last promise are dropped, because setting a promise a second time would
    // throw inside the actor.
    if (calls_ < published_->size()) {
      (*published_)[calls_++].set_value(settings);
    }
  }

 private:
  std::vector<std::promise<Config::SettingList>>* published_;
  size_t calls_ = 0;
};

class AzureStoreTest : public callable_test::SystemFixture {
 protected:
  // A fatal assertion in SetUp keeps the test body from running, so a missing emulator shows up as
  // its own error text and not as a string of failed requests.
  void SetUp() override { ASSERT_TRUE(Peer().Ready()) << Peer().Error(); }

  // The running number keeps actor names distinct within the program. The name is also kept in
  // storeName_, since a test that captures the store's log has to ask for it by that name.
  ActorRef MakeStore(const std::string& connection, bool readOnly = false) {
    static std::atomic<int> next{0};
    storeName_ = "AzureStore" + std::to_string(++next);
    return system_.CreateActorOf(system_.GetDispatcher(), storeName_,
                                 MakeAzureStoreBuilder(true, NoProvider(), false, readOnly, connection));
  }
  ActorRef MakeStore() { return MakeStore(AzuritePeer::ConnectionString(Peer().BlobEndpoint())); }

  // Returns when the operation has finished, which the callers rely on: they pass pointers to
  // local buffers. An exception thrown by the operation surfaces here, where ThrownBy and
  // EXPECT_THROW pick it up.
  template <typename M, typename... Args>
  static auto On(const ActorRef& store, M method, Args&&... args) {
    return CallExternal(0, store, method, std::forward<Args>(args)...);
  }
  static void Put(const ActorRef& store, const std::string& bucket, const std::string& key,
                  const std::string& data) {
    On(store, &ObjectStore::PutObject, bucket, key, MemRange(data.data(), data.size()),
       ObjectStoreRetryStrategy::RetryWithTimeout);
  }
  // `size` is the room offered, not the size expected: a shorter blob gives a shorter string.
  // Reading the 12 bytes of "data of lead" with a size of 64 returns those 12 bytes.
  static std::string Get(const ActorRef& store, const std::string& bucket, const std::string& key, size_t size) {
    std::vector<char> memory(size);
    BasicMutableBuffer buffer(memory.data(), memory.size());
    const MemRange read = On(store, &ObjectStore::GetObject, bucket, key, &buffer, 0, GetObjectOptions());
    // The string takes its own copy of the bytes before `memory` is released at the end of the
    // function.
    return std::string(read.Data(), read.Size());
  }
  // The empty prefix lists the whole container. The order is kept as the store returns it, and the
  // tests compare it exactly.
  static std::vector<std::string> Keys(const ActorRef& store, const std::string& bucket) {
    std::vector<std::string> keys;
    for (const ObjectInfo& info : On(store, &ObjectStore::ListObjects, bucket, std::string(), nullptr)) {
      keys.push_back(info.key);
    }
    return keys;
  }

  // Name of the store made last by MakeStore; stores a test creates directly through system_ do
  // not change it.
  std::string storeName_;
};

// A container may hold the blobs of several kelsums under prefixes of their
// own; deleting one kelsum's container must leave the others' blobs alone.
TEST_F(AzureStoreTest, DeleteBucketNeverDeletesBlobsOfAnyPrefix) {
  struct Case {
    const char* name;
    // Written in the order a listing returns them, because a refused case compares this list with
    // Keys() element by element.
    std::vector<std::string> blobs;
    bool deleted;
  };
  const std::vector<Case> cases = {
      {"empty", {}, true},
      {"ours", {"mine/block"}, false},
      {"another kelsum's", {"theirs/block"}, false},
      {"both", {"mine/block", "theirs/block"}, false},
  };
  const ActorRef store = MakeStore();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bucket = UniqueContainer("delete");
    // The last argument is the object prefix of the kelsum that owns the call; the deletes below
    // pass the same one.
    On(store, &ObjectStore::CreateBucket, bucket, std::string("mine"));
    for (const std::string& blob : c.blobs) {
      Put(store, bucket, blob, "x");
    }
    // Only the empty container may go, and it must really be gone afterwards.
    if (c.deleted) {
      On(store, &ObjectStore::DeleteBucket, bucket, std::string("mine"));
      EXPECT_FALSE(On(store, &ObjectStore::BucketExists, bucket, std::string("mine")));
      continue;
    }
    // In the case "another kelsum's" no blob lies under "mine", yet the delete is refused: the
    // check has to look at the whole container and not just at the caller's prefix.
    const Thrown thrown = ThrownBy<BucketNotEmptyException>(
        [&] { On(store, &ObjectStore::DeleteBucket, bucket, std::string("mine")); });
    EXPECT_EQ(thrown.message, "Bucket is not empty!");
    // A delete that removed the caller's blobs first and then noticed the others would throw the
    // same exception; the unchanged listing rules that out.
    EXPECT_EQ(Keys(store, bucket), c.blobs);
  }
  // This name is generated on the spot and never created, so the failure must be the missing
  // container and not a non-empty one.
  const Thrown missing = ThrownBy<BucketNotFoundException>(
      [&] { On(store, &ObjectStore::DeleteBucket, UniqueContainer("never"), std::string("mine")); });
  EXPECT_EQ(missing.message, "Bucket not found!");
}

// A missing container is a retriable BucketNotFoundException for reads as
// for every other operation (the container may be there on the next try); a
// missing blob in an existing container is the final ObjectNotFoundException.
TEST_F(AzureStoreTest, ReadsTellAMissingContainerFromAMissingBlob) {
  const ActorRef store = MakeStore();
  const std::string bucket = UniqueContainer("reads");
  On(store, &ObjectStore::CreateBucket, bucket, std::string());
  std::vector<char> memory(4);
  BasicMutableBuffer buffer(memory.data(), memory.size());
  const std::string none = UniqueContainer("none");
  // A plain try block, because Flag() is read from the exception object itself. Without
  // ADD_FAILURE a call that throws nothing would slip through unnoticed.
  try {
    On(store, &ObjectStore::GetObject, none, std::string("k"), &buffer, 0, GetObjectOptions());
    ADD_FAILURE() << "nothing thrown";
  } catch (const BucketNotFoundException& e) {
    EXPECT_EQ(e.Flag(), 1);
    // The bare throw inside the lambda rethrows the exception being handled, so ThrownBy can take
    // it apart without a second request. The one extra has to be the name of the missing
    // container.
    EXPECT_EQ(ThrownBy<BucketNotFoundException>([&] { throw; }).extras, std::vector<std::string>{none});
  }
  try {
    On(store, &ObjectStore::GetObject, bucket, std::string("k"), &buffer, 0, GetObjectOptions());
    ADD_FAILURE() << "nothing thrown";
  } catch (const ObjectNotFoundException& e) {
    // Flag() is 0 here and 1 for the missing container above; that is how the final failure and
    // the retriable one are told apart.
    EXPECT_EQ(e.Flag(), 0);
    EXPECT_EQ(std::string(GetOriginalExceptionMessage(e)), "Object not found!");
  }
  // The same distinction has to hold for a request that reads no data.
  EXPECT_EQ(ThrownBy<BucketNotFoundException>([&] {
              On(store, &ObjectStore::HeadObject, none, std::string("k"));
            }).message,
            "Bucket not found!");
}

TEST_F(AzureStoreTest, BlobNamesThatBeginWithSlashesStayBlobsOfTheirOwn) {
  // An object prefix that begins with '/' makes every key of the kelsum
  // begin with one; the emulator checks each request's signature over the
  // path as sent.
  const ActorRef store = MakeStore();
  const std::string bucket = UniqueContainer("slashes");
  On(store, &ObjectStore::CreateBucket, bucket, std::string());
  // The three names differ only in their number of leading slashes. If slashes were merged
  // anywhere on the way, the later puts would overwrite the earlier ones; each blob's data names
  // its key, so the reads below would show it.
  const std::vector<std::string> keys = {"lead", "/lead", "//lead"};
  for (const std::string& key : keys) {
    Put(store, bucket, key, "data of " + key);
  }
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    EXPECT_EQ(Get(store, bucket, key, 64), "data of " + key);
    EXPECT_EQ(On(store, &ObjectStore::HeadObject, bucket, key).size, ("data of " + key).size());
  }
  // Listed in byte order: '/' sorts before 'l', so the name with the most slashes comes first.
  EXPECT_EQ(Keys(store, bucket), (std::vector<std::string>{"//lead", "/lead", "lead"}));
  std::vector<std::string> found;
  // The prefix is matched literally as well: "//lead" has a second slash where "/le" has an 'l',
  // and "lead" has no slash at all, which leaves one match.
  for (const ObjectInfo& info : On(store, &ObjectStore::ListObjects, bucket, std::string("/le"), nullptr)) {
    found.push_back(info.key);
  }
  EXPECT_EQ(found, std::vector<std::string>{"/lead"});
  // Deleting the middle name must leave its two neighbours, which a merged path would hit instead.
  On(store, &ObjectStore::DeleteObject, bucket, std::string("/lead"));
  EXPECT_EQ(Keys(store, bucket), (std::vector<std::string>{"//lead", "lead"}));

  // Without a name the path names the container: refused before anything
  // is sent.
  const std::string none;
  // The exception type is the whole check here, so the details ThrownBy returns are dropped.
  ThrownBy<InvalidArgumentException>([&] { Get(store, bucket, none, 64); });
  ThrownBy<InvalidArgumentException>([&] { On(store, &ObjectStore::HeadObject, bucket, none); });
  ThrownBy<InvalidArgumentException>([&] { Put(store, bucket, none, "data"); });
  ThrownBy<InvalidArgumentException>([&] { On(store, &ObjectStore::DeleteObject, bucket, none); });
  // The refused delete in particular must not have reached the container, which still lists both
  // remaining blobs.
  EXPECT_EQ(Keys(store, bucket), (std::vector<std::string>{"//lead", "lead"}));
}

TEST_F(AzureStoreTest, AWrongKeyIsAnAuthenticationFailure) {
  const std::string otherKey = "b3RoZXIga2V5IG9mIHRoZSBzYW1lIGFjY291bnQsIG5vdCB0aGUgcmlnaHQgb25lIQ==";
  // Unlike in the next test the store gets a client with this key, so the refusal comes from the
  // request. The container need not exist for that.
  const ActorRef store = MakeStore(AzuritePeer::ConnectionString(Peer().BlobEndpoint(), otherKey));
  const Thrown thrown = ThrownBy<ObjectStoreAuthException>(
      [&] { On(store, &ObjectStore::BucketExists, std::string("any"), std::string()); });
  EXPECT_TRUE(thrown.wrapped);
}

// A client that cannot be built leaves the store without one: every request
// is refused before anything is sent, until a reconfiguration builds one.
TEST_F(AzureStoreTest, AStoreWithoutAClientRefusesEveryRequest) {
  // The store starts out with parameters that do build a client, so the missing client below is
  // the result of the failed reconfiguration: the earlier client is not kept in use.
  const ObjectStoreConnectionParams good = {{"accessKeyId", "acct"}, {"secretKey", AzuritePeer::kKey}};
  const ActorRef store =
      system_.CreateActorOf(system_.GetDispatcher(), "AzureStoreNoClient",
                            MakeAzureStoreBuilder(false, ObjectStoreProviderConfig(good), false, false));
  // The blank and the exclamation mark are not base64 characters, so the key cannot be decoded.
  // The caller of Reconfigure gets the error as well.
  EXPECT_THROW(On(store, &ObjectStoreConfig::Reconfigure,
                  ObjectStoreConnectionParams{{"accessKeyId", "acct"}, {"secretKey", "not base64!"}}),
               InvalidArgumentException);
  const Thrown thrown = ThrownBy<ObjectStoreAccessDeniedException>(
      [&] { On(store, &ObjectStore::BucketExists, std::string("any"), std::string()); });
  EXPECT_EQ(thrown.message, "Access denied!");
  EXPECT_EQ(thrown.extras,
            std::vector<std::string>{"Cannot connect to Azure blob store due to invalid configuration"});
  std::vector<char> memory(4);
  BasicMutableBuffer buffer(memory.data(), memory.size());
  // A read is refused the same way as the container check above, although it goes through a
  // different operation.
  EXPECT_THROW(On(store, &ObjectStore::GetObject, std::string("any"), std::string("k"), &buffer, uint64_t{0},
                  GetObjectOptions()),
               ObjectStoreAccessDeniedException);
  // These are the parameters the store was created with. They have to be taken again after the
  // failure and not be skipped as unchanged.
  On(store, &ObjectStoreConfig::Reconfigure, good);
  // The parameters come back as an ordered list whose second pair is the secret key; the next test
  // pins that order. No request is sent, as these parameters do not point at the emulator.
  EXPECT_EQ(On(store, &ObjectStoreConfig::GetConnectionParams)[1].second, AzuritePeer::kKey);
}

// The lists are compared as vectors, so the order of the pairs counts as much as their values.
TEST_F(AzureStoreTest, ConnectionParamsCarryTheOptionalFlagsOnlyWhenSet) {
  const ObjectStoreConnectionParams base = {{"provider", "azure"},  {"region", "r"},
                                            {"endpoint", "suffix"}, {"accessKeyId", "account"},
                                            {"secretKey", "a2V5"},  {"protocol", "http"}};
  ObjectStoreConnectionParams flagged = base;
  flagged.emplace_back("locationConstraint", "true");
  flagged.emplace_back("virtualAddressing", "true");
  // The store returns its own order and not the one it was given: the credentials come first, and
  // account and key appear a second time under the server names. Flags that were not given are
  // left out, not reported as "false".
  const ObjectStoreConnectionParams expected = {
      {"accessKeyId", "account"},  {"secretKey", "a2V5"}, {"serverAccessKeyId", "account"},
      {"serverSecretKey", "a2V5"}, {"provider", "azure"}, {"region", "r"},
      {"endpoint", "suffix"},      {"protocol", "http"}};
  ObjectStoreConnectionParams expectedFlagged = expected;
  expectedFlagged.emplace_back("locationConstraint", "true");
  expectedFlagged.emplace_back("virtualAddressing", "true");
  const ActorRef store =
      system_.CreateActorOf(system_.GetDispatcher(), "AzureStoreParams",
                            MakeAzureStoreBuilder(false, ObjectStoreProviderConfig(base), false, false));
  EXPECT_EQ(On(store, &ObjectStoreConfig::GetConnectionParams), expected);
  // Reconfiguring with the flags must add exactly the two pairs at the end and leave the rest as
  // it was.
  On(store, &ObjectStoreConfig::Reconfigure, flagged);
  EXPECT_EQ(On(store, &ObjectStoreConfig::GetConnectionParams), expectedFlagged);
}

// Only a changed provider builds a new client; what the Azure client does
// not use still counts as a change. The other controls change nothing.
TEST_F(AzureStoreTest, OnlyAChangedProviderBuildsANewClient) {
  const ObjectStoreConnectionParams params = {{"accessKeyId", "account"}, {"secretKey", AzuritePeer::kKey}};
  // Before the store, which logs from its own thread as it starts.
  LogCapture log("AzureStoreReconfigured");
  const ActorRef store =
      system_.CreateActorOf(system_.GetDispatcher(), "AzureStoreReconfigured",
                            MakeAzureStoreBuilder(false, ObjectStoreProviderConfig(params), false, false));
  // The same parameters again: the attempt is logged, but no client is built, so the counts are 1
  // and 0.
  On(store, &ObjectStoreConfig::Reconfigure, params);
  EXPECT_EQ(log.Count("Trying to reconfigure Azure client..."), 1);
  EXPECT_EQ(log.Count("Azure client reconfigured."), 0);
  ObjectStoreConnectionParams changed = params;
  // The one added pair is enough to make the lists differ, and the second message now appears
  // once.
  changed.emplace_back("virtualAddressing", "true");
  On(store, &ObjectStoreConfig::Reconfigure, changed);
  EXPECT_EQ(log.Count("Azure client reconfigured."), 1);
  // Accepted without an exception; the log line is the only trace it leaves.
  On(store, &ObjectStoreConfig::SetConcurrency, ObjectStoreConcurrency{1, 1});
  EXPECT_EQ(log.Count("Changing settings is not supported for Azure filesystems"), 1);
  EXPECT_EQ(ThrownBy<NotImplementedException>([&] {
              On(store, &RemoteCacheControl::ChangedRemoteCacheConfiguration,
                 std::optional<RemoteCacheConfiguration>(RemoteCacheConfiguration{"cache", true}));
            }).message,
            "This operation is not implemented.");
}

// A request in flight when the connections are reset is cancelled and fails
// with the reset, which the scheduler answers by sending it again.
TEST_F(AzureStoreTest, AResetFailsTheRequestInFlight) {
  // The context is never run: the sockets here are used with blocking calls only.
  boost::asio::io_context context;
  // Port 0 lets the system pick a free port, which is then read back for the connection string.
  boost::asio::ip::tcp::acceptor silent(context, {boost::asio::ip::address_v4::loopback(), 0});
  const ActorRef store = MakeStore(AzuritePeer::ConnectionString(
      "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/" + AzuritePeer::kAccount));
  std::vector<char> memory(16);
  BasicMutableBuffer buffer(memory.data(), memory.size());
  // The call is started but not awaited, so the test can act as the server meanwhile. `memory` and
  // `buffer` have to outlive the future's result.
  std::future<MemRange> read = MakeExternalCall(0, store, &ObjectStore::GetObject, std::string("box"),
                                                std::string("blob"), &buffer, uint64_t{0}, GetObjectOptions());
  // The request has reached the peer, which holds it unanswered.
  boost::asio::ip::tcp::socket connection = silent.accept();
  char first = 0;
  // An accepted connection alone would not prove that a request was sent; one received byte does.
  boost::asio::read(connection, boost::asio::buffer(&first, 1));
  // This call returns while the read is still unanswered, so a waiting read must not keep the
  // store from handling other calls.
  On(store, &ObjectStoreConfig::ResetConnections);
  const Thrown thrown = ThrownBy<ObjectStoreConnectionResetException>([&] { read.get(); });
  EXPECT_EQ(thrown.message, "Connection was reset, retrying on new connection.");
}

// An answer that points elsewhere fails the request like any other answer
// above 2xx: the signed request never goes to the address it names.
TEST_F(AzureStoreTest, ARedirectFailsTheRequestAndIsNotFollowed) {
  boost::asio::io_context context;
  boost::asio::ip::tcp::acceptor redirecting(context, {boost::asio::ip::address_v4::loopback(), 0});
  // The address the redirect names. It listens, so a client that followed would get a connection
  // and leave a trace.
  boost::asio::ip::tcp::acceptor elsewhere(context, {boost::asio::ip::address_v4::loopback(), 0});
  const ActorRef store = MakeStore(AzuritePeer::ConnectionString(
      "http://127.0.0.1:" + std::to_string(redirecting.local_endpoint().port()) + "/" + AzuritePeer::kAccount));
  std::future<ObjectInfo> head =
      MakeExternalCall(0, store, &ObjectStore::HeadObject, std::string("box"), std::string("blob"));
  boost::asio::ip::tcp::socket connection = redirecting.accept();
  boost::asio::streambuf request;
  // Reads up to the blank line that ends the headers. A HEAD request has no body, so that is the
  // whole request.
  boost::asio::read_until(connection, request, "\r\n\r\n");
  // The location keeps the path of the request and changes only the port. The zero length
  // completes the answer, so the client does not wait for a body.
  const std::string answer = "HTTP/1.1 307 Temporary Redirect\r\nLocation: http://127.0.0.1:" +
                             std::to_string(elsewhere.local_endpoint().port()) + "/" + AzuritePeer::kAccount +
                             "/box/blob\r\nContent-Length: 0\r\n\r\n";
  boost::asio::write(connection, boost::asio::buffer(answer));
  const Thrown thrown = ThrownBy<ObjectStoreException>([&] { head.get(); });
  EXPECT_NE(thrown.message.find("http error code: 307"), std::string::npos) << thrown.message;
  // A followed redirect would have connected by the time the request ended.
  elsewhere.non_blocking(true);
  boost::system::error_code error;
  boost::asio::ip::tcp::socket followed(context);
  elsewhere.accept(followed, error);
  EXPECT_EQ(error, boost::asio::error::would_block) << "the redirect was followed";
}

// Sets the kelsum context for the length of a scope. The member initializer copies the old context
// before the constructor body overwrites it, and the destructor puts it back, so a test that ends
// early does not leave its version to the next one.
struct KelsumVersionScope {
  explicit KelsumVersionScope(KelsumVersion version) : saved(GetKelsumContext()) {
    GetKelsumContext() = KelsumContext(version);
  }
  ~KelsumVersionScope() { GetKelsumContext() = saved; }
  KelsumContext saved;
};

/// The token's value of `field` ("spr", "sig", ...); "" when it has none.
std::string Field(const std::string& token, const std::string& field) {
  // The '=' is part of what is compared, so looking for "sp" does not stop at "spr=https". In
  // "sv=1&sp=rc" the first field ends at 4, the search goes on at 5, matches "sp=" and returns the
  // 2 characters from 8, "rc". Values are returned as they stand, percent encoding included.
  const std::string key = field + "=";
  for (size_t at = 0; at < token.size();) {
    // The last field has no '&' after it, and find then returns npos. Without the cut to the
    // token's size, end + 1 would wrap to 0 and the loop would start over for ever.
    const size_t end = std::min(token.find('&', at), token.size());
    if (token.compare(at, key.size(), key) == 0) {
      return token.substr(at + key.size(), end - at - key.size());
    }
    at = end + 1;
  }
  return "";
}

// The published token grants reading and creating blobs for an hour; plain
// HTTP may carry it only where nothing leaves the machine.
TEST_F(AzureStoreTest, PublishedSasTokensAllowHttpOnlyOnLoopback) {
  // Declared first, so the version is in force before a store is created and until the other
  // locals are gone.
  const KelsumVersionScope version(KelsumVersion::V7);
  struct Case {
    const char* name;
    bool development;
    ObjectStoreConnectionParams params;
    std::string account;
    // Spelled as in the token, where the comma between the protocols is percent-encoded.
    std::string protocols;
  };
  const std::vector<Case> cases = {
      {"emulator on loopback", true, {}, "", "https%2Chttp"},
      {"account over http",
       false,
       {{"accessKeyId", "account"},
        {"secretKey", AzuritePeer::kKey},
        {"endpoint", "core.windows.net"},
        {"protocol", "http"}},
       "account",
       "https"},
      {"account over https",
       false,
       {{"accessKeyId", "account"}, {"secretKey", AzuritePeer::kKey}, {"endpoint", "core.windows.net"}},
       "account",
       "https"},
  };
  // One promise for each case, sized up front because the manager keeps a pointer to the vector.
  // Publications are matched to cases purely by their order.
  std::vector<std::promise<Config::SettingList>> published(cases.size());
  // No store is handed this reference, so the manager has to exist under this name before the
  // first store publishes.
  const ActorRef manager = system_.CreateActorOf(system_.GetDispatcher(), "ServerConfigManager",
                                                 [&] { return new PublishedSettings(&published); });
  int next = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before `next` is incremented below: promise 0 belongs to the store named
    // "AzureStoreSas1".
    std::future<Config::SettingList> settings = published[next].get_future();
    const ActorRef store =
        system_.CreateActorOf(system_.GetDispatcher(), "AzureStoreSas" + std::to_string(++next),
                              MakeAzureStoreBuilder(c.development, ObjectStoreProviderConfig(c.params), true, false,
                                                    AzuritePeer::ConnectionString(Peer().BlobEndpoint())));
    // Waiting here also keeps the order right, since the next store is not created until this one
    // has published. The limit turns a missing publication into a failure instead of a hang.
    ASSERT_EQ(settings.wait_for(std::chrono::minutes(1)), std::future_status::ready);
    const Config::SettingList list = settings.get();
    ASSERT_EQ(list.size(), 1U);
    EXPECT_EQ(list[0].GetFullName(), "KelsumConfig.accessTokenConfig");
    // The setting holds two strings, the account name and the token; the emulator's account name
    // is left empty.
    const Config::MultiString value = list[0].GetStringList();
    ASSERT_EQ(value.size(), 2U);
    EXPECT_EQ(value[0], c.account);
    EXPECT_EQ(Field(value[1], "spr"), c.protocols);
    EXPECT_EQ(Field(value[1], "sp"), "rc");
    EXPECT_EQ(Field(value[1], "ss"), "b");
    EXPECT_EQ(Field(value[1], "srt"), "o");
    // Signature and expiry differ from run to run, so only their presence can be checked.
    EXPECT_FALSE(Field(value[1], "sig").empty());
    EXPECT_FALSE(Field(value[1], "se").empty());
  }
}

// Nothing that grants access reaches a log line: neither the account key
// nor the signature of a published token, at any level.
TEST_F(AzureStoreTest, NoLogLineCarriesTheKeyOrATokenSignature) {
  const KelsumVersionScope version(KelsumVersion::V7);
  LogCapture root;
  LogCapture azure("Azure");
  std::vector<std::promise<Config::SettingList>> published(1);
  std::future<Config::SettingList> settings = published[0].get_future();
  const ActorRef manager = system_.CreateActorOf(system_.GetDispatcher(), "ServerConfigManager",
                                                 [&] { return new PublishedSettings(&published); });
  const ObjectStoreConnectionParams params = {
      {"accessKeyId", AzuritePeer::kAccount}, {"secretKey", AzuritePeer::kKey}, {"endpoint", "core.windows.net"}};
  // Opened before the store is created, so that lines written while it starts are covered too.
  LogCapture storeLog("AzureStoreSecrets");
  const ActorRef store =
      system_.CreateActorOf(system_.GetDispatcher(), "AzureStoreSecrets",
                            MakeAzureStoreBuilder(true, ObjectStoreProviderConfig(params), true, false,
                                                  AzuritePeer::ConnectionString(Peer().BlobEndpoint())));
  ASSERT_EQ(settings.wait_for(std::chrono::minutes(1)), std::future_status::ready);
  // Kept as the token spells it, since that is the text a careless log line would repeat.
  const std::string signature = Field(settings.get()[0].GetStringList()[1], "sig");
  // An empty signature would be found in every text, and the search at the end would fail for the
  // wrong reason.
  ASSERT_FALSE(signature.empty());
  const std::string bucket = UniqueContainer("secrets");
  On(store, &ObjectStore::CreateBucket, bucket, std::string());
  Put(store, bucket, "k", "data");
  EXPECT_EQ(Get(store, bucket, "k", 4), "data");
  // Failures are provoked on purpose, here and with the wrong key below, because error messages
  // are a likely place for request details to turn up.
  EXPECT_THROW(Get(store, bucket, "missing", 4), ObjectNotFoundException);
  On(store, &ObjectStoreConfig::Reconfigure, params);
  On(store, &ObjectStoreConfig::ResetConnections);
  const std::string wrongKey = "c29tZSBvdGhlciBrZXkgdGhhdCB0aGUgYWNjb3VudCBkb2VzIG5vdCBob2xkIQ==";
  const ActorRef refused =
      system_.CreateActorOf(system_.GetDispatcher(), "AzureStoreSecrets2",
                            MakeAzureStoreBuilder(true, NoProvider(), false, false,
                                                  AzuritePeer::ConnectionString(Peer().BlobEndpoint(), wrongKey)));
  EXPECT_THROW(On(refused, &ObjectStore::BucketExists, bucket, std::string()), ObjectStoreAuthException);
  const std::string all = root.Joined() + azure.Joined() + storeLog.Joined();
  // Proves that detailed logging was on. If nothing had been captured, the searches below would
  // succeed without having checked anything.
  EXPECT_NE(storeLog.Count("GetObject["), 0) << "the store's debug lines were not captured";
  for (const std::string& secret : {std::string(AzuritePeer::kKey), wrongKey, signature}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
  }
}

// Each request operation passes its debug point before anything is sent and
// leaves entry and exit lines and, for the four object operations, trace
// events.
TEST_F(AzureStoreTest, OperationsAreTracedAndPassTheirDebugPoints) {
  const ActorRef store = MakeStore();
  const std::string bucket = UniqueContainer("traced");
  // The container and its first blob are made before tracing and capturing begin, so the exact
  // counts below cover just the three operations that follow.
  On(store, &ObjectStore::CreateBucket, bucket, std::string());
  Put(store, bucket, "k", "data");
  EventTracer& tracer = EventTracerManager::Instance().GetTracer("azurestore");
  tracer.Enable();
  tracer.Start();
  // The tracer belongs to the whole program and may still hold events of earlier tests.
  tracer.Clear();
  LogCapture log(storeName_);
  EXPECT_EQ(Get(store, bucket, "k", 4), "data");
  Put(store, bucket, "traced-key", "x");
  On(store, &ObjectStore::ListObjects, bucket, std::string(), nullptr);
  tracer.Disable();
  std::ostringstream dump;
  tracer.Dump(dump);
  for (const char* event : {"GetObject exited", "PutObject exited", "traced-key"}) {
    EXPECT_NE(dump.str().find(event), std::string::npos) << event << ": " << dump.str();
  }
  // Listing is logged but not traced, so its name must be missing from the dump even though it
  // ran.
  EXPECT_EQ(dump.str().find("ListObjects"), std::string::npos) << dump.str();
  // The entry line shows container, key, offset and buffer size of the one read.
  EXPECT_EQ(log.Count("(" + bucket + ", k, 0, 4) entered"), 1) << log.Joined();
  // One exit line for each of the three operations, the listing included.
  EXPECT_EQ(log.Count("] exited ("), 3) << log.Joined();

  {
    // The inner block ends before the last read of the test, so that read does not run into an
    // armed point.
    ScopedDebugPoints points;
    std::vector<char> memory(4);
    BasicMutableBuffer buffer(memory.data(), memory.size());
    const std::vector<std::pair<std::string, std::function<void()>>> cases = {
        {"ObjectStore.BucketExists", [&] { On(store, &ObjectStore::BucketExists, bucket, std::string()); }},
        {"ObjectStore.GetObject",
         [&] {
           On(store, &ObjectStore::GetObject, bucket, std::string("k"), &buffer, uint64_t{0}, GetObjectOptions());
         }},
        {"ObjectStore.PutObject", [&] { Put(store, bucket, "k", "new"); }},
        {"ObjectStore.HeadObject", [&] { On(store, &ObjectStore::HeadObject, bucket, std::string("k")); }},
        {"ObjectStore.DeleteObject", [&] { On(store, &ObjectStore::DeleteObject, bucket, std::string("k")); }},
        {"ObjectStore.ListObjects", [&] { On(store, &ObjectStore::ListObjects, bucket, std::string(), nullptr); }},
    };
    for (const auto& [point, call] : cases) {
      points.Arm(point, "RaiseIoException");
      EXPECT_THROW(call(), IoException) << point;
    }
  }
  // Every armed point fired before its request: the blob is untouched.
  EXPECT_EQ(Get(store, bucket, "k", 4), "data");
}

}  // namespace
