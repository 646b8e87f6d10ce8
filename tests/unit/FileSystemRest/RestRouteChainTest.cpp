// The fixtures over RestRouteChain when the S3 server of the tests does not
// start (a loaded machine may fail to bring it up): each test fails with the
// chain's reason and the program ends as a failed run, where a fixture that
// went on building its routes over the missing client once ended it with
// SIGSEGV. Each test runs in a fresh process of this program that cannot
// load the server.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <fstream>
#include <iterator>
#include <string>

#include "CrashChild.h"
#include "TempDir.h"

namespace {

TEST(RestRouteChainTest, EveryFixtureFailsItsTestCleanlyWhenTheS3ServerDoesNotStart) {
  // One test of each fixture over the chain.
  for (const char* test : {"ClientConfigRestTest.EachLayerIsReadChangedAndDeletedByItsRoute",
                           "FileSystemRestTest.TheStatisticsAreTheKelsumsTotalsInKeyOrder",
                           "FilesRestTest.AListingWritesEveryMemberOfEachChildWithItsFullPath",
                           "FsEntryRestTest.AnEntryIsFoundByPathByIdAndByItsParentsIdAndName",
                           "V1KelsumRestTest.ARefusalCarriesItsStatusAndText"}) {
    SCOPED_TRACE(test);
    // The server's launcher finds the server below the user's cache: an
    // empty one holds none. The report is written only by a run that ends.
    const TempDir cache;
    const std::string report = cache.File("report.xml");
    const test_support::CrashChildRun run = test_support::RunCrashChild(
        test, {{"XDG_CACHE_HOME", cache.Path().string()}, {"GTEST_OUTPUT", "xml:" + report}});
    if (!WIFEXITED(run.status)) {
      ADD_FAILURE() << "ended by signal " << WTERMSIG(run.status);
      continue;
    }
    EXPECT_EQ(WEXITSTATUS(run.status), 1);
    std::ifstream in(report);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("The S3 server did not start"), std::string::npos) << text;
    EXPECT_NE(text.find("tests=\"1\""), std::string::npos) << text;
  }
}

}  // namespace
