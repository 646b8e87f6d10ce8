/*
 * Sends HTTP requests to the cache's REST route and checks status and body against what the cache
 * actor and the log store below it report. A base fixture owns the service and turns a method, a
 * path and query parameters into one reply; the fixtures derived from it set up a cache that is
 * off, on or full. The service starts only once the actor exists, because the handler is built
 * from the actor's reference, and it stops before the actors go. Direct actor calls in between
 * prepare or verify state independently of the route under test.
 */
#include "BlockStore/CacheAdapter/CacheRest.h"

#include <cerrno>
#include <cstring>
#include <future>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>
#include <Poco/URI.h>
#include <gtest/gtest.h>

#include "BoundedCall.h"
#include "Common/Exceptions.h"
#include "FileTestSupport.h"
#include "MissingPrerequisite.h"
#include "Rest/RestfulService.h"
#include "TestDeadline.h"
#include "unit/CacheAdapter/AdapterFixture.h"

namespace adapter_test {
namespace {

// Status 0 is no HTTP status, so a reply that was never filled in cannot pass for an answer of the
// service.
struct Reply {
  int status = 0;
  std::string body;
};

/// The route "cache" of a real local REST service on 127.0.0.1, over the
/// cache actor.
class CacheRestTest : public AdapterFixture {
 protected:
  // Port 0 asks the operating system for a free port, so test processes running side by side do
  // not collide. The number in use has to be read from GetPort() once the service runs.
  CacheRestTest() : service_("127.0.0.1", 0, "RestfulService") {}
  // This body runs before the destructor of AdapterFixture, so the service is stopped while the
  // actors its handler calls still exist. FullCacheRestTest stops the service earlier in its own
  // destructor, so Stop() is then called twice.
  ~CacheRestTest() override { service_.Stop(); }

  // Call it after adapter_ is set: the handler takes the reference as it is at this moment, and an
  // actor created later would not reach it.
  void StartService() {
    service_.RegisterHandler("cache", std::make_shared<BlockStore::CacheRest>(adapter_));
    service_.Start();
  }

  // Makes one request on a connection of its own, so no state carries over from one request to the
  // next. Parameters travel in the query string for PUT as well: ("PUT", "writeBack", {{"state",
  // "enabled"}}) becomes PUT /cache/writeBack?state=enabled. An error status is returned like any
  // other reply, whereas a broken connection or a time-out throws and fails the test.
  Reply Send(const std::string& method, const std::string& path,
             const std::vector<std::pair<std::string, std::string>>& parameters = {}) {
    Poco::URI uri("/cache/" + path);
    for (const auto& [name, value] : parameters) {
      // Parameters are appended in the order given; the cases that put "x" before "state" or
      // "size" depend on that.
      uri.addQueryParameter(name, value);
    }
    Poco::Net::HTTPClientSession session("127.0.0.1", service_.GetPort());
    // A route that never answers fails its test here instead of hanging it.
    session.setTimeout(Poco::Timespan(60, 0));
    Poco::Net::HTTPRequest request(method, uri.getPathAndQuery(), Poco::Net::HTTPMessage::HTTP_1_1);
    // States that no body follows, so the server need not wait for one after a PUT or POST.
    request.setContentLength(0);
    session.sendRequest(request);
    Poco::Net::HTTPResponse response;
    Reply reply;
    // receiveResponse fills in the header before it hands back the body stream, so the status
    // below is valid only after this line.
    Poco::StreamCopier::copyToString(session.receiveResponse(response), reply.body);
    reply.status = static_cast<int>(response.getStatus());
    return reply;
  }

