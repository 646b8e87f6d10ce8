// The handlers of a kelsum of key-stack version 1 over the real versioned
// key store "GlobalKeystore" on LMDB and its synchroniser, which syncs with
// the hub for tests over TLS on 127.0.0.1: "keyStore" answers the store's
// counters and the versioned store's own, "synchronizer" the synchroniser's,
// each over a real local REST service.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Actors/ActorCall.h"
#include "Client/Stats/KeyStoreRest.h"
#include "HubKeyStoreClient.h"
#include "KeyStore/V3/KeyStoreSynchronizer/KeyStoreSynchronizer.h"
#include "KeyStore/V3/KeyStoreSynchronizer/KeyStoreSynchronizerRest.h"
#include "KeyStore/V3/VersionedKeyStore/KeyStoreInterfaces.h"
#include "StatsRestSupport.h"
#include "TempDir.h"
#include "TestHub.h"

namespace {

using stats_test::Figures;

// The hub is configured with this kelsum and the client is created for the same one, so both sides
// must keep using this constant.
constexpr char kKelsum[] = "00112233-4455-6677-8899-aabbccddeeff";
// Looked for as a substring of the 405 body, so the text around it may vary.
constexpr char kNotImplemented[] = "This operation is not implemented.";

// The keys must be spelled exactly as in the reply, nested ones as "outer.inner" like FiguresOf
// writes them, because ExpectReplyBetween compares the two key lists for equality.
Figures KeyStoreFigures(const KeyStoreStats& s) {
  Figures figures = {{"aborts", s.aborts},
                     {"commits", s.commits},
                     {"deletes", s.deletes},
                     {"finds", s.finds},
                     {"getIterators", s.getIterators},
                     {"puts", s.puts},
                     {"totalCommitTime", s.totalCommitTime},
                     {"totalGetIteratorTime", s.totalGetIteratorTime}};
  // The LMDB record is optional. Its keys are added only when it is present, so the result holds 8
  // or 14 figures, and a reply without the nested object still matches a reading without it.
  if (s.lmdbStats) {
    figures["lmdbStats.branchPages"] = s.lmdbStats->branchPages;
    figures["lmdbStats.depth"] = s.lmdbStats->depth;
    figures["lmdbStats.entries"] = s.lmdbStats->entries;
    figures["lmdbStats.leafPages"] = s.lmdbStats->leafPages;
    figures["lmdbStats.mapSize"] = s.lmdbStats->mapSize;
    figures["lmdbStats.overflowPages"] = s.lmdbStats->overflowPages;
  }
  return figures;
}

Figures VersionedFigures(const V3::VersionedKeyStoreStats& s) {
  return {{"commits", s.commits},
          {"flushes", s.flushes},
          {"getIterators", s.getIterators},
          {"outstandingFlushes", s.outstandingFlushes},
          {"totalCommitTime", s.totalCommitTime},
          {"totalFlushTime", s.totalFlushTime},
          {"totalGetIteratorTime", s.totalGetIteratorTime}};
}

// The order of the entries here is free: Figures is a std::map and iterates in ascending key
// order, which is the order the comparison with the reply relies on.
Figures SynchronizerFigures(const V3::SynchronizerPerformanceParams& p) {
  return {{"remoteFetchUpdates", p.remoteFetchUpdates},
          {"localApplyUpdates", p.localApplyUpdates},
          {"localFetchUpdates", p.localFetchUpdates},
          {"remoteApplyUpdates", p.remoteApplyUpdates},
          {"remoteFetchedKeys", p.remoteFetchedKeys},
          {"localAppliedKeys", p.localAppliedKeys},
          {"localFetchedKeys", p.localFetchedKeys},
          {"remoteAppliedKeys", p.remoteAppliedKeys},
          {"totalRemoteFetchUpdatesTime", p.totalRemoteFetchUpdatesTime},
          {"totalLocalApplyUpdatesTime", p.totalLocalApplyUpdatesTime},
          {"totalLocalFetchUpdatesTime", p.totalLocalFetchUpdatesTime},
          {"totalRemoteApplyUpdatesTime", p.totalRemoteApplyUpdatesTime}};
}

// Gives each test its own hub, client and REST service. They are built in that order because the
// client takes the hub and the handlers take the client's actors; teardown runs the other way
// round.
class VersionedStoreRestTest : public ::testing::Test {
 protected:
  VersionedStoreRestTest() {
    TestHub::HubOptions options;
    // The versioned key store is the kelsum's store on key stack 1 only.
    options.keyStackVersion = KeyStackV1;
    // Hub and client get separate subdirectories of one temporary directory, so their files do not
    // mix.
    options.stateDirectory = dir_.Path() / "hub";
    options.kelsums = {kKelsum};
    hub_ = std::make_unique<TestHub::Hub>(options);
    client_ = std::make_unique<TestHub::KeyStoreClient>(*hub_, kKelsum, 1, dir_.Path() / "client");
    service_ = std::make_unique<stats_test::StatsService>();
    service_->Add("keyStore", std::make_shared<V3::KeyStoreRest>(client_->Local()));
    service_->Add("synchronizer", std::make_shared<V3::KeyStoreSynchronizerRest>(client_->Synchronizer()));
  }
  // The hub is not reset here: it goes with the members after this body has run, by which time the
  // client that was built on it is already gone.
  ~VersionedStoreRestTest() override {
    // No request may outlive the actors it reaches.
    service_.reset();
    client_.reset();
  }

