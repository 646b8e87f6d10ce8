/*
 * Keeps the ids pinned by the user as roots, derives from them a list of entries with paths,
 * stores the ids in a configuration setting and asks the preload manager to fetch or release data.
 * A pin covers the whole subtree, so whether something is pinned is found by walking up its
 * parents. Pin and Unpin change the roots first, then the entries, then store, and start
 * preloaders last. Shares below a root get entries of their own but are never stored as roots.
 * Pause reasons are kept as bits; while one is set, pins are recorded but not preloaded, and
 * clearing the last one repins the list.
 */
#include "FileSystem/Pinning/PinningManager.h"

#include <algorithm>
#include <utility>

#include "Actors/ActorCall.h"
#include "Actors/CallAsync.h"
#include "Actors/ResumableActor.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/FileSystem/FsUtils.h"
#include "Common/GuardedExecution.h"
#include "Common/Kelsum/KelsumCapabilities.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "ConfigManager/ConfigManagerBase.h"
#include "ConfigManager/Settings/Setting.h"
#include "DevSupport/DebugPointManager.h"
#include "FileSystem/Client/PathManagerBase.h"
#include "FileSystem/Interface/FsEntry.h"
#include "FileSystem/Preloader/PreloadManagerBase.h"
#include "KeyStore/Common/TupleRange.h"
#include "MetaStore/Interface/MetaStoreCacheControl.h"
#include "Metadata/KvHelpers/NodeKvHelper.h"

namespace {

constexpr const char* kTarget = "FileSystem";
constexpr const char* kSettingName = "PinnedEntries";
constexpr int64_t kSyncEndPollMs = 100;

const char* TypeName(PreloadType type) { return type == PreloadType::Unpin ? "Unpin" : "Pin"; }

TupleRange ToTupleRange(const MutableBufferPair& range) {
  return TupleRange(range.first.GetRange(), range.second.GetRange());
}

bool Contains(const std::vector<PinnedEntryInfo>& entries, const FileId& id) {
  return std::any_of(entries.begin(), entries.end(), [&id](const PinnedEntryInfo& entry) { return entry.id == id; });
}

// The pointer leads into the given vector, so it holds only while that vector is unchanged; null
// means the id is not listed.
const PinnedEntryInfo* Find(const std::vector<PinnedEntryInfo>& entries, const FileId& id) {
  auto found =
      std::find_if(entries.begin(), entries.end(), [&id](const PinnedEntryInfo& entry) { return entry.id == id; });
  return found == entries.end() ? nullptr : &*found;
}

}  // namespace

PinningManager::PinningManager(ActorRef configManager, PathManagerBase* paths, const NodeKvHelper* nodeHelper,
                               ResumableActor& owner, ActorRef metaStore)
    : configManager_(std::move(configManager)),
      paths_(paths),
      nodeHelper_(nodeHelper),
      owner_(owner),
      metaStore_(std::move(metaStore)),
      mutex_(&owner),
      logger_("PinningManager") {}

PinningManager::~PinningManager() = default;

// Empty before SetPreloadManager was called and once the manager is gone, so callers test the
// result on each use.
ActorRef PinningManager::LockPreloadManager() const { return preloadManager_.lock(); }

void PinningManager::SetPreloadManager(ActorRefWeak preloadManager) {
  MutexLock lock(mutex_);
  // Must be set before the reload, which returns at once when there is no preload manager. The
  // reload is not strict: an id that cannot be found yet is kept.
  preloadManager_ = std::move(preloadManager);
  ReloadPinnedEntries(false);
}

// ---- Ancestry -------------------------------------------------------------------------------

bool PinningManager::IsPinned(const FileId& id) {
  if (roots_.empty()) {
    return false;
  }
  // Walks from the id towards the tree root and stops at the first pinned root. With A pinned,
  // A/B/C is answered by testing C, then B, then A, which gives true.
  FileId current = id;
  while (true) {
    // The tree root ends the walk, so it is tested here and its parent is not asked for.
    if (current.IsRoot()) {
      return roots_.count(current) != 0;
    }
    if (roots_.count(current) != 0) {
      return true;
    }
    try {
      current = paths_->GetParentId(current);
    } catch (const InvalidKeyException&) {
      // An id that is gone, or whose chain breaks off before a pinned root was met, counts as not
      // pinned.
      return false;
    }
    if (current.IsNil()) {
      return false;
    }
  }
}

