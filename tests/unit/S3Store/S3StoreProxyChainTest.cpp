// The scheduler's proxy handling on the chain the client builds (caller,
// scheduler, S3 store, the S3 server) with a real HTTP proxy (tinyproxy) in
// front of the server: the proxy the resolver names for the store's address
// is put into the store's parameters, or taken out of them, before the first
// request, and the proxy's own log shows which requests went through it. The
// rule that changes the parameters is checked on its own over a table.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Common/Proxy/ProxyResolver.h"
#include "Common/Proxy/TcpProxyConfig.h"
#include "LogCapture.h"
#include "ObjectStore/ObjectStoreScheduler/ObjectStoreScheduler.h"
#include "S3StoreTestSupport.h"
#include "SchedulerSettingsActor.h"
#include "TinyProxy.h"

namespace {

using Params = ObjectStoreConfig::ConnectionParams;
using s3_test::Peer;

/// A ping period no test outlives: the probe timer never fires by itself.
constexpr uint64_t kNoPing = 3600000;

class S3StoreProxyChainTest : public s3_test::S3StoreFixture {
 protected:
  void SetUp() override {
    S3StoreFixture::SetUp();
    ASSERT_TRUE(proxy_.Ready()) << "tinyproxy did not start: run ./dev deps";
  }

  /// The scheduler over `store`, with a resolver pinned to `pinned`.
  ActorRef MakeScheduler(const ActorRef& store, const std::string& bucket, const std::string& pinned) {
    static int next = 0;
    const std::string suffix = std::to_string(++next);
    settings_ = system_.CreateActorOf(system_.GetDispatcher(), "Settings" + suffix,
                                      [] { return new SchedulerSettingsActor({}); });
    return system_.CreateActorOf(system_.GetDispatcher(), "ObjectScheduler" + suffix, [this, store, bucket, pinned] {
      return new ObjectStoreScheduler(bucket, "", store, settings_, CreateProxyResolver("scheduler", pinned),
                                      std::make_shared<ObjectStore::RetryOnlyRetriableErrors>(), kNoPing, true,
                                      4 << 20);
    });
  }

  /// The requests for the S3 server that went through the proxy.
  int Proxied() { return proxy_.Requests("http://" + Peer().Endpoint() + "/"); }

  static bool HasProxy(const Params& params) {
    for (const auto& [name, value] : params) {
      if (name == "proxy") {
        return true;
      }
    }
    return false;
  }

  TinyProxy proxy_;
  ActorRef settings_;
};

TEST_F(S3StoreProxyChainTest, TheStoreTakesTheResolvedProxyOrLeavesItBeforeItsFirstRequest) {
  struct Case {
    const char* name;
    bool storeThroughProxy;  // the store's own parameters name the proxy
    bool pinProxy;           // else the resolver is pinned to DIRECT
    const char* logged;
  };
  const std::string endpoint = "127.0.0.1:" + std::to_string(proxy_.Port());
  for (const Case& c : {Case{"the setting names the proxy", false, true, "Enabling proxy "},
                        Case{"the setting was removed", true, false, "Disabling proxy "}}) {
    SCOPED_TRACE(c.name);
    LogCapture log("ObjectScheduler");
    Params params = s3_test::Params(Peer().Endpoint());
    if (c.storeThroughProxy) {
      params.emplace_back("proxy", proxy_.Uri());
    }
    const ActorRef store = MakeStore(params);
    const std::string bucket = NewBucket(MakeStore(), "proxy");
    const ActorRef scheduler = MakeScheduler(store, bucket, c.pinProxy ? proxy_.Uri() : std::string("DIRECT"));
    ASSERT_TRUE(log.WaitFor(std::string(c.logged) + endpoint)) << log.Joined();
    ASSERT_TRUE(log.WaitFor("ObjectStore has been reconfigured")) << log.Joined();
    EXPECT_EQ(HasProxy(On(scheduler, &ObjectStoreConfig::GetConnectionParams)), c.pinProxy);

    const int before = Proxied();
    Put(scheduler, bucket, "k", "through the chain");
    EXPECT_EQ(Get(scheduler, bucket, "k", 0, 17), "through the chain");
    if (c.pinProxy) {
      // The write and the read, and nothing around the proxy.
      EXPECT_GE(Proxied() - before, 2);
    } else {
      EXPECT_EQ(Proxied(), before);
    }
    EXPECT_EQ(On(scheduler, &ObjectStoreSchedulerBase::GetConnectionState), ConnectionState::Connected);
    EXPECT_EQ(log.Count("Enabling proxy ") + log.Count("Disabling proxy "), 1) << log.Joined();
  }
}

TEST(ObjectStoreSchedulerProxyParameterTest, TheProxyPairIsAppendedReplacedOrRemovedAndOnlyAChangeIsLogged) {
  const TcpProxyConfig direct{std::string(), std::string()};
  const TcpProxyConfig first("http://10.0.0.5:3128", std::string());
  const TcpProxyConfig second("http://10.0.0.6:8080", std::string());
  const Params base = {{"endpoint", "s3.example:9000"}, {"protocol", "https"}};
  auto with = [&](const std::string& proxy) {
    Params params = base;
    params.insert(params.begin() + 1, {"proxy", proxy});
    return params;
  };
  struct Case {
    const char* name;
    Params before;
    const TcpProxyConfig* config;
    bool changed;
    Params after;
    const char* logged;  // empty: nothing
  };
  const std::vector<Case> cases = {
      {"none, none", base, &direct, false, base, ""},
      {"none, a proxy", base, &first, true,
       [&] {
         Params p = base;
         p.emplace_back("proxy", first.GetUri());
         return p;
       }(),
       "Enabling proxy 10.0.0.5:3128"},
      {"the same proxy", with(first.GetUri()), &first, false, with(first.GetUri()), ""},
      {"another proxy, in its place", with(first.GetUri()), &second, true, with(second.GetUri()),
       "Enabling proxy 10.0.0.6:8080"},
      {"a proxy, none", with(first.GetUri()), &direct, true, base, "Disabling proxy 10.0.0.5:3128"},
  };
  ObjectStoreScheduler scheduler("bucket", "", nullptr, nullptr, nullptr,
                                 std::make_shared<ObjectStore::RetryOnlyRetriableErrors>(), kNoPing, true, 4096);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log("ObjectScheduler");
    Params params = c.before;
    EXPECT_EQ(scheduler.UpdateProxyParameter(*c.config, &params), c.changed);
    EXPECT_EQ(params, c.after);
    if (*c.logged != '\0') {
      EXPECT_EQ(log.Count(c.logged), 1) << log.Joined();
    }
    EXPECT_EQ(log.Count("proxy "), *c.logged != '\0' ? 1 : 0) << log.Joined();
  }
  // The address the resolver is asked about: the last of each pair.
  EXPECT_EQ(ObjectStoreScheduler::GetStoreUrl({{"protocol", "http"}, {"endpoint", "a:1"}, {"endpoint", "b:2"}}),
            "http://b:2");
  EXPECT_EQ(ObjectStoreScheduler::GetStoreUrl({}), "://");
}

}  // namespace
