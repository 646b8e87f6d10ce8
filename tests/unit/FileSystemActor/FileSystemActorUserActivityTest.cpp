// The user's last activity as the file-system actor records it over the real
// chain: which operations write the record (read back by a second client
// after the metadata went through the hub) and which do not, the threshold
// between two writes on a manual clock, and the reduced threshold of the
// debug point.
#include <gtest/gtest.h>

#include <boost/uuid/uuid_io.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Common/Buffers/MemRange.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Common/Tuple/Tuple.h"
#include "FileStoreChain.h"
#include "FileSystem/Actor/FileSystemActorInterfaces.h"
#include "FileSystem/Interface/FileSystem.h"
#include "FileSystem/Preloader/PreloadManager.h"
#include "FileSystem/Auth/UserSessionBase.h"
#include "FileSystemActorChain.h"
#include "KeyStore/Common/AwaitingTupleKeyStore.h"
#include "KeyStore/Common/KeyRangeQuery.h"
#include "ManualClock.h"
#include "Metadata/KvHelpers/KvParse.h"
#include "Metadata/KvHelpers/LastActivityKvHelper.h"
#include "Platform/Unix/FsPlatformHelperBase.h"
#include "ScopedDebugPoints.h"

namespace {

using namespace std::chrono_literals;
using fs_test::FileSystemActorChain;
using fs_test::FsClient;
using fs_test::FsClientOptions;
using fs_test::Path;

constexpr MessagePriority kCall = 0;
constexpr uint32_t kNoSnapshot = 0xFFFFFFFF;

FsClientOptions WithSession(const std::shared_ptr<ManualClock>& clock) {
  FsClientOptions options;
  options.loggedIn = true;
  options.time = clock;
  return options;
}

/// The stored milliseconds of the record of `user`'s principal on its node, as `reader`'s
/// metadata store holds it; none without a record.
std::optional<uint64_t> StoredActivity(FsClient& user, FsClient& reader) {
  const Auth::Principal principal =
      CallExternal(kCall, user.UserSession(), &Auth::SessionInfoProvider::GetCurrentPrincipal);
  const NodeId node = user.Node();
  const Tuple key = MakeLastActivityKey(boost::uuids::to_string(principal.id), principal.name, node);
  BlockingTupleKeyStore store(reader.Chain().MetaStore(), 0);
  const auto found = store.GetIterator(KeyRangeQuery(TupleRange(key.GetRange(), key.GetRange()), kNoSnapshotId));
  if (!found->IsValid()) {
    return std::nullopt;
  }
  return Tuple(found->GetValue()).Get(0).GetUInt64();
}

MemRange Bytes(const std::string& text) {
  return MemRange(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

FsEntry Entry(FsClient& client, const Path& path) {
  return CallExternal(kCall, client.Actor(), &FileSystem::GetEntry, path, FileSystem::GetFlags::Type{0});
}

FileContext ContextOf(FsClient& client, const Path& path) {
  const FsEntry entry = Entry(client, path);
  return FileContext{entry.linkId, entry.fileId, kNoSnapshot};
}

class FileSystemActorUserActivityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs_.Ready()) << "The S3 server did not start: run ./dev deps";
    user_ = &fs_.AddClient(WithSession(clock_));
  }

  /// The record as the second client reads it once the user's client synced.
  std::optional<uint64_t> Seen() {
    fs_.Sync(*user_, fs_.Second());
    return StoredActivity(*user_, fs_.Second());
  }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  FileSystemActorChain fs_;
  FsClient* user_ = nullptr;
};

TEST_F(FileSystemActorUserActivityTest, StartRecordsNothing) { EXPECT_EQ(Seen(), std::nullopt); }

struct ActivityCase {
  const char* name;
  /// Whether the operation writes the record (a threshold after the last).
  bool records;
  /// Whether the operation itself fails: the record is written first.
  bool fails;
  std::function<void(FsClient&)> run;
};

