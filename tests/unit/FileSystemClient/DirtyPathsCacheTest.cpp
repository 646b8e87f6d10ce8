#include "FileSystem/Client/DirtyPathsCache.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Actors/ActorCall.h"
#include "Actors/CallableActor.h"
#include "Actors/Semaphore.h"
#include "FileSystem/Client/PathManager.h"
#include "unit/CacheAdapter/AdapterFixture.h"
#include "unit/Metadata/FsManagerFixture.h"
#include "TestDeadline.h"

namespace {

using adapter_test::AdapterFixture;
using adapter_test::kBlockSize;
using NotificationMaker = std::function<std::unique_ptr<FsNotification>()>;

/// The cache with a count of its fetches and, once asked, a pause after the
/// next fetch has been answered: the moment at which the data cache's
/// answer is on its way and the actor serves other messages.
class ObservedDirtyPathsCache final : public DirtyPathsCache {
 public:
  ObservedDirtyPathsCache(ResumableActor& owner, PathManagerBase* paths, ActorRef dataCache)
      : DirtyPathsCache(owner, paths, std::move(dataCache)), resume_(&owner, 0) {}

  std::set<FileId> FetchDirtyFileIds() override {
    std::set<FileId> fetched = DirtyPathsCache::FetchDirtyFileIds();
    ++fetches;
    if (pauseNext) {
      pauseNext = false;
      paused = true;
      resume_.Acquire(1);
      paused = false;
    }
    return fetched;
  }
  void Resume() { resume_.Release(1); }

  int fetches = 0;
  bool pauseNext = false;
  bool paused = false;

 private:
  Semaphore resume_;
};

class DirtyDriver {
 public:
  virtual ~DirtyDriver() = default;
  virtual void Build(PathManagerBase* paths, ActorRef dataCache) = 0;
  virtual bool HasDirtyData(std::string path) = 0;
  virtual void Notify(NotificationMaker make) = 0;
  virtual void Moved(std::string source) = 0;
  virtual void Evicted(FileId id) = 0;
  virtual bool IsStale() = 0;
  virtual int Fetches() = 0;
  /// Asks about the path on a later turn, pausing after the fetch.
  virtual void StartPausedQuestion(std::string path) = 0;
  virtual void Ask(std::string path) = 0;
  virtual bool IsPaused() = 0;
  virtual void Resume() = 0;
  virtual std::optional<bool> Answer() = 0;
};

/// Where the file-system actor hosts the cache: it listens to the data cache
/// and answers the test's questions.
class FileSystemActor final : public CallableActor<BlockStore::CacheObserver, DirtyDriver> {
 public:
  void OnFileDirty(const FileId& id) override { cache_->OnFileDirty(id); }
  void OnFileClean(const FileId& id) override { cache_->OnFileClean(id); }
  void OnFileInvalidated(const FileId& /*id*/) override {}
  void RepinAll() override {}

  void Build(PathManagerBase* paths, ActorRef dataCache) override {
    cache_ = std::make_unique<ObservedDirtyPathsCache>(*this, paths, std::move(dataCache));
  }
  bool HasDirtyData(std::string path) override { return cache_->HasDirtyData(path); }
  void Notify(NotificationMaker make) override { cache_->OnFsNotification(*make()); }
  void Moved(std::string source) override { cache_->OnMoved(source); }
  void Evicted(FileId id) override { cache_->UpdatePath(id); }
  bool IsStale() override { return cache_->IsStale(); }
  int Fetches() override { return cache_->fetches; }
  void StartPausedQuestion(std::string path) override {
    cache_->pauseNext = true;
    answer_.reset();
    static_cast<void>(MakeQueryCall(*this, 0, GetSelf().lock(), &DirtyDriver::Ask, std::move(path)));
  }
  void Ask(std::string path) override { answer_ = cache_->HasDirtyData(path); }
  bool IsPaused() override { return cache_->paused; }
  void Resume() override { cache_->Resume(); }
  std::optional<bool> Answer() override { return answer_; }

