// The REST handler "preloader" on the local REST service, asked over HTTP on
// 127.0.0.1, and the pre-hydration manager in the file-system actor's turn,
// both in front of the stand-in preload manager and the real path manager.
#include "FileSystem/Preloader/PreloaderRest.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <Poco/JSON/Array.h>

#include "FileSystem/Preloader/PreHydrationManager.h"
#include "ThrownBy.h"
#include "unit/Pinning/RestTestSupport.h"

namespace {

using pinning_test::Facade;
using pinning_test::ParseObject;
using pinning_test::Text;
using Parameters = RestCallTest::QueryParameters;
using Reply = RestCallTest::Reply;

// Sets the id of the entry but no path, so a path seen in a result was looked up from the id by
// the code under test.
PreloaderInfo Info(const FileId& id, PreloaderState state, bool simulated = false) {
  PreloaderInfo info;
  info.entry.fileId = id;
  info.state = state;
  info.simulated = simulated;
  return info;
}

class PreloaderRestTest : public pinning_test::PinningFixture {
 protected:
  PreloaderRestTest() {
    a_ = Dir(FileId::Root(), "A");
    f_ = File(a_, "f.txt");
    service_.RegisterHandler("v1/preloader", std::make_shared<PreloaderRest>(preloader_, &facade_));
    service_.Start();
  }
  ~PreloaderRestTest() override { service_.Stop(); }

  // The text after the route decides what is asked: "info" or "perf" for a GET, the path of an
  // entry for PUT and DELETE.
  Reply Send(const std::string& method, const std::string& path, const Parameters& parameters = {}) {
    return RestCallTest::Call(service_.GetPort(), method, "/v1/preloader/" + path, parameters);
  }

  Facade facade_{*this};
  RestfulService service_{"127.0.0.1", 0, "PreloaderRestTest"};
  FileId a_, f_;
};

TEST_F(PreloaderRestTest, InfoListsTheStandardPreloadersWithTheirCountersAndAnEmptyNameForAGoneEntry) {
  const Reply empty = Send("GET", "info");
  EXPECT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(ParseObject(empty.body)->getArray("preloaders")->size(), 0u);

  PreloaderInfo first = Info(f_, PreloaderState::Completed, true);
  // This value needs more than 32 bits: a counter cut to 32 bits on its way into the reply would
  // read back as 0.
  first.totalBytes = 1ULL << 40;
  first.totalFetches = 7;
  first.totalFiles = 3;
  first.totalDirs = 2;
  first.outstandingFetches = 64;
  first.outstandingReadDirs = 1;
  const FileId gone(999, 1);
  record_->SetPreloaders(PreloadGroup::Standard, {first, Info(gone, PreloaderState::Aborting)});
  // This entry belongs to the other group and must stay out of the reply, which is why two
  // preloaders are expected below and not three.
  record_->SetPreloaders(PreloadGroup::PreHydration, {Info(a_, PreloaderState::Running)});
  const Reply reply = Send("GET", "info");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Poco::JSON::Array::Ptr listed = ParseObject(reply.body)->getArray("preloaders");
  // Fatal on a mismatch, because the lines below take the objects at 0 and 1 without testing them.
  ASSERT_EQ(listed->size(), 2u) << reply.body;
  const Poco::JSON::Object::Ptr file = listed->getObject(0);
  EXPECT_EQ(file->getValue<std::string>("name"), "A/f.txt");
  EXPECT_EQ(file->getValue<std::string>("id"), Text(f_));
  EXPECT_EQ(file->getValue<std::string>("state"), "completed");
  EXPECT_EQ(file->getValue<uint64_t>("totalBytes"), 1ULL << 40);
  EXPECT_EQ(file->getValue<uint64_t>("totalFetches"), 7u);
  EXPECT_EQ(file->getValue<uint64_t>("totalFiles"), 3u);
  EXPECT_EQ(file->getValue<uint64_t>("totalDirs"), 2u);
  EXPECT_EQ(file->getValue<uint32_t>("outstandingFetches"), 64u);
  EXPECT_EQ(file->getValue<uint32_t>("outstandingReadDirs"), 1u);
  EXPECT_TRUE(file->getValue<bool>("simulated"));
  const Poco::JSON::Object::Ptr vanished = listed->getObject(1);
  // A preloader whose entry no longer exists is still listed, with its id and state; the
  // pre-hydration list further down drops such an entry instead.
  EXPECT_EQ(vanished->getValue<std::string>("name"), "");
  EXPECT_EQ(vanished->getValue<std::string>("id"), Text(gone));
  EXPECT_EQ(vanished->getValue<std::string>("state"), "aborting");
  EXPECT_FALSE(vanished->getValue<bool>("simulated"));
  // Keys in ascending order, indented by 4.
  EXPECT_NE(reply.body.find("{\n    \"preloaders\": [\n        {\n            \"id\""), std::string::npos)
      << reply.body;
}

TEST_F(PreloaderRestTest, PerfAnswersTheSevenCounters) {
  const auto counters = [this] {
    const Poco::JSON::Object::Ptr perf = ParseObject(Send("GET", "perf").body);
    std::vector<uint64_t> values;
    for (const char* key : {"totalFetches", "totalBytesFetched", "totalFilesPreloaded", "totalDirsScanned",
                            "outstandingFetches", "activePreloaders", "pendingPreloaders"}) {
      values.push_back(perf->getValue<uint64_t>(key));
    }
    // Catches a counter in the reply that the list of keys above does not name.
    EXPECT_EQ(perf->size(), 7u);
    return values;
  };
  EXPECT_EQ(counters(), std::vector<uint64_t>(7, 0));
  // The fields are filled in the order in which the lambda reads the keys. As the seven values
  // differ, two swapped counters would show.
  record_->SetPerformance({1, 2, 3, 4, 5, 6, 7});
  EXPECT_EQ(counters(), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7}));
}

