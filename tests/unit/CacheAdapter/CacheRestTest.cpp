#include "BlockStore/CacheAdapter/CacheRest.h"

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

#include "Rest/RestfulService.h"
#include "unit/CacheAdapter/AdapterFixture.h"

namespace adapter_test {
namespace {

struct Reply {
  int status = 0;
  std::string body;
};

/// The route "cache" of a real local REST service on 127.0.0.1, over the
/// cache actor.
class CacheRestTest : public AdapterFixture {
 protected:
  CacheRestTest() : service_("127.0.0.1", 0, "RestfulService") {}
  ~CacheRestTest() override { service_.Stop(); }

  void StartService() {
    service_.RegisterHandler("cache", std::make_shared<BlockStore::CacheRest>(adapter_));
    service_.Start();
  }

  Reply Send(const std::string& method, const std::string& path,
             const std::vector<std::pair<std::string, std::string>>& parameters = {}) {
    Poco::URI uri("/cache/" + path);
    for (const auto& [name, value] : parameters) {
      uri.addQueryParameter(name, value);
    }
    Poco::Net::HTTPClientSession session("127.0.0.1", service_.GetPort());
    Poco::Net::HTTPRequest request(method, uri.getPathAndQuery(), Poco::Net::HTTPMessage::HTTP_1_1);
    request.setContentLength(0);
    session.sendRequest(request);
    Poco::Net::HTTPResponse response;
    Reply reply;
    Poco::StreamCopier::copyToString(session.receiveResponse(response), reply.body);
    reply.status = static_cast<int>(response.getStatus());
    return reply;
  }

  RestfulService service_;
};

class DisabledCacheRestTest : public CacheRestTest {
 protected:
  DisabledCacheRestTest() {
    Configure("Enabled", 0u);
    MakeAdapter();
    Start();
    StartService();
  }
};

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
    expected += "    \"" + keys[i] + "\": 0" + (i + 1 < keys.size() ? ",\n" : "\n");
  }
  expected += "}";
  EXPECT_EQ(reply.body, expected);
}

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
  EXPECT_LT(reply.body.find("\"availablePages\""), reply.body.find("\"totalPages\""));
}

TEST_F(DisabledCacheRestTest, RequestsOutsideTheRoutesAndMalformedParametersAreRefused) {
  struct Case {
    const char* method;
    const char* path;
    std::vector<std::pair<std::string, std::string>> parameters;
    int status;
    std::string message;
  };
  const std::string notImplemented = "This operation is not implemented.";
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
    EXPECT_NE(reply.body.find(c.message), std::string::npos) << c.method << " " << c.path << ": " << reply.body;
  }
}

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