  RestfulService service_;
};

// Settings first, then the adapter, then the actors, and the service last. No file store is
// started, since a cache that is off is asked only for its figures, its switches and its refusals.
class DisabledCacheRestTest : public CacheRestTest {
 protected:
  DisabledCacheRestTest() {
    Configure("Enabled", 0u);
    MakeAdapter();
    Start();
    StartService();
  }
};

// Compares the whole body byte for byte, which pins the key order, the indent of four spaces and
// the missing newline at the end. A new counter therefore has to be added to this list at its
// place in the order.
TEST_F(DisabledCacheRestTest, PerfListsItsThirtyEightCountersInKeyOrderAllZero) {
  const Reply reply = Send("GET", "perf");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const std::vector<std::string> keys = {"backendWritesLimit",
                                         "cachedBytes",
                                         "dirtyBytes",
                                         "failedBackendRequests",
                                         "invalidateRequests",
                                         "invalidatedRanges",
                                         "maxBackendRequests",
                                         "outstandingBackendWrites",
                                         "outstandingInvalidations",
                                         "outstandingPrefetches",
                                         "outstandingReads",
                                         "outstandingStoreReads",
                                         "outstandingStoreWrites",
                                         "outstandingWrites",
                                         "persistedInvalidations",
                                         "pinnedPages",
                                         "prefetchBytes",
                                         "prefetchTime",
                                         "prefetches",
                                         "totalBackendWriteTime",
                                         "totalBackendWrites",
                                         "totalBytesHit",
                                         "totalBytesMissed",
                                         "totalBytesRead",
                                         "totalBytesWritten",
                                         "totalBytesWrittenBackend",
                                         "totalFailedPins",
                                         "totalHitTime",
                                         "totalHits",
                                         "totalMissTime",
                                         "totalMisses",
                                         "totalPins",
                                         "totalReadTime",
                                         "totalReads",
                                         "totalUnpins",
                                         "totalWriteTime",
                                         "totalWrites",
                                         "usedPages"};
  ASSERT_EQ(keys.size(), 38u);
  std::string expected = "{\n";
  for (size_t i = 0; i < keys.size(); ++i) {
    // The last entry gets no comma: for i = 37, i + 1 is 38, which is not below the size of 38.
    expected += "    \"" + keys[i] + "\": 0" + (i + 1 < keys.size() ? ",\n" : "\n");
  }
  expected += "}";
  EXPECT_EQ(reply.body, expected);
}

// The size of 10 is the two flags plus the eight numbers checked below, so a key added to the
// answer fails here until it is checked too. getValue throws on an absent key, so a missing one
// fails as well.
TEST_F(DisabledCacheRestTest, InfoOfADisabledCacheIsOffAndZero) {
  const Reply reply = Send("GET", "info");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto object = Poco::JSON::Parser().parse(reply.body).extract<Poco::JSON::Object::Ptr>();
  EXPECT_EQ(object->size(), 10u);
  EXPECT_FALSE(object->getValue<bool>("enabled"));
  EXPECT_FALSE(object->getValue<bool>("backendWritesEnabled"));
  for (const char* key : {"availablePages", "dirtyBytes", "initializedPages", "maxConfiguredSize", "maxPinnableSize",
                          "pageSize", "pinnedPages", "totalPages"}) {
    EXPECT_EQ(object->getValue<int64_t>(key), 0) << key;
  }
  // Order is compared in the raw text because the parsed object does not tell how the keys were
  // laid out. Both keys are known to be present from the loop above, so neither position is npos.
  EXPECT_LT(reply.body.find("\"availablePages\""), reply.body.find("\"totalPages\""));
}

// Three kinds of refusal: 405 for a method and path that match no route, 400 for parameters the
// route rejects, and 400 for what the cache refuses itself.
TEST_F(DisabledCacheRestTest, RequestsOutsideTheRoutesAndMalformedParametersAreRefused) {
  struct Case {
    const char* method;
    const char* path;
    std::vector<std::pair<std::string, std::string>> parameters;
    int status;
    std::string message;
  };
  const std::string notImplemented = "This operation is not implemented.";
  // The rows with "x" in front show how the two routes differ: "size" is found in second place,
  // while a "state" in second place counts as missing. The value of "state" is case-sensitive, so
  // "Enabled" gets a message of its own.
  const std::vector<Case> cases = {
      {"GET", "state", {}, 405, notImplemented},
      {"PUT", "size", {}, 405, notImplemented},
      {"POST", "perf", {}, 405, notImplemented},
      {"DELETE", "on", {}, 405, notImplemented},
      {"PUT", "on", {{"x", "1"}, {"size", "10"}}, 400, "The 'size' parameter is deprecated. Use the 'config' API."},
      {"PUT", "writeBack", {}, 400, "'state' parameter is required"},
      {"PUT", "writeBack", {{"x", "1"}, {"state", "enabled"}}, 400, "'state' parameter is required"},
      {"PUT", "writeBack", {{"state", "Enabled"}}, 400, "'state' should be parameter is required"},
      // What the cache itself refuses while it is off.
      {"PUT", "prune", {}, 400, "Cache stopping."},
      {"PUT", "writeBack", {{"state", "enabled"}}, 400, "Cannot enable backend writes on disabled cache."},
  };
  for (const Case& c : cases) {
    const Reply reply = Send(c.method, c.path, c.parameters);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path << ": " << reply.body;
    // The message need only occur somewhere in the body, so the wrapping around it may change
    // freely.
    EXPECT_NE(reply.body.find(c.message), std::string::npos) << c.method << " " << c.path << ": " << reply.body;
  }
}

// Each of these requests asks for something that a cache in the off state already satisfies, so
// they must succeed rather than report an error.
TEST_F(DisabledCacheRestTest, SwitchesOfADisabledCacheSucceedWithAnEmptyBody) {
  for (const auto& [path, parameters] :
       std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>{
           {"off", {}}, {"drop", {}}, {"repinAll", {}}, {"writeBack", {{"state", "disabled"}}}}) {
    const Reply reply = Send("PUT", path, parameters);
    EXPECT_EQ(reply.status, 200) << path << ": " << reply.body;
    EXPECT_TRUE(reply.body.empty()) << path << ": " << reply.body;
  }
}

}  // namespace
}  // namespace adapter_test

