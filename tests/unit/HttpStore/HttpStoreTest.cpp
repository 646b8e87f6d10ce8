// The HTTP store through its actor, reading from a real nginx on 127.0.0.1:
// the external-files switch, checksums, the cache verdict, connection
// resets, the pool's resize, and what reaches the log.
#include "ObjectStore/HttpStore/HttpStore.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "CallableTestSupport.h"
#include "ClosedPort.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Common/Exceptions.h"
#include "Common/Profile/EventTracer.h"
#include "Common/Profile/EventTracerManager.h"
#include "ConfigManager/Settings/Setting.h"
#include "ScopedDebugPoints.h"
#include "FileSystemSettings.h"
#include "HttpStoreTestSupport.h"
#include "LogCapture.h"
#include "ObjectStore/Common/HttpStoreClientException.h"
#include "ResourceCounts.h"
#include "ThrownBy.h"
#include "TinyProxy.h"
#include "TestDeadline.h"

namespace {

using http_test::ObjectBytes;
using http_test::Peer;

// The fixture drives the store as its users do, by calls on the actor that block the test thread
// until an answer or an exception comes back. A test that has to act while a read is in progress
// therefore runs that read on a second thread.
class HttpStoreTest : public callable_test::SystemFixture {
 protected:
  // A fatal assertion in SetUp keeps the test body from running, so a missing nginx shows as this
  // one message and not as a row of failed reads.
  void SetUp() override { ASSERT_TRUE(Peer().Started()) << "nginx did not start: run ./dev deps"; }

  // The defaults give a store that can read at once: external files enabled, four downloads and
  // four uploads, no remote cache. The settings reach the store through a configuration actor
  // created just before it, whose reference the store's constructor takes.
  ActorRef MakeStore(Config::SettingList settings = ExternalFiles(1), ObjectStoreConcurrency concurrency = {4, 4},
                     HttpClientParams params = {}, std::optional<RemoteCacheConfiguration> cache = std::nullopt) {
    // The counter is shared by all tests of the process, so actor names do not repeat: the first
    // call makes "ConfigManager1" and "HttpStore1", the next "ConfigManager2" and "HttpStore2".
    static std::atomic<int> next{0};
    const std::string suffix = std::to_string(++next);
    const ActorRef config = system_.CreateActorOf(system_.GetDispatcher(), "ConfigManager" + suffix,
                                                  [settings] { return new FileSystemSettings(settings); });
    storeName_ = "HttpStore" + suffix;
    return system_.CreateActorOf(system_.GetDispatcher(), storeName_,
                                 [=] { return new HttpStore(concurrency, params, cache, config); });
  }

  // Sends the call to the actor and hands back its result. An exception thrown by the store is
  // raised again here in the calling thread, which is what lets the tests wrap these calls in
  // ThrownBy.
  template <typename M, typename... Args>
  static auto On(const ActorRef& store, M method, Args&&... args) {
    return CallExternal(0, store, method, std::forward<Args>(args)...);
  }

  // Returns the bytes really read, which may be fewer than `size`: asking /via for 64 bytes yields
  // just the four of "via:". The buffer lives on this stack frame, which is sound only as long as
  // the call blocks until the store has finished with it.
  static std::string Get(const ActorRef& store, const std::string& url, uint64_t offset, size_t size,
                         std::optional<std::string> checksum = std::nullopt, GetObjectOptions options = {}) {
    std::vector<char> memory(size);
    BasicMutableBuffer buffer(memory.data(), memory.size());
    const MemRange read = On(store, &HttpObjectStore::GetObject, url, checksum, &buffer, offset, options);
    // The range handed back must begin in the caller's own memory: the store fills the buffer it
    // was given and does not answer with one of its own.
    EXPECT_EQ(read.Data(), memory.data());
    return std::string(read.Data(), read.Size());
  }

  // An object without an etag gives an empty string, so a test that goes on to use the result as
  // an expected checksum first asserts what it got.
  static std::string Etag(const ActorRef& store, const std::string& url) {
    return On(store, &HttpObjectStore::HeadObject, url).checksum.value_or("");
  }

