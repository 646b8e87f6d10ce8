// The snapshots actor's life cycle, its tables and children, the entries it
// makes itself, the performance totals and the key-store facet.
#include "FileSystem/Snapshots/SnapshotsFileSystemActor.h"

#include <unistd.h>

#include <exception>
#include <memory>
#include <utility>

#include <boost/format.hpp>

#include "Actors/ActorCall.h"
#include "Actors/CallAsync.h"
#include "BlockStore/Pipeline/Prefetching/PrefetchTypes.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/GuardedExecution.h"
#include "ConfigManager/Settings/Setting.h"
#include "FileStore/FileStoreActor.h"
#include "FileSystem/Actor/FileSystemActor.h"
#include "FileSystem/Client/Helpers/MountOptions.h"
#include "FileSystem/Snapshots/SnapshotTreeNames.h"
#include "FileSystem/Snapshots/SubdirHostOS.h"
#include "Platform/Unix/UnixFsPlatformHelper.h"

namespace {

/// The owner of every entry the actor makes itself: the process's user and
/// group, taken once.
struct ProcessOwner {
  uint32_t userId;
  uint32_t groupId;
};

// The function-local static reads the ids on the first call and keeps them, so a later change of
// the process's user or group does not show in the tree's entries.
const ProcessOwner& Owner() {
  static const ProcessOwner owner{static_cast<uint32_t>(::getuid()), static_cast<uint32_t>(::getgid())};
  return owner;
}

/// A directory entry of the tree's own, every other field zero or empty.
FsEntry MakeTreeDirEntry(const FileId& id, uint32_t snapshotId, std::string name, uint64_t time) {
  FsEntry entry;
  entry.linkId = LinkId(id);
  entry.fileId = id;
  entry.snapshotId = snapshotId;
  entry.name = std::move(name);
  entry.type = FsEntry::Type::Dir;
  entry.creationTime = time;
  entry.updateTime = time;
  entry.unixUid = Owner().userId;
  entry.unixGid = Owner().groupId;
  // The mode is derived from the entry's type, so the type must be set before this line.
  entry.unixMode = UnixFsPlatformHelper::DefaultUnixMode(static_cast<uint8_t>(entry.type));
  return entry;
}

const std::string& MountPointSettingName() {
  static const std::string name = std::string("MountPoint") + "Linux";
  return name;
}

const std::string& FuseAllowOtherSettingName() {
  static const std::string name = std::string("FuseAllowOther") + "Linux";
  return name;
}

// Called from the constructor's initialiser list, so an exception here means the actor is never
// constructed.
MountOptions ReadMountOptions(const Config::SettingList& settings) {
  MountOptions options;
  // Widened to 64 bits before the multiplication: a setting of 5,000,000 gives 5,000,000,000,
  // which would wrap in 32 bits.
  options.ioTimeoutMs = uint64_t{Config::GetRequiredUInt32("IoTimeout", settings)} * 1000;
  options.windowsPermissions = Config::GetRequiredBool("WindowsPermissions", settings);
  options.fileLocking = Config::GetRequiredBool("FileLocking", settings);
  options.mountPoint = Config::GetOptionalString(MountPointSettingName(), settings).value_or(std::string());
  options.defaultMountPointScheme = static_cast<uint32_t>(
      ParseDefaultMountPointScheme(Config::GetRequiredString("DefaultMountPointScheme", settings)));
  options.rootPoint = Config::GetRequiredString("RootPoint", settings);
  const std::optional<uint32_t> allowOther = Config::GetOptionalUInt32(FuseAllowOtherSettingName(), settings);
  // An absent setting and 0 both mean off; any other number means on.
  options.fuseAllowOther = allowOther.has_value() && *allowOther != 0;
  return options;
}

// The name doubles as the key under which the child is looked up again, so lookup and creation
// must both take it from here. Snapshot 7 gives "FileStoreActor7".
std::string FileStoreName(uint32_t snapshotId) { return (boost::format("FileStoreActor%u") % snapshotId).str(); }

std::string FileSystemName(uint32_t snapshotId) { return (boost::format("FileSystemActor%u") % snapshotId).str(); }

// Adds one child's counters onto a running total, so the target must start from zero. The length
// of "processed" bounds the loop for "pending" too, and both records must have that many slots.
void AddNotificationStats(const OsNotificationStats& from, OsNotificationStats* to) {
  to->inFlight += from.inFlight;
  for (size_t i = 0; i < from.processed.size(); ++i) {
    to->processed[i] += from.processed[i];
    to->pending[i] += from.pending[i];
  }
  to->queued += from.queued;
  to->dropped += from.dropped;
}

}  // namespace

