// The kelsum's usage limits where users meet them: the file-system actor of
// a client over its real chain (the client metadata store on LMDB
// synchronised with the hub for tests, the file store, the data cache and
// the S3 server of the tests), with the limits set in the client's
// configuration manager while the actor runs. The figures are the kelsum's
// counter records, which reach the client from the hub like any other
// remote update; here a second node writes them, as the service that keeps
// the counters would. Each change is checked against the figures before
// anything is written: at a figure one below its limit the change passes,
// at the limit it is refused and leaves nothing behind.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Actors/ActorCall.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Kelsum/KelsumCapabilities.h"
#include "Common/Tuple/Tuple.h"
#include "ConfigManager/Client/FileSystemLimitSettings.h"
#include "ConfigManager/ConfigManagerBase.h"
#include "ConfigManager/Settings/Setting.h"
#include "FileStoreChain.h"
#include "FileSystem/Actor/FileSystemActorInterfaces.h"
#include "FileSystemActorChain.h"
#include "KeyStore/Common/AwaitingTupleKeyStore.h"
#include "Metadata/KvHelpers/StatsKvHelper.h"
#include "TestHub.h"
#include "TestDeadline.h"

namespace {

using fs_test::FsClient;
using Path = boost::filesystem::path;

constexpr uint64_t kTop = uint64_t{1} << 63;

/// One usage limit: its setting, its counter record, where the actor shows
/// the figure and the limit, a change the limit governs and the refusal.
struct Limit {
  std::string setting;
  uint8_t counter;
  std::function<uint64_t(const FsSize&)> figure;
  std::function<uint64_t(const FsLimits&)> limit;
  std::string refusal;
};

std::vector<Limit> Limits() {
  return {
      {"MaxFsEntries", 2, [](const FsSize& s) { return s.entries; }, [](const FsLimits& l) { return l.maxEntries; },
       "The entries limit of the kelsum is reached!"},
      {"MaxFsSize", 1, [](const FsSize& s) { return s.data; }, [](const FsLimits& l) { return l.maxSize; },
       "The data limit of the kelsum is reached!"},
      {"MaxStorageSize", 3, [](const FsSize& s) { return s.storage; },
       [](const FsLimits& l) { return l.maxStorage; }, "The storage limit of the kelsum is reached!"},
  };
}

class FileSystemActorLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs_.Ready()) << "The S3 server did not start: run ./dev deps";
    // As the kelsum client's configuration manager knows them.
    CallExternal(0, fs_.First().Chain().ConfigManager(), &ConfigManagerBase::RegisterDefinitions,
                 Config::GetFileSystemLimitSettings());
  }

  FsSize Size() { return CallExternal(0, fs_.First().Actor(), &FileSystem::GetSize); }
  FsLimits Limits() { return CallExternal(0, fs_.First().Actor(), &FileSystem::GetLimits); }

  /// Probes the first client's actor until `reached` holds; false once the
  /// tests' deadline has passed.
  bool Await(const std::function<bool()>& reached) {
    return test_support::PollFor(reached, [&] { fs_.First().Probe(); });
  }

  /// Sets the limit for the kelsum through the first client's configuration
  /// manager, as an administrator does, and waits
  /// until the client's actor holds it.
  void SetLimit(const Limit& limit, uint64_t value) {
    CallExternal(0, fs_.First().Chain().ConfigManager(), &ConfigManagerBase::SetGlobalConfig,
                 Config::SettingList{Config::Setting("FileSystem." + limit.setting, value)});
    ASSERT_TRUE(Await([&] { return limit.limit(Limits()) == value; })) << limit.setting << " never arrived";
  }

  /// Writes the counter record on the second node and waits until the first
  /// client's actor shows the figure.
  void SetFigure(const Limit& limit, uint64_t value) {
    const std::unique_ptr<StatsKvHelperBase> stats =
        StatsKvHelperBase::Create(GetKelsumContext().GetKelsumVersion());
    Tuple key;
    key.Append(TupleElement(uint8_t{4})).Append(TupleElement(uint8_t{2})).Append(TupleElement(limit.counter));
    BlockingTupleKeyStore store(fs_.Second().Chain().MetaStore(), 0);
    std::shared_ptr<TupleWriteBatch> batch = store.CreateWriteBatch();
    batch->Put(key, stats->CreateCounterValue(value));
    store.Commit(batch);
    fs_.Sync(fs_.Second(), fs_.First());
    ASSERT_TRUE(Await([&] { return limit.figure(Size()) == value; })) << limit.setting << ": figure never arrived";
  }

  /// A new entry's path for each attempt of each round.
  Path EntryPath(const Limit& limit, int attempt) const {
    return "/" + limit.setting + "-" + std::to_string(round_) + "-" + std::to_string(attempt);
  }

  /// The change `limit` governs, on the first client: a new entry, or ten
  /// bytes written at ten times `attempt` (at 0 for a negative one); its
  /// refusal text, or empty when it passed.
  std::string Change(const Limit& limit, int attempt) {
    FsClient& client = fs_.First();
    const Path path = EntryPath(limit, attempt);
    try {
      if (limit.counter == 2) {
        client.Close(client.Create(path));
      } else {
        const FileHandle handle = client.Open("/grow", DesiredAccess::kWrite, true);
        try {
          client.Write(handle, attempt < 0 ? 0 : static_cast<uint64_t>(attempt) * 10, "0123456789");
        } catch (...) {
          client.Close(handle);
          throw;
        }
        client.Close(handle);
      }
    } catch (const NotEnoughDiskSpaceException& e) {
      return GetOriginalExceptionMessage(e);
    }
    return "";
  }

  // This test writes the counters as their keeper: the hub keeps none.
  fs_test::FileSystemActorChain fs_{[](TestHub::HubOptions& options) { options.kelsumCounters = false; }};
  int round_ = 0;
};