 private:
  std::unique_ptr<ObservedDirtyPathsCache> cache_;
  std::optional<bool> answer_;
};

class DirtyPathsCacheTest : public AdapterFixture {
 protected:
  DirtyPathsCacheTest() {
    a_ = Make(FsEntry::Type::Dir, FileId::Root(), "A");
    b_ = Make(FsEntry::Type::Dir, a_, "B");
    x_ = Make(FsEntry::Type::Dir, b_, "X");
    f_ = Make(FsEntry::Type::File, x_, "f.txt");
    b0_ = Make(FsEntry::Type::Dir, a_, "B0");
    g_ = Make(FsEntry::Type::File, b0_, "g.txt");
    h_ = Make(FsEntry::Type::File, a_, "h.txt");
    PathManagerParams params;
    params.manager = &kelsum_.Manager();
    params.shares = {kelsum_.Kelsum().RootShare()};
    paths_ = std::make_unique<PathManager>(params);

    Configure("Size", 1u);
    Configure("PageIndexFlushInterval", 0u);
    // Dirty pages wait for the write-back far longer than any test runs.
    Configure("UploadDelay", 3600000u);
    MakeAdapter();
    fileNodes_ = system_.CreateActorOf(system_.GetDispatcher(), "FileNodes",
                                       [this] { return new adapter_test::FileNodeActor(meta_, fileStoreCalls_); });
    fs_ = system_.CreateActorOf(system_.GetDispatcher(), "FileSystem", [] { return new FileSystemActor(); });
    CallExternal(0, fs_, &DirtyDriver::Build, static_cast<PathManagerBase*>(paths_.get()), adapter_);
    Start(fileNodes_, fs_);
  }
  ~DirtyPathsCacheTest() override { system_.StopActor(fs_, test_support::kDeadline); }

  /// An entry whose FileId is also its LinkId, as in the formats with one id.
  FileId Make(FsEntry::Type type, const FileId& parent, const std::string& name) {
    CreateEntryParams params;
    params.type = type;
    params.parent = parent;
    params.name = name;
    params.presetId = FileId(++counter_, 1);
    params.hasPresetId = true;
    return kelsum_.Manager().Create(params).fileId;
  }

  /// Written data of the file into the data cache, not yet uploaded; the
  /// data cache tells the file-system actor, and the next question to the
  /// actor is served after that news.
  void Write(const FileId& file) {
    CallExternal(0, fileNodes_, &FileStore::FileNodeManagerBase::Create, file);
    EnsureFile(file);
    BlockStore::PutRequest put = MakePut(file, {"data"}, 0, kBlockSize);
    PutThrough(adapter_, &put);
  }
  bool Dirty(const std::string& path) { return CallExternal(0, fs_, &DirtyDriver::HasDirtyData, path); }
  int Fetches() { return CallExternal(0, fs_, &DirtyDriver::Fetches); }
  bool IsStale() { return CallExternal(0, fs_, &DirtyDriver::IsStale); }
  void Notify(NotificationMaker make) { CallExternal(0, fs_, &DirtyDriver::Notify, std::move(make)); }

  /// Starts a question that pauses once the data cache has answered its
  /// fetch; returns when the pause is reached.
  void StartPausedQuestion(const std::string& path) {
    CallExternal(0, fs_, &DirtyDriver::StartPausedQuestion, path);
    // Bounded by the tests' deadline, not a count of questions, which the
    // actor answers faster than the work it waits for goes under load.
    const auto deadline = std::chrono::steady_clock::now() + test_support::kDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
      if (CallExternal(0, fs_, &DirtyDriver::IsPaused)) {
        return;
      }
    }
    FAIL() << "the question never reached its fetch";
  }
  std::optional<bool> FinishPausedQuestion() {
    CallExternal(0, fs_, &DirtyDriver::Resume);
    const auto deadline = std::chrono::steady_clock::now() + test_support::kDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
      if (std::optional<bool> answer = CallExternal(0, fs_, &DirtyDriver::Answer)) {
        return answer;
      }
    }
    ADD_FAILURE() << "the question never ended";
    return std::nullopt;
  }

  FsManagerTest::ManagedKelsum kelsum_;
  uint64_t counter_ = 700;
  FileId a_, b_, x_, f_, b0_, g_, h_;
  std::unique_ptr<PathManager> paths_;
  ActorRef fs_;
};

TEST_F(DirtyPathsCacheTest, ADirtyFileMarksItsPathAndEveryAncestorButNoSiblingThatBeginsAlike) {
  EXPECT_FALSE(Dirty(""));
  EXPECT_FALSE(Dirty("A"));
  Write(f_);
  struct Case {
    std::string path;
    bool dirty;
  };
  for (const Case& c : std::vector<Case>{{"A/B/X/f.txt", true},
                                         {"a/b/x", true},
                                         {"/A/B/", true},
                                         {"A", true},
                                         {"", true},
                                         {"A/B0", false},
                                         {"A/B0/g.txt", false},
                                         {"A/h.txt", false},
                                         {"A/B/X/f.txt.bak", false}}) {
    EXPECT_EQ(Dirty(c.path), c.dirty) << c.path;
  }
  // The first question loaded the mirror; the write came as news.
  EXPECT_EQ(Fetches(), 1);
}

TEST_F(DirtyPathsCacheTest, NewsOfAValidCacheApplyWithoutAReload) {
  ASSERT_FALSE(Dirty("A"));
  Write(g_);
  EXPECT_TRUE(Dirty("A/B0"));
  EXPECT_FALSE(Dirty("A/B"));
  // Written again: the recorded path stays.
  Write(g_);
  EXPECT_TRUE(Dirty("A/B0/g.txt"));
  CallExternal(0, fs_, &BlockStore::CacheObserver::OnFileClean, g_);
  EXPECT_FALSE(Dirty("A/B0"));
  EXPECT_FALSE(Dirty(""));
  EXPECT_EQ(Fetches(), 1);
}