  // Name of the store made last, which is also the name of its logger. A LogCapture on it can be
  // opened only after MakeStore, and a second MakeStore in the same test would replace it.
  std::string storeName_;
};

// Of the values tried here only 1 enables reads: 2 is refused just like 0, so the setting is not a
// plain zero or non-zero flag. Each round goes from disabled to enabled and back on one and the
// same store.
TEST_F(HttpStoreTest, ReadsAreCancelledUntilExternalFilesAreEnabled) {
  for (const uint32_t value : {0u, 2u}) {
    SCOPED_TRACE(value);
    const ActorRef store = MakeStore(ExternalFiles(value));
    const std::string url = Peer().Url("/object.bin");
    const Thrown get = ThrownBy<ObjectStoreOperationCancelledException>([&] { Get(store, url, 0, 16); });
    EXPECT_EQ(get.message, "Operation was cancelled!");
    ThrownBy<ObjectStoreOperationCancelledException>([&] { On(store, &HttpObjectStore::HeadObject, url); });
    ThrownBy<ObjectStoreOperationCancelledException>([&] { On(store, &HttpObjectStore::FetchHttpFileSize, url); });
    // A change of the setting counts for the next call; other settings
    // change nothing.
    On(store, &Config::ConfigObserver::OnConfigChanged, ExternalFiles(1));
    EXPECT_EQ(Get(store, url, 10, 16), ObjectBytes().substr(10, 16));
    // This list does not mention external files at all. The store must keep its last known value
    // then, and not take the absence for a return to disabled.
    On(store, &Config::ConfigObserver::OnConfigChanged,
       Config::SettingList{Config::Setting("FileSystem.MountType", uint32_t{3})});
    EXPECT_EQ(Get(store, url, 0, 4), ObjectBytes().substr(0, 4));
    On(store, &Config::ConfigObserver::OnConfigChanged, ExternalFiles(value));
    ThrownBy<ObjectStoreOperationCancelledException>([&] { Get(store, url, 0, 16); });
  }
}

TEST_F(HttpStoreTest, ReadsHeadsAndSizesComeThroughTheActor) {
  const ActorRef store = MakeStore();
  EXPECT_EQ(Get(store, Peer().Url("/object.bin"), 8192, 4096), ObjectBytes().substr(8192, 4096));
  const HeadObjectResult head = On(store, &HttpObjectStore::HeadObject, Peer().Url("/object.bin"));
  EXPECT_EQ(head.size, ObjectBytes().size());
  // This location answers HEAD with 403, so the size of 5000 has to be learned from another kind
  // of request. A missing object is reported as a status here, whereas HeadObject throws for the
  // same URL.
  EXPECT_EQ(On(store, &HttpObjectStore::FetchHttpFileSize, Peer().Url("/headforbidden.bin")),
            (HttpFileSizeResult{HttpFileSizeResult::Found, 5000}));
  EXPECT_EQ(On(store, &HttpObjectStore::FetchHttpFileSize, Peer().Url("/missing.bin")),
            (HttpFileSizeResult{HttpFileSizeResult::Unavailable, 0}));
  ThrownBy<HttpStoreClientException>([&] { On(store, &HttpObjectStore::HeadObject, Peer().Url("/missing.bin")); });
  // The server sends a 403 with code AccessDenied and the message "Request has expired". That
  // pairing gets an exception type of its own, so callers can tell an outdated URL from other
  // refusals.
  ThrownBy<ExpiredPresignedUrlException>([&] { Get(store, Peer().Url("/s3/expired"), 0, 4096); });
  const Thrown unserved =
      ThrownBy<NotImplementedException>([&] { On(store, &ObjectStoreConfig::GetConnectionParams); });
  EXPECT_EQ(unserved.message, "This operation is not implemented.");
}

TEST_F(HttpStoreTest, AnExpectedChecksumMustEqualTheEtagByteForByte) {
  const ActorRef store = MakeStore();
  const std::string url = Peer().Url("/object.bin");
  const std::string etag = Etag(store, url);
  ASSERT_FALSE(etag.empty());
  std::string upper = etag;
  // The detour through unsigned char is needed because toupper is undefined for negative values,
  // which a plain char may hold.
  for (char& c : upper) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // If the etag held no letters, upper-casing would change nothing and the first case below would
  // pass the correct checksum and expect a refusal.
  ASSERT_NE(upper, etag);
  EXPECT_EQ(Get(store, url, 0, 8), ObjectBytes().substr(0, 8));
  EXPECT_EQ(Get(store, url, 0, 8, etag), ObjectBytes().substr(0, 8));
  // A missing etag does not matter while the caller expects no checksum. The same object is
  // refused in the last case below, where one is expected.
  EXPECT_EQ(Get(store, Peer().Url("/noetag.bin"), 0, 4), "no e");
  struct Case {
    std::string url;
    std::string expected;
    std::string message;
  };
  // The message quotes the expected value unchanged, so the appended blank shows as two blanks
  // before the comma. With no etag to compare, the third case gets a different message that names
  // neither value.
  for (const Case& c : {Case{url, upper, "Expected checksum " + upper + " , actual checksum: " + etag},
                        Case{url, etag + " ", "Expected checksum " + etag + "  , actual checksum: " + etag},
                        Case{Peer().Url("/noetag.bin"), etag, "Failed to get checksum"}}) {
    SCOPED_TRACE(c.expected);
    const Thrown thrown = ThrownBy<HttpStoreInvalidChecksumException>([&] { Get(store, c.url, 0, 8, c.expected); });
    EXPECT_EQ(thrown.message, c.message);
  }
}

TEST_F(HttpStoreTest, AWholeObjectWhoseBytesDoNotMatchItsMd5EtagIsRefused) {
  // The server claims the MD5 of other bytes as its etag: the etag matches
  // what the caller expects, the bytes do not.
  const ActorRef store = MakeStore();
  const std::string md5 = http_test::Md5Hex(http_test::GenuineBytes());
  const std::string url = Peer().Url("/forged.bin");
  // The server sends the etag inside double quotes, and the store reports it without them. This
  // also makes sure that the etag comparison will succeed, so the refusal below can come only from
  // the bytes.
  ASSERT_EQ(Etag(store, url), md5);
  // The read asks for all 5000 bytes from offset 0, which makes the MD5 of the received bytes
  // comparable with the etag. The "actual checksum" in the message is then the MD5 of the content,
  // not the etag.
  const Thrown thrown =
      ThrownBy<HttpStoreInvalidChecksumException>([&] { Get(store, url, 0, http_test::ForgedBytes().size(), md5); });
  EXPECT_EQ(thrown.message,
            "Expected checksum " + md5 + " , actual checksum: " + http_test::Md5Hex(http_test::ForgedBytes()));
  // A part of the object cannot be checked against the MD5 of the whole.
  EXPECT_EQ(Get(store, url, 0, 100, md5), http_test::ForgedBytes().substr(0, 100));
  // The genuine bytes under their own MD5 pass, in any letter case.
  Peer().Put("genuine.bin", http_test::GenuineBytes());
  std::string upper = md5;
  for (char& c : upper) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // These direct calls pass by not throwing: an exception would end the test as failed.
  HttpStore::VerifyContent(md5, MemRange(http_test::GenuineBytes().data(), http_test::GenuineBytes().size()));
  HttpStore::VerifyContent(upper, MemRange(http_test::GenuineBytes().data(), http_test::GenuineBytes().size()));
  // An etag that is no MD5 says nothing of the bytes.
  HttpStore::VerifyContent(std::string("6b26e307-186a0"),
                           MemRange(http_test::ForgedBytes().data(), http_test::ForgedBytes().size()));
}

// The verdict comes from a response header and is compared without regard to case, but as a whole
// word: "hitting" is no hit. /object.bin carries no such header, which counts as no hit too.
TEST_F(HttpStoreTest, TheCacheHitIndicatorTellsOnlyOfAHit) {
  const ActorRef store = MakeStore();
  struct Case {
    const char* path;
    bool hit;
  };
  for (const Case& c : {Case{"/cache/hit", true}, Case{"/cache/HIT", true}, Case{"/cache/miss", false},
                        Case{"/cache/hitting", false}, Case{"/object.bin", false}}) {
    SCOPED_TRACE(c.path);
    // The indicator starts as the opposite of the expected verdict, so the store has to write it
    // in both directions. If it only ever set true on a hit, the miss cases would fail.
    bool hit = !c.hit;
    GetObjectOptions options;
    options.cacheHit = &hit;
    Get(store, Peer().Url(c.path), 0, 6, std::nullopt, options);
    EXPECT_EQ(hit, c.hit);
  }
  Get(store, Peer().Url("/cache/hit"), 0, 6);  // a null indicator is left alone
}

TEST_F(HttpStoreTest, AReadCutByAConnectionResetReportsTheReset) {
  const ActorRef store = MakeStore();
  const std::string url = Peer().Url("/slow/object.bin");
  // The capture is opened before the read starts, so the entry line waited for below cannot slip
  // by unseen.
  LogCapture log(storeName_);
  // nginx sends this location at 2000 bytes a second, so 12000 bytes take about six seconds, which
  // leaves ample time for the reset to arrive during the read. The read needs its own thread
  // because Get blocks.
  auto running = std::async(std::launch::async, [&] { return Get(store, url, 0, 12000); });
  // A read parks on its task right after its entry line, before the store
  // serves another message: the reset comes while the read waits, and
  // either aborts its transfer or meets its task before the transfer.
  ASSERT_TRUE(log.WaitFor(url + ", 0, 12000) entered")) << log.Joined();
  On(store, &ObjectStoreConfig::ResetConnections);
  const Thrown reset = ThrownBy<ObjectStoreConnectionResetException>([&] { running.get(); });
  EXPECT_EQ(reset.message, "Connection was reset, retrying on new connection.");
  // The next generation reads.
  EXPECT_EQ(Get(store, Peer().Url("/object.bin"), 0, 16), ObjectBytes().substr(0, 16));
}

TEST_F(HttpStoreTest, ASizeProbeAcrossAConnectionResetReportsTheResetWhateverItFound) {
  // A peer that takes connections and never answers: the probe waits until
  // the reset aborts it, and its outcome (nothing reachable) is no answer.
  const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, so the system picks a free one at bind. getsockname
  // then reads it back for the URL.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // Listening is enough for clients to connect: the kernel completes the handshake without an
  // accept, and the request then stays unanswered.
  ASSERT_EQ(::listen(silent, 16), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/size";
  const ActorRef store = MakeStore();
  LogCapture log(storeName_);
  auto probe = std::async(std::launch::async, [&] { return On(store, &HttpObjectStore::FetchHttpFileSize, url); });
  ASSERT_TRUE(log.WaitFor("FetchHttpFileSize[")) << log.Joined();
  On(store, &ObjectStoreConfig::ResetConnections);
  // Without the reset, a failed probe would come back as a result with a status. Here it must
  // throw instead, as a probe that was cut off says nothing about the object.
  const Thrown reset = ThrownBy<ObjectStoreConnectionResetException>([&] { probe.get(); });
  EXPECT_EQ(reset.message, "Connection was reset, retrying on new connection.");
  ::close(silent);
  EXPECT_EQ(On(store, &HttpObjectStore::FetchHttpFileSize, Peer().Url("/object.bin")),
            (HttpFileSizeResult{HttpFileSizeResult::Found, ObjectBytes().size()}));
}

TEST_F(HttpStoreTest, ANewDownloadLimitDropsTheWaitingReads) {
  // With one download at a time, the first of the three reads below holds the only thread and the
  // others have to queue.
  const ActorRef store = MakeStore(ExternalFiles(1), {1, 1});
  // The same download limit with another upload limit drops nothing.
  On(store, &ObjectStoreConfig::SetConcurrency, ObjectStoreConcurrency{1, 7});
  LogCapture log(storeName_);
  const std::string url = Peer().Url("/slow/object.bin");
  std::vector<std::future<std::string>> reads;
  for (int i = 0; i < 3; ++i) {
    // The offset tells the reads apart in the log: the entry lines differ only in ", 0, 4000", ",
    // 1, 4000" and ", 2, 4000". It is captured by value because the loop moves on while the thread
    // runs.
    reads.push_back(std::async(std::launch::async, [&, i] { return Get(store, url, i, 4000); }));
  }
  // Each read parks on its task right after its entry line: one runs on the
  // pool's thread, two wait in its queue.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(log.WaitFor(url + ", " + std::to_string(i) + ", 4000) entered")) << log.Joined();
  }
  // The upload limit is 7 already, so the download limit, going from 1 to 2, is the only change.
  On(store, &ObjectStoreConfig::SetConcurrency, ObjectStoreConcurrency{2, 7});
  int dropped = 0;
  for (auto& read : reads) {
    // Only the dropped-request exception is caught. A read that ended with any other exception
    // would end the test as failed, and one that succeeded would leave the count below three.
    try {
      read.get();
    } catch (const RequestDroppedException& e) {
      EXPECT_STREQ(GetOriginalExceptionMessage(e), "Dropped.");
      ++dropped;
    }
  }
  // All three callers get the exception, including the one whose read already had the pool's
  // thread.
  EXPECT_EQ(dropped, 3);
  EXPECT_EQ(Get(store, Peer().Url("/object.bin"), 0, 16), ObjectBytes().substr(0, 16));
}

TEST_F(HttpStoreTest, StoppingTheStoreFinishesTheRunningReadAndRunsNoWaitingOne) {
  const ActorRef store = MakeStore(ExternalFiles(1), {1, 1});
  LogCapture log(storeName_);
  LogCapture http("AWS.Http");
  const std::string url = Peer().Url("/slow/object.bin");
  // The same size and seed as the served slow/object.bin, so this is its content, made again
  // locally for comparison.
  const std::string slow = http_test::Bytes(12000, 3);
  // The memory of both reads outlives them: what the pool writes after the
  // stop would show there.
  std::vector<std::vector<char>> memories(2, std::vector<char>(4000, '\xee'));
  std::vector<std::unique_ptr<BasicMutableBuffer>> buffers;
  std::vector<std::future<void>> reads;
  for (int i = 0; i < 2; ++i) {
    buffers.push_back(std::make_unique<BasicMutableBuffer>(memories[i].data(), memories[i].size()));
    // The thread looks up buffers[i] before it sends the call, and the loop adds the next buffer
    // only after the entry line has been seen. The vector therefore does not grow while another
    // thread reads it.
    reads.push_back(std::async(std::launch::async, [&, i] {
      On(store, &HttpObjectStore::GetObject, url, std::optional<std::string>(), buffers[i].get(), uint64_t(i),
         GetObjectOptions());
    }));
    // One at a time, so the first runs on the pool's one thread and the
    // second waits in its queue.
    ASSERT_TRUE(log.WaitFor(url + ", " + std::to_string(i) + ", 4000) entered")) << log.Joined();
    if (i == 0) {
      // Only a read whose exchange has begun is a running one.
      ASSERT_TRUE(http.WaitFor("GET " + url + " submitted")) << http.Joined();
    }
  }
  // The running read needs about two seconds for its 4000 bytes, so the limit of sixty leaves the
  // stop room to wait for it.
  system_.StopActor(store, std::chrono::seconds(60));
  // The running exchange ended before the stop did; the waiting one never ran.
  EXPECT_EQ(std::string(memories[0].data(), memories[0].size()), slow.substr(0, 4000));
  EXPECT_EQ(std::string(memories[1].data(), memories[1].size()), std::string(4000, '\xee'));
  // Both callers are told that the actor stopped, even the first, whose bytes did arrive: its call
  // had no actor left to answer it.
  for (auto& read : reads) {
    ThrownBy<ActorStoppedException>([&] { read.get(); });
  }
}

TEST_F(HttpStoreTest, NoLogLineShowsAQueryString) {
  const ActorRef store = MakeStore();
  LogCapture log(storeName_);
  LogCapture http("AWS.Http");
  const std::string secret = "?X-Amz-Signature=s3cr3tsig&X-Amz-Credential=AKIDSECRET";
  Get(store, Peer().Url("/object.bin") + secret, 0, 16);
  On(store, &HttpObjectStore::HeadObject, Peer().Url("/object.bin") + secret);
  On(store, &HttpObjectStore::FetchHttpFileSize, Peer().Url("/object.bin") + secret);
  ThrownBy<HttpStoreClientException>([&] { Get(store, Peer().Url("/missing.bin") + secret, 0, 16); });
  // Four calls with two lines each, one on entry and one on exit, make eight. The failing read
  // writes its exit line too, and it is the one counted below as ended with an exception.
  EXPECT_EQ(log.Count("GetObject[") + log.Count("HeadObject[") + log.Count("FetchHttpFileSize["), 8) << log.Joined();
  // Only the query is cut from the line: the rest of the URL, the offset and the size stay
  // readable.
  EXPECT_EQ(log.Count(Peer().Url("/object.bin") + ", 0, 16) entered"), 1) << log.Joined();
  EXPECT_EQ(log.Count("exited ("), 4) << log.Joined();
  EXPECT_EQ(log.Count("with an exception."), 1) << log.Joined();
  for (const std::string& joined : {log.Joined(), http.Joined()}) {
    EXPECT_EQ(joined.find("s3cr3t"), std::string::npos) << joined;
    EXPECT_EQ(joined.find("AKIDSECRET"), std::string::npos) << joined;
  }
}

TEST_F(HttpStoreTest, ReadsFollowTheRemoteCacheConfigurationAcrossResets) {
  // The target's own port has nobody listening: a read reaches data only
  // through the cache, which is the nginx on loopback over plain http.
  const ClosedPort nobody;
  const std::string target = nobody.Url();
  const RemoteCacheConfiguration cache{"127.0.0.1:" + std::to_string(Peer().Port()), false};
  // Opened before the store exists, so that lines written while it is being built are counted as
  // well.
  LogCapture log("HttpStore");
  const ActorRef store = MakeStore(ExternalFiles(1), {4, 4}, {}, cache);
  const std::string throughCache = target.substr(7) + "|http|1|bytes=0-99|/echo/x?X-Amz-Signature=abc";
  EXPECT_EQ(Get(store, target + "/echo/x?X-Amz-Signature=abc", 0, 100), throughCache);
  bool hit = false;
  GetObjectOptions options;
  options.cacheHit = &hit;
  Get(store, target + "/cache/hit", 0, 6, std::nullopt, options);
  EXPECT_TRUE(hit);
  // Heads and sizes are always asked of the URL itself.
  EXPECT_EQ(On(store, &HttpObjectStore::FetchHttpFileSize, target + "/cache/hit").status,
            HttpFileSizeResult::Unreachable);

  // An empty configuration takes the cache away, so reads go straight to the closed port and fail.
  On(store, &RemoteCacheControl::ChangedRemoteCacheConfiguration, std::optional<RemoteCacheConfiguration>());
  ThrownBy<HttpStoreClientException>([&] { Get(store, target + "/echo/x", 0, 100); });
  // A reset makes new connections. They must follow the latest configuration, here none, and not
  // return to the cache given at construction.
  On(store, &ObjectStoreConfig::ResetConnections);
  ThrownBy<HttpStoreClientException>([&] { Get(store, target + "/echo/x", 0, 100); });

  On(store, &RemoteCacheControl::ChangedRemoteCacheConfiguration, std::optional<RemoteCacheConfiguration>(cache));
  EXPECT_EQ(Get(store, target + "/echo/x?X-Amz-Signature=abc", 0, 100), throughCache);
  On(store, &ObjectStoreConfig::ResetConnections);
  EXPECT_EQ(Get(store, target + "/echo/x?X-Amz-Signature=abc", 0, 100), throughCache);

  // The plain-http cache is told of once, whatever the resets and changes.
  EXPECT_EQ(log.Count("The remote cache at " + cache.location + " is reached over plain http"), 1) << log.Joined();

  // A cache elsewhere is reached over plain http too, as its location says
  // (here it cannot be reached); the query stays out of the error.
  On(store, &RemoteCacheControl::ChangedRemoteCacheConfiguration,
     std::optional<RemoteCacheConfiguration>(RemoteCacheConfiguration{"cache.invalid:8080", false}));
  // Names under .invalid are reserved and do not resolve, so the failure needs no outside host and
  // shows that the new location is really in use.
  const Thrown unreached =
      ThrownBy<HttpStoreClientException>([&] { Get(store, target + "/echo/x?X-Amz-Signature=abc", 0, 100); });
  EXPECT_NE(unreached.message.find("Network error"), std::string::npos) << unreached.message;
  EXPECT_EQ(unreached.message.find("abc"), std::string::npos) << unreached.message;
  // The notice is given once per location: the new address gets its own line, although the first
  // one was already reported.
  EXPECT_EQ(log.Count("The remote cache at cache.invalid:8080 is reached over plain http"), 1) << log.Joined();
}

TEST_F(HttpStoreTest, ReconfiguringTakesTheProxyOfTheParameters) {
  const ActorRef store = MakeStore();
  LogCapture log(storeName_);
  // A proxy that cannot be parsed is refused before anything changes: no change is logged, and the
  // next read still goes out directly.
  ThrownBy<InvalidArgumentException>([&] {
    On(store, &ObjectStoreConfig::Reconfigure, ObjectStoreConfig::ConnectionParams{{"proxy", "http://[]"}});
  });
  EXPECT_EQ(log.Count("Connection params changed."), 0) << log.Joined();
  // The location echoes the Via request header, which a proxy adds on the way. A bare "via:" thus
  // proves a direct connection.
  EXPECT_EQ(Get(store, Peer().Url("/via"), 0, 64), "via:");

  // A proxy nobody listens on must make reads fail although the target itself is up. A store that
  // quietly fell back to a direct connection would be caught here.
  const ClosedPort stopped;
  const std::string closed = stopped.Url();
  On(store, &ObjectStoreConfig::Reconfigure, ObjectStoreConfig::ConnectionParams{{"proxy", closed}});
  EXPECT_EQ(log.Count("Connection params changed."), 1) << log.Joined();
  ThrownBy<HttpStoreClientException>([&] { Get(store, Peer().Url("/via"), 0, 64); });

  TinyProxy proxy;
  ASSERT_TRUE(proxy.Ready());
  On(store, &ObjectStoreConfig::Reconfigure, ObjectStoreConfig::ConnectionParams{{"proxy", proxy.Uri()}});
  EXPECT_NE(Get(store, Peer().Url("/via"), 0, 64).find("tinyproxy"), std::string::npos);
  // Accessors made later, at a reset, take the same proxy.
  On(store, &ObjectStoreConfig::ResetConnections);
  EXPECT_NE(Get(store, Peer().Url("/via"), 0, 64).find("tinyproxy"), std::string::npos);
  // Parameters without a proxy entry remove the proxy; they do not keep the previous one.
  On(store, &ObjectStoreConfig::Reconfigure, ObjectStoreConfig::ConnectionParams{});
  EXPECT_EQ(Get(store, Peer().Url("/via"), 0, 64), "via:");
}

TEST_F(HttpStoreTest, ConstructionTellsWhichProxyTheStoreUses) {
  LogCapture log("HttpStore");
  struct Case {
    std::string proxy;
    std::string line;
  };
  for (const Case& c : {Case{"", "Build HttpStore with no proxy"},
                        Case{"http://127.0.0.1:3128", "Build HttpStore with proxy endpoint 127.0.0.1:3128"},
                        Case{"http://[::1]:8080", "Build HttpStore with proxy endpoint [::1]:8080"},
                        Case{"http://0.0.0.0:3128", "Build HttpStore with no proxy"}}) {
    SCOPED_TRACE(c.proxy);
    // Two cases expect the same "no proxy" line, so without clearing, the last one would count two
    // of them.
    log.Clear();
    // Built directly and not through an actor, as the line under test is written by the
    // constructor itself.
    HttpStore store(ObjectStoreConcurrency{1, 1}, TcpProxyConfig(c.proxy, ""), std::nullopt, true, nullptr);
    EXPECT_EQ(log.Count(c.line), 1) << log.Joined();
  }
}

TEST_F(HttpStoreTest, ReadsAreTracedWithoutQueriesAndDebugPointsAct) {
  const ActorRef store = MakeStore();
  // The tracer is shared by the whole process, so events left by earlier tests are cleared before
  // the calls under test.
  EventTracer& tracer = EventTracerManager::Instance().GetTracer("httpstore");
  tracer.Enable();
  tracer.Start();
  tracer.Clear();
  const std::string url = Peer().Url("/object.bin");
  Get(store, url + "?X-Amz-Signature=s3cr3t", 0, 4);
  On(store, &HttpObjectStore::HeadObject, url + "?X-Amz-Signature=s3cr3t");
  On(store, &HttpObjectStore::FetchHttpFileSize, url + "?X-Amz-Signature=s3cr3t");
  tracer.Disable();
  std::ostringstream dump;
  tracer.Dump(dump);
  const std::string text = dump.str();
  for (const char* event : {"GetObject exited", "HeadObject exited", "FetchHttpFileSize exited", "/object.bin"}) {
    EXPECT_NE(text.find(event), std::string::npos) << event << ": " << text;
  }
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;

  // Armed only now, because the traced calls above had to succeed.
  ScopedDebugPoints points;
  points.Arm("HttpStore.GetObject", "RaiseIoException");
  points.Arm("HttpStore.HeadObject", "RaiseIoException");
  EXPECT_THROW(Get(store, url, 0, 4), IoException);
  EXPECT_THROW(On(store, &HttpObjectStore::HeadObject, url), IoException);
  EXPECT_EQ(Get(store, url, 0, 4), ObjectBytes().substr(0, 4));  // spent
}

using resource_counts::ProcessThreads;

// Counts the threads of the whole process, so the test depends on nothing else starting or ending
// threads between the two counts.
TEST_F(HttpStoreTest, AStoppedStoreEndsItsHttpClientThreadThoughReferencesToItRemain) {
  // The first store goes through a full round before the count, so threads that its first use
  // leaves running in the process are already part of `before`.
  const ActorRef first = MakeStore();
  EXPECT_EQ(Get(first, Peer().Url("/object.bin"), 0, 4), ObjectBytes().substr(0, 4));
  system_.StopActor(first, test_support::kDeadline);
  const size_t before = ProcessThreads();
  // The kelsum client keeps its references to stopped actors until its next
  // start: the store's HTTP client must not run on until then.
  const ActorRef store = MakeStore();
  EXPECT_EQ(Get(store, Peer().Url("/object.bin"), 0, 4), ObjectBytes().substr(0, 4));
  // Shows that a working store does add threads. Without this, the final comparison would also
  // hold for a store that never started one.
  EXPECT_GT(ProcessThreads(), before);
  system_.StopActor(store, test_support::kDeadline);
  // `store` is still in scope, so the actor is referenced while its threads are counted: stopping
  // it has to end them, not the release of the last reference.
  EXPECT_EQ(ProcessThreads(), before);
}

}  // namespace