// The mount options are read from the parameter and not from the stored copy, so they do not
// depend on the order in which the members are declared.
SnapshotsFileSystemActor::SnapshotsFileSystemActor(const FileSystemContext& context, const FileSystemParams& params,
                                                   const FileStoreBuilder& fileStoreBuilder,
                                                   const ShareAccessList& shares,
                                                   const Config::SettingList& settings)
    : context_(context),
      keyStore_(context.metaStore),
      synchronizer_(context.synchronizer),
      hostOS_(context.hostOS),
      params_(params),
      fileStoreBuilder_(fileStoreBuilder),
      shares_(shares),
      settings_(settings),
      mountOptions_(ReadMountOptions(settings)) {}

SnapshotsFileSystemActor::~SnapshotsFileSystemActor() = default;

// ---- Life cycle -----------------------------------------------------------------------------------

void SnapshotsFileSystemActor::OnStart() {
  CallableActor::OnStart();
  // Registered before the subscription, which is why a failed subscription has to take this
  // registration back.
  RegisterStaleObserver();
  std::vector<SnapshotEntry> entries;
  std::exception_ptr failure;
  // The exception is only captured here and dealt with after the handler has ended, because the
  // clean-up awaits.
  try {
    entries = SubscribeSnapshots();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // A failed start is not followed by a stop, and the synchroniser's
    // registration holds this actor. Taking it back awaits, which no call
    // may do while it handles an exception.
    ExecuteGuarded([this] { UnregisterStaleObserver(); },
                   [this](const std::string& text) { ORVIK_LOG_WARNING(logger_, text); },
                   ExceptionDetails::Level::Detailed);
    // The caller sees the subscription's own failure, even when the clean-up above failed as well
    // and was logged.
    std::rethrow_exception(failure);
  }
  LoadSnapshots(entries);
}

void SnapshotsFileSystemActor::OnStop() {
  // Guarded apart from the withdrawals below, so a key store that fails to flush does not keep the
  // subscriptions alive.
  ExecuteGuarded([this] { Flush(); }, [this](const std::string& failure) { ORVIK_LOG_DEBUG(logger_, failure); },
                 ExceptionDetails::Level::Detailed);
  // A failed withdrawal ends the withdrawals, not the stop: without the
  // base's step the children would never stop, nor would this actor, and
  // whoever waits for it would end the process.
  ExecuteGuarded(
      [this] {
        UnsubscribeSnapshots();
        UnregisterStaleObserver();
      },
      [this](const std::string& failure) { ORVIK_LOG_WARNING(logger_, failure); },
      ExceptionDetails::Level::Detailed);
  CallableActor::OnStop();
}

// ---- The entries of the tree ----------------------------------------------------------------------

FsEntry SnapshotsFileSystemActor::MakeSnapshotDirEntry(const SnapshotInfo& snapshot) {
  // The directories of all snapshots share one reserved file id, so the snapshot id is what tells
  // them apart. Snapshot 7 labelled "a/b" is named "Snapshot 7 a_b".
  return MakeTreeDirEntry(FileId::ReservedId3(), snapshot.id, SnapshotTree::MakeDirName(snapshot.id, snapshot.label),
                          snapshot.creationTime);
}