TEST_F(DirtyPathsCacheTest, RenamesOfDirectoriesOrOfDirtyFilesMakeTheCacheReload) {
  Write(f_);
  ASSERT_TRUE(Dirty("A/B"));
  ASSERT_EQ(Fetches(), 1);
  const FileId h = h_;
  const FileId b = b_;
  const FileId f = f_;
  // A file that is not dirty: nothing to reload.
  Notify([=] { return std::make_unique<PathChangedNotification>(h, FsEntry::Type::File); });
  Notify([=] { return std::make_unique<PathDelNotification>(h, FileId(), "h.txt", FsEntry::Type::File); });
  EXPECT_FALSE(IsStale());
  // A directory moved: the paths beneath it changed.
  kelsum_.Manager().MoveEntry({a_, a_, b_, FsEntry::Type::Dir, FileId(), FsEntry::Type::None, "B", "Renamed"});
  paths_->ClearPathCache();
  Notify([=] { return std::make_unique<PathMovedNotification>(b, "B", FsEntry::Type::Dir, FileId(), FileId()); });
  EXPECT_TRUE(IsStale());
  EXPECT_TRUE(Dirty("A/Renamed/X"));
  EXPECT_FALSE(Dirty("A/B"));
  EXPECT_EQ(Fetches(), 2);
  // The dirty file itself changed.
  Notify([=] { return std::make_unique<PathChangedNotification>(f, FsEntry::Type::File); });
  EXPECT_TRUE(IsStale());
  // A move over dirty data, told by the actor's own move.
  EXPECT_TRUE(Dirty("A"));
  CallExternal(0, fs_, &DirtyDriver::Moved, std::string("A/h.txt"));
  EXPECT_FALSE(IsStale());
  CallExternal(0, fs_, &DirtyDriver::Moved, std::string("/a/renamed/"));
  EXPECT_TRUE(IsStale());
}

TEST_F(DirtyPathsCacheTest, AnEvictedRecordReresolvesTheDirtyFilesPath) {
  Write(f_);
  ASSERT_TRUE(Dirty("A/B/X/f.txt"));
  kelsum_.Manager().MoveEntry(
      {x_, a_, f_, FsEntry::Type::File, FileId(), FsEntry::Type::None, "f.txt", "moved.txt"});
  paths_->ClearPathCache();
  CallExternal(0, fs_, &DirtyDriver::Evicted, f_);
  EXPECT_TRUE(Dirty("A/moved.txt"));
  EXPECT_FALSE(Dirty("A/B"));
  EXPECT_EQ(Fetches(), 1);
}

TEST_F(DirtyPathsCacheTest, AFileDeletedBeforeTheReloadIsLeftOutAndTheReloadCompletes) {
  Write(f_);
  Write(g_);
  kelsum_.Manager().DeleteEntry(g_, FsEntry::Type::File);
  paths_->ClearPathCache();
  EXPECT_TRUE(Dirty("A/B"));
  EXPECT_FALSE(Dirty("A/B0"));
  EXPECT_FALSE(IsStale());
}

TEST_F(DirtyPathsCacheTest, AFileDirtiedWhileAReloadWaitsForItsFetchIsReportedDirty) {
  StartPausedQuestion("A/B0");
  // The fetch was answered without it; the data cache's news comes after.
  Write(g_);
  const std::optional<bool> answer = FinishPausedQuestion();
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(*answer);
  EXPECT_FALSE(IsStale());
  EXPECT_TRUE(Dirty("A/B0/g.txt"));
  EXPECT_EQ(Fetches(), 1);
}

TEST_F(DirtyPathsCacheTest, AnInvalidationWhileAReloadRunsKeepsItsResultStale) {
  Write(f_);
  StartPausedQuestion("A/B");
  const FileId b = b_;
  kelsum_.Manager().MoveEntry({a_, a_, b_, FsEntry::Type::Dir, FileId(), FsEntry::Type::None, "B", "Renamed"});
  paths_->ClearPathCache();
  Notify([=] { return std::make_unique<PathMovedNotification>(b, "B", FsEntry::Type::Dir, FileId(), FileId()); });
  ASSERT_TRUE(FinishPausedQuestion().has_value());
  // The move came after the fetch: the next question reloads.
  EXPECT_TRUE(IsStale());
  EXPECT_TRUE(Dirty("A/Renamed"));
  EXPECT_FALSE(Dirty("A/B"));
  EXPECT_EQ(Fetches(), 2);
}

}  // namespace
