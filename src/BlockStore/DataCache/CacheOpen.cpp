// Open, recovery, upgrade and close of the cache engine. An open repairs
// what it finds unusable before it serves anything: an unclean stop or
// unreadable book-keeping is recovered from the page index and the data
// file, files of another cache are reset, files of an older format are
// upgraded; then the open is tried again.
#include <chrono>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Actors/CallAsync.h"
#include "Actors/SingleOperation.h"
#include "BlockStore/CacheStore/CacheRecords.h"
#include "BlockStore/CacheStore/InvalidationPersistence.h"
#include "BlockStore/CacheStore/TransactionKeyStore.h"
#include "BlockStore/DataCache/Cache.h"
#include "BlockStore/DataCache/CacheIdentity.h"
#include "BlockStore/DataCache/CacheInvalidator.h"
#include "BlockStore/DataCache/CacheTruncateRequest.h"
#include "BlockStore/DataCache/CacheUpdater.h"
#include "BlockStore/DataCache/TransactionScope.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/LogLevel.h"
#include "Common/Logging/LoggingSystem.h"
#include "DevSupport/DebugPointManager.h"
#include "Metadata/KvHelpers/FileMetadataOperation.h"
#include "Telemetry/V6/TelemetryClientBase.h"

namespace BlockStore {

namespace {

// With four pages each reserve of the pools gets one and two remain for general use. DoOpen never
// sizes the settings below this, and the upgrade grows a smaller data file to it.
constexpr uint64_t kMinimumPages = 4;
constexpr uint64_t kIntegrityLogInterval = 200000;

// Sent without waiting: the recovery does not depend on the telemetry.
void SendTelemetry(const ActorRef& telemetry, V6::TelemetryRecords records) {
  if (telemetry != nullptr) {
    SendCall(telemetry, &V6::TelemetryClientBase::SendRecords, std::move(records));
  }
}

// The dirty pages of a damaged index that are gone with it: the writes in
// them never reached the object store.
std::string DescribeLostPages(const PageDescriptors& pages) {
  std::ostringstream text;
  const char* separator = "";
  for (const PageDescriptor& page : pages) {
    // A modTime of 0 marks a clean page, which loses no write when it is dropped, so only dirty
    // pages are named. Without any, the text is "none".
    if (page.modTime == 0) {
      continue;
    }
    text << separator << "page " << page.pageId << " (object " << page.objectId.ToString() << ", block "
         << page.blockId << ")";
    separator = ", ";
  }
  const std::string lost = text.str();
  return lost.empty() ? "none" : lost;
}

}  // namespace

template <typename Work>
void Cache::InTransaction(Work&& work) {
  TransactionScope scope(*transaction_);
  work();
  scope.Commit();
}

// Each repair is tried at most once, in the order recover, reset, upgrade, with one more DoOpen
// after it, so a cache that stays unusable ends in false and not in a loop. For example, an
// unclean data file gives Recover, and the DoOpen after that may give Reset because the ids
// differ; if it gives Recover again, the result is false. On a cache already open the new settings
// are not looked at.
bool Cache::Open(const CacheSettings& settings, const CacheHelpers& helpers, bool reset) {
  if (opened_) {
    return true;
  }
  if (ORVIK_DEBUG_CONDITION("ForceCacheOpenFailure")) {
    return false;
  }
  ORVIK_LOG_DEBUG(logger_, "Trying to open cache with reset flag: " << (reset ? 1 : 0));
  deferredUpdateHelper_ = helpers.deferredUpdateHelper;
  fileNodeUpdater_ = helpers.fileNodeUpdater;
  resizeHelper_ = helpers.resizeHelper;
  invalidationScheduler_ = helpers.invalidationScheduler;
  allocator_->SetResizeHelper(resizeHelper_);
  allocator_->SetPageCountProvider(store_.get());
  settings_ = settings;

  OpenResult result = DoOpen(reset);
  if (result == OpenResult::Recover) {
    if (!Recover()) {
      return false;
    }
    result = DoOpen(reset);
  }
  if (result == OpenResult::Reset) {
    // DropDamagedRecords can ask for the reset before DoOpen has closed anything, so the close
    // runs here. When the ids asked for it, DoOpen has already closed once and this is the second
    // close, which DoClose must allow.
    DoClose();
    result = DoOpen(true);
  }
  if (result == OpenResult::Upgrade) {
    if (!Upgrade(helpers.upgradeHelper)) {
      return false;
    }
    result = DoOpen(reset);
  }
  if (result != OpenResult::Success) {
    return false;
  }
  // The invalidator reaches the cache through a weak reference. If no shared_ptr held the cache,
  // that reference would be empty and its transactions would throw.
  if (weak_from_this().expired()) {
    throw std::bad_weak_ptr();
  }
  // Known before the write-back starts: it must hold back the pages of a
  // truncation a crash cut off.
  CacheTruncateRequest::LoadRecorded(this);
  ResumableActor* owner = CurrentActor();
  resizeOperation_ = std::make_unique<SingleOperation>(owner);
  unpinAllOperation_ = std::make_unique<SingleOperation>(owner);
  updater_ = std::make_shared<CacheUpdater>(this);
  invalidator_ =
      std::make_shared<CacheInvalidator>(invalidationScheduler_, weak_from_this(), invalidationPersistence_.get(),
                                         CacheInvalidator::kDefaultBackendGetLimit);
  opened_ = true;
  updater_->EnableBackendWrites(settings_);
  invalidator_->Start();
  CarryOnRecordedTruncations();
  return true;
}

void Cache::CarryOnRecordedTruncations() {
  // The ids are copied because the map may change while a truncation is awaited; DoClose, for one,
  // clears it. A truncation that fails is logged and the next is still tried, so none of them
  // makes the open fail.
  std::vector<FileId> recorded;
  for (const auto& [fileId, truncation] : recordedTruncations_) {
    recorded.push_back(fileId);
  }
  for (const FileId& fileId : recorded) {
    try {
      CacheTruncateRequest::AwaitRecorded(this, fileId, CacheTruncateRequest::Reach::Applied);
    } catch (...) {
      ORVIK_LOG_ERROR(logger_, CurrentExceptionToString("The truncation of " + fileId.ToString() +
                                                            " that a stop cut off could not be carried out: ",
                                                        ExceptionDetails::Level::Detailed));
    }
  }
}

// For a closed cache only. An index that cannot be read gives false, so that unknown contents
// count as writes that could be lost.
bool Cache::HoldsNoDirtyPages() {
  if (opened_) {
    ORVIK_THROW(InvalidStateException("The cache is opened."));
  }
  try {
    PageDescriptors dirty;
    InTransaction([&] { dirty = mapper_->ListDirtyPages(); });
    return dirty.empty();
  } catch (...) {
    ORVIK_LOG_WARNING(logger_, CurrentExceptionToString("The page index could not be read for its dirty pages: ",
                                                        ExceptionDetails::Level::Original));
    return false;
  }
}

// Opens the data file, the page index and the pools, or returns the repair that Open has to run
// first. A failure to recreate the index gives ResetFailed, and an exception from a later step
// becomes Recover instead of reaching the caller. Once the data file has been tried, each outcome
// but Success passes through GuardedClose, so a repair starts from closed parts.
Cache::OpenResult Cache::DoOpen(bool reset) {
  if (reset) {
    try {
      pageIndexStore_->RecreateStore(PersistentKeyStore::ResourcePolicy::Recreate);
    } catch (...) {
      ORVIK_LOG_WARNING(logger_, CurrentExceptionToString("Failed to reset the cache on open: ",
                                                          ExceptionDetails::Level::Detailed));
      return OpenResult::ResetFailed;
    }
  }
  OpenResult result = OpenResult::Recover;
  try {
    if (!reset) {
      // Damaged records must be gone before the allocator and the mapper read the index. A reset
      // has just recreated the index, so the sweep is skipped then.
      result = DropDamagedRecords();
      if (result != OpenResult::Success) {
        return result;
      }
      result = OpenResult::Recover;
      bool listed = false;
      InTransaction(
          [&] { listed = pageIndexStore_->GetIterator(CacheRecords::FamilyRange("H"), nullptr)->IsValid(); });
      store_->SetPagesListed(listed);
    }
    ResumableActor* owner = CurrentActor();
    frontendLocks_ = std::make_unique<ObjectLockTable>(owner);
    backendLocks_ = std::make_unique<ObjectLockTable>(owner);
    const CacheVersion storeVersion = store_->Open(reset);
    if (!store_->WasClosedGracefully()) {
      // Caught below and turned into Recover, like any other error of this block.
      ORVIK_THROW(InvalidStateException("Cache store was not closed gracefully"));
    }
    const uint64_t pageSize = settings_.pageSize;
    // The data file's real size replaces the configured one. With pages of 65536 bytes, an empty
    // file gives 4 pages and 262144 bytes, while a file of 1000 pages keeps its 1000.
    settings_.configuredSize = std::max(store_->GetPageCount(), kMinimumPages) * pageSize;
    settings_.pageCount = settings_.configuredSize / pageSize;
    {
      TransactionScope scope(*transaction_);
      result = OpenPageIndex(reset, storeVersion);
      scope.Commit();
    }
    if (result == OpenResult::Success) {
      SetUpAvailablePages();
      if (resizeHelper_ != nullptr) {
        resizeHelper_->ScheduleResize(false);
      }
      return result;
    }
  } catch (...) {
    ORVIK_LOG_ERROR(logger_, CurrentExceptionToString("Unexpected error while opening the cache: ",
                                                      ExceptionDetails::Level::Detailed));
    result = OpenResult::Recover;
  }
  GuardedClose();
  return result;
}

// Sorts what the sweep found into four outcomes. A lost index with dropped pages is rolled back
// and gives Kept; a lost index without them gives Reset; damage that leaves the index usable gives
// Recover; no change gives Success. Only the first leaves the damaged records in place.
Cache::OpenResult Cache::DropDamagedRecords() {
  DamagedRecordSweep sweep;
  {
    TransactionScope scope(*transaction_);
    sweep = mapper_->DropDamagedRecords();
    if (sweep.indexLost && !sweep.droppedPages.empty()) {
      // A reset would lose acknowledged writes the object store lacks, and
      // nothing tells which cache they belong to: the index stays as it was
      // found, the damaged records in it, for the next open to judge again.
      scope.Rollback();
      ORVIK_LOG_ERROR(
          logger_, "The data cache's page index lost a record it depends on among "
                       << sweep.damagedRecords << " damaged records, and holds writes not yet uploaded: "
                       << DescribeLostPages(sweep.droppedPages)
                       << ". Its files are kept as they are, neither uploaded nor reset, and the cache "
                          "does not open. A reset of the cache (its \"on\" command) starts it over without them.");
      return OpenResult::Kept;
    }
    if (sweep.Changed() && !sweep.indexLost) {
      // The eviction order counts pages that may be gone now: it is rebuilt
      // by the recovery like the page index's totals.
      for (uint8_t index = 0; index <= 2; ++index) {
        pageIndexStore_->Delete(CacheRecords::EvictionStatKey(index).GetRange());
      }
    }
    scope.Commit();
  }
  if (sweep.indexLost) {
    ORVIK_LOG_WARNING(logger_, "The data cache's page index lost a record it depends on among "
                                   << sweep.damagedRecords
                                   << " damaged records and is reset: every block comes again from the object "
                                      "store. It held no dirty page.");
    return OpenResult::Reset;
  }
  if (!sweep.Changed()) {
    return OpenResult::Success;
  }
  ORVIK_LOG_WARNING(logger_, "The data cache's page index held "
                                 << sweep.damagedRecords << " damaged records: " << sweep.droppedPages.size()
                                 << " pages were dropped, their blocks come again from the object store. Dirty "
                                    "pages not yet uploaded, lost with them: "
                                 << DescribeLostPages(sweep.droppedPages) << ".");
  for (const PageDescriptor& page : sweep.droppedPages) {
    ORVIK_LOG_WARNING(logger_, "Removing inconsistent page " << page.pageId);
  }
  // Handed to Recover, which returns these pages to the allocator: the sweep has only taken them
  // out of the mapper's records.
  droppedPages_ = std::move(sweep.droppedPages);
  return OpenResult::Recover;
}

Cache::OpenResult Cache::OpenPageIndex(bool reset, CacheVersion storeVersion) {
  // The ids are settled before the allocator and the mapper open, so that these do not work on an
  // index that belongs to another cache. The allocator comes before the mapper, which needs the
  // version it found; that version and the data file's together decide whether an upgrade is due.
  switch (ResolveCacheId(reset, *cacheIdHolder_, *pageIndexStore_, &settings_.id, logger_)) {
    case CacheIdOutcome::Reset:
      return OpenResult::Reset;
    case CacheIdOutcome::Keep:
      return OpenResult::Kept;
    case CacheIdOutcome::Open:
      break;
  }
  const CacheVersion allocatorVersion = allocator_->Open(reset);
  mapper_->Open(reset, allocatorVersion);
  invalidationPersistence_->Open();
  return ShouldUpgrade(storeVersion, allocatorVersion) ? OpenResult::Upgrade : OpenResult::Success;
}

void Cache::SetUpAvailablePages() {
  const uint64_t pages = GetStorePageCount();
  const uint64_t locked = allocator_->GetLockedPageCount();
  // Held at 0, because the unsigned difference would wrap if more pages were locked than the file
  // has. With 100 pages and 85 locked, the pools share out 15.
  const uint64_t free = locked < pages ? pages - locked : 0;
  pools_.Open(CurrentActor(), pages, free, [this] { OnPagePoolEmpty(); });
  pools_.SetWaitTimeout(settings_.pageWaitTimeout);
  ORVIK_LOG_INFO(logger_,
                 "Opened cache with availablePages="
                     << CachePagePools::FreeUnits(pools_.AvailablePages()) << "/" << pools_.GetAvailablePagesTotal()
                     << " readReserve=" << CachePagePools::FreeUnits(pools_.ReadReserve()) << "/"
                     << pools_.GetReadReserveTotal() << " writeReserve="
                     << CachePagePools::FreeUnits(pools_.WriteReserve()) << "/" << pools_.GetWriteReserveTotal());
}

void Cache::Close() {
  if (!opened_) {
    return;
  }
  DoClose();
  opened_ = false;
}

void Cache::PersistForClose() {
  // The data file's clean mark tells the next open that the page index
  // matches the pages; the page index is written without a sync of its own,
  // so it must be made durable first, or a machine that stops after the
  // close leaves a clean-marked file beside a page index that lost writes.
  FlushPageIndex();
}

// The order matters. Waiters are woken with an exception first, then the background work is
// stopped so that it no longer changes the index while the totals are saved, then the index is
// made durable, and the data file is closed after that. A failed open comes here too, so the
// pools, the operations, the invalidator and the updater may not exist yet and are then skipped.
void Cache::DoClose() {
  if (pools_.IsOpen()) {
    pools_.RejectAllWaiting();
  }
  for (SingleOperation* operation : {resizeOperation_.get(), unpinAllOperation_.get()}) {
    if (operation != nullptr) {
      operation->Stop();
    }
  }
  // Moving the pointer out empties the member before Stop parks, so a call arriving meanwhile no
  // longer finds the invalidator, while the local reference keeps it alive.
  if (const std::shared_ptr<CacheInvalidator> invalidator = std::move(invalidator_)) {
    invalidator->Stop();
  }
  if (const std::shared_ptr<CacheUpdater> updater = std::move(updater_)) {
    updater->DisableBackendWrites();
  }
  recordedTruncations_.clear();
  InTransaction([this] {
    allocator_->Close();
    mapper_->Close();
    invalidationPersistence_->Close();
  });
  // The page index's totals are saved: from here until the store is closed,
  // nothing may change the index.
  ORVIK_DEBUG_POINT("Cache.Close.TotalsSaved");
  PersistForClose();
  store_->Close();
  frontendLocks_.reset();
  backendLocks_.reset();
}

// For paths that already have a failure to report: an exception from the close is logged and goes
// no further, so it cannot replace the first outcome. The rethrow serves only to pick out an
// InternalErrorException, which gets an error line besides the debug line written for every
// exception.
void Cache::GuardedClose() {
  try {
    DoClose();
  } catch (...) {
    const Logger& root = LoggingSystem::Instance();
    try {
      throw;
    } catch (const InternalErrorException& e) {
      ORVIK_LOG_ERROR(root, "InternalErrorException: " << GetExceptionMessage(e));
    } catch (...) {
    }
    ORVIK_LOG_DEBUG(root, CurrentExceptionToString("*** ", ExceptionDetails::Level::Detailed));
  }
}

// ---- Recovery ------------------------------------------------------------------

bool Cache::Recover() {
  // Rebuilds the book-keeping from the pages that pass the checks, then closes the parts in the
  // normal order, so that the DoOpen after it finds a data file that was closed gracefully. An
  // exception in the work is logged, and the result is false after a guarded close.
  ORVIK_LOG_WARNING(logger_, "Cache failed to open. Attempting to recover...");
  const ActorRef telemetry = CurrentActor()->FindActor("TelemetryClient");
  const auto start = std::chrono::steady_clock::now();
  {
    V6::TelemetryRecords records;
    records.Add("DataCache.Recovery.Status", "Started");
    SendTelemetry(telemetry, std::move(records));
  }
  bool recovered = false;
  try {
    ORVIK_DEBUG_POINT("Cache.Recover");
    const CacheStoreBase::PageVisitor storeCheck = store_->OpenForRecovery();
    CacheAllocatorBase::RecoveryVisitor allocatorCheck;
    InTransaction([&] {
      invalidationPersistence_->PerformConsistencyCheck();
      // The mapper needs the version found here. The visitor that comes with it may be empty,
      // which CheckRecoveredPage allows for.
      auto [version, visitor] = allocator_->OpenForRecovery();
      allocatorCheck = std::move(visitor);
      mapper_->OpenForRecovery(version);
      // The pages a damaged index lost go back to the allocator.
      PageDescriptors freed;
      // The list is taken out of the member, so a later recovery does not free the same pages
      // again. Pages beyond the end of the file are passed over, since the allocator no longer has
      // them.
      for (const PageDescriptor& page : std::exchange(droppedPages_, {})) {
        if (page.pageId < GetStorePageCount()) {
          freed.emplace_back().pageId = page.pageId;
        }
      }
      allocator_->DeleteDropped(freed);
    });
    const uint64_t pages = GetStorePageCount();
    const uint64_t free = allocator_->GetFreePageCount();
    const uint64_t used = free < pages ? pages - free : 0;
    ORVIK_LOG_WARNING(logger_, "Reconstructed cache pages stats: totalPages=" << pages << ". Checking integrity of "
                                                                              << used << " used pages.");
    checkedPages_ = 0;
    // The pages a data file gone or cut short cannot hold: their dirty ones
    // must never reach the object store, so they are named as lost.
    PageDescriptors unheld;
    const CacheStoreBase::PageVisitor heldCheck = [&](const PageDescriptor& page, bool dirty) {
      if (storeCheck(page, dirty)) {
        return true;
      }
      // Only pages refused by the data file's own check are noted. Those that fail a later check
      // are removed too, but are not reported as missing from the file.
      unheld.push_back(page);
      return false;
    };
    mapper_->VerifyPages(
        [&](const PageDescriptor& page, bool dirty) {
          return CheckRecoveredPage(heldCheck, allocatorCheck, page, dirty, used);
        },
        [this](const PageDescriptor& page) { RemoveInconsistentPage(page); });
    if (!unheld.empty()) {
      ORVIK_LOG_WARNING(logger_, "The data cache's data file lacks "
                                     << unheld.size()
                                     << " pages its page index lists: they were dropped, their blocks come again "
                                        "from the object store. Dirty pages not yet uploaded, lost with it: "
                                     << DescribeLostPages(unheld) << ".");
    }
    // Comes after the verification, so that the metadata is built only from dirty pages that
    // passed it and whose bytes can be loaded.
    PopulateLocalMetadata();
    InTransaction([this] {
      allocator_->Close();
      mapper_->Close();
    });
    PersistForClose();
    store_->Close();
    ORVIK_LOG_WARNING(logger_, "Cache recovered.");
    recovered = true;
  } catch (...) {
    ORVIK_LOG_ERROR(logger_,
                    CurrentExceptionToString("Failed to recover the cache: ", ExceptionDetails::Level::Detailed));
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  ORVIK_LOG_WARNING(logger_, "Recovery" << (recovered ? "" : " attempt") << " took " << seconds << " seconds.");
  {
    V6::TelemetryRecords records;
    records.Add("DataCache.Recovery.Status", recovered ? "Completed" : "Failed");
    records.Add("DataCache.Recovery.ElapsedSeconds", std::to_string(seconds));
    SendTelemetry(telemetry, std::move(records));
  }
  if (!recovered) {
    GuardedClose();
  }
  return recovered;
}

// False has the page removed. The data file's check comes first, and a page it refuses is not
// shown to the allocator's check.
bool Cache::CheckRecoveredPage(const CacheStoreBase::PageVisitor& storeCheck,
                               const CacheAllocatorBase::RecoveryVisitor& allocatorCheck, const PageDescriptor& page,
                               bool dirty, uint64_t usedPages) {
  if (++checkedPages_ % kIntegrityLogInterval == 0) {
    ORVIK_LOG_INFO(logger_, "Performing integrity check for page " << checkedPages_ << " of " << usedPages);
  }
  if (!storeCheck(page, dirty) || (allocatorCheck && !allocatorCheck(page, dirty))) {
    return false;
  }
  if (page.objectId.IsNil() || page.pageId == PageDescriptor::kNoPage || page.blockId == PageDescriptor::kNoBlock ||
      page.storedBytes == PageDescriptor::kUnknownSize) {
    ORVIK_LOG_WARNING(logger_, "Cache page failed basic consistency check: " << page);
    return false;
  }
  // The two must agree both ways: a page listed as dirty with modTime 0 fails, and so does a page
  // listed as clean with modTime 5.
  if (dirty != (page.modTime != 0)) {
    ORVIK_LOG_WARNING(logger_, "Dirty page " << page << " has no modification time. Considered invalid.");
    return false;
  }
  return true;
}

void Cache::RemoveInconsistentPage(const PageDescriptor& page) {
  // One transaction covers both changes, so a stop in between cannot leave a page that is free in
  // the allocator and still listed by the mapper.
  InTransaction([&] {
    ORVIK_LOG_WARNING(logger_, "Removing inconsistent page " << page.pageId);
    PageDescriptor freed;
    freed.objectId = FileId();
    freed.pageId = page.pageId;
    freed.checksum.clear();
    freed.version = Version();
    // A page beyond the end of a data file cut short is none of the
    // allocator's: its recovery dropped it with the file's tail.
    if (page.pageId < GetStorePageCount()) {
      allocator_->DeleteDropped({freed});
    }
    mapper_->RemoveInconsistentPage(page);
  });
}

void Cache::PopulateLocalMetadata() {
  // Without an updater nothing is cleared either. Otherwise the local metadata is emptied and
  // built again from the dirty pages alone, so nothing outdated survives beside them. The data
  // file and the mapper must be open, as the pages are listed from one and loaded from the other.
  if (fileNodeUpdater_ == nullptr) {
    return;
  }
  ORVIK_LOG_INFO(logger_, "Clearing local metadata...");
  fileNodeUpdater_->ClearLocalMetadata();
  ORVIK_LOG_INFO(logger_, "Updating local metadata from unflushed cache pages.");
  std::vector<PageDescriptor> latest;
  mapper_->TraverseDirtyObjects([&](const PageDescriptor& page) { latest.push_back(page); });
  for (const PageDescriptor& page : latest) {
    BlockBuffer buffer;
    store_->Load(page.pageId, 0, &buffer.AllocateRawBuffer(page.storedBytes));
    Block block(page.blockId, std::move(buffer));
    FileMetadataOperation operation;
    block.GetMetadataAttribute(&operation);
    fileNodeUpdater_->UpdateLocalMetadata(page.objectId, operation);
  }
}

// ---- Upgrade ----------------------------------------------------------------------

bool Cache::Upgrade(CacheUpgradeHelper* upgradeHelper) {
  // DoOpen closed everything before it returned Upgrade, so the parts are opened again for the
  // steps and then closed in the usual order for the DoOpen that follows.
  const CacheVersion from = store_->Open(false);
  InTransaction([this] {
    const CacheVersion allocatorVersion = allocator_->Open(false);
    mapper_->Open(false, allocatorVersion);
  });
  RunUpgradeSteps(from, upgradeHelper);
  InTransaction([this] {
    allocator_->Close();
    mapper_->Close();
  });
  PersistForClose();
  store_->Close();
  return true;
}

void Cache::RunUpgradeSteps(CacheVersion from, CacheUpgradeHelper* upgradeHelper) {
  // The steps add up with the age of the files: version 1 gets the size, metadata and index steps,
  // version 2 the metadata and index steps, version 3 the index step alone. Anything above 3 is
  // left as it is.
  if (from > 3) {
    return;
  }
  ORVIK_LOG_NOTICE(logger_, "Upgrading the data cache from version " << from << " to version " << kCurrentVersion);
  ORVIK_LOG_NOTICE(logger_, "Upgrading to pinned pages support.");
  if (GetStorePageCount() < kMinimumPages) {
    ORVIK_LOG_NOTICE(logger_, "Expanding physical cache size to use at least " << kMinimumPages << " pages.");
    store_->Resize(kMinimumPages);
  }
  if (from < 2 && upgradeHelper != nullptr) {
    upgradeHelper->ApplyUpgradedSize(from, store_->GetCapacity());
    ORVIK_LOG_NOTICE(logger_, "Upgraded cache size configuration.");
  }
  if (from < 3) {
    PopulateLocalMetadata();
    ORVIK_LOG_NOTICE(logger_, "Upgraded local metadata persistence.");
  }
  InTransaction([&] {
    allocator_->Upgrade(from);
    mapper_->Upgrade();
  });
  // Written last: if a step before it throws, the data file still carries its old version and does
  // not pass for an upgraded one.
  store_->UpdateVersion();
  ORVIK_LOG_NOTICE(logger_, "Data cache was upgraded to version " << kCurrentVersion << ".");
}

}  // namespace BlockStore