FsEntry SnapshotsFileSystemActor::MakeRootEntry() const {
  // The root takes the creation time of the last snapshot in the table's key order, not the
  // largest time found. With no snapshots the time is 0, and the test also keeps rbegin from being
  // dereferenced on an empty table.
  const uint64_t time = snapshots_.empty() ? 0 : snapshots_.rbegin()->second.snapshot.creationTime;
  return MakeTreeDirEntry(FileId::Root(), kNoSnapshot, std::string(), time);
}

// ---- Tables and children --------------------------------------------------------------------------

const SnapshotsFileSystemActor::SnapshotContext& SnapshotsFileSystemActor::GetSnapshotContext(
    const Path& key) const {
  // Two steps, name to id and id to context. A name whose id has no context falls through to the
  // same exception as an unknown name. The result refers into the table, so it must not be kept
  // across an await that may change the table.
  const auto named = snapshotIdsByName_.find(key);
  if (named != snapshotIdsByName_.end()) {
    const auto context = snapshots_.find(named->second);
    if (context != snapshots_.end()) {
      return context->second;
    }
  }
  ORVIK_THROW(InvalidPathException(), key);
}

FsEntry SnapshotsFileSystemActor::GetSnapshotEntry(uint32_t snapshotId) const {
  const auto context = snapshots_.find(snapshotId);
  if (context == snapshots_.end()) {
    ORVIK_THROW(InvalidPathException(), snapshotId);
  }
  // Returned as a copy, which stays valid when the tables change while the caller awaits.
  return context->second.entry;
}

ActorRef SnapshotsFileSystemActor::GetFSActor(const Path& key) {
  const auto named = snapshotIdsByName_.find(key);
  if (named == snapshotIdsByName_.end()) {
    ORVIK_THROW(InvalidPathException(), key);
  }
  // The id is passed by value, so the iterator is no longer needed once the other overload starts
  // to await.
  return GetFSActor(named->second);
}

// Looks without creating: null means that the child has not been made yet. GetFSActor relies on
// this to ask twice, before and after its await.
ActorRef SnapshotsFileSystemActor::FindFSActor(uint32_t snapshotId) const {
  const auto child = GetChildren().find(FileSystemName(snapshotId));
  return child == GetChildren().end() ? nullptr : child->second;
}

ActorRef SnapshotsFileSystemActor::GetFileStoreActor(uint32_t snapshotId) {
  const std::string name = FileStoreName(snapshotId);
  const auto child = GetChildren().find(name);
  if (child != GetChildren().end()) {
    return child->second;
  }
  // The lambda holds its own copy of the builder and gives up ownership of the new actor through
  // release.
  return CreateChild(
      name, [builder = fileStoreBuilder_, snapshotId]() -> Actor* { return builder(snapshotId).release(); });
}

// Returns the snapshot's file-system child, making it and its file store on first use. A call may
// therefore suspend, and callers must not hold iterators into the tables across it.
ActorRef SnapshotsFileSystemActor::GetFSActor(uint32_t snapshotId) {
  // This is the id the root entry carries; it stands for no snapshot, so no child can serve it.
  if (snapshotId == kNoSnapshot) {
    ORVIK_THROW(InvalidArgumentException("Cannot get current view actor while in all snapshots mode."));
  }
  const std::string name = FileSystemName(snapshotId);
  if (const ActorRef existing = FindFSActor(snapshotId)) {
    return existing;
  }
  // The child works on a copy of this actor's context in which the file store, the snapshot id and
  // the host are replaced; the rest is passed on unchanged.
  FileSystemContext child = context_;
  child.fileStore = GetFileStoreActor(snapshotId);
  child.snapshotId = snapshotId;
  // An id missing from the table ends the call here with InvalidPathException.
  const Path directory(GetSnapshotEntry(snapshotId).name);
  // Without a host there is nothing to report to.
  child.hostOS = hostOS_ == nullptr ? nullptr : std::make_shared<SubdirHostOS>(hostOS_, directory);
  // Made before it becomes a child: the construction awaits the metadata
  // store, and a request that runs meanwhile may make the same child, which
  // is then the one that serves.
  auto made = std::make_unique<FileSystemActor>(child, params_, shares_, settings_);
  // If another request won, the actor just built is destroyed unused with its unique_ptr. Nothing
  // that awaits may be put between this check and CreateChild, or two requests could both go on to
  // create the same name.
  if (const ActorRef existing = FindFSActor(snapshotId)) {
    return existing;
  }
  // "made" is captured by reference, so the factory has to run before this function returns.
  ActorRef reference = CreateChild(name, [&made]() -> Actor* { return made.release(); });
  // Tells the file store which file system it serves, which needs the finished child's reference.
  // The answer is not awaited, so the store may handle the message after the caller already has
  // the reference. A child found by the checks above does not send it again.
  static_cast<void>(MakeQueryCall(*this, GetCurrentPriority(), child.fileStore,
                                  &BlockStore::PrefetcherControl::SetFileSystemActor, reference));
  return reference;
}

