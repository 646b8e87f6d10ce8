/*
 * Walks a tree depth first over a queue used as a stack: a step takes the entry at the back, and
 * reading a directory pushes its children there in its place. A map of pending paths runs beside
 * the queue and answers path queries; a path enters both together but usually leaves the map
 * later, when its entry is reported done. Listings are awaited from the file system's actor, and
 * the walk may be cleared meanwhile, so a count of calls in flight keeps a second step from
 * starting. The version-3 walk shares this state but loops until it has a file with blocks.
 */
#include "FileSystem/Preloader/PreloaderEntryIterator.h"

#include <utility>

#include <boost/filesystem/path.hpp>

#include "Actors/CallAsync.h"
#include "BlockStore/Common/MetadataOperationUtils.h"
#include "Common/ExceptionWrapper.h"
#include "Common/FileSystem/FsUtils.h"
#include "Common/Kelsum/KelsumCapabilities.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "FileSystem/Interface/FileSystem.h"
#include "FileSystem/Interface/FileSystemRecords.h"

namespace {

/// The walk's calls on the file system yield to user requests.
constexpr MessagePriority kWalkPriority = -5;
constexpr uint32_t kLiveSnapshot = 0xFFFFFFFF;

// Only for these types does an offline answer end the walk with an exception, and only for them is
// the root checked for existence. Other walks carry on with whatever the listing holds.
bool FetchesData(PreloadType type) { return type == PreloadType::Pin || type == PreloadType::PreHydration; }

/// The id the file system's tree knows an entry by: the link it is reached
/// through, which in the older formats is the entry's own id.
FileId TreeIdOf(const FsEntry& entry) { return entry.linkId.IsNil() ? entry.fileId : FileId(entry.linkId); }

/// Lowers the count of calls in flight however the call ends.
class OutstandingCall {
 public:
  // Tied to a scope so that a call that throws lowers the count too. A count left above zero would
  // make every later AwaitNext return an empty result.
  explicit OutstandingCall(uint32_t& count) : count_(count) { ++count_; }
  ~OutstandingCall() { --count_; }
  // A copy would lower the count twice for one raise, and the unsigned count would wrap.
  OutstandingCall(const OutstandingCall&) = delete;
  OutstandingCall& operator=(const OutstandingCall&) = delete;

 private:
  uint32_t& count_;
};

}  // namespace

bool PreloaderEntryIterator::PathLess::operator()(const std::string& left, const std::string& right) const {
  // Comparing by element keeps a directory next to what lies below it: "a", "a/b", "a-b". Plain
  // string order would put "a-b" between the other two, because '-' sorts before '/', and
  // GetPathState would miss "a/b" when asked about "a".
  return boost::filesystem::path(left).compare(boost::filesystem::path(right)) < 0;
}

std::unique_ptr<PreloaderEntryIterator> PreloaderEntryIterator::Create(const PreloadEntry& root,
                                                                       const SecureString& key, ActorRef fileSystem,
                                                                       uint64_t blockSize, Preloader* preloader) {
  if (GetKelsumContext().GetKelsumVersion() < KelsumVersion::V4) {
    return std::make_unique<V3::PreloaderEntryIteratorV3>(root, key, std::move(fileSystem), blockSize, preloader);
  }
  return std::make_unique<PreloaderEntryIterator>(root, key, std::move(fileSystem), blockSize, preloader);
}

PreloaderEntryIterator::PreloaderEntryIterator(const PreloadEntry& root, const SecureString& key,
                                               ActorRef fileSystem, uint64_t blockSize, Preloader* preloader)
    : root_(root.entry),
      rootPath_(root.path),
      fileSystem_(std::move(fileSystem)),
      blockSize_(blockSize),
      preloader_(preloader) {
  queue_.push_back(PreloadEntry{root.entry, root.path, key});
  inProgress_.emplace(root.path, root.entry);
}