namespace adapter_test {
namespace {

const FileId kRestFile(11, 1);

/// The routes over a cache that is on, with the file store beside it.
class EnabledCacheRestTest : public CacheRestTest {
 protected:
  // The long upload delay keeps written pages dirty while a test looks at them. The file is
  // created before the service starts, so the first request already finds a complete chain.
  EnabledCacheRestTest() {
    Configure("Size", 1u);
    Configure("PageIndexFlushInterval", 0u);
    Configure("UploadDelay", 3600000u);
    MakeAdapter();
    StartWithFileStore();
    CallExternal(0, fileNodes_, &FileStore::FileNodeManagerBase::Create, kRestFile);
    EnsureFile(kRestFile);
    StartService();
  }

  // EXPECT is used because ASSERT needs a function returning void. After a wrong status the body
  // is still parsed, and a body that is not JSON throws, which also fails the test.
  Poco::JSON::Object::Ptr Json(const Reply& reply) {
    EXPECT_EQ(reply.status, 200) << reply.body;
    return Poco::JSON::Parser().parse(reply.body).extract<Poco::JSON::Object::Ptr>();
  }
};

TEST_F(EnabledCacheRestTest, InfoAndPerfFollowWhatTheCacheHolds) {
  BlockStore::PutRequest put = MakePut(kRestFile, {"zero", "one"}, 0, 2 * kBlockSize);
  PutThrough(adapter_, &put);
  // A page stores a block's aux area and its data.
  const int64_t dirty = 2 * static_cast<int64_t>(BlockStore::BlockBuffer::kAuxBufferSize) + 4 + 3;
  const auto info = Json(Send("GET", "info"));
  EXPECT_TRUE(info->getValue<bool>("enabled"));
  EXPECT_EQ(info->getValue<uint64_t>("pageSize"), BlockStore::BlockBuffer::RawBufferSize());
  // The division truncates, 1048576 / 5120 = 204, so the configured size is a whole number of
  // pages and slightly less than 1 MiB.
  EXPECT_EQ(info->getValue<uint64_t>("maxConfiguredSize"),
            (1048576 / 5120) * BlockStore::BlockBuffer::RawBufferSize());
  EXPECT_EQ(info->getValue<int64_t>("dirtyBytes"), dirty);
  const auto perf = Json(Send("GET", "perf"));
  EXPECT_EQ(perf->size(), 38u);
  EXPECT_EQ(perf->getValue<int64_t>("dirtyBytes"), dirty);
  // The same limit appears under two keys. They are compared with each other, so the test does not
  // depend on its actual value.
  EXPECT_EQ(perf->getValue<uint64_t>("maxBackendRequests"), perf->getValue<uint64_t>("backendWritesLimit"));
  EXPECT_GE(perf->getValue<uint64_t>("totalWrites"), 1u);
}

// Follows one block through the whole switch: dirty in the cache, written below by "off", and no
// longer dirty in the cache that "on" starts.
TEST_F(EnabledCacheRestTest, OffWritesDirtyDataBackAndOnStartsAnEmptyCache) {
  BlockStore::PutRequest put = MakePut(kRestFile, {"zero"}, 0, kBlockSize);
  PutThrough(adapter_, &put);
  // A write-back needs both a limit above zero and the enabled state. The route sets only the
  // state, so the limit is set at the actor; without it "off" would have no room to flush.
  CallExternal(0, adapter_, &BlockStore::CacheControl::SetBackendPutLimit, 16u);
  EXPECT_EQ(Send("PUT", "writeBack", {{"state", "enabled"}}).status, 200);
  const Reply off = Send("PUT", "off");
  EXPECT_EQ(off.status, 200) << off.body;
  EXPECT_TRUE(off.body.empty());
  EXPECT_FALSE(Json(Send("GET", "info"))->getValue<bool>("enabled"));
  // Reads from the log store directly. A read through the adapter could not tell whether the block
  // had really arrived below.
  const std::vector<BlockStore::Block> below = GetThrough(log_, kRestFile, 1);
  ASSERT_EQ(below.size(), 1u);
  EXPECT_EQ(TextOf(below[0]), "zero");

  EXPECT_EQ(Send("PUT", "on").status, 200);
  const auto info = Json(Send("GET", "info"));
  EXPECT_TRUE(info->getValue<bool>("enabled"));
  EXPECT_EQ(info->getValue<int64_t>("dirtyBytes"), 0);
  // On a cache that is on, "on" is no error.
  EXPECT_EQ(Send("PUT", "on").status, 200);
}

TEST_F(EnabledCacheRestTest, PruneDropWriteBackAndRepinAllReachTheCache) {
  BlockStore::PutRequest below = MakePut(kRestFile, {"zero", "one", "two"});
  for (BlockStore::Block& block : below.blocks) {
    block.RemoveMetadataAttribute();
  }
  PutThrough(log_, &below);
  // Reading through the cache fills it with the three blocks, which gives "prune" and "drop"
  // something to act on.
  ASSERT_EQ(GetThrough(adapter_, kRestFile, 3).size(), 3u);

  const Reply prune = Send("PUT", "prune");
  const auto pruned = Json(prune);
  EXPECT_EQ(pruned->size(), 4u);
  const uint64_t page = BlockStore::BlockBuffer::RawBufferSize();
  // Checks how the figures relate instead of fixing how many pages are reclaimed; it also holds
  // when none are, as 0 = 0 * page.
  EXPECT_EQ(pruned->getValue<uint64_t>("bytesReclaimed"), pruned->getValue<uint64_t>("pagesReclaimed") * page);
  EXPECT_EQ(pruned->getValue<uint64_t>("newSizeBytes"), pruned->getValue<uint64_t>("newTotalPages") * page);
  EXPECT_LT(prune.body.find("\"bytesReclaimed\""), prune.body.find("\"pagesReclaimed\""));

  EXPECT_EQ(Send("PUT", "drop").status, 200);
  // Dropped pages are fetched again.
  const uint64_t reads = CallExternal(0, log_, &BlockStore::LogStoreControl::GetPerformance).reads;
  ASSERT_EQ(GetThrough(adapter_, kRestFile, 3).size(), 3u);
  EXPECT_GT(CallExternal(0, log_, &BlockStore::LogStoreControl::GetPerformance).reads, reads);

  EXPECT_EQ(Send("PUT", "writeBack", {{"state", "enabled"}}).status, 200);
  EXPECT_TRUE(Json(Send("GET", "info"))->getValue<bool>("backendWritesEnabled"));
  EXPECT_EQ(Send("PUT", "writeBack", {{"state", "disabled"}}).status, 200);
  EXPECT_FALSE(Json(Send("GET", "info"))->getValue<bool>("backendWritesEnabled"));

  // The unpin of everything runs after the answer; then the observer is
  // asked to pin its entries again.
  EXPECT_EQ(Send("PUT", "repinAll").status, 200);
  // Each pass awaits a full call to the cache actor, which lets the work queued there advance
  // between two looks at the count.
  while (observerCalls_->Count("RepinAll") == 0) {
    CallExternal(0, adapter_, &BlockStore::CacheControl::GetCacheInfo);
  }
}

const FileId kFullFile(29, 1);

/// The small cache on a disk of 16 MiB: once its pages are dirty and the
/// object store is not accessible, a write waits for a page until the file
/// system's time-out, 1 s, and holds the cache's gate meanwhile.
class FullCacheRestTest : public CacheRestTest {
 protected:
  // When the mount is refused nothing is started and adapter_ stays null; the test then skips
  // itself and the destructor has no actor to stop.
  FullCacheRestTest() : disk_(dir_.Path() / "disk", "size=16m") {
    if (disk_.Mounted()) {
      StartSmallCacheOn(dir_.Path() / "disk", kFullFile, 1);
      StartService();
    }
  }
  // disk_ belongs to this class and is destroyed before the base destructors run. The service and
  // the cache actor must therefore be stopped here, or the actor would still have its files open
  // on a disk that is going away.
  ~FullCacheRestTest() override {
    // Before the disk goes.
    service_.Stop();
    if (adapter_ != nullptr) {
      system_.StopActor(adapter_, test_support::kDeadline);
      adapter_ = nullptr;
    }
  }