// Lets the searches over many roots go on when one id no longer exists: that pair simply does not
// match. Other exceptions still reach the caller.
bool PinningManager::IsAncestorOrFalse(const FileId& candidate, const FileId& id) {
  try {
    return paths_->IsAncestor(candidate, id);
  } catch (const InvalidKeyException&) {
    return false;
  }
}

bool PinningManager::IsBelowSomeRoot(const FileId& id) {
  const std::vector<FileId> roots(roots_.begin(), roots_.end());
  return std::any_of(roots.begin(), roots.end(), [&](const FileId& root) { return IsAncestorOrFalse(root, id); });
}

// The reverse of IsBelowSomeRoot: here the id is the possible ancestor and each root the possible
// descendant. OnFsPathMoved asks this before it unpins a moved folder, as a root inside it still
// needs its data.
bool PinningManager::HasRootBelow(const FileId& id) {
  const std::vector<FileId> roots(roots_.begin(), roots_.end());
  return std::any_of(roots.begin(), roots.end(), [&](const FileId& root) { return IsAncestorOrFalse(id, root); });
}

std::vector<FileId> PinningManager::GetPinnedRootIds() const { return {roots_.begin(), roots_.end()}; }

// ---- The list -------------------------------------------------------------------------------

PinnedEntryInfo PinningManager::MakeEntry(const FileId& id) {
  // An entry that cannot be decrypted or is not authorised stays in the list with an empty path,
  // so the user's pin is not lost. An InvalidKeyException is not caught here; LoadPinnedEntries
  // decides whether such an id is dropped.
  try {
    return {paths_->GetEntryFullPath(id), id, PinnedEntryState::Resolved};
  } catch (const CryptoException&) {
  } catch (const AuthorizationException&) {
  }
  return {Path(), id, PinnedEntryState::Inaccessible};
}

// Appends an entry for each visible share below the root and returns their ids, so that Pin can
// preload each one. It does not look for entries already listed, unlike AddShareEntriesAt. Without
// an active virtual tree it adds nothing.
std::vector<FileId> PinningManager::AddShareEntries(const FileId& root, const ShareAccessList& shares) {
  std::vector<FileId> added;
  if (!paths_->IsVirtualTreeActive()) {
    return added;
  }
  for (const ShareAccess& share : shares) {
    if (IsAncestorOrFalse(root, share.rootId)) {
      entries_.push_back({paths_->GetEntryFullPath(share.rootId), share.rootId, PinnedEntryState::ShareBelowRoot});
      added.push_back(share.rootId);
    }
  }
  return added;
}

// Makes the whole list anew from the roots, each followed by its shares. Nothing of the old list
// survives, which is why OnSharesChanged copies it beforehand to compare.
void PinningManager::RebuildEntries() {
  entries_.clear();
  const std::vector<FileId> roots(roots_.begin(), roots_.end());
  if (paths_->IsVirtualTreeActive()) {
    const ShareAccessList shares = paths_->GetVisibleShares();
    for (const FileId& root : roots) {
      entries_.push_back(MakeEntry(root));
      AddShareEntries(root, shares);
    }
  } else {
    for (const FileId& root : roots) {
      entries_.push_back(MakeEntry(root));
    }
  }
}

// The roots and entries are looked up by the form the chains name them in,
// so that each id's chain is walked once: with thousands of roots, asking
// IsAncestor of every pair walked every chain once for every other root.
PinningManager::ChainForms PinningManager::ChainFormsOf(const std::vector<FileId>& ids) {
  ChainForms forms;
  for (const FileId& id : ids) {
    try {
      forms.emplace(paths_->GetChainForm(id), id);
    } catch (const InvalidKeyException&) {
      // An id whose chain form cannot be read stands for itself, so a deleted id still has a key
      // in the map.
      forms.emplace(id, id);
    }
  }
  return forms;
}

bool PinningManager::HasAncestorIn(const FileId& id, const ChainForms& forms) {
  try {
    // The walk begins at the parent, so the id itself is not tested. For roots A and A/B/C, C
    // meets B without a match and then A, giving true; A goes on up to the tree root and gives
    // false.
    for (FileId current = id; !current.IsRoot() && !current.IsNil();) {
      current = paths_->GetParentId(current);
      const auto found = forms.find(current);
      // The second test passes over a form that belongs to the id itself, which must not count as
      // its own ancestor.
      if (found != forms.end() && found->second != id) {
        return true;
      }
    }
  } catch (const InvalidKeyException&) {
  }
  return false;
}