TEST_F(FileSystemActorUserActivityTest, TheOperationsForTheUserRecordTheActivityFirstAndTheOthersDoNot) {
  FsClient& user = *user_;
  chain_test::FileStoreChain& chain = user.Chain();
  const ActorRef preloader =
      chain.System().CreateActorOf(chain.System().GetDispatcher(), "Preloader",
                                   MakePreloadManagerBuilder(user.Actor(), chain.DataCache(), chain.MetaStore()));
  CallExternal(kCall, user.Actor(), &FileSystemControl::InitPinningManager, ActorRefWeak(preloader));

  user.WriteFile("/f", "some bytes");
  user.WriteFile("/gone", "bytes");
  user.WriteFile("/moved", "bytes");
  user.CreateDir("/dir");
  user.CreateDir("/gone-dir");
  CallExternal(kCall, user.Actor(), &FileSystem::SetAttribute, Path("/f"), SetAttrParams{"user.kept", 0, 0, 0},
               Bytes("v"));
  const FileHandle reading = user.Open("/f", DesiredAccess::kRead);
  const FileHandle writing = user.Open("/f", DesiredAccess::kWrite);

  const std::vector<ActivityCase> cases = {
      {"Create", true, false, [](FsClient& c) { c.Create("/created"); }},
      {"CreateDir", true, false, [](FsClient& c) { c.CreateDir("/created-dir"); }},
      {"CreateLink", true, false, [](FsClient& c) { c.CreateLink("/link", "/f"); }},
      {"Read", true, false, [&](FsClient& c) { static_cast<void>(c.Read(reading, 0, 4)); }},
      {"Write", true, false, [&](FsClient& c) { c.Write(writing, 0, "more"); }},
      {"SetEndOfFileById", true, false, [&](FsClient& c) { c.SetEndOfFile(writing, 6); }},
      {"SetEndOfFile", true, false, [](FsClient& c) { c.SetEndOfFile(Path("/f"), 5); }},
      {"Delete", true, false,
       [](FsClient& c) { CallExternal(kCall, c.Actor(), &FileSystem::Delete, Path("/gone")); }},
      {"Delete of a missing path", true, true,
       [](FsClient& c) { CallExternal(kCall, c.Actor(), &FileSystem::Delete, Path("/never")); }},
      {"DeleteDir", true, false,
       [](FsClient& c) { CallExternal(kCall, c.Actor(), &FileSystem::DeleteDir, Path("/gone-dir")); }},
      {"Move", true, false,
       [](FsClient& c) {
         CallExternal(kCall, c.Actor(), &FileSystem::Move, Path("/moved"), Path("/dir/moved"), false);
       }},
      {"SetAttribute", true, false,
       [](FsClient& c) {
         CallExternal(kCall, c.Actor(), &FileSystem::SetAttribute, Path("/f"), SetAttrParams{"user.new", 0, 0, 0},
                      Bytes("value"));
       }},
      {"RemoveAttribute", true, false,
       [](FsClient& c) {
         CallExternal(kCall, c.Actor(), &FileSystem::RemoveAttribute, Path("/f"), std::string("user.kept"));
       }},
      {"SetUnixOwner", true, false,
       [](FsClient& c) {
         CallExternal(kCall, c.Actor(), &FileSystem::SetUnixOwner, Path("/f"), UnixPermissions::Owner{1234, 5678});
       }},
      {"SetUnixMode", true, false,
       [](FsClient& c) { CallExternal(kCall, c.Actor(), &FileSystem::SetUnixMode, Path("/f"), uint32_t{0640}); }},
      {"SetUnixModeById", true, false,
       [](FsClient& c) {
         CallExternal(kCall, c.Actor(), &FileSystem::SetUnixModeById, FileId(Entry(c, "/f").linkId), uint32_t{0600});
       }},
      {"SetUpdateTime", true, false,
       [](FsClient& c) {
         CallExternal(kCall, c.Actor(), &FileSystem::SetUpdateTime, Path("/f"), uint64_t{1'700'000'000'000});
       }},
      {"SetUpdateTimeById", true, false,
       [](FsClient& c) {
         const FileContext context = ContextOf(c, "/f");
         CallExternal(kCall, c.Actor(), &FileSystem::SetUpdateTimeById, context, uint64_t{1'700'000'000'001});
       }},
      {"Pin", true, false, [](FsClient& c) { CallExternal(kCall, c.Actor(), &FileSystem::Pin, Path("/dir")); }},
      {"Unpin", true, false, [](FsClient& c) { CallExternal(kCall, c.Actor(), &FileSystem::Unpin, Path("/dir")); }},
      {"Open", false, false, [](FsClient& c) { c.Close(c.Open("/f", DesiredAccess::kRead)); }},
      {"Open that creates", false, false,
       [](FsClient& c) { c.Close(c.Open("/opened-new", DesiredAccess::kWrite, true)); }},
      {"Close", false, false, [&](FsClient& c) { c.Close(c.Open("/dir/moved", DesiredAccess::kRead)); }},
      {"GetEntry", false, false, [](FsClient& c) { static_cast<void>(Entry(c, "/f")); }},
      {"ReadDir", false, false,
       [](FsClient& c) { static_cast<void>(CallExternal(kCall, c.Actor(), &FileSystem::ReadDir, Path("/"))); }},
      {"ListAttributes", false, false,
       [](FsClient& c) {
         static_cast<void>(CallExternal(kCall, c.Actor(), &FileSystem::ListAttributes, Path("/f")));
       }},
      {"GetAttribute", false, false,
       [](FsClient& c) {
         MutableBuffer value;
         static_cast<void>(CallExternal(kCall, c.Actor(), &FileSystem::GetAttribute, Path("/f"),
                                        GetAttrParams{"user.new", 0, 0}, &value));
       }},
      {"ValidateRemoveAttribute", false, false,
       [](FsClient& c) { CallExternal(kCall, c.Actor(), &FileSystem::ValidateRemoveAttribute, Path("/f")); }},
      {"ValidateDelete", false, false,
       [](FsClient& c) {
         CallExternal(kCall, c.Actor(), &FileSystem::ValidateDelete, Path("/f"), Entry(c, "/f").fileId);
       }},
      {"IsPinned", false, false,
       [](FsClient& c) { static_cast<void>(CallExternal(kCall, c.Actor(), &FileSystem::IsPinned, Path("/dir"))); }},
      {"PurgeSubtree", false, false,
       [](FsClient& c) { CallExternal(kCall, c.Actor(), &FileSystemControl::PurgeSubtree, Path("/created-dir")); }},
      {"FlushAll", false, false, [](FsClient& c) { c.FlushAll(); }},
  };

  std::optional<uint64_t> last = Seen();
  for (const ActivityCase& row : cases) {
    SCOPED_TRACE(row.name);
    // A threshold since the last write: the next operation that records
    // writes the record.
    clock_->Advance(1800s);
    bool failed = false;
    try {
      row.run(user);
    } catch (const std::exception&) {
      failed = true;
    }
    EXPECT_EQ(failed, row.fails);
    const std::optional<uint64_t> seen = Seen();
    if (row.records) {
      EXPECT_EQ(seen, clock_->SystemMs());
    } else {
      EXPECT_EQ(seen, last);
    }
    last = seen;
  }
  user.Close(reading);
  user.Close(writing);
  chain.System().StopActor(preloader, std::chrono::seconds(60));
}

