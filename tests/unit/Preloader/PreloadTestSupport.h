// The preloaders' surroundings for their tests, made of real parts where the
// real parts exist: a kelsum's metadata on LMDB with a real file-system
// manager, its directory reader and crypto context; a small file-system actor
// that serves the listings and the metadata-store pins a walk asks for over
// that manager (the file-system actor proper is built elsewhere and replaces
// it); and a driver actor that runs one preloader to its end the way a preload
// manager does: it grants I/O turns under a bound of outstanding requests and
// sends each request to the real data cache and the real metadata store.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorEvent.h"
#include "Actors/CallableActor.h"
#include "BlockStore/CacheAdapter/CacheControl.h"
#include "BlockStore/Common/BlockRequests.h"
#include "CallableTestSupport.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "Common/Logging/Logger.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/FileSystem/FsUtils.h"
#include "FileSystem/Preloader/PreloadFileSystem.h"
#include "FileSystem/Preloader/Preloader.h"
#include "FileSystemRefusals.h"
#include "KeyStore/Common/TupleRange.h"
#include "MetaStore/Interface/CachePrefetcher.h"
#include "MetaStore/Interface/MetaStoreCacheControl.h"
#include "Metadata/DirReaderCommon.h"
#include "Metadata/FileSystemManager.h"
#include "unit/Metadata/FsManagerFixture.h"

namespace PreloadTest {

/// The sizes the file system knows of its files, as the file store reports
/// them to it.
class FileSizes final : public LocalFileMetadataSource {
 public:
  void Set(const FileId& file, uint64_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    sizes_[file] = size;
  }
  bool GetFileMetadata(const FileId& file, FileMetadata& out) const override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = sizes_.find(file);
    if (found == sizes_.end()) {
      return false;
    }
    out.size = found->second;
    return true;
  }

 private:
  mutable std::mutex mutex_;
  std::map<FileId, uint64_t> sizes_;
};

/// One entry made in the tree.
struct TreeEntry {
  FsEntry entry;
  /// The directory's path in normal form.
  std::string path;
  LinkId linkId;
};

/// A kelsum's tree on LMDB, made through the file-system manager. The test
/// thread builds it before any walk; afterwards only the file-system actor
/// uses the manager.
class TreeKelsum {
 public:
  TreeKelsum() : procedures_(kelsum_.Store().Store()) {
    FileSystemManagerParams params = FsManagerTest::ClientManagerParams(kelsum_, helper_, procedures_);
    params.attributes = &attributes_;
    DirReaderCommon::Members reader;
    reader.snapshotId = 0xFFFFFFFF;
    reader.nodeIndex = kelsum_.Store().Node();
    reader.crypto = &kelsum_.Context();
    reader.attributes = &attributes_;
    reader.raw = &kelsum_.Raw();
    reader.nodeHelper = helper_.get();
    reader.localMetadata = &sizes_;
    params.dirReader = CreateDirReader(reader);
    manager_ = std::make_unique<FileSystemManager>(std::move(params));
    manager_->Start(nullptr);
    links_[FileId::Root()] = LinkId(FileId::Root());
  }
  ~TreeKelsum() { manager_->Stop(); }
  TreeKelsum(const TreeKelsum&) = delete;
  TreeKelsum& operator=(const TreeKelsum&) = delete;

  static TreeEntry Root() {
    TreeEntry root;
    root.entry.fileId = FileId::Root();
    root.entry.linkId = LinkId(FileId::Root());
    root.entry.type = FsEntry::Type::Dir;
    root.entry.isRoot = true;
    root.entry.snapshotId = 0xFFFFFFFF;
    root.linkId = LinkId(FileId::Root());
    return root;
  }

