// The route "fs" over real HTTP, through the file-system facade to the real
// file-system actor: the kelsum's totals and the performance counters with
// every member and their one-count-per-band distributions.
#include "FileSystem/Rest/FileSystemRest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "FileSystem/Actor/FileSystemActorRecords.h"
#include "FileSystem/Interface/FileSystemRecords.h"
#include "RestRouteChain.h"

namespace {

using rest_test::Keys;
using rest_test::KeysInTextOrder;
using rest_test::ParseObject;
using rest_test::Reply;

// Mounts the route for each test on the chain that the base fixture builds, so requests and direct
// facade calls in a test reach the same file system and their answers can be compared.
class FileSystemRestTest : public rest_test::RestRouteChain {
 protected:
  void SetUp() override {
    RestRouteChain::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so the failure has to be
    // asked for here; going on would hand out a facade from a chain that was not fully built.
    if (HasFatalFailure()) {
      return;
    }
    Route("fs", std::make_shared<FileSystemRest>(&Facade()));
  }
};

TEST_F(FileSystemRestTest, TheStatisticsAreTheKelsumsTotalsInKeyOrder) {
  fs_test::FsClient& client = Client();
  client.CreateDir("/docs");
  client.CreateDir("/docs/sub");
  client.WriteFile("/docs/a.txt", std::string(3000, 'a'));
  client.WriteFile("/docs/sub/b.txt", std::string(5000, 'b'));
  client.Close(client.CreateLink("/docs/link", "/docs/a.txt"));
  // Both readings, the facade's and then the route's, come after this flush with no write between
  // them, so the totals can be compared for equality.
  client.FlushAll();
  const FsStats stats = Facade().GetStatistics();
  const std::string body = Ok("GET", "fs/stats");
  const std::vector<std::string> keys = {"totalDataSize", "totalDirCount", "totalFileCount", "totalSymLinkCount",
                                         "totalUsedStorage"};
  // The order is checked on the raw text because a parsed Poco object hands out its keys sorted,
  // which would hide the order on the wire. The comparison after parsing then shows that there is
  // no further key.
  EXPECT_EQ(KeysInTextOrder(body, keys), keys);
  const Poco::JSON::Object::Ptr answer = ParseObject(body);
  EXPECT_EQ(Keys(answer), keys);
  EXPECT_EQ(answer->getValue<uint64_t>("totalFileCount"), stats.files);
  EXPECT_EQ(answer->getValue<uint64_t>("totalDirCount"), stats.dirs);
  EXPECT_EQ(answer->getValue<uint64_t>("totalSymLinkCount"), stats.symlinks);
  EXPECT_EQ(answer->getValue<int64_t>("totalDataSize"), static_cast<int64_t>(stats.size.data));
  EXPECT_EQ(answer->getValue<int64_t>("totalUsedStorage"), static_cast<int64_t>(stats.size.storage));
}

TEST_F(FileSystemRestTest, ThePerformanceAnswerHasEveryCounterAndFifteenBandsPerDistribution) {
  Client().WriteFile("/a.txt", "hello");
  const FileSystemPerformance perf = Facade().GetPerformance();
  const Poco::JSON::Object::Ptr answer = ParseObject(Ok("GET", "fs/perf"));
  std::vector<std::string> expected = {"totalBytesRead", "totalBytesWritten", "totalTimedoutOps"};
  // Each group gives four keys: "Read" gives totalReads, totalReadFailures, totalReadTime and
  // outstandingReads.
  for (const char* group : {"Read", "Write", "Open", "Create", "Delete", "GetInfo", "Move", "Lock"}) {
    expected.push_back(std::string("total") + group + "s");
    expected.push_back(std::string("total") + group + "Failures");
    expected.push_back(std::string("total") + group + "Time");
    expected.push_back(std::string("outstanding") + group + "s");
  }
  // These keys are spelled out because they break the pattern above: "totalOther" takes no plural,
  // and "totalOps" goes with "totalOpFailures". With 3 totals, 8 groups of 4 and these 23, the
  // answer has 58 keys.
  for (const char* key : {"totalOther",         "totalOtherFailures",    "totalOtherTime",     "outstandingOther",
                          "totalOps",           "totalOpFailures",       "totalOpTime",        "outstandingOps",
                          "readLatencies",      "writeLatencies",        "getInfoLatencies",   "opsLatencies",
                          "notifActive",        "notifProcessed",        "notifPending",       "notifMetaProcessed",
                          "notifPathProcessed", "notifPathDelProcessed", "notifAttrProcessed", "notifMetaPending",
                          "notifPathPending",   "notifPathDelPending",   "notifAttrPending"}) {
    expected.push_back(key);
  }
  // The comparison is by position, so the list is put in byte order, where capitals come before
  // small letters: totalOpFailures sorts before totalOps.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Keys(answer), expected);
  for (const char* key : {"readLatencies", "writeLatencies", "getInfoLatencies", "opsLatencies"}) {
    SCOPED_TRACE(key);
    const Poco::JSON::Array::Ptr bands = answer->getArray(key);
    // Fatal, because the next check dereferences the pointer.
    ASSERT_FALSE(bands.isNull());
    EXPECT_EQ(bands->size(), 15u);
  }
  // Nothing but the facade's callers advances the record, and none ran
  // between the two readings.
  EXPECT_EQ(answer->getValue<uint64_t>("totalBytesWritten"), perf.totalBytesWritten);
  EXPECT_EQ(answer->getValue<uint64_t>("totalOps"), perf.all.count);
  // The record keeps one count per kind of notification, while the route answers their sum.
  uint64_t processed = 0;
  for (uint64_t count : perf.notifications.processed) {
    processed += count;
  }
  EXPECT_EQ(answer->getValue<uint64_t>("notifProcessed"), processed);
  EXPECT_EQ(answer->getValue<uint64_t>("notifActive"), perf.notifications.inFlight);
}

TEST_F(FileSystemRestTest, AnUnknownSubPathAnswersEmptyAndOtherVerbsAreRefused) {
  // Sub-paths match by case, so "Stats" is as unknown as "other"; an unknown one is still a
  // success with an empty body, not an error status.
  for (const char* path : {"fs/Stats", "fs/other", "fs"}) {
    SCOPED_TRACE(path);
    const Reply reply = Send("GET", path);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "");
  }
  // The path is one that GET answers, so the verb alone causes the refusal.
  for (const char* method : {"PUT", "POST", "DELETE"}) {
    SCOPED_TRACE(method);
    const Reply reply = Send(method, "fs/stats");
    EXPECT_EQ(reply.status, 405);
    EXPECT_EQ(reply.body, "This operation is not implemented.");
  }
}

}  // namespace
