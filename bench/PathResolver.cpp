// bench-links: FileSystemClient MetaStoreBuilder Metadata MetadataKvHelpers Crypto
// Path resolution against the metadata manager's own lookups, in the same
// run, over one kelsum on LMDB holding a path 20 components deep (19
// directories and a file):
//
//   Resolve/Cold      PathManager::GetEntry of the path with the path cache
//                     switched off: normalised, lower-cased, and walked from
//                     the root, one name lookup per component.
//   Resolve/Cached    the same through the path cache, warmed before the
//                     timing: the parent directory comes from the cache, one
//                     name lookup remains.
//   Chained/Manager   the baseline: the 20 FileSystemManager lookups
//                     (TryGetEntryInfoByName) of the same lower-case
//                     components, each in the directory the previous one
//                     found.
//
// Items per second are resolutions; the tree and the paths are built before
// the timing.
//
//   bench_PathResolver
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "Common/Utils/Utf8.h"
#include "FileSystem/Client/PathManager.h"
#include "unit/Metadata/FsManagerFixture.h"

namespace {

constexpr int kDepth = 20;

class DeepTree {
 public:
  DeepTree() {
    FileId parent = FileId::Root();
    for (int level = 0; level < kDepth; ++level) {
      const std::string name = "Level " + std::to_string(level) + (level + 1 < kDepth ? " Folder" : " File.txt");
      const FsEntry::Type type = level + 1 < kDepth ? FsEntry::Type::Dir : FsEntry::Type::File;
      const EntryKey made = kelsum_.Manager().Create(FsManagerTest::Entry(type, parent, name));
      parent = FileId(made.linkId);
      path_ += (path_.empty() ? "" : "/") + name;
      components_.push_back(Utf8ToLower(name));
    }
  }

  FileSystemManager& Manager() { return kelsum_.Manager(); }
  const std::string& Path() const { return path_; }
  const std::vector<std::string>& Components() const { return components_; }
  std::unique_ptr<PathManager> Paths(bool cacheOff) {
    PathManagerParams params;
    params.manager = &kelsum_.Manager();
    params.shares = {kelsum_.Kelsum().RootShare()};
    return std::make_unique<PathManager>(params, cacheOff);
  }

 private:
  FsManagerTest::ManagedKelsum kelsum_;
  std::string path_;
  std::vector<std::string> components_;
};

DeepTree& Tree() {
  static DeepTree tree;
  return tree;
}

void ResolveCold(benchmark::State& state) {
  std::unique_ptr<PathManager> paths = Tree().Paths(true);
  const std::string& path = Tree().Path();
  for (auto _ : state) {
    FsEntry entry = paths->GetEntry(path, 0);
    benchmark::DoNotOptimize(entry);
  }
  state.SetItemsProcessed(state.iterations());
}

void ResolveCached(benchmark::State& state) {
  std::unique_ptr<PathManager> paths = Tree().Paths(false);
  const std::string& path = Tree().Path();
  paths->GetEntry(path, 0);
  for (auto _ : state) {
    FsEntry entry = paths->GetEntry(path, 0);
    benchmark::DoNotOptimize(entry);
  }
  state.SetItemsProcessed(state.iterations());
}

void ChainedManager(benchmark::State& state) {
  FileSystemManager& manager = Tree().Manager();
  const std::vector<std::string>& components = Tree().Components();
  for (auto _ : state) {
    LinkId dir(FileId::Root());
    std::string stored;
    FileId id;
    FsEntry::Type type = FsEntry::Type::None;
    for (const std::string& component : components) {
      LinkId link;
      if (!manager.TryGetEntryInfoByName(dir, component, &stored, &link, &id, &type, nullptr)) {
        state.SkipWithError("a component is missing");
        return;
      }
      dir = link;
    }
    benchmark::DoNotOptimize(id);
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(ResolveCold)->Name("Resolve/Cold")->Unit(benchmark::kMicrosecond);
BENCHMARK(ResolveCached)->Name("Resolve/Cached")->Unit(benchmark::kMicrosecond);
BENCHMARK(ChainedManager)->Name("Chained/Manager")->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