PreloaderEntryIterator::~PreloaderEntryIterator() = default;

std::shared_ptr<EntryPreload> PreloaderEntryIterator::MakeEntryPreload(const PreloadEntry& entry,
                                                                       bool keepKey) const {
  auto file = std::make_shared<EntryPreload>();
  file->entry = entry.entry;
  // Only files are fetched: an entry of another type gets no blocks, so that
  // it is done for the walk as soon as its own step has been taken.
  if (entry.entry.type == FsEntry::Type::File && entry.entry.size != 0) {
    file->blockCount = BlockStore::OffsetToBlockUtils::FileSizeToSizeInBlocks(entry.entry.size, blockSize_);
  }
  file->path = entry.path;
  if (keepKey) {
    file->key = entry.key;
  }
  return file;
}

PreloaderEntryIteratorBase::NextResult PreloaderEntryIterator::AwaitNext(const Filter& skip) {
  NextResult result;
  // Another step of this walk waits for the file system; it owns the queue
  // until it is back.
  if (outstandingReadDirs_ != 0 || queue_.empty()) {
    return result;
  }
  while (true) {
    // A copy, because reading the directory pops this element and pushes others, and a reference
    // into the queue would dangle.
    const PreloadEntry entry = queue_.back();
    if (!VerifyEntry(entry.entry.fileId)) {
      Clear();
      return result;
    }
    if (skip && skip(entry.entry)) {
      // A skipped directory is dropped unread, so its whole subtree is left out. Its path goes
      // here because no record is handed out that could later be reported done.
      queue_.pop_back();
      inProgress_.erase(entry.path);
      if (queue_.empty()) {
        return result;
      }
      continue;
    }
    std::shared_ptr<EntryPreload> file = MakeEntryPreload(entry, true);
    ORVIK_LOG_DEBUG(preloader_->GetLogger(), "Preloading " << entry.entry.name);
    if (entry.entry.type == FsEntry::Type::Dir) {
      ORVIK_LOG_DEBUG(preloader_->GetLogger(), "Scanning directory " << entry.entry.name);
      // The directory stays queued while its listing is awaited, so HasPendingEntries holds during
      // the wait. Its path stays pending until OnFileDone.
      AwaitReadDir(entry, true, true);
      ++result.dirs;
    } else {
      queue_.pop_back();
    }
    result.file = std::move(file);
    return result;
  }
}

bool PreloaderEntryIterator::VerifyEntry(const FileId& id) {
  // Only the step that takes the walk's own root costs a call; other ids pass without one.
  if (id.IsRoot() || !FetchesData(preloader_->GetType()) || !(id == root_.fileId)) {
    return true;
  }
  FsEntryResult answer;
  {
    OutstandingCall call(outstandingReadDirs_);
    answer = AwaitCall(*CurrentActor(), kWalkPriority, fileSystem_, &FileSystemInternal::GetEncryptedEntry,
                       TreeIdOf(root_), kLiveSnapshot);
  }
  // Tested before the id, so that an offline answer is not taken for a root that no longer exists.
  if (answer.offline) {
    ORVIK_THROW(Preloader::OfflineModeException());
  }
  return !(answer.entry.fileId == FileId());
}