  TreeEntry Dir(const TreeEntry& parent, const std::string& name) {
    return Make(FsEntry::Type::Dir, parent, name, 0, std::nullopt);
  }
  TreeEntry File(const TreeEntry& parent, const std::string& name, uint64_t size) {
    return Make(FsEntry::Type::File, parent, name, size, std::nullopt);
  }
  TreeEntry Link(const TreeEntry& parent, const std::string& name, const std::string& target) {
    return Make(FsEntry::Type::Link, parent, name, 0, target);
  }
  void Delete(const TreeEntry& entry) { manager_->DeleteEntry(FileId(entry.linkId), entry.entry.type); }

  /// The directory's children with their keys, as the file system lists
  /// them.
  ListDirResult List(const FileId& directory) { return manager_->ListDir(FileId(LinkOf(directory))); }
  /// The key block requests of the file carry: the one its listing gives.
  SecureString KeyOf(const TreeEntry& parent, const TreeEntry& file) {
    for (auto& [entry, key] : List(parent.entry.fileId).entries) {
      if (entry.fileId == file.entry.fileId) {
        return key;
      }
    }
    ADD_FAILURE() << "not listed: " << file.entry.name;
    return SecureString();
  }

  /// A made entry (the root included); InvalidKeyException for any other id.
  TreeEntry Find(const FileId& id) const {
    if (id.IsRoot()) {
      return Root();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = entries_.find(id);
    if (found == entries_.end()) {
      ORVIK_THROW(InvalidKeyException("Invalid key."));
    }
    return found->second;
  }
  SecureString ShareKey() { return kelsum_.RootShare().access.fwdKey; }

  LinkId LinkOf(const FileId& id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = links_.find(id);
    return found == links_.end() ? LinkId(id) : found->second;
  }
  bool Exists(const FileId& id) const {
    FileId parent;
    std::string name;
    return id.IsRoot() || manager_->TryGetEntryLink(FileId(LinkOf(id)), FsEntryHints{}, &parent, &name);
  }

  MetaStore& Store() { return kelsum_.Store().Store(); }
  const NodeKvHelper& Helper() const { return *helper_; }

 private:
  TreeEntry Make(FsEntry::Type type, const TreeEntry& parent, const std::string& name, uint64_t size,
                 const std::optional<std::string>& target) {
    CreateEntryParams params;
    params.type = type;
    params.parent = FileId(parent.linkId);
    params.name = name;
    params.linkTarget = target;
    const EntryKey made = manager_->Create(params);
    TreeEntry entry;
    entry.entry.fileId = made.fileId;
    entry.entry.linkId = made.linkId;
    entry.entry.type = type;
    entry.entry.name = name;
    entry.entry.size = size;
    entry.entry.snapshotId = 0xFFFFFFFF;
    entry.linkId = made.linkId;
    entry.path = parent.path.empty() ? name : parent.path + "/" + name;
    if (type == FsEntry::Type::File) {
      sizes_.Set(made.fileId, size);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    links_[made.fileId] = made.linkId;
    entries_[made.fileId] = entry;
    return entry;
  }

  KvHelpersTest::KeyStackScope wide_;
  KvHelpersTest::KelsumScope version_{KelsumVersion::V11};
  MetadataTest::MetadataTestKelsum kelsum_;
  std::shared_ptr<const NodeKvHelper> helper_ = NodeKvHelper::Create(KelsumVersion::V11);
  FsManagerTest::StoreProcedures procedures_;
  NullDataStreamReader streams_;
  FileAttributeKvHelperWrapper attributes_{kelsum_.Context(), streams_, KelsumVersion::V11};
  FileSizes sizes_;
  mutable std::mutex mutex_;
  std::map<FileId, LinkId> links_;
  std::map<FileId, TreeEntry> entries_;
  std::unique_ptr<FileSystemManager> manager_;
};

/// The file-system actor's part that walks and pins use, over the tree's
/// manager and store: listings, the stored entry of an id, the pinned roots,
/// the virtual root, and the metadata store's cache control.
class TestFileSystem final : public CallableActor<FileSystemInternalRefusals, PreloadFileSystem,
                                                  MetaStoreCacheControl, callable_test::Runner> {
 public:
  struct Knobs {
    /// Listings and lookups report that the metadata cannot be read.
    bool offline = false;
    bool virtualRoot = false;
    std::vector<FileId> pinnedRoots;
  };

  explicit TestFileSystem(TreeKelsum& tree) : tree_(tree) {}

  /// Test code on this actor: the knobs and the counters are read and set
  /// there.
  void Run(std::function<void()> work) override { work(); }

  PreloadDirEntriesResult ReadDirForPinning(const FileId& id, uint32_t /*snapshotId*/) override {
    ++readDirs;
    PreloadDirEntriesResult result;
    if (knobs_.offline) {
      result.offline = true;
      return result;
    }
    for (auto& [entry, key] : tree_.List(id).entries) {
      result.entries.push_back(EntryWithKey{std::move(entry), std::move(key)});
    }
    return result;
  }
  FsEntryResult GetEncryptedEntry(const FileId& id, uint32_t /*snapshotId*/) override {
    FsEntryResult result;
    result.offline = knobs_.offline;
    if (!knobs_.offline && tree_.Exists(id)) {
      result.entry.fileId = id;
    }
    return result;
  }
  FsEntry GetEntryByIdOptionallyDecrypted(const FileId& id) override { return tree_.Find(id).entry; }
  std::string GetEntryPath(const FileId& id, const uint32_t& /*snapshotId*/) override { return tree_.Find(id).path; }
  SecureString GetShareKey(const FileId& /*id*/) override { return tree_.ShareKey(); }
  bool IsInSubtree(const FileId& root, const FileId& entry) override {
    return FsUtils::IsSubPath(boost::filesystem::path(tree_.Find(root).path),
                              boost::filesystem::path(tree_.Find(entry).path));
  }
  std::vector<FileId> GetPinnedRootIds() override { return knobs_.pinnedRoots; }
  bool IsVirtualTreeActive() override {
    ++virtualRootQuestions;
    return knobs_.virtualRoot;
  }
  std::vector<FsEntry> ReadDir(const std::string& path) override {
    std::vector<FsEntry> entries;
    if (path.empty()) {
      for (auto& [entry, key] : tree_.List(FileId::Root()).entries) {
        entries.push_back(entry);
      }
    }
    return entries;
  }

  void RegisterRequestBuilder(RequestBuilder builder) override {
    tree_.Store().RegisterRequestBuilder(std::move(builder));
  }
  void RegisterCachePrefetcher(std::unique_ptr<CachePrefetcher> prefetcher) override {
    tree_.Store().RegisterCachePrefetcher(std::move(prefetcher));
  }
  void SetOfflineMode(bool offline) override { tree_.Store().SetOfflineMode(offline); }
  void SetEvictionEnabled(bool enabled) override { tree_.Store().SetEvictionEnabled(enabled); }
  void DropCache() override { tree_.Store().DropCache(); }
  void PinRanges(const std::vector<TupleRange>& ranges, MetaStorePinType type) override {
    ++pinCalls;
    tree_.Store().PinRanges(ranges, type);
    for (const TupleRange& range : ranges) {
      pinned.insert(range.ToString());
    }
  }
  void UnpinRanges(const std::vector<TupleRange>& ranges) override {
    ++unpinCalls;
    tree_.Store().UnpinRanges(ranges);
    for (const TupleRange& range : ranges) {
      pinned.erase(range.ToString());
    }
  }
  uint64_t GetCacheSize() const override { return tree_.Store().GetCacheSize(); }
  void FetchRange(const TupleRange& range) override { tree_.Store().FetchRange(range); }

  uint64_t readDirs = 0;
  uint64_t pinCalls = 0;
  uint64_t unpinCalls = 0;
  uint64_t virtualRootQuestions = 0;
  /// The ranges the store took pins of and has not released. (A store that
  /// does not synchronise with a hub keeps no pins of its own: everything it
  /// holds is local.)
  std::set<std::string> pinned;
  Knobs knobs_;

 private:
  TreeKelsum& tree_;
};

/// One block request as the driver saw it.
struct SentRequest {
  FileId file;
  uint32_t first = 0;
  uint32_t end = 0;
  uint32_t flags = 0;
};

/// What a run ended with.
struct RunReport {
  PreloaderInfo info;
  std::vector<SentRequest> fetches;
  std::vector<FileId> unpins;
  /// What the failed fetches reported.
  std::vector<std::string> fetchErrors;
  uint64_t pinRequests = 0;
  uint64_t unpinRequests = 0;
  /// The id of the entry each range request was for, in order: the first
  /// range's bytes.
  std::vector<std::string> rangeRequests;
  uint64_t finishedNotices = 0;
  /// The run stopped with the preloader active and nothing in flight.
  bool stuck = false;
  /// The run stopped because the preloader sent more requests than any
  /// correct walk of the tree needs.
  bool runaway = false;
};

/// Runs one preloader to its end on a resumable actor, as the preload
/// manager would: it is the preloader's controller, grants turns while fewer
/// than `maxOutstanding` requests are in flight, and sends fetches and
/// unpins to the data cache and range pins to the metadata store. A block
/// listed in `failures` fails that many times before its request is sent.
class PreloadDriver final : public CallableActor<callable_test::Runner>, public PreloadController {
 public:
  using Make = std::function<std::unique_ptr<Preloader>(const Preloader::Params&)>;

  PreloadDriver(ActorRef fileSystem, ActorRef dataCache)
      : fileSystem_(std::move(fileSystem)), dataCache_(std::move(dataCache)), logger_("Preloader") {}

  void Run(std::function<void()> work) override { work(); }

  struct Options {
    uint32_t maxOutstanding = 64;
    /// (file, block) -> failures before the block is really fetched.
    std::map<std::pair<FileId, uint32_t>, uint32_t> failures;
    /// The first this many range pins and unpins fail before they are sent.
    uint32_t rangeFailures = 0;
    /// More requests than this ends the run as a runaway.
    uint64_t requestLimit = 100000;
    /// Called once the preloader is built and started, before any turn.
    std::function<void(Preloader&)> started;
    /// Called after failures held back for `failures` were answered.
    std::function<void(Preloader&)> failed;
    /// Called when the run has ended, before the preloader goes.
    std::function<void(Preloader&)> ended;
    /// The kelsum format whose iterator the preloader starts with.
    KelsumVersion format = KelsumVersion::V11;
  };

  /// Builds the preloader inside this actor, starts it and runs it to its
  /// end. Only inside a call of this actor.
  RunReport RunPreloader(const Make& make, PreloadType type, const TreeEntry& root, const Options& options);

  // PreloadController
  void FetchAsync(const std::shared_ptr<BlockStore::GetRequest>& request, RequestCallback onSuccess,
                  RequestCallback onFailure) override;
  void OnPreloaderFinished(Preloader* preloader) override;
  void UnpinAsync(const FileId& id, DoneCallback onDone) override;
  void PinRanges(const std::vector<TupleRange>& ranges, DoneCallback onSuccess, DoneCallback onFailure) override;
  void UnpinRanges(const std::vector<TupleRange>& ranges, DoneCallback onSuccess, DoneCallback onFailure) override;

  const ActorRef& FileSystemRef() const { return fileSystem_; }
  const Logger& GetLogger() const { return logger_; }

 private:
  void Completed();
  /// Holds back a failure of a range call when one is still planned.
  bool HoldRangeFailure(const DoneCallback& onFailure);
  /// Answers the failures held back for `failures`; false when none.
  bool DeliverHeldFailures();

  ActorRef fileSystem_;
  ActorRef dataCache_;
  Logger logger_;
  std::unique_ptr<ActorEvent> progress_;
  uint32_t outstanding_ = 0;
  RunReport report_;
  std::map<std::pair<FileId, uint32_t>, uint32_t> failures_;
  uint32_t rangeFailures_ = 0;
  std::deque<std::function<void()>> heldFailures_;
  std::vector<FutureMessageRef> futures_;
};

}  // namespace PreloadTest
