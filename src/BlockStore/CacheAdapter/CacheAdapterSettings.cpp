// The data cache actor's settings: their application, the cache's sizing
// and resizing, and its location.
#include "BlockStore/CacheAdapter/CacheAdapter.h"

#include <exception>
#include <utility>

#include <boost/filesystem/operations.hpp>
#include <boost/numeric/conversion/cast.hpp>
#include <boost/system/error_code.hpp>

#include "Actors/ActorCall.h"
#include "Actors/ActorHost.h"
#include "Actors/ActorState.h"
#include "Actors/LocalActorRef.h"
#include "BlockStore/CacheAdapter/Internal/CacheAdapterInternal.h"
#include "BlockStore/Common/MetadataOperationUtils.h"
#include "BlockStore/DataCache/Cache.h"
#include "BlockStore/DataCache/CacheUpdater.h"
#include "BlockStore/DataCache/InvalidationIntervalsRequest.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Profile/EventTracerManager.h"
#include "Common/Profile/Profiler.h"
#include "Common/Utils/ScopedAction.h"
#include "Common/Utils/TextUtils.h"
#include "ConfigManager/ConfigManagerBase.h"
#include "DevSupport/DebugPointManager.h"
#include "Metadata/FileNodeManager.h"
#include "ObjectStore/ObjectStoreScheduler/ObjectStoreScheduler.h"