void PinningManager::RemoveEntriesAtOrBelow(const std::vector<FileId>& ids) {
  if (ids.empty()) {
    return;
  }
  const RootSet removed(ids.begin(), ids.end());
  const ChainForms forms = ChainFormsOf(ids);
  std::vector<PinnedEntryInfo> kept;
  for (PinnedEntryInfo& entry : entries_) {
    // Both tests are needed: HasAncestorIn looks only above the entry, so an entry that is itself
    // among the removed ids is caught by the set.
    if (removed.count(entry.id) == 0 && !HasAncestorIn(entry.id, forms)) {
      kept.push_back(std::move(entry));
    }
  }
  entries_ = std::move(kept);
}

void PinningManager::RemoveRoot(const FileId& id) {
  roots_.erase(id);
  RemoveEntriesAtOrBelow({id});
}

bool PinningManager::MayHoldRoots(const FileId& id) {
  try {
    // Anything but a file may have entries below it. Only a missing key or path is turned into
    // false; other failures, such as a missing authorisation, pass to the caller.
    return paths_->GetEntryById(id).type != FsEntry::Type::File;
  } catch (const InvalidKeyException&) {
    // Gone: nothing is below it.
    return false;
  } catch (const InvalidPathException&) {
    return false;
  }
}

std::vector<FileId> PinningManager::RemoveRootsBelow(const FileId& id) {
  std::vector<FileId> removed;
  // The search reads the metadata of every root: done for a file too, it
  // made each pin of thousands read every root.
  if (!MayHoldRoots(id)) {
    return removed;
  }
  // A copy, because the loop erases from roots_ while it goes through the ids.
  const std::vector<FileId> roots(roots_.begin(), roots_.end());
  for (const FileId& root : roots) {
    if (IsAncestorOrFalse(id, root)) {
      removed.push_back(root);
      roots_.erase(root);
    }
  }
  RemoveEntriesAtOrBelow(removed);
  // Unpin starts an unpin for each of these ids; Pin ignores them, since the new root covers their
  // data.
  return removed;
}

// Restores the rule that no root lies below another. The nested ones are collected first, because
// erasing inside the loop would invalidate its iterator. With roots A, A/B and A/B/C, both B and C
// are removed and A remains. The stored setting is not rewritten here.
void PinningManager::RemoveNestedPinnedEntries() {
  const ChainForms forms = ChainFormsOf(std::vector<FileId>(roots_.begin(), roots_.end()));
  std::vector<FileId> nested;
  for (const FileId& root : roots_) {
    if (HasAncestorIn(root, forms)) {
      nested.push_back(root);
    }
  }
  for (const FileId& removed : nested) {
    roots_.erase(removed);
    ORVIK_LOG_INFO(logger_, "Removed nested pinned entry: " << removed);
  }
  RemoveEntriesAtOrBelow(nested);
}

// ---- Loading and storing ----------------------------------------------------------------------

template <typename OnRoot>
void PinningManager::LoadPinnedEntries(OnRoot&& onRoot) {
  // Reads back the parts written by StorePinnedEntries as one list and hands over each id in turn.
  const Config::SettingList settings =
      AwaitCallInCurrentActor(configManager_, &ConfigManagerBase::GetTargetSettings, std::string(kTarget));
  for (const std::string& text : Config::GetRequiredListParts(kSettingName, settings)) {
    onRoot(FileId::FromString(text));
  }
}

// Builds the new roots and entries aside and swaps them in at the end, so an exception on the way
// leaves the old ones in place. For an id that no longer exists, strict drops it, while otherwise
// it stays as an inaccessible root. An entry that merely cannot be decrypted is kept in both
// modes.
void PinningManager::LoadPinnedEntries(bool strict) {
  RootSet roots;
  std::vector<PinnedEntryInfo> entries;
  bool dropped = false;
  LoadPinnedEntries([&](const FileId& id) {
    PinnedEntryInfo entry;
    try {
      entry = MakeEntry(id);
    } catch (const InvalidKeyException&) {
      if (strict) {
        dropped = true;
        return;
      }
      entry = {Path(), id, PinnedEntryState::Inaccessible};
    }
    roots.insert(id);
    entries.push_back(std::move(entry));
  });
  roots_ = std::move(roots);
  entries_ = std::move(entries);
  if (dropped) {
    // Only after the swap, as the store writes roots_: the setting then loses the dropped ids too.
    StorePinnedEntries();
  }
}