TEST_F(FileSystemActorLimitsTest, EachLimitRefusesItsChangesExactlyFromItsValueOn) {
  for (const Limit& limit : ::Limits()) {
    SCOPED_TRACE(limit.setting);
    for (const uint64_t value : {uint64_t{7}, kTop + 7}) {
      SCOPED_TRACE(value);
      ++round_;
      SetLimit(limit, value);
      // Far below: limits and figures are compared as unsigned numbers.
      SetFigure(limit, 1);
      EXPECT_EQ(Change(limit, -1), "");
      // Each change the limit allows, then the counter moving by one as its
      // keeper would count it; the change at the limit is refused.
      int attempt = 0;
      for (uint64_t figure = value - 2; figure <= value; ++figure, ++attempt) {
        SetFigure(limit, figure);
        EXPECT_EQ(Change(limit, attempt), figure < value ? "" : limit.refusal) << "at " << figure;
      }
      // Nothing the refusal stopped was written.
      if (limit.counter == 2) {
        EXPECT_THROW(fs_.First().Open(EntryPath(limit, attempt - 1), DesiredAccess::kRead), std::exception);
      } else {
        EXPECT_EQ(fs_.First().ReadFile("/grow").size(), static_cast<size_t>(attempt - 1) * 10);
      }
      // Past the limit as well, and for every change of its kind: the
      // other creations, and growing a file by its end.
      SetFigure(limit, value + 1);
      EXPECT_EQ(Change(limit, attempt), limit.refusal);
      if (limit.counter == 2) {
        EXPECT_THROW(fs_.First().CreateDir(EntryPath(limit, 100)), NotEnoughDiskSpaceException);
        EXPECT_THROW(fs_.First().CreateLink(EntryPath(limit, 101), "/grow"), NotEnoughDiskSpaceException);
      } else {
        EXPECT_THROW(fs_.First().SetEndOfFile(Path("/grow"), 1000), NotEnoughDiskSpaceException);
      }
      // The figure going down makes room again; so does no limit at all.
      SetFigure(limit, value - 1);
      EXPECT_EQ(Change(limit, attempt + 1), "");
      SetFigure(limit, value + 5);
      SetLimit(limit, 0);
      EXPECT_EQ(Change(limit, attempt + 2), "");
      SetFigure(limit, 0);
      fs_.First().Close(fs_.First().Open("/grow", DesiredAccess::kWrite, true));
      fs_.First().SetEndOfFile(Path("/grow"), 0);
    }
  }
}

}  // namespace