namespace BlockStore {

namespace {

// The Size setting counts in this unit, while Capacity and the sizes inside the cache are in
// bytes.
constexpr uint64_t kMiB = 1048576;
/// A resize requested without delay goes ahead of normal traffic.
constexpr MessagePriority kResizePriority = 5;

// Compares the text of the normalized paths without touching the disk. "/data/./cache" equals
// "/data/cache", but a symbolic link and its target count as different.
bool IsSamePath(const std::string& a, const std::string& b) {
  return boost::filesystem::path(a).lexically_normal() == boost::filesystem::path(b).lexically_normal();
}

// The overload with an error code makes a missing or unreadable path answer false instead of
// throwing.
bool IsDirectory(const boost::filesystem::path& path) {
  boost::system::error_code error;
  return boost::filesystem::is_directory(path, error);
}

/// The message and status key of each resize status.
const std::pair<std::string, std::string>& ResizeStatusTexts(CacheResizeStatus status) {
  // The rows are picked by the numeric value of the status, so they must follow the order of
  // CacheResizeStatus. Being static, the table can be returned by reference.
  static const std::pair<std::string, std::string> kTexts[] = {
      {"", ""},
      {"Shrinking cache down to configured size...", "Cache.Size.Shrinking"},
      {"Cannot shrink cache due to 'pinned' data or disconnected cloud backend.", "Cache.Size.RetryShrink"},
      {"Compacting cache down to configured size...", "Cache.Size.Compact"},
      {"Not enough disk space to expand the cache.", "Cache.Size.NoSpace"},
  };
  const auto index = static_cast<size_t>(status);
  // A status beyond the table falls back to the empty row, which MakeApplyStatus reads as no
  // failure.
  return index < std::size(kTexts) ? kTexts[index] : kTexts[0];
}

// An empty message means success, and restartNeeded is independent of it: a move that merely waits
// for a restart has no error text but still sets the flag.
Config::ConfigApplyStatus MakeApplyStatus(const std::pair<std::string, std::string>& texts, bool restartNeeded) {
  Config::ConfigApplyStatus status;
  if (!texts.first.empty()) {
    status.failed = true;
    status.errorMessage = texts.first;
    status.errorCode = texts.second;
  }
  status.restartNeeded = restartNeeded;
  return status;
}

}  // namespace

using CacheAdapterInternal::FullName;
using CacheAdapterInternal::kTarget;

// ---- Settings, sizing and location ---------------------------------------------------------

void CacheAdapter::ApplySettings(const Config::SettingList& settings) {
  // Settings of other targets and unknown names are skipped, so a mixed list may be passed. Most
  // branches only store a value for later use; Enabled, for one, does not itself open or close the
  // cache. Size and Capacity write the same field, so the later one in the list wins.
  for (const Config::Setting& setting : settings) {
    if (setting.target != kTarget) {
      continue;
    }
    const std::string& name = setting.name;
    if (name == "Enabled") {
      settings_.enabled = setting.GetBool();
    } else if (name == "UploadDelay") {
      settings_.uploadDelay = setting.GetUInt32();
    } else if (name == "ScheduleUploadInterval") {
      settings_.scheduleUploadInterval = setting.GetUInt32();
    } else if (name == "PageIndexFlushInterval") {
      settings_.pageIndexFlushInterval = setting.GetUInt32();
    } else if (name == "RetryResizeInterval") {
      settings_.retryResizeInterval = setting.GetUInt32();
    } else if (name == "Size") {
      // Widened to 64 bits before the multiplication: a Size of 8192 gives 8589934592 bytes, which
      // 32 bits could not hold.
      SetConfiguredSize(uint64_t{setting.GetUInt32()} * kMiB);
    } else if (name == "Capacity") {
      SetConfiguredSize(setting.GetUInt64());
    } else if (name == "Location") {
      settings_.location = setting.GetStringValue();
      // The old status described the previous location and would otherwise be reported against the
      // new one.
      locationStatus_ = {};
    } else if (name == "LocationEffective") {
      settings_.locationEffective = setting.GetStringValue();
    } else if (name == "Id") {
      settings_.id = setting.GetStringValue();
    }
  }
}

void CacheAdapter::SetConfiguredSize(uint64_t bytes) {
  // Never less than four pages. With a page size of 1 MiB, a request for 1 MiB becomes 4 MiB and 4
  // pages, while 10.5 MiB is kept as the configured size and gives 10 pages, because the division
  // rounds down.
  settings_.configuredSize = std::max(bytes, 4 * settings_.pageSize);
  settings_.pageCount = settings_.configuredSize / settings_.pageSize;
  if (IsCacheEnabled()) {
    // The resize runs as a separate call to the actor. A cache that is not enabled just keeps the
    // new numbers in its settings.
    ScheduleResizeAfter(0);
  }
  ORVIK_LOG_INFO(logger_, "Reconfigured cache size to " << FormatSizeWithUnit(settings_.configuredSize) << " with "
                                                        << settings_.pageCount << " pages.");
}

// Reports what is in effect, not what was asked for: the engine's real size while enabled, and the
// location in use even when a move is pending.
Config::EffectiveConfigMap CacheAdapter::GetSettings() {
  Config::EffectiveConfigMap map;
  if (IsCacheEnabled()) {
    const uint64_t size = cache_->GetSize();
    Config::AddSettingEntry(map, kTarget, "Size",
                            TupleElement(boost::numeric_cast<uint32_t>((size + kMiB - 1) / kMiB)), std::nullopt);
    Config::AddSettingEntry(map, kTarget, "Capacity", TupleElement(size), std::nullopt);
  } else {
    Config::GetSettingEntry(map, kTarget, "Size");
    Config::GetSettingEntry(map, kTarget, "Capacity");
  }
  Config::AddSettingEntry(map, kTarget, "Location", TupleElement(settings_.locationEffective), std::nullopt);
  Config::AddSettingEntry(map, kTarget, "Id", TupleElement(settings_.id), std::nullopt);
  return map;
}

// Lists only settings with something to tell: a resize that has a status, and a location that
// differs from the one in use. The location asks for a restart because the move happens while the
// cache is being enabled.
std::vector<std::pair<std::string, Config::ConfigApplyStatus>> CacheAdapter::GetExtraSettings() {
  std::vector<std::pair<std::string, Config::ConfigApplyStatus>> statuses;
  if (cache_ != nullptr && cache_->GetLastResizeStatus() != CacheResizeStatus::None) {
    statuses.emplace_back(FullName("Size"),
                          MakeApplyStatus(ResizeStatusTexts(cache_->GetLastResizeStatus()), false));
  }
  if (IsRelocationPending()) {
    statuses.emplace_back(FullName("Location"), MakeApplyStatus(locationStatus_, true));
  }
  return statuses;
}

void CacheAdapter::ScheduleResize(bool /*reclaim*/) { ScheduleResizeAfter(0); }

void CacheAdapter::ScheduleResizeAfter(uint64_t delayMilliseconds) {
  // At most one resize is outstanding. Several size changes in a row lead to one
  // ApplyConfiguredSize, which works with the size valid when it runs.
  if (resizePending_) {
    return;
  }
  resizePending_ = true;
  if (delayMilliseconds == 0) {
    static_cast<void>(MakeQueryCall(*this, kResizePriority, Self(), &CacheControl::ApplyConfiguredSize));
  } else {
    static_cast<void>(CallAsyncDelayed(*this, GetCurrentPriority(), static_cast<int64_t>(delayMilliseconds), Self(),
                                       &CacheControl::ApplyConfiguredSize));
  }
}

void CacheAdapter::ApplyConfiguredSize() {
  // Cleared first, because the retry below goes through ScheduleResizeAfter, which would return at
  // once if the flag were still set.
  resizePending_ = false;
  if (cache_ == nullptr) {
    return;
  }
  std::shared_ptr<Cache> cache = cache_;
  const CacheResizeStatus status = cache->ApplyConfiguredSize();
  // A compaction is carried on right away. Pinned data, a disconnected backend or a full disk need
  // time to change, so those cases try again after the retry interval, and again for as long as
  // the status stays the same.
  if (status == CacheResizeStatus::Compact) {
    cache->ContinueContraction();
  } else if (status == CacheResizeStatus::RetryShrink || status == CacheResizeStatus::NoSpace) {
    ScheduleResizeAfter(settings_.retryResizeInterval);
  }
}

// If reclaiming space removed pins, the observer is asked to set them again.
void CacheAdapter::OnReclaimFinished(bool unpinned) {
  if (unpinned) {
    RepinAll();
  }
}

// Decides whether the page store should grow: either the engine reports page pressure, or less
// than kGrowthReserve is left between the initialized pages and the store's end. The output is
// written only when the answer is true, and the pointer may be null.
bool CacheAdapter::IsResizeNeeded(uint64_t initializedPages, uint64_t storePages, uint64_t* newPageCount) {
  const uint64_t pageSize = settings_.pageSize;
  // Growth goes one reserve at a time, capped by the configured page count. If the reserve were 8
  // pages, a store of 100 pages with 95 initialized would expand, as 100 < 95 + 8, to 108 pages,
  // or to 104 if that were the configured count.
  const uint64_t target = std::min(storePages + kGrowthReserve / pageSize, settings_.pageCount);
  bool expand = cache_ != nullptr && cache_->IsUnderPagePressure();
  if (!expand) {
    expand = storePages * pageSize < initializedPages * pageSize + kGrowthReserve;
  }
  if (expand && newPageCount != nullptr) {
    *newPageCount = target;
  }
  return expand;
}

// On failure it logs, returns false and leaves both outputs untouched. The free value is the space
// available to an unprivileged process, which can be less than all free blocks.
bool CacheAdapter::GetDiskSpace(uint64_t* freeBytes, uint64_t* totalBytes) {
  boost::system::error_code error;
  const boost::filesystem::space_info space = boost::filesystem::space(factory_->GetCacheDirectory(), error);
  if (error) {
    ORVIK_LOG_WARNING(logger_, "Cannot get disk space information! Reason: " << error.message());
    return false;
  }
  *freeBytes = space.available;
  *totalBytes = space.capacity;
  return true;
}

void CacheAdapter::LogDiskSpace() {
  uint64_t available = 0;
  uint64_t total = 0;
  // A cache in memory has no directory whose disk could be measured.
  if (!settings_.inMemory && GetDiskSpace(&available, &total)) {
    ORVIK_LOG_NOTICE(
        logger_, "Available disk space: " << FormatSizeWithUnit(available) << " / " << FormatSizeWithUnit(total));
  }
}

// Reads the engine directly, so cache_ must be set.
void CacheAdapter::LogCacheSizes() {
  ORVIK_LOG_NOTICE(logger_, "Configured size: "
                                << FormatSizeWithUnit(settings_.configuredSize)
                                << ", running with effective size: " << FormatSizeWithUnit(cache_->GetSize())
                                << " and with size on disk: " << FormatSizeWithUnit(cache_->GetInitializedSize()));
}

// Carries the capacity of an older cache over into the local Size setting, so that an upgrade does
// not change its size. Without a configuration manager it does nothing.
void CacheAdapter::ApplyUpgradedSize(CacheVersion oldVersion, uint64_t capacityBytes) {
  if (configManager_ == nullptr) {
    return;
  }
  Config::Setting current;
  static_cast<void>(AwaitCall(*this, GetCurrentPriority(), configManager_, &ConfigManagerBase::GetSetting,
                              std::string(kTarget), std::string("Size"),
                              ConfigManagerBase::GetSettingScope::Effective, &current));
  // Rounds up so the setting never falls below the old capacity: 10485761 bytes, one more than 10
  // MiB, become 11.
  const uint32_t sizeMiB = boost::numeric_cast<uint32_t>((capacityBytes + kMiB - 1) / kMiB);
  // An effective value that already matches needs no local entry; an empty one is written.
  if (!current.IsEmpty() && current.GetUInt32() == sizeMiB) {
    return;
  }
  ORVIK_LOG_NOTICE(logger_, "When upgrading, the size of the cache with version "
                                << oldVersion << " (" << FormatSizeWithUnit(capacityBytes)
                                << ") will be configured as local DataCache.Size setting .");
  WriteLocalSetting(Config::Setting(FullName("Size"), sizeMiB));
}

// Needs a configuration manager; each caller here checks for one first.
void CacheAdapter::WriteLocalSetting(const Config::Setting& setting) {
  AwaitCall(*this, GetCurrentPriority(), configManager_, &ConfigManagerBase::SetLocalConfig,
            Config::SettingList{setting});
}

bool CacheAdapter::IsRelocationPending() const {
  return !IsSamePath(settings_.location, settings_.locationEffective);
}

// Checks existence before write access, so that each failure gets its own message and key. The
// reason stays in locationStatus_, from where GetExtraSettings reports it. An empty location
// passes without a check.
bool CacheAdapter::ValidateLocation(const std::string& location) {
  if (location.empty()) {
    return true;
  }
  if (!IsDirectory(location)) {
    locationStatus_ = {"The user specified cache location " + location +
                           " does not exist. Specify an existing location and try again.",
                       "Cache.Location.NotFound"};
    ORVIK_LOG_WARNING(logger_, locationStatus_.first);
    return false;
  }
  if (!IsWritableDirectory(location)) {
    locationStatus_ = {"The user specified cache location is not writable.", "Cache.Location.ReadOnly"};
    ORVIK_LOG_WARNING(logger_, locationStatus_.first);
    return false;
  }
  return true;
}

// Runs before the engine is made and stops the start by throwing when the location in use cannot
// serve. A policy of ResetLocation skips these checks and clears the settings instead.
void CacheAdapter::HandleCacheLocation() {
  if (resetPolicy_ == CacheResetPolicy::ResetLocation) {
    ResetLocationSettings();
    return;
  }
  if (!ValidateLocation(settings_.locationEffective)) {
    ORVIK_THROW(CacheLocationUnreachableException(
        "The cache location " + settings_.locationEffective +
        " does not exist or has no write permissions. If you are using an external drive for your Orvik cache, make "
        "sure it is connected and try again."));
  }
  // The cache directory itself is demanded only for an explicit location, with no move pending and
  // when the flag asks for it. In the other cases a missing directory does not stop the start.
  if (settings_.locationEffective.empty() || IsRelocationPending() || !requireCacheDirExists_) {
    return;
  }
  const boost::filesystem::path directory = factory_->ResolveCacheDirectory(settings_.locationEffective);
  if (!IsDirectory(directory)) {
    const std::string message = "Missing cache dir at location: " + directory.string();
    ORVIK_LOG_WARNING(logger_, message);
    ORVIK_THROW(CacheDirMissingException(message));
  }
}

// The wanted location is always forgotten, but the effective one only if it fails validation, so a
// cache in a usable place is not abandoned.
void CacheAdapter::ResetLocationSettings() {
  if (configManager_ == nullptr) {
    return;
  }
  AwaitCall(*this, GetCurrentPriority(), configManager_, &ConfigManagerBase::DeleteLocalConfig,
            std::vector<std::string>{FullName("Location")});
  if (!ValidateLocation(settings_.locationEffective)) {
    AwaitCall(*this, GetCurrentPriority(), configManager_, &ConfigManagerBase::DeleteLocalConfig,
              std::vector<std::string>{FullName("LocationEffective")});
  }
}

// Moves the opened cache to the wanted location. True means an engine is open, whether moved or
// left in place; a refused move therefore also returns true, with the reason in locationStatus_
// where there is one. False comes only from a failed reopening at the old place, and EnableCache
// then leaves the cache disabled.
bool CacheAdapter::HandleCacheRelocation() {
  if (configManager_ == nullptr || !IsRelocationPending()) {
    return true;
  }
  // A move starts with an empty directory and deletes the old one, so data not yet uploaded would
  // be lost.
  if (cache_->GetMapper().GetDirtyBytes() != 0) {
    locationStatus_ = {"Cannot change cache location with dirty data.", "Cache.Location.DirtyData"};
    ORVIK_LOG_NOTICE(logger_, locationStatus_.first);
    return true;
  }
  if (!ValidateLocation(settings_.location)) {
    return true;
  }
  ORVIK_LOG_NOTICE(logger_, "Performing cache relocation");
  const boost::filesystem::path newDirectory = factory_->ResolveCacheDirectory(settings_.location);
  const boost::filesystem::path oldDirectory = factory_->GetCacheDirectory();
  // Two different settings can resolve to one directory, for instance an empty location and the
  // default path written out. Only the setting changes then; going on would have
  // PrepareNewLocation delete the directory of the running cache.
  if (newDirectory.lexically_normal() == oldDirectory.lexically_normal()) {
    WriteLocalSetting(Config::Setting(FullName("LocationEffective"), settings_.location));
    settings_.locationEffective = settings_.location;
    ORVIK_LOG_DEBUG(logger_, "Setting the default cache location explicitly");
    return true;
  }
  // Done while the old engine is still open, so a failure here costs nothing.
  if (!PrepareNewLocation(newDirectory)) {
    return true;
  }
  // The old engine lets go of its files before the new one is made.
  cache_->Close();
  std::string failure;
  try {
    factory_->SetLocation(settings_.location);
    CreateCache();
    if (!OpenCache(CacheResetPolicy::Keep)) {
      failure = "the cache could not be opened there";
    }
  } catch (...) {
    failure = CurrentExceptionToString("", ExceptionDetails::Level::Original);
  }
  if (!failure.empty()) {
    // Outside the handler: opening awaits, and a call must not park while it
    // handles an exception. The old cache, its files untouched, opens again
    // where it was; what the failed one made in the new place goes.
    locationStatus_ = {"Unable to move the cache to the new location: " + failure + ". It stays where it was.",
                       "Cache.Location.OpenFailed"};
    ORVIK_LOG_WARNING(logger_, locationStatus_.first);
    // The failure may have come before or after the new engine was made, hence the null test. It
    // is closed and released before its directory is removed.
    if (cache_ != nullptr) {
      cache_->Close();
    }
    cache_.reset();
    boost::system::error_code error;
    boost::filesystem::remove_all(newDirectory, error);
    // The factory still points at the new place and must be turned back before CreateCache.
    factory_->SetLocation(settings_.locationEffective);
    CreateCache();
    return OpenCache(CacheResetPolicy::Keep);
  }
  // The setting is saved before the old directory goes. A stop in between leaves a stale folder
  // behind, not a setting that names a deleted cache.
  WriteLocalSetting(Config::Setting(FullName("LocationEffective"), settings_.location));
  settings_.locationEffective = settings_.location;
  boost::system::error_code error;
  boost::filesystem::remove_all(oldDirectory, error);
  if (error) {
    // Leftover files do not undo the move, so this is only logged.
    ORVIK_LOG_WARNING(logger_, "Error while removing old cache folder: " << error.message());
  }
  return true;
}

// Clears the target directory so that the new cache starts empty. A directory that is absent, or
// whose existence cannot be determined, counts as ready, and a real problem then shows when the
// cache is opened there.
bool CacheAdapter::PrepareNewLocation(const boost::filesystem::path& directory) {
  boost::system::error_code error;
  if (!boost::filesystem::exists(directory, error) || error) {
    return true;
  }
  // Deletes the directory with everything in it, so the caller must pass the resolved cache
  // directory, not the location the user chose.
  boost::filesystem::remove_all(directory, error);
  if (error) {
    locationStatus_ = {"Unable to clean up and use the new cache location.\nProblem deleting folder " +
                           directory.string() + "\nSystem error: " + error.message(),
                       "Cache.Location.Occupied"};
    ORVIK_LOG_WARNING(logger_, locationStatus_.first);
    return false;
  }
  ORVIK_LOG_NOTICE(logger_, "Cleaned up old cache from " << directory);
  return true;
}

}  // namespace BlockStore