// Loads the list alone: unlike ReloadPinnedEntries, this needs no preload manager, leaves nested
// roots as they are and adds no share entries.
void PinningManager::AwaitLoadCurrentPinnedEntries() { LoadPinnedEntries(true); }

void PinningManager::AwaitTryLoadCurrentPinnedEntries() { LoadPinnedEntries(false); }

// Both callers hold the mutex, and none is taken here.
void PinningManager::ReloadPinnedEntries(bool strict) {
  if (!LockPreloadManager()) {
    return;
  }
  LoadPinnedEntries(strict);
  // Comes before the shares are added: with roots A and A/B, a share in B would otherwise get one
  // entry for each of them.
  RemoveNestedPinnedEntries();
  if (paths_->IsVirtualTreeActive()) {
    const ShareAccessList shares = paths_->GetVisibleShares();
    const std::vector<FileId> roots(roots_.begin(), roots_.end());
    for (const FileId& root : roots) {
      AddShareEntries(root, shares);
    }
  }
}

// Writes the full set of roots, not a change to it. Share entries are left out, as they are worked
// out again from the visible shares.
void PinningManager::StorePinnedEntries() {
  Config::MultiString texts;
  for (const FileId& root : roots_) {
    texts.push_back(root.ToString());
  }
  // In parts: one setting value holds a few thousand roots at most.
  const Config::SettingList settings = Config::MakeListParts(Config::FullSettingName(kTarget, kSettingName), texts);
  AwaitCallInCurrentActor(configManager_, &ConfigManagerBase::SetLocalConfig, settings);
}

// ---- Pin and unpin --------------------------------------------------------------------------------

void PinningManager::Pin(const FileId& id) {
  if (!LockPreloadManager()) {
    return;
  }
  MutexLock lock(mutex_);
  if (IsPinned(id)) {
    return;
  }
  // Roots below the new one are folded into it, which keeps roots from nesting.
  RemoveRootsBelow(id);
  roots_.insert(id);
  entries_.push_back({paths_->GetEntryFullPath(id), id, PinnedEntryState::Resolved});
  const std::vector<FileId> shares = AddShareEntries(id, paths_->GetVisibleShares());
  StorePinnedEntries();
  for (const FileId& share : shares) {
    // Shares are preloaded one by one besides the root itself, because StartPreloader skips the
    // root of a virtual tree.
    StartPreloader(share, PreloadType::Pin);
  }
  StartPreloader(id, PreloadType::Pin);
  ORVIK_LOG_INFO(logger_, id << " pinned");
}

void PinningManager::Unpin(const FileId& id) {
  if (!LockPreloadManager()) {
    return;
  }
  MutexLock lock(mutex_);
  std::vector<FileId> removed;
  // With only A/B pinned, unpinning A/B removes that root, unpinning A removes the root below it,
  // unpinning A/B/C throws because B still covers it, and unpinning an unrelated entry does
  // nothing.
  if (roots_.count(id) != 0) {
    roots_.erase(id);
    RemoveEntriesAtOrBelow({id});
    removed.push_back(id);
  } else {
    removed = RemoveRootsBelow(id);
  }
  if (removed.empty()) {
    if (IsPinned(id)) {
      ORVIK_THROW(InvalidStateException("Unpinning child of a pinned entry is not allowed"));
    }
    return;
  }
  StorePinnedEntries();
  for (const FileId& root : removed) {
    StartPreloader(root, PreloadType::Unpin);
    ORVIK_LOG_INFO(logger_, id << " unpinned");
  }
}

// ---- Queries --------------------------------------------------------------------------------------

