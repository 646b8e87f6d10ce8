// The limits of the file system's fetches and prefetches: the three settings
// with their defaults, the checks the file-system actor makes at start, the
// text of the log and the way back into a configuration.
#include "Metadata/FileSystemPrefetcherConfig.h"

#include <gtest/gtest.h>

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>
#include <Poco/Util/MapConfiguration.h>

#include <vector>

#include "Common/Exceptions.h"
#include "ThrownBy.h"

// One configuration object is used throughout: first empty, then with the three settings, then
// with one of them spoilt.
TEST(FileSystemPrefetcherConfig, AbsentSettingsKeepTheirDefaultsAndPresentOnesAreRead) {
  Poco::AutoPtr<Poco::Util::MapConfiguration> configuration(new Poco::Util::MapConfiguration);
  const FileSystemPrefetcherConfig defaults = FileSystemPrefetcherConfig::Load(*configuration);
  EXPECT_EQ(defaults.requestLimits.maxDirs, 100u);
  EXPECT_EQ(defaults.requestLimits.maxNodes, 1000u);
  EXPECT_EQ(defaults.prefetcherLimits.maxSiblings, 100u);
  EXPECT_EQ(defaults.ToString(),
            "Prefetcher.RequestLimits = {\n\tMaxDirs: 100,\n\tMaxNodes: 1000\n}\nPrefetcher.Limits = {\n\t"
            "MaxSiblingsCount: 100\n}");

  configuration->setString("prefetcher.request.maxDirs", "7");
  // Hexadecimal text is accepted: 0x20 is 2 * 16 + 0 = 32.
  configuration->setString("prefetcher.request.maxNodes", "0x20");
  configuration->setString("prefetcher.limits.maxSiblings", "3");
  const FileSystemPrefetcherConfig read = FileSystemPrefetcherConfig::Load(*configuration);
  EXPECT_EQ(read.requestLimits.maxDirs, 7u);
  EXPECT_EQ(read.requestLimits.maxNodes, 32u);
  EXPECT_EQ(read.prefetcherLimits.maxSiblings, 3u);

  // A setting that is present but not a number throws; it does not fall back to the default of
  // 100.
  configuration->setString("prefetcher.limits.maxSiblings", "many");
  EXPECT_THROW(FileSystemPrefetcherConfig::Load(*configuration), Poco::SyntaxException);
}

TEST(FileSystemPrefetcherConfig, ValidationRefusesEmptyBudgetsAndMoreSiblingsThanDirectories) {
  struct Case {
    uint32_t maxDirs;
    uint32_t maxNodes;
    uint32_t maxSiblings;
    bool valid;
  };
  // The sibling limit may equal the directory limit, so 5 of 5 passes and 6 of 5 fails, and zero
  // siblings is valid. Each row with a zero budget keeps its siblings within maxDirs or has only
  // one zero budget, so the zero is what gets refused. The last row puts both limits at the top of
  // the range and shows that maxNodes may be smaller than maxDirs.
  for (const Case& c : std::vector<Case>{{5, 10, 5, true},
                                         {5, 10, 6, false},
                                         {5, 10, 0, true},
                                         {0, 10, 0, false},
                                         {5, 0, 1, false},
                                         {UINT32_MAX, 1, UINT32_MAX, true}}) {
    SCOPED_TRACE(std::to_string(c.maxDirs) + "/" + std::to_string(c.maxNodes) + "/" + std::to_string(c.maxSiblings));
    FileSystemPrefetcherConfig config;
    config.requestLimits = {c.maxDirs, c.maxNodes};
    config.prefetcherLimits.maxSiblings = c.maxSiblings;
    if (c.valid) {
      EXPECT_NO_THROW(config.Validate());
    } else {
      EXPECT_EQ(ThrownBy<InvalidConfigException>([&] { config.Validate(); }).message, "Invalid configuration.");
    }
  }
}

TEST(FileSystemPrefetcherConfig, SavedSettingsLoadBackTheSameLimits) {
  FileSystemPrefetcherConfig config;
  // These limits differ from the defaults 100, 1000 and 100, so a setting that Save dropped would
  // load as its default and change the compared text.
  config.requestLimits = {12, 3456};
  config.prefetcherLimits.maxSiblings = 9;
  Poco::AutoPtr<Poco::Util::MapConfiguration> configuration(new Poco::Util::MapConfiguration);
  config.Save(*configuration);
  // Checks the key by name, as a round trip alone would also succeed if Save and Load shared a
  // wrong one.
  EXPECT_EQ(configuration->getString("prefetcher.request.maxDirs"), "12");
  const FileSystemPrefetcherConfig loaded = FileSystemPrefetcherConfig::Load(*configuration);
  EXPECT_EQ(loaded.ToString(), config.ToString());
}