TEST_F(FileSystemActorUserActivityTest, TheRecordIsWrittenAgainOnlyOnceAThresholdHasPassed) {
  FsClient& user = *user_;
  user.CreateDir("/a");
  const uint64_t first = clock_->SystemMs();
  EXPECT_EQ(Seen(), first);

  clock_->Advance(1799s + 999ms);
  user.CreateDir("/b");
  EXPECT_EQ(Seen(), first) << "1,799.999 seconds are not yet a threshold";

  clock_->Advance(1ms);
  user.CreateDir("/c");
  EXPECT_EQ(Seen(), first + 1'800'000);
}

TEST_F(FileSystemActorUserActivityTest, WithoutAUserSessionNothingIsRecorded) {
  // An administrator's client whose actor has no session to name a user.
  FsClient& admin = fs_.First();
  admin.CreateDir("/a");
  fs_.Sync(admin, fs_.Second());
  BlockingTupleKeyStore store(fs_.Second().Chain().MetaStore(), 0);
  Tuple prefix;
  prefix.Append(TupleElement(uint8_t{15}));
  const MutableBufferPair range = KvPrefixRange(prefix);
  const auto found =
      store.GetIterator(KeyRangeQuery(TupleRange(range.first.GetRange(), range.second.GetRange()), kNoSnapshotId));
  EXPECT_FALSE(found->IsValid());
}

// The reduced threshold is process-wide and stays once the point fired, so
// it is tried in a process of its own, with a kelsum of its own.
TEST(FileSystemActorUserActivityDebugPointTest, TheDebugPointReducesTheThresholdToTenSeconds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        bool kept = false;
        bool written = false;
        {
          auto clock = std::make_shared<ManualClock>();
          FileSystemActorChain fs;
          if (fs.Ready()) {
            FsClient& user = fs.AddClient(WithSession(clock));
            ScopedDebugPoints points({"UserActivity.ReduceThreshold"});
            user.CreateDir("/a");
            const uint64_t first = clock->SystemMs();
            clock->Advance(9s);
            user.CreateDir("/b");
            fs.Sync(user, fs.Second());
            kept = StoredActivity(user, fs.Second()) == first;
            clock->Advance(1s);
            user.CreateDir("/c");
            fs.Sync(user, fs.Second());
            written = StoredActivity(user, fs.Second()) == first + 10'000;
          }
        }
        std::fprintf(stderr, "kept=%d written=%d\n", kept, written);
        std::fflush(stderr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "kept=1 written=1");
}

}  // namespace