std::vector<PinState> PinningManager::GetPinnedState(const std::vector<Path>& paths) {
  std::vector<PinState> states(paths.size(), PinState::NotPinned);
  if (roots_.empty()) {
    return states;
  }
  // Failed is the answer for a pinned path when nothing better is known: the preload manager is
  // gone or has stopped, or pinning is paused for a reason other than the sync alone.
  std::vector<PinState> pinned(paths.size(), PinState::Failed);
  const ActorRef preloadManager = LockPreloadManager();
  if (preloadManager && pauseReasons_ == 0) {
    std::vector<std::string> texts;
    texts.reserve(paths.size());
    for (const Path& path : paths) {
      texts.push_back(path.generic_string());
    }
    std::vector<PreloadEntryState> answers;
    try {
      answers = AwaitCallInCurrentActor(preloadManager, &PreloadManagerBase::GetPreloadStates, texts);
    } catch (const ActorStoppedException&) {
      // A preload manager that has stopped is one that has gone: the pinned
      // paths cannot be preloaded.
    }
    // Stops at the shorter of the two lists, so paths without an answer keep Failed; this also
    // covers the empty list left by a stopped manager.
    for (size_t i = 0; i < paths.size() && i < answers.size(); ++i) {
      switch (answers[i]) {
        case 0:
        case 1:
          pinned[i] = PinState::Pinning;
          break;
        case 2:
          pinned[i] = PinState::Pinned;
          break;
        case 3:
          pinned[i] = PinState::Failed;
          break;
        default:
          pinned[i] = PinState::NotPinned;
          break;
      }
    }
  } else if (preloadManager && pauseReasons_ == static_cast<uint8_t>(PinningPauseReason::Sync)) {
    // Reached only when the sync is the sole pause reason. Its end repins everything, so the paths
    // count as still being pinned.
    std::fill(pinned.begin(), pinned.end(), PinState::Pinning);
  }
  for (size_t i = 0; i < paths.size(); ++i) {
    // The preload answers were asked for all paths, but only one matched by an accessible entry
    // takes its answer; the others stay NotPinned. The first match is enough, since the answer
    // belongs to the path and not to the entry.
    for (const PinnedEntryInfo& entry : entries_) {
      if (entry.state != PinnedEntryState::Inaccessible &&
          FsUtils::IsSubPath(FsUtils::NormalizePath(entry.path), FsUtils::NormalizePath(paths[i]))) {
        states[i] = pinned[i];
        break;
      }
    }
  }
  return states;
}

PinningManager::Path PinningManager::AwaitGetFullPathSafe(const FileId& id) {
  return ExecuteSafe([&] { return paths_->GetEntryFullPath(id); });
}

// ---- Preloaders -----------------------------------------------------------------------------------

void PinningManager::StartPreloader(const FileId& id, PreloadType type) {
  // Tests only the sync bit, so it is also true when another reason is set beside it. An Unpin
  // then still goes out, while a Pin is dropped and not queued; RepinAll makes up for it once no
  // reason is left.
  const bool syncOnly = (pauseReasons_ & static_cast<uint8_t>(PinningPauseReason::Sync)) != 0;
  if (pauseReasons_ != 0 && !(syncOnly && type == PreloadType::Unpin)) {
    if (logger_.IsEnabled(LogLevel::kDebug)) {
      ORVIK_LOG_DEBUG(logger_, "Starting preloader for " << AwaitGetFullPathSafe(id) << " with type "
                                                         << TypeName(type) << " not executed due to stopped cache.");
    }
    return;
  }
  if (pauseReasons_ == 0 && type == PreloadType::Pin) {
    try {
      // The entry itself is not used: the lookup only shows whether it can be read, and one that
      // cannot be decrypted or is not authorised is not preloaded.
      static_cast<void>(paths_->GetEntryById(id));
    } catch (const CryptoException&) {
      return;
    } catch (const AuthorizationException&) {
      return;
    }
    // The root of a virtual tree is not preloaded as a whole; the shares below it have entries and
    // preloads of their own.
    if (paths_->IsVirtualTreeActive() && id.IsRoot()) {
      return;
    }
  }
  if (logger_.IsEnabled(LogLevel::kDebug)) {
    ORVIK_LOG_DEBUG(logger_,
                    "Starting preloader for " << AwaitGetFullPathSafe(id) << " with type " << TypeName(type));
  }
  if (const ActorRef preloadManager = LockPreloadManager()) {
    // The returned future is dropped, so the caller neither waits for the preload nor learns of
    // its failure.
    static_cast<void>(MakeQueryCall(owner_, owner_.GetCurrentPriority(), preloadManager,
                                    &PreloadManagerBase::StartPreload, id, type));
  }
}