  // Declared first and therefore destroyed last, after the hub and the client whose paths lie
  // inside it.
  TempDir dir_;
  std::unique_ptr<TestHub::Hub> hub_;
  std::unique_ptr<TestHub::KeyStoreClient> client_;
  std::unique_ptr<stats_test::StatsService> service_;
};

// Compares each served path with the same record fetched straight from the actor, then checks that
// the work done at the start shows in the counters.
TEST_F(VersionedStoreRestTest, EveryReadAnswersTheMembersOfItsRecord) {
  client_->Put({{TestHub::SpaceKey(9, "a"), "1"}, {TestHub::SpaceKey(9, "b"), "2"}});
  client_->Delete(TestHub::SpaceKey(9, "a"));
  client_->Live();
  // Has to come before the reads: the last check expects remoteApplyUpdates to be at least 1.
  client_->Sync();
  const ActorRef local = client_->Local();
  const ActorRef sync = client_->Synchronizer();
  const struct {
    const char* path;
    // Number of top-level members expected; 0 skips the count for a record whose size depends on
    // an optional part, which is checked after the loop.
    size_t members;
    std::function<Figures()> read;
  } reads[] = {
      {"keyStore/stats", 0,
       [&] { return KeyStoreFigures(CallExternal(0, local, &V3::KeyStoreControl::GetKeyStoreStats)); }},
      {"keyStore/vksStats", 7,
       [&] { return VersionedFigures(CallExternal(0, local, &V3::KeyStoreControl::GetVersionedKeyStoreStats)); }},
      {"synchronizer/perf", 12,
       [&] {
         return SynchronizerFigures(CallExternal(0, sync, &V3::SynchronizerPerformance::GetPerformanceParams));
       }},
  };
  for (const auto& read : reads) {
    SCOPED_TRACE(read.path);
    // Counters may move while the request is under way, so the record is read on both sides of it.
    // With commits at 5 before and 7 after, a reply of 5, 6 or 7 passes.
    const Figures before = read.read();
    const RestCallTest::Reply reply = service_->Call("GET", read.path);
    const Figures after = read.read();
    // Stops the test here on an error status, before the body is parsed as a record.
    ASSERT_EQ(reply.status, 200) << reply.body;
    if (read.members > 0) {
      EXPECT_EQ(stats_test::Parse(reply.body)->size(), read.members);
    }
    stats_test::ExpectReplyBetween(reply.body, before, after);
  }
  const auto stats = stats_test::Parse(service_->Call("GET", "keyStore/stats").body);
  // The put and the delete are separate calls, hence at least 2; a lower bound leaves room for
  // further commits.
  EXPECT_GE(stats->getValue<uint64_t>("commits"), 2u);
  // Eight plain counters, plus one member for the nested LMDB object however many figures it
  // holds.
  EXPECT_EQ(stats->size(), stats->has("lmdbStats") ? 9u : 8u);
  EXPECT_FALSE(stats->has("wiredTigerStats")) << "no store of this system runs that engine";
  const auto versioned = stats_test::Parse(service_->Call("GET", "keyStore/vksStats").body);
  EXPECT_GE(versioned->getValue<uint64_t>("commits"), 2u);
  const auto synchronizer = stats_test::Parse(service_->Call("GET", "synchronizer/perf").body);
  EXPECT_GE(synchronizer->getValue<uint64_t>("remoteApplyUpdates"), 1u);
}

// Separates two refusals: a registered handler answers 405 to a path or method it does not serve,
// while a route without a handler answers 404. The cases show that names are case-sensitive and
// that a trailing slash makes a different path.
TEST_F(VersionedStoreRestTest, OnlyTheServedReadsAreAnswered) {
  const struct {
    const char* method;
    const char* path;
  } cases[] = {
      {"GET", "keyStore/VksStats"},  {"GET", "keyStore/stats/"},   {"GET", "keyStore/perf"},
      {"PUT", "keyStore/stats"},     {"POST", "keyStore/stats"},   {"DELETE", "keyStore/vksStats"},
      {"GET", "synchronizer/stats"}, {"PUT", "synchronizer/perf"}, {"POST", "synchronizer/perf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const RestCallTest::Reply reply = service_->Call(c.method, c.path);
    EXPECT_EQ(reply.status, 405) << reply.body;
    EXPECT_NE(reply.body.find(kNotImplemented), std::string::npos) << reply.body;
  }
  // The service keeps running while its handlers are taken away, so the 404s below come from the
  // missing routes and not from a stopped server.
  for (const char* route : {"keyStore", "synchronizer"}) {
    service_->Remove(route);
  }
  // A path that is served while its handler is registered.
  EXPECT_EQ(service_->Call("GET", "keyStore/stats").status, 404);
  EXPECT_EQ(service_->Call("GET", "synchronizer/perf").status, 404);
}

}  // namespace