TEST_F(PreloaderRestTest, PutStartsASimulationDeleteStopsOrClearsAndEverythingElseIsRefused) {
  const Reply put = Send("PUT", "A");
  EXPECT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(ParseObject(put.body)->getValue<std::string>("id"), Text(a_));
  EXPECT_EQ(Preloads(), std::vector<std::string>{"Sim " + Text(a_)});

  // The facade now reports f.txt as a snapshot entry. The refusal has to come before the preload
  // manager is called, as the empty record after the loop confirms.
  facade_.snapshotPaths = {"A/f.txt"};
  for (const char* method : {"PUT", "DELETE"}) {
    const Reply snapshot = Send(method, "A/f.txt");
    EXPECT_EQ(snapshot.status, 400) << method;
    EXPECT_EQ(snapshot.body, "Cannot preload entries in snapshot mode.") << method;
  }
  EXPECT_TRUE(Preloads().empty());

  const Reply stop = Send("DELETE", "A");
  EXPECT_EQ(stop.status, 200);
  EXPECT_EQ(stop.body, "A stopping.");
  // "ignored" names no entry, yet the reply is 200: with this state the path is not resolved. The
  // parameter name matches in any case, its value does not.
  const Reply finished = Send("DELETE", "ignored", {{"STATE", "finished"}});
  EXPECT_EQ(finished.status, 200);
  EXPECT_EQ(finished.body, "");
  // Only the exact value clears: otherwise the path is stopped.
  const Reply notQuite = Send("DELETE", "A", {{"state", "Finished"}});
  EXPECT_EQ(notQuite.body, "A stopping.");
  EXPECT_EQ(Preloads(), (std::vector<std::string>{"Stop " + Text(a_), "RemoveFinished", "Stop " + Text(a_)}));

  const Reply missing = Send("PUT", "nowhere");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, "The path is invalid.");
  // "Info" fails because the names of the queries are case-sensitive, and "A" because GET does not
  // serve the path of an entry, even an existing one.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "Info"}, {"GET", ""}, {"GET", "A"}, {"POST", "info"}}) {
    const Reply refused = Send(method, path);
    EXPECT_EQ(refused.status, 405) << method << " " << path;
    EXPECT_EQ(refused.body, "This operation is not implemented.") << method << " " << path;
  }
  EXPECT_TRUE(Preloads().empty());
}