void PinningManager::RepinAll() {
  const std::vector<PinnedEntryInfo> entries = entries_;
  for (const PinnedEntryInfo& entry : entries) {
    if (entry.state != PinnedEntryState::Inaccessible) {
      StartPreloader(entry.id, PreloadType::Pin);
    }
  }
}

// Runs after each change of the reasons. With two reasons set, the first Resume leaves one and so
// stops the preloads again; only the second one repins.
void PinningManager::ApplyPauseState() {
  if (pauseReasons_ == 0) {
    RepinAll();
    return;
  }
  if (const ActorRef preloadManager = LockPreloadManager()) {
    AwaitCallInCurrentActor(preloadManager, &PreloadManagerBase::StopAllPreloads);
  }
}

// Reasons are bits, not counts: setting one twice still needs only one clearing. The outer cast
// narrows the complement, which is computed as an int.
void PinningManager::SetPauseReason(PinningPauseReason reason, bool set) {
  if (set) {
    pauseReasons_ |= static_cast<uint8_t>(reason);
  } else {
    pauseReasons_ &= static_cast<uint8_t>(~static_cast<uint8_t>(reason));
  }
}

void PinningManager::Pause(PinningPauseReason reason) {
  MutexLock lock(mutex_);
  SetPauseReason(reason, true);
  ApplyPauseState();
}

void PinningManager::Resume(PinningPauseReason reason) {
  MutexLock lock(mutex_);
  SetPauseReason(reason, false);
  ApplyPauseState();
}

void PinningManager::RestartRelatedPreloaders(const FileId& id) {
  // A restart asked for during a pause is dropped, as in the two methods below; RepinAll starts
  // the listed entries again afterwards.
  if (pauseReasons_ != 0) {
    ORVIK_LOG_DEBUG(logger_, "Restarting all related preloaders not executed due to stopped cache.");
    return;
  }
  ORVIK_LOG_DEBUG(logger_, "Restarting all related preloaders");
  if (const ActorRef preloadManager = LockPreloadManager()) {
    static_cast<void>(MakeQueryCall(owner_, owner_.GetCurrentPriority(), preloadManager,
                                    &PreloadManagerBase::RestartRelatedPreloaders, id));
  }
}

void PinningManager::RestartParentPreloaders(const FileId& id) {
  if (pauseReasons_ != 0) {
    ORVIK_LOG_DEBUG(logger_, "Restarting all parent preloaders not executed due to stopped cache.");
    return;
  }
  ORVIK_LOG_DEBUG(logger_, "Restarting all parent preloaders");
  if (const ActorRef preloadManager = LockPreloadManager()) {
    static_cast<void>(MakeQueryCall(owner_, owner_.GetCurrentPriority(), preloadManager,
                                    &PreloadManagerBase::RestartParentPreloads, id));
  }
}

void PinningManager::RestartAllPreloaders() {
  if (pauseReasons_ != 0) {
    ORVIK_LOG_DEBUG(logger_, "Restarting all preloaders not executed due to stopped cache.");
    return;
  }
  ORVIK_LOG_DEBUG(logger_, "Restarting all preloaders");
  if (const ActorRef preloadManager = LockPreloadManager()) {
    static_cast<void>(MakeQueryCall(owner_, owner_.GetCurrentPriority(), preloadManager,
                                    &PreloadManagerBase::RestartAllRunningPreloads));
  }
}

void PinningManager::StopPreloadersOf(const std::vector<FileId>& ids) {
  const ActorRef preloadManager = LockPreloadManager();
  if (!preloadManager || ids.empty()) {
    return;
  }
  std::vector<std::shared_ptr<Future<void>>> answers;
  std::vector<FutureMessageRef> waits;
  // All stops are sent before any is waited for, so they can run side by side. The method returns
  // only when all have ended, so OnSharesChanged can start new preloads after it.
  for (const FileId& id : ids) {
    answers.push_back(
        MakeQueryCall(owner_, owner_.GetCurrentPriority(), preloadManager, &PreloadManagerBase::StopPreloads, id));
    waits.push_back(answers.back());
  }
  AwaitAllFutures(owner_, waits.begin(), waits.end());
  for (const auto& answer : answers) {
    answer->Get(owner_);
  }
}

// ---- Reactions --------------------------------------------------------------------------------------

