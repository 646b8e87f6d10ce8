/*
 * Checks what a caller sees of the cache actor: which calls it passes down to the log store, which
 * it refuses with an exact message and which quietly do nothing. The outcome is judged by evidence
 * from outside the actor, namely blocks read straight from log_, counters of calls that arrived at
 * the stores below, and captured log lines. The fixtures put the settings in first, then make the
 * actor and start it last, so a test that expects a failing start sets a bad location and wraps
 * Start itself. Two fixtures keep the cache switched off, without and with a file store; the third
 * leaves the settings to each test.
 */
#include "BlockStore/CacheAdapter/CacheAdapter.h"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/lexical_cast.hpp>
#include <gtest/gtest.h>

#include "Common/Exceptions.h"
#include "FileTestSupport.h"
#include "LogCapture.h"
#include "ThrownBy.h"
#include "unit/CacheAdapter/AdapterFixture.h"
#include "MissingPrerequisite.h"

namespace adapter_test {
namespace {

using BlockStore::CacheControl;
using BlockStore::GetRequest;

const FileId kFile(7, 1);

// Callers compare two readings of this running total, so reads made before the first one do not
// matter.
uint64_t LogReads(const ActorRef& log) {
  return CallExternal(0, log, &BlockStore::LogStoreControl::GetPerformance).reads;
}

/// The actor started with the cache switched off: every call goes below.
class DisabledAdapterTest : public AdapterFixture {
 protected:
  // The setting goes in before the actor is made and the file is ensured after the start, so each
  // test body begins with a running actor whose cache is off.
  DisabledAdapterTest() {
    Configure("Enabled", 0u);
    MakeAdapter();
    Start();
    EnsureFile(kFile);
  }
};

TEST_F(DisabledAdapterTest, BlocksGoBelowAndComeBackWithoutTheirMetadataChange) {
  BlockStore::PutRequest put = MakePut(kFile, {"zero", "one", "two"});
  PutThrough(adapter_, &put);
  // The request was passed by pointer, so these are the caller's own blocks: the put must have
  // taken the metadata attribute off them in place.
  for (const BlockStore::Block& block : put.blocks) {
    EXPECT_FALSE(block.HasMetadataAttribute()) << block.index;
  }
  // The log store holds them: read straight from it and through the actor.
  const std::vector<BlockStore::Block> below = GetThrough(log_, kFile, 3);
  const std::vector<BlockStore::Block> through = GetThrough(adapter_, kFile, 3);
  // The sizes are asserted, not just expected, because the loop below indexes both vectors up to
  // 2.
  ASSERT_EQ(through.size(), 3u);
  ASSERT_EQ(below.size(), 3u);
  const std::vector<std::string> texts = {"zero", "one", "two"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(TextOf(through[i]), texts[i]);
    EXPECT_EQ(TextOf(below[i]), texts[i]);
    EXPECT_FALSE(through[i].HasMetadataAttribute());
  }
}

// Both reads below return nothing, so the results cannot tell them apart. The read counter of the
// log store does: it stays put for the first and grows by one for the second.
TEST_F(DisabledAdapterTest, AFetchOnlyReadReturnsNothingAndReadsNothingBelow) {
  BlockStore::PutRequest put = MakePut(kFile, {"zero"});
  PutThrough(adapter_, &put);
  const uint64_t before = LogReads(log_);
  // Block 0 does exist below since the put, so an empty answer means that the read was not passed
  // on, not that there was nothing to find.
  EXPECT_TRUE(GetThrough(adapter_, kFile, 1, GetRequest::kFetchOnly).empty());
  EXPECT_EQ(LogReads(log_), before);
  // A read for a remote cache goes below even when it only fetches.
  EXPECT_TRUE(GetThrough(adapter_, kFile, 1, GetRequest::kFetchOnly | GetRequest::kReaderOption).empty());
  // The total is still measured from the first reading: 0 for the plain fetch plus 1 for the read
  // with kReaderOption.
  EXPECT_EQ(LogReads(log_), before + 1);
}

TEST_F(DisabledAdapterTest, MalformedRequestsFailBeforeAnythingIsSent) {
  const uint64_t before = LogReads(log_);
  // Each flag is a legal option by itself; it is the pair that gets refused. The unchanged counter
  // afterwards shows that the check ran before any read went to the log store.
  const Thrown pinned = ThrownBy<AssertionFailedException>(
      [&] { GetThrough(adapter_, kFile, 1, GetRequest::kReaderOption | GetRequest::kPin); });
  // The message has its own names for the flags: REMOTE_CACHE_DEST for kReaderOption and
  // PIN_BLOCKS for kPin.
  EXPECT_EQ(pinned.message, "Cannot use REMOTE_CACHE_DEST with PIN_BLOCKS");
  EXPECT_EQ(LogReads(log_), before);

  // A valid id with no blocks, so the block list is the one thing that can be objected to.
  BlockStore::PutRequest empty;
  empty.id = BlockStore::ExtendedObjectId(kFile);
  EXPECT_EQ(ThrownBy<AssertionFailedException>([&] { PutThrough(adapter_, &empty); }).message, "Empty blocks");

  // This request gets past the empty check with one block, but it is built by hand instead of by
  // MakePut and so carries no metadata change.
  BlockStore::PutRequest bare;
  bare.id = BlockStore::ExtendedObjectId(kFile);
  bare.blocks.push_back(MakeBlock(0, "zero"));
  EXPECT_EQ(ThrownBy<InvalidArgumentException>([&] { PutThrough(adapter_, &bare); }).message,
            "No metadata update in the put request");
  // Read around the actor: had the refused put been sent down before the check, block 0 would show
  // up here.
  EXPECT_TRUE(GetThrough(log_, kFile, 1).empty());
}

// A disabled cache answers in three ways: queries return zeros or empty values, calls that need a
// working cache throw, and calls whose goal is already met succeed without effect.
TEST_F(DisabledAdapterTest, ControlOperationsAnswerZerosOrRefuse) {
  const BlockStore::CacheInfo info = CallExternal(0, adapter_, &CacheControl::GetCacheInfo);
  EXPECT_FALSE(info.enabled);
  EXPECT_FALSE(info.backendWritesEnabled);
  EXPECT_EQ(info.totalPages, 0u);
  EXPECT_EQ(info.pageSize, 0u);
  EXPECT_TRUE(info.cacheId.empty());
  const BlockStore::CachePerformance performance = CallExternal(0, adapter_, &CacheControl::GetCachePerformance);
  for (uint64_t counter : performance.counters) {
    EXPECT_EQ(counter, 0u);
  }
  EXPECT_EQ(CallExternal(0, adapter_, &CacheControl::GetPinnedPages, BlockStore::ExtendedObjectId(kFile)), 0u);
  EXPECT_TRUE(CallExternal(0, adapter_, &CacheControl::GetDirtyObjects).empty());
  // Work on the cache's contents is refused as if it were stopping, with CacheStoppedException.
  // Enabling backend writes is instead a wrong request for this state and gets
  // InvalidStateException, so callers can tell the two apart by type.
  EXPECT_EQ(ThrownBy<CacheStoppedException>([&] { CallExternal(0, adapter_, &CacheControl::PruneCache); }).message,
            "Cache stopping.");
  EXPECT_EQ(ThrownBy<InvalidStateException>([&] {
              CallExternal(0, adapter_, &CacheControl::EnableBackendWrites);
            }).message,
            "Cannot enable backend writes on disabled cache.");
  EXPECT_EQ(ThrownBy<CacheStoppedException>([&] {
              CallExternal(0, adapter_, &BlockStore::CacheInternal::GetInvalidationIntervals, kFile);
            }).message,
            "Cache stopping.");
  // Nothing to do, and no error.
  CallExternal(0, adapter_, &CacheControl::DisableCache, CacheControl::FlushPolicy::Flush);
  // These calls carry no expectation of their own: an exception coming out of CallExternal would
  // fail the test.
  CallExternal(0, adapter_, &CacheControl::DropCache);
  CallExternal(0, adapter_, &CacheControl::DisableBackendWrites);
  CallExternal(0, adapter_, &CacheControl::ScheduleRepinAll);
  CallExternal(0, adapter_, &CacheControl::FlushCache);
}

TEST_F(DisabledAdapterTest, TheSettingsInEffectLeaveTheSizeEmptyButNameTheLocationAndId) {
  const Config::EffectiveConfigMap settings = CallExternal(0, adapter_, &Config::Configurable::GetSettings);
  // The key is asserted before at() is used, since at() throws on a missing key. Presence and
  // value are separate matters here: the size keys are listed, but their effective value is an
  // empty optional.
  ASSERT_EQ(settings.count("DataCache.Size"), 1u);
  EXPECT_FALSE(settings.at("DataCache.Size").effective.has_value());
  ASSERT_EQ(settings.count("DataCache.Capacity"), 1u);
  EXPECT_FALSE(settings.at("DataCache.Capacity").effective.has_value());
  ASSERT_TRUE(settings.at("DataCache.Location").effective.has_value());
  ASSERT_TRUE(settings.at("DataCache.Id").effective.has_value());
}

class AdapterSettingsTest : public AdapterFixture {};

// The actor is made but not started; applying settings to it already recalculates the size and
// logs the page count, which is the line the test reads.
TEST_F(AdapterSettingsTest, TheConfiguredSizeNeverFallsBelowFourPages) {
  struct Case {
    const char* name;
    std::vector<Config::Setting> settings;
    uint64_t pages;
  };
  const uint64_t page = BlockStore::BlockBuffer::RawBufferSize();
  // Capacity counts bytes and Size counts MiB, and the last of them in the list wins. One byte is
  // 0 whole pages and is raised to 4; 10 * page + 1 bytes round down to 10; Size 1 followed by a
  // Capacity of 5 * page gives 5; in the opposite order, 1 MiB gives 1048576 / page.
  const std::vector<Case> cases = {
      {"one byte", {Config::Setting("DataCache.Capacity", uint64_t{1})}, 4},
      {"ten pages", {Config::Setting("DataCache.Capacity", uint64_t{10 * page + 1})}, 10},
      {"later decides",
       {Config::Setting("DataCache.Size", uint32_t{1}), Config::Setting("DataCache.Capacity", uint64_t{5 * page})},
       5},
      {"MiB",
       {Config::Setting("DataCache.Capacity", uint64_t{1}), Config::Setting("DataCache.Size", uint32_t{1})},
       1048576 / page},
  };
  Configure("Enabled", 0u);
  MakeAdapter();
  LogCapture log("DataCache");
  for (const Case& c : cases) {
    // Without this, a case that logs nothing would pass or fail on the line of the case before it.
    log.Clear();
    CallExternal(0, adapter_, &Config::Configurable::ApplySettings, c.settings);
    const std::vector<std::string> lines = log.Matching("Reconfigured cache size to ");
    // Guards back() below, which must not be called on an empty vector. The last line is the one
    // that counts, as it reflects the whole list of settings.
    ASSERT_FALSE(lines.empty()) << c.name;
    // The number is matched together with the words around it, so an expected 4 does not accept 14
    // or 40.
    EXPECT_NE(lines.back().find(" with " + std::to_string(c.pages) + " pages."), std::string::npos)
        << c.name << ": " << lines.back();
  }
}

TEST_F(AdapterSettingsTest, AnEffectiveLocationThatIsMissingFailsTheStart) {
  // A path inside the test's own directory that nobody creates, so it is certain to be missing.
  const std::string missing = (dir_.Path() / "unplugged").string();
  Configure("LocationEffective", missing);
  Configure("Location", missing);
  MakeAdapter();
  const Thrown thrown = ThrownBy<CacheLocationUnreachableException>([&] { Start(); });
  EXPECT_EQ(thrown.message,
            "The cache location " + missing +
                " does not exist or has no write permissions. If you are using an external drive for "
                "your Orvik cache, make sure it is connected and try again.");
  // The actor outlives its failed start and still answers calls; it just has no extra settings to
  // report.
  const auto statuses = CallExternal(0, adapter_, &Config::Configurable::GetExtraSettings);
  EXPECT_TRUE(statuses.empty());
}

TEST_F(AdapterSettingsTest, AReadOnlyCacheLocationFailsTheStartClearly) {
  SmallTmpfs disk("size=8m");
  // Mounting needs privileges that a plain test run may lack, hence a skip instead of a failure.
  if (!disk.Mounted()) {
    ORVIK_SKIP_WITHOUT_PREREQUISITE() << "needs the right to mount a tmpfs";
  }
  const std::string root = disk.File("");
  // A read-only mount refuses writes even to root, which permission bits on a directory would not
  // do. MS_REMOUNT changes the flags of the existing mount, so source and type can stay null.
  ASSERT_EQ(::mount(nullptr, root.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);
  Configure("LocationEffective", root);
  Configure("Location", root);
  MakeAdapter();
  EXPECT_TRUE(ThrownBy<CacheLocationUnreachableException>([&] { Start(); }).thrown);
  // Reached even if the expectation above fails, because EXPECT does not leave the test. Without
  // MS_RDONLY the remount makes the disk writable again.
  ASSERT_EQ(::mount(nullptr, root.c_str(), nullptr, MS_REMOUNT, nullptr), 0) << std::strerror(errno);
}

// The location itself exists here; what is missing is the k/1/cache directory below it. The start
// fails although the cache is switched off, so the check does not depend on Enabled.
TEST_F(AdapterSettingsTest, AMissingCacheDirectoryFailsTheStartWhenItMustExist) {
  const std::string location = dir_.Path().string();
  Configure("LocationEffective", location);
  Configure("Location", location);
  Configure("Enabled", 0u);
  MakeAdapter(BlockStore::CacheResetPolicy::Keep, true);
  const Thrown thrown = ThrownBy<CacheDirMissingException>([&] { Start(); });
  EXPECT_EQ(thrown.message, "Missing cache dir at location: " + (dir_.Path() / "k" / "1" / "cache").string());
}

}  // namespace
}  // namespace adapter_test

namespace adapter_test {
namespace {

/// The actor switched off, with the file store's node manager and an
/// observer given at its start.
class DisabledWithFileStoreTest : public AdapterFixture {
 protected:
  DisabledWithFileStoreTest() {
    Configure("Enabled", 0u);
    MakeAdapter();
    StartWithFileStore();
  }
};

TEST_F(DisabledWithFileStoreTest, APutWritesTheFilesMetadataChangeAfterItsBlocks) {
  // Creates the file's metadata, which the put needs for its update; the next test leaves this out
  // and gets InvalidKeyException.
  CallExternal(0, fileNodes_, &FileStore::FileNodeManagerBase::Create, kFile);
  BlockStore::PutRequest put = MakePut(kFile, {"zero", "one"}, 0, 2 * kBlockSize);
  PutThrough(adapter_, &put);
  // One update for the whole request, not one for each of its two blocks.
  EXPECT_EQ(fileStoreCalls_->Count("UpdateGlobalMetadata"), 1);
  const std::optional<FileMetadata> metadata = Metadata(kFile);
  ASSERT_TRUE(metadata.has_value());
  EXPECT_EQ(metadata->size, 2 * kBlockSize);
  // A truncation sends no metadata change.
  BlockStore::TruncateRequest truncate;
  truncate.id = BlockStore::ExtendedObjectId(kFile);
  truncate.blocks.push_back(BlockStore::Block(1, BlockStore::BlockBuffer()));
  CallExternal(0, adapter_, &BlockStore::BlockStoreBase::Truncate, &truncate);
  // The count runs on from the put, so 1 means that the truncation added none.
  EXPECT_EQ(fileStoreCalls_->Count("UpdateGlobalMetadata"), 1);
}

TEST_F(DisabledWithFileStoreTest, APutForAFileWithoutMetadataFailsAndDeletesTheFilesBlocks) {
  LogCapture log("DataCache");
  BlockStore::PutRequest put = MakePut(kFile, {"zero"}, 0, kBlockSize);
  // The caller gets the failure at once, while the clean-up goes on by itself; that is why the
  // test then waits for a log line.
  EXPECT_TRUE(ThrownBy<InvalidKeyException>([&] { PutThrough(adapter_, &put); }).thrown);
  // The clean-up runs on the actor after the failure: it asks the file
  // store, warns and sends itself the delete, which reaches the log store.
  ASSERT_TRUE(log.WaitFor("does not exist! Deleting in blockstore.", std::chrono::seconds(60))) << log.Joined();
  const std::vector<std::string> warnings = log.Matching("Put tried to do update global metadata with ");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find(" but the file " + boost::lexical_cast<std::string>(kFile) + " does not exist!"),
            std::string::npos)
      << warnings[0];
  EXPECT_EQ(fileStoreCalls_->Count("GetFileMetadata"), 1);
  // The warning is logged before the delete has arrived below, so the counter can still be 0 at
  // this point.
  while (CallExternal(0, log_, &BlockStore::LogStoreControl::GetPerformance).deletes == 0) {
    // Each round trip lets the log store take the delete the actor sent.
  }
}

TEST_F(DisabledWithFileStoreTest, AnInvalidationOfADisabledCacheReachesNoOne) {
  CallExternal(0, adapter_, &BlockStore::BlockStoreInvalidate::InvalidateRange, kFile,
               BlockStore::Interval<unsigned int>{0, 4}, true);
  // Waiting first gives the zero counts below their meaning: they cannot come from an invalidation
  // that is merely still on its way.
  CallExternal(0, adapter_, &BlockStore::CacheInvalidationControl::AwaitInvalidations);
  EXPECT_EQ(fileStoreCalls_->Count("InvalidateCache"), 0);
  EXPECT_TRUE(observerCalls_->Calls().empty());
}

}  // namespace
}  // namespace adapter_test