  // The block number also determines the content, so ExpectNumberedBlocks can later verify blocks
  // from their numbers alone.
  static BlockStore::PutRequest Put(uint32_t block) { return NumberedPut(kFullFile, block); }

  SmallTmpfs disk_;
};

TEST_F(FullCacheRestTest, OffAndPruneBehindAWriteWaitingForPagesAnswerAndLoseNothing) {
  if (!disk_.Mounted()) {
    ORVIK_SKIP_WITHOUT_PREREQUISITE() << "mounting a tmpfs is not allowed here: " << std::strerror(errno);
  }
  // With a limit of 0 no dirty page can be written below, so pages fill up and are not freed
  // behind the test's back.
  CallExternal(0, adapter_, &BlockStore::CacheControl::SetBackendPutLimit, 0u);
  const BlockStore::CacheInfo info = CallExternal(0, adapter_, &BlockStore::CacheControl::GetCacheInfo);
  // Dirty pages until a write finds none: each put is one page.
  uint32_t written = 0;
  // The bound ends the loop even if no write is ever refused: at most totalPages + 1 puts can
  // succeed.
  for (bool full = false; !full && written <= info.totalPages;) {
    BlockStore::PutRequest put = Put(written);
    try {
      test_support::FinishCall(
          MakeExternalCall(0, adapter_, &BlockStore::BlockStoreBase::Put, &put), "The cache actor's put",
          "the write waits for a page", [] { return false; }, __FILE__, __LINE__);
      // Counts acknowledged writes only. After the loop, blocks 0 to written - 1 are stored, and
      // the number in written is that of the refused block, which the waiting writes below use
      // again.
      ++written;
    } catch (const NotEnoughDiskSpaceException&) {
      full = true;
    }
  }
  // Without a single dirty page "off" would have nothing to flush, and its refusal below could not
  // be expected.
  ASSERT_GT(written, 0u);

  for (const std::string route : {"prune", "off"}) {
    // The call receives the address of this request, so the request has to outlive it; the future
    // is awaited within the same iteration.
    BlockStore::PutRequest waiting = Put(written);
    std::future<void> write = MakeExternalCall(0, adapter_, &BlockStore::BlockStoreBase::Put, &waiting);
    // Each route waits in the gate for the write, which ends with its
    // time-out; "off" then cannot write the dirty pages back and refuses.
    const Reply reply = Send("PUT", route);
    if (route == "off") {
      EXPECT_GE(reply.status, 400) << reply.body;
      EXPECT_NE(reply.body.find("Cache failed to flush."), std::string::npos) << reply.body;
    } else {
      EXPECT_EQ(reply.status, 200) << reply.body;
    }
    // The write must fail with its own error and not be lost or succeed because a route was
    // waiting. Awaiting it here also ensures that the next route meets a fresh waiting write.
    EXPECT_THROW(test_support::FinishCall(
                     std::move(write), "The cache actor's put", "the write waits for a page", [] { return false; },
                     __FILE__, __LINE__),
                 NotEnoughDiskSpaceException)
        << route;
  }

  // The cache is still on, and every write acknowledged before is there.
  const BlockStore::CacheInfo after = CallExternal(0, adapter_, &BlockStore::CacheControl::GetCacheInfo);
  EXPECT_TRUE(after.enabled);
  EXPECT_EQ(CallExternal(0, adapter_, &BlockStore::CacheControl::GetDirtyObjects), std::set<FileId>{kFullFile});
  // The refused writes must leave no trace and the failed flush must drop nothing, so exactly the
  // acknowledged blocks are expected.
  ExpectNumberedBlocks(adapter_, kFullFile, written);
}

}  // namespace
}  // namespace adapter_test