void PinningManager::OnFsEntryCreated(const FileId& id, FsEntry::Type type) {
  if (GetKelsumContext().GetKelsumVersion() < KelsumVersion::V4) {
    return;
  }
  MutexLock lock(mutex_);
  if (!IsPinned(id)) {
    return;
  }
  // A new entry below a root has its own metadata range soft-pinned in the store's cache, and a
  // directory its children's range as well. No preload is started here.
  std::vector<TupleRange> ranges = {ToTupleRange(nodeHelper_->MakeNodeRange(id))};
  if (type == FsEntry::Type::Dir) {
    ranges.push_back(ToTupleRange(nodeHelper_->MakeChildrenRange(id)));
  }
  ExecuteSafe([&] {
    AwaitCallInCurrentActor(metaStore_, &MetaStoreCacheControl::PinRanges, ranges, MetaStorePinType::SoftPin);
  });
}

void PinningManager::OnFsEntryDeleted(const FileId& id) {
  MutexLock lock(mutex_);
  if (roots_.count(id) == 0) {
    return;
  }
  roots_.erase(id);
  // Either way the deleted entry itself goes: the rebuild starts from the remaining roots, and the
  // removal matches the id by value even when its chain can no longer be read.
  if (paths_->IsVirtualTreeActive()) {
    RebuildEntries();
  } else {
    RemoveEntriesAtOrBelow({id});
  }
  StorePinnedEntries();
}

bool PinningManager::AddShareEntriesAt(const FileId& id) {
  if (!paths_->IsVirtualTreeActive()) {
    return false;
  }
  bool added = false;
  for (const ShareAccess& share : paths_->GetVisibleShares()) {
    // Also takes a share whose root is the id itself, and passes over those already listed, so
    // repeated moves add no second entry.
    if ((share.rootId == id || IsAncestorOrFalse(id, share.rootId)) && !Contains(entries_, share.rootId)) {
      entries_.push_back({paths_->GetEntryFullPath(share.rootId), share.rootId, PinnedEntryState::ShareBelowRoot});
      added = true;
    }
  }
  return added;
}

bool PinningManager::RefreshEntriesAt(const FileId& id) {
  bool refreshed = false;
  std::vector<PinnedEntryInfo> kept;
  for (PinnedEntryInfo& entry : entries_) {
    if (entry.id != id && !IsAncestorOrFalse(id, entry.id)) {
      kept.push_back(std::move(entry));
      continue;
    }
    // A share that the move took out from under every root loses its entry. This alone does not
    // make the result true; only a path read again does.
    if (entry.state == PinnedEntryState::ShareBelowRoot && !IsPinned(entry.id)) {
      continue;
    }
    entry.path = paths_->GetEntryFullPath(entry.id);
    refreshed = true;
    kept.push_back(std::move(entry));
  }
  entries_ = std::move(kept);
  return refreshed;
}

bool PinningManager::RefreshAfterMove(const FileId& id) {
  bool changed = false;
  if (IsPinned(id)) {
    changed = AddShareEntriesAt(id);
  }
  // The refresh stands first so that it runs even when a share entry was added; the other way
  // round, || would skip it.
  return RefreshEntriesAt(id) || changed;
}

void PinningManager::OnFsEntryMoved(const FileId& id, const FileId& oldParent, const FileId& newParent) {
  MutexLock lock(mutex_);
  if (roots_.empty()) {
    return;
  }
  if (RefreshAfterMove(id)) {
    RestartAllPreloaders();
  }
  // Same parent means a rename: what covers the entry has not changed, so the related preloads are
  // only restarted.
  if (oldParent == newParent) {
    RestartRelatedPreloaders(id);
    return;
  }
  // The parents are asked, not the entry, which may itself be a root. If both are pinned, the
  // entry is preloaded again; if only the old one, it is unpinned; if only the new one, its own
  // pins merge into the new root. If neither is, nothing more happens, and a moved root stays a
  // root.
  const bool oldPinned = IsPinned(oldParent);
  const bool newPinned = IsPinned(newParent);
  if (oldPinned && newPinned) {
    StartPreloader(id, PreloadType::Pin);
  } else if (oldPinned) {
    RestartParentPreloaders(oldParent);
    StartPreloader(id, PreloadType::Unpin);
  } else if (newPinned) {
    RestartParentPreloaders(oldParent);
    // Roots do not nest, so when the id is a root there is none below it to look for.
    if (roots_.count(id) != 0) {
      RemoveRoot(id);
    } else {
      RemoveRootsBelow(id);
    }
    StartPreloader(id, PreloadType::Pin);
  }
}