// ---- The pre-hydration manager ---------------------------------------------------------------

class PreHydrationManagerTest : public PreloaderRestTest {
 protected:
  // Hides the fixture's Roots(), which lists pins. The work runs in the host's turn because the
  // manager awaits the preload manager's answer, which needs a resumable actor.
  std::vector<PreHydrationEntryInfo> Roots() {
    std::vector<PreHydrationEntryInfo> roots;
    Run([&](ResumableActor&) {
      roots = hydration_.GetPreHydrationRoots(
          [this](const FileId& id) { return paths_->GetEntryFullPath(id).string(); });
    });
    return roots;
  }
  void PreHydrate(const FileId& id) {
    Run([&](ResumableActor&) { hydration_.PreHydrate(id); });
  }

  PreHydrationManager hydration_;
};

TEST_F(PreHydrationManagerTest, WithoutAPreloadManagerNothingStartsAndNothingIsListed) {
  record_->SetPreloaders(PreloadGroup::PreHydration, {Info(a_, PreloaderState::Running)});
  PreHydrate(a_);
  EXPECT_TRUE(Roots().empty());
  EXPECT_TRUE(Preloads().empty());
}

TEST_F(PreHydrationManagerTest, StartsPreHydrationsAndListsTheirStatesAndPathsLeavingOutVanishedEntries) {
  hydration_.SetPreloadManager(preloader_);
  PreHydrate(a_);
  EXPECT_EQ(Preloads(), std::vector<std::string>{"PreHydration " + Text(a_)});

  const FileId gone(999, 1);
  // A decoy in the other group: if it were read, A would come back as InProgress and the list
  // would have one entry.
  record_->SetPreloaders(PreloadGroup::Standard, {Info(a_, PreloaderState::Running)});
  record_->SetPreloaders(PreloadGroup::PreHydration,
                         {Info(a_, PreloaderState::Completed), Info(gone, PreloaderState::Running),
                          Info(FileId::Root(), PreloaderState::Aborting), Info(f_, PreloaderState::Aborted)});
  const std::vector<PreHydrationEntryInfo> roots = Roots();
  // Four entries go in and the vanished one, second in the list, is dropped; the others keep their
  // order, so the root moves from index 2 to 1.
  ASSERT_EQ(roots.size(), 3u);
  EXPECT_EQ(roots[0].fileId, a_);
  EXPECT_EQ(roots[0].state, PreHydrationState::Completed);
  EXPECT_EQ(roots[0].path, "A");
  EXPECT_EQ(roots[1].fileId, FileId::Root());
  // A preload that is still aborting counts as in progress; the aborted one below counts as
  // failed.
  EXPECT_EQ(roots[1].state, PreHydrationState::InProgress);
  EXPECT_EQ(roots[1].path, "/");
  EXPECT_EQ(roots[2].fileId, f_);
  EXPECT_EQ(roots[2].state, PreHydrationState::Failed);
  EXPECT_EQ(roots[2].path, "A/f.txt");

  // Outside a resumable actor the awaiting call cannot be made.
  EXPECT_EQ(WrappedMessageOf<InternalErrorException>([&] { hydration_.PreHydrate(a_); }),
            "Async/Await call outside the context of a resumable actor.");
}

TEST_F(PreHydrationManagerTest, AnUnknownPreloaderStateIsAnAssertion) {
  // The conversion is called directly on the test's thread, since it awaits no actor. The message
  // carries the number of the state it could not map.
  EXPECT_EQ(WrappedMessageOf<AssertionFailedException>([&] {
              static_cast<void>(hydration_.PreloadStateToPreHydrationState(static_cast<PreloaderState>(7)));
            }),
            "Unknown PreloaderState: 7");
}

}  // namespace