void PreloaderEntryIterator::AwaitReadDir(const PreloadEntry& directory, bool popQueued, bool honourOffline) {
  if (preloader_->GetState() != PreloaderState::Running) {
    return;
  }
  PreloadDirEntriesResult listing;
  {
    OutstandingCall call(outstandingReadDirs_);
    listing = AwaitCall(*CurrentActor(), kWalkPriority, fileSystem_, &FileSystemInternal::ReadDirForPinning,
                        TreeIdOf(directory.entry), directory.entry.snapshotId);
  }
  if (honourOffline && listing.offline && FetchesData(preloader_->GetType())) {
    ORVIK_THROW(Preloader::OfflineModeException());
  }
  if (popQueued) {
    // A walk cleared while the listing was on its way has nothing left to
    // add the children to.
    if (queue_.empty() || queue_.back().path != directory.path) {
      return;
    }
    queue_.pop_back();
  }
  // Children are taken in reverse: a listing of a, b, c is walked from c, and if c is a directory
  // its subtree comes before b.
  for (auto& [child, key] : listing.entries) {
    std::string path =
        FsUtils::NormalizePath(FsUtils::JoinPaths(directory.path, boost::filesystem::path(child.name))).string();
    // Must precede the push, which moves both the child and the path away.
    inProgress_.emplace(path, child);
    queue_.push_back(PreloadEntry{std::move(child), std::move(path), std::move(key)});
  }
}

void PreloaderEntryIterator::AddEntry(const FsEntry& entry) {
  queue_.push_back(PreloadEntry{entry, entry.name, SecureString()});
  inProgress_.emplace(entry.name, entry);
}

void PreloaderEntryIterator::OnFileDone(const EntryPreload& file) { inProgress_.erase(file.path); }

// A file handed out but not yet reported done has left the queue and does not count here, though
// GetPathState still finds its path.
bool PreloaderEntryIterator::HasPendingEntries() const { return !queue_.empty() && !inProgress_.empty(); }

void PreloaderEntryIterator::Clear() {
  queue_.clear();
  inProgress_.clear();
}

int PreloaderEntryIterator::GetPathState(const std::string& path) const {
  constexpr int kPending = 1;
  constexpr int kNotPending = 2;
  if (inProgress_.empty()) {
    return kNotPending;
  }
  const boost::filesystem::path queried(path);
  // The first path after the queried one is where a descendant would be: with "a/b/c" pending, "a"
  // finds it here. An equal path is passed over and so becomes the predecessor tested below, as
  // does "a/b/c" when "a/b/c/d" is queried.
  auto next = inProgress_.upper_bound(path);
  if (next != inProgress_.end() && FsUtils::IsSubPath(queried, boost::filesystem::path(next->first))) {
    return kPending;
  }
  if (next != inProgress_.begin()) {
    auto before = std::prev(next);
    if (FsUtils::IsSubPath(boost::filesystem::path(before->first), queried)) {
      return kPending;
    }
  }
  return kNotPending;
}

namespace V3 {

PreloaderEntryIteratorBase::NextResult PreloaderEntryIteratorV3::AwaitNext(const Filter& skip) {
  NextResult result;
  if (outstandingReadDirs_ != 0 || queue_.empty()) {
    return result;
  }
  while (!queue_.empty()) {
    const PreloadEntry entry = queue_.back();
    if (entry.entry.type == FsEntry::Type::Link || (skip && skip(entry.entry))) {
      queue_.pop_back();
      inProgress_.erase(entry.path);
      continue;
    }
    if (entry.entry.type == FsEntry::Type::File) {
      std::shared_ptr<EntryPreload> file = MakeEntryPreload(entry, false);
      queue_.pop_back();
      if (file->blockCount == 0) {
        // Nothing to fetch: the walk finishes the file itself. Its path stays
        // pending until the walk is cleared, as no done notice follows.
        ++result.files;
        continue;
      }
      result.file = std::move(file);
      return result;
    }
    ORVIK_LOG_DEBUG(preloader_->GetLogger(), "Scanning directory " << entry.entry.name);
    // Popped before the read, since the children are pushed on the same end. While the root's
    // listing is awaited the queue is therefore empty, and only the outstanding count shows that
    // work remains.
    queue_.pop_back();
    inProgress_.erase(entry.path);
    AwaitReadDir(entry, false, false);
    ++result.dirs;
  }
  // Reached when the queue runs out without a file to deliver. The counts still matter: a
  // directory holding one link and one empty file gives dirs 1, files 1 and no file.
  return result;
}

}  // namespace V3