void PinningManager::OnFsPathMoved(const FileId& id) {
  MutexLock lock(mutex_);
  if (roots_.empty()) {
    return;
  }
  RestartAllPreloaders();
  static_cast<void>(RefreshAfterMove(id));
  // No old parent is given here, so the choice rests on the place after the move alone. A pinned
  // root that now lies below another is given up, as are roots below a folder that has become
  // covered.
  if (IsPinned(id)) {
    StartPreloader(id, PreloadType::Pin);
    if (roots_.count(id) != 0) {
      if (IsBelowSomeRoot(id)) {
        RemoveRoot(id);
      }
    } else {
      RemoveRootsBelow(id);
    }
    return;
  }
  if (logger_.IsEnabled(LogLevel::kDebug)) {
    ORVIK_LOG_DEBUG(logger_, "Move occured. Starting unpinning of " << AwaitGetFullPathSafe(id));
  }
  if (!HasRootBelow(id)) {
    StartPreloader(id, PreloadType::Unpin);
  }
}

void PinningManager::OnFsPathChanged(const FileId& id) {
  if (GetKelsumContext().GetKelsumVersion() < KelsumVersion::V4) {
    return;
  }
  MutexLock lock(mutex_);
  if (IsPinned(id)) {
    StartPreloader(id, PreloadType::Pin);
  }
}

void PinningManager::OnFsEntryChanged(const FileId& id) {
  if (!roots_.empty() && IsPinned(id)) {
    StartPreloader(id, PreloadType::Pin);
  }
}

void PinningManager::OnFileWritten(const FileId& id) {
  // A file written outside all roots is sent as Unpin, which passes even during a sync pause.
  StartPreloader(id, IsPinned(id) ? PreloadType::Pin : PreloadType::Unpin);
}

void PinningManager::OnSharesChanged() {
  if (roots_.empty()) {
    return;
  }
  MutexLock lock(mutex_);
  const std::vector<PinnedEntryInfo> old = entries_;
  RebuildEntries();
  // The list is up to date by now; the preloads follow when the last pause reason is cleared.
  if (pauseReasons_ != 0) {
    return;
  }
  std::vector<FileId> toPin;
  std::vector<FileId> toStop;
  for (const PinnedEntryInfo& entry : entries_) {
    const PinnedEntryInfo* before = Find(old, entry.id);
    const bool inaccessible = entry.state == PinnedEntryState::Inaccessible;
    // An entry is preloaded when it is new or has become accessible, and stopped when it has
    // become inaccessible or has left the list. One that was accessible before and after is left
    // alone.
    if (before == nullptr || (!inaccessible && before->state == PinnedEntryState::Inaccessible)) {
      toPin.push_back(entry.id);
    } else if (inaccessible && before->state != PinnedEntryState::Inaccessible) {
      toStop.push_back(entry.id);
    }
  }
  for (const PinnedEntryInfo& entry : old) {
    if (!Contains(entries_, entry.id)) {
      toStop.push_back(entry.id);
    }
  }
  // The stops are awaited before the first start.
  StopPreloadersOf(toStop);
  for (const FileId& id : toPin) {
    StartPreloader(id, PreloadType::Pin);
  }
}

void PinningManager::OnFullSyncStarted() {
  ORVIK_LOG_NOTICE(logger_, "Sync started.");
  MutexLock lock(mutex_);
  SetPauseReason(PinningPauseReason::Sync, true);
  ApplyPauseState();
}

void PinningManager::OnFullSyncFinished() {
  // While the debug condition holds, the end of the sync is put off in steps of 100 ms. The mutex
  // is not yet taken, so other calls can go on meanwhile.
  while (ORVIK_DEBUG_CONDITION("PinningPauseFullSyncEnd")) {
    owner_.AwaitDelay(kSyncEndPollMs);
  }
  ORVIK_LOG_NOTICE(logger_, "Sync finished. Repinning all pinned data.");
  MutexLock lock(mutex_);
  SetPauseReason(PinningPauseReason::Sync, false);
  // The list is read again before the repin, since the sync may have changed it, and strictly, so
  // that ids without an entry are dropped. If another pause reason remains, ApplyPauseState stops
  // the preloads instead of repinning.
  ReloadPinnedEntries(true);
  ApplyPauseState();
}