std::vector<FsEntry> SnapshotsFileSystemActor::ListSnapshotDirs() const {
  std::vector<FsEntry> entries;
  entries.reserve(snapshots_.size());
  for (const auto& [id, context] : snapshots_) {
    entries.push_back(context.entry);
  }
  return entries;
}

// ---- Totals, parameters and the key-store facet ---------------------------------------------------

const FileSystemPerformance& SnapshotsFileSystemActor::GetPerformance() {
  // The sums below add to this member, so without the reset a second call would count everything
  // twice. Only the notification counters are filled; the other fields keep their defaults. The
  // caller gets a reference to this same member, which the next call overwrites.
  performance_ = FileSystemPerformance();
  // Making a child awaits, and the tables may change meanwhile: the ids are
  // taken first.
  std::vector<uint32_t> ids;
  ids.reserve(snapshots_.size());
  for (const auto& [id, context] : snapshots_) {
    ids.push_back(id);
  }
  std::vector<std::shared_ptr<Future<const FileSystemPerformance&>>> answers;
  for (const uint32_t id : ids) {
    // GetFSActor makes children that do not exist yet, so asking for totals can start file
    // systems. The questions go out before the first answer is awaited, which lets the children
    // work side by side.
    answers.push_back(MakeQueryCall(*this, GetCurrentPriority(), GetFSActor(id), &FileSystem::GetPerformance));
  }
  std::vector<FutureMessageRef> pending(answers.begin(), answers.end());
  AwaitAllFutures(*this, pending.begin(), pending.end());
  // All futures are complete by now, so the answers are simply added up: children with 3 and 4
  // queued notifications give 7.
  for (const auto& answer : answers) {
    AddNotificationStats(answer->Get(*this).notifications, &performance_.notifications);
  }
  return performance_;
}

FileSystemParams SnapshotsFileSystemActor::GetParams() { return params_; }

std::shared_ptr<TupleWriteBatch> SnapshotsFileSystemActor::CreateWriteBatch() const {
  // The key-store facet serves reads and Flush; starting or committing a write counts as a
  // programming error, hence an assertion and not a refusal.
  ORVIK_THROW(AssertionFailedException("CreateWriteBatch in snapshot mode"));
}

void SnapshotsFileSystemActor::Commit(std::shared_ptr<TupleWriteBatch> /*batch*/) {
  ORVIK_THROW(AssertionFailedException("Commit in snapshot mode"));
}

std::unique_ptr<IteratorBase<ConstTuple>> SnapshotsFileSystemActor::GetIterator(const KeyRangeQuery& query) const {
  // Awaiting needs a mutable actor although the interface declares this method const, hence the
  // cast. The call goes out at priority 0, not at the priority being served.
  return AwaitCall(*const_cast<SnapshotsFileSystemActor*>(this), 0, keyStore_, &TupleKeyStore::GetIterator, query);
}

// Passed on to the metadata store's key store; OnStop calls it before it withdraws the
// subscriptions.
void SnapshotsFileSystemActor::Flush() { AwaitCall(*this, 0, keyStore_, &TupleKeyStore::Flush); }
