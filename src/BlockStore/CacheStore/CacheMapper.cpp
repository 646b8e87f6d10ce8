#include "BlockStore/CacheStore/CacheMapper.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "BlockStore/CacheStore/CacheRecords.h"
#include "BlockStore/CacheStore/PageNumberWalk.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/GuardedExecution.h"
#include "Common/Profile/Profiler.h"
#include "Common/Tuple/ConstTuple.h"
#include "Common/Utils/TextUtils.h"

namespace BlockStore {

namespace R = CacheRecords;

namespace {

std::unique_ptr<KeyStoreIterator> Walk(KeyStore& store, const KeyRange& range) {
  return store.GetIterator(range, nullptr);
}

std::string Bytes(MemRange range) {
  return range.IsEmpty() ? std::string() : std::string(range.Data(), range.Size());
}

MemRange View(const std::string& bytes) { return MemRange(bytes.data(), bytes.size()); }

bool SameBytes(MemRange a, MemRange b) {
  return a.Size() == b.Size() && (a.Size() == 0 || std::memcmp(a.Data(), b.Data(), a.Size()) == 0);
}

// Whether the store's direct search finds the key holding exactly these
// bytes; a search it does not answer is no.
bool Holds(const KeyStore& store, MemRange key, MemRange value) {
  const std::optional<MemRange> held = store.FindInPlace(key, nullptr);
  return held.has_value() && SameBytes(*held, value);
}

}  // namespace

CacheMapper::CacheMapper(std::shared_ptr<KeyStore> keyStore, std::shared_ptr<CacheTransactionContext> context,
                         CacheObserver* observer, std::function<uint64_t()> clock)
    : logger_("DataCache.PageMapper"),
      clock_(std::move(clock)),
      modTimes_(std::make_unique<ModTimeProvider>(0, clock_)),
      keyStore_(std::move(keyStore)),
      context_(std::move(context)),
      observer_(observer) {
  context_->AddListener(&dirtyBytes_);
  context_->AddListener(&cachedBytes_);
  context_->AddListener(&pinnedPages_);
}

CacheMapper::~CacheMapper() {
  context_->RemoveListener(&pinnedPages_);
  context_->RemoveListener(&cachedBytes_);
  context_->RemoveListener(&dirtyBytes_);
}

uint64_t CacheMapper::GetModTime() { return modTimes_->GetModTime(); }

void CacheMapper::Open(bool reset, const uint32_t& formatVersion) {
  if (opened_) {
    ORVIK_THROW(InvalidStateException("CacheMapper is already opened."));
  }
  ++pageRecordChanges_;
  KeyStore& store = *keyStore_;
  bool fresh = false;
  if (!store.Exists(R::MapperStatKey(0).GetRange(), nullptr)) {
    store.Put(R::MapperStatKey(0).GetRange(), MemRange());
    fresh = true;
  }
  const bool wipe = fresh || reset;
  if (wipe) {
    dirtyBytes_.value = 0;
    cachedBytes_.value = 0;
    pinnedPages_.value = 0;
    modTimes_ = std::make_unique<ModTimeProvider>(0, clock_);
    for (const char* family : {"A", "SN", "H", "D", "O", "T"}) {
      auto walk = Walk(store, R::FamilyRange(family));
      for (; walk->IsValid(); walk->MoveNext()) {
        store.Delete(walk->Key());
      }
    }
  } else {
    // Read everything before changing anything: a missing total (an unclean
    // stop) must leave the mapper as it was.
    MutableBuffer buffer;
    const auto read = [&](uint8_t index) {
      return R::ReadRawUInt64(store.Get(R::MapperStatKey(index).GetRange(), &buffer, nullptr));
    };
    const uint64_t dirty = read(1);
    const uint64_t cached = read(2);
    const uint64_t pinned = formatVersion > 3 ? read(3) : 0;
    uint64_t lastModTime = 0;
    auto newest = store.GetReverseIterator(R::FamilyRange("T"), nullptr);
    if (newest->IsValid()) {
      uint64_t pageId = 0;
      R::DecodeDirtyOrderKey(newest->Key(), &lastModTime, &pageId);
    }
    dirtyBytes_.value = static_cast<long>(dirty);
    cachedBytes_.value = static_cast<long>(cached);
    pinnedPages_.value = pinned;
    modTimes_ = std::make_unique<ModTimeProvider>(lastModTime, clock_);
    for (uint8_t index = 1; index <= 3; ++index) {
      store.Delete(R::MapperStatKey(index).GetRange());
    }
  }
  ORVIK_LOG_INFO(logger_, "CacheMapper opened with reset=" << (wipe ? 1 : 0) << ", dirtyBytes=" << dirtyBytes_.value
                                                           << ", cachedBytes=" << cachedBytes_.value
                                                           << ", pinnedPages=" << pinnedPages_.value
                                                           << ", lastModTime=" << modTimes_->GetModTime());
  opened_ = true;
}

void CheckEqualPages(const PageDescriptor& a, const PageDescriptor& b) {
  if (a.objectId == b.objectId && a.snapshotId == b.snapshotId && a.blockId == b.blockId && a.pageId == b.pageId &&
      a.storedBytes == b.storedBytes) {
    return;
  }
  ORVIK_THROW(InvalidStateException("Mapper found inconsistency between physical and page layouts. "), ToString(a),
              ToString(b));
}

void CacheMapper::OpenForRecovery(const uint32_t& formatVersion) {
  ExecuteGuarded([&] { Open(false, formatVersion); }, [this](const std::string& /*failure*/) { Recover(); },
                 ExceptionDetails::Level::Detailed);
}

void CacheMapper::Recover() {
  if (opened_) {
    ORVIK_THROW(InvalidStateException("CacheMapper is already opened."));
  }
  ORVIK_LOG_WARNING(logger_, "Mapper ReOpen failed. Doing a thorough recovery.");
  // Pages whose size is not known yet count in no total, as everywhere else
  // in the index, so the rebuilt totals are those a clean close saves.
  cachedBytes_.value = 0;
  for (const char* family : {"A", "SN"}) {
    auto walk = Walk(*keyStore_, R::FamilyRange(family));
    for (; walk->IsValid(); walk->MoveNext()) {
      PageDescriptor page;
      const ExtendedObjectId object = R::DecodeObjectRecordObject(walk->Key());
      page.objectId = object.objectId;
      page.snapshotId = object.snapshotId;
      page.blockId = R::DecodeObjectRecordBlock(walk->Key());
      R::DecodeObjectRecordValue(walk->Value(), &page);
      CheckEqualPages(page, LookupPage(page.pageId));
      if (page.storedBytes != PageDescriptor::kUnknownSize) {
        cachedBytes_.value += page.storedBytes;
      }
    }
  }
  ValidatePhysicalLayout();
  RecoverDirtyPages();
  ORVIK_LOG_INFO(logger_, "Recovered stats: dirtyBytes=" << dirtyBytes_.value << " cachedBytes="
                                                         << cachedBytes_.value << " modTime=" << GetModTime());
  opened_ = true;
}

void CacheMapper::ValidatePhysicalLayout() {
  uint64_t pinned = 0;
  long physical = 0;
  MutableBuffer buffer;
  auto walk = Walk(*keyStore_, R::FamilyRange("H"));
  for (; walk->IsValid(); walk->MoveNext()) {
    const PageDescriptor stored = R::DecodePageRecord(R::DecodePageRecordPageId(walk->Key()), walk->Value());
    pinned += stored.pinned ? 1 : 0;
    PageDescriptor fromObject = stored;
    R::DecodeObjectRecordValue(
        keyStore_->Get(R::ObjectRecordKey(stored.objectId, stored.snapshotId, stored.blockId).GetRange(), &buffer,
                       nullptr),
        &fromObject);
    CheckEqualPages(fromObject, stored);
    if (stored.storedBytes != PageDescriptor::kUnknownSize) {
      physical += stored.storedBytes;
    }
  }
  if (physical != cachedBytes_.value) {
    ORVIK_THROW(InvalidStateException("Mismatch between physical and logical layouts bytes"), physical,
                cachedBytes_.value);
  }
  pinnedPages_.value = pinned;
}

void CacheMapper::RecoverDirtyPages() {
  dirtyBytes_.value = 0;
  uint64_t latest = 0;
  auto walk = Walk(*keyStore_, R::FamilyRange("D"));
  for (; walk->IsValid(); walk->MoveNext()) {
    const uint64_t pageId = R::DecodePageRecordPageId(walk->Key());
    const uint64_t modTime = R::DecodeDirtyRecordTime(walk->Value());
    PageDescriptor page = LookupPage(pageId);
    page.modTime = modTime;
    const bool ordered = keyStore_->Exists(R::TimeDirtyKey(modTime, pageId).GetRange(), nullptr) &&
                         keyStore_->Exists(R::ObjectDirtyKey(page.objectId, modTime, pageId).GetRange(), nullptr);
    if (page.objectId.IsNil() || !page.HasPage() || page.blockId == PageDescriptor::kNoBlock ||
        page.storedBytes == PageDescriptor::kUnknownSize || !ordered) {
      ORVIK_THROW(InvalidStateException("Mapper hit bad dirty page metadata"), ToString(page));
    }
    dirtyBytes_.value += page.storedBytes;
    latest = std::max(latest, modTime);
  }
  if (latest == 0) {
    latest = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
  }
  modTimes_ = std::make_unique<ModTimeProvider>(latest, clock_);
}

void CacheMapper::VerifyPages(const PageCheck& check, const PageObserver& onInconsistent) {
  uint64_t from = 0;
  for (;;) {
    bool restarted = false;
    auto walk = Walk(*keyStore_, KeyRange(R::PageRecordKey(from).GetRange(), R::FamilyRange("H").end.GetRange()));
    for (; walk->IsValid(); walk->MoveNext()) {
      PageDescriptor page = R::DecodePageRecord(R::DecodePageRecordPageId(walk->Key()), walk->Value());
      const uint64_t modTime = GetDirtyTime(page.pageId);
      bool consistent = true;
      if (modTime != 0) {
        page.modTime = modTime;
        consistent = keyStore_->Exists(R::TimeDirtyKey(modTime, page.pageId).GetRange(), nullptr) &&
                     keyStore_->Exists(R::ObjectDirtyKey(page.objectId, modTime, page.pageId).GetRange(), nullptr);
      }
      if (consistent && check(page, modTime != 0)) {
        continue;
      }
      onInconsistent(page);
      // The index changed under the walk: start again at the page's number,
      // or past it when the handler left the page in place.
      from = LookupPage(page.pageId).HasPage() ? page.pageId + 1 : page.pageId;
      restarted = true;
      break;
    }
    if (!restarted) {
      return;
    }
  }
}

void CacheMapper::Close() {
  ORVIK_PROFILE_FUNCTION();
  if (!opened_) {
    return;
  }
  const uint64_t totals[] = {static_cast<uint64_t>(dirtyBytes_.value), static_cast<uint64_t>(cachedBytes_.value),
                             pinnedPages_.value};
  for (uint8_t index = 1; index <= 3; ++index) {
    keyStore_->Put(R::MapperStatKey(index).GetRange(), MemRange(&totals[index - 1], sizeof(uint64_t)));
  }
  ORVIK_LOG_INFO(logger_, "CacheMapper closed with dirtyBytes=" << dirtyBytes_.value
                                                                << ", cachedBytes=" << cachedBytes_.value
                                                                << ", pinnedPages=" << pinnedPages_.value
                                                                << ", lastModTime=" << modTimes_->GetModTime());
  opened_ = false;
}

DamagedRecordSweep CacheMapper::DropDamagedRecords() {
  if (opened_) {
    ORVIK_THROW(InvalidStateException("CacheMapper is already opened."));
  }
  ++pageRecordChanges_;
  KeyStore& store = *keyStore_;
  DamagedRecordSweep sweep;
  // Every walk collects first and deletes afterwards, so that no walk runs
  // over keys it deletes.
  std::vector<std::string> doomed;
  const auto deleteDoomed = [&] {
    for (const std::string& key : doomed) {
      store.Delete(View(key));
    }
    doomed.clear();
  };
  {
    auto walk = Walk(store, KeyRange());
    for (; walk->IsValid(); walk->MoveNext()) {
      if (!R::IsIntactRecord(walk->Key(), walk->Value())) {
        ORVIK_LOG_WARNING(logger_, "Dropping a damaged page index record: key "
                                       << ToHexUpper(std::string_view(walk->Key().Data(), walk->Key().Size()))
                                       << ", value "
                                       << ToHexUpper(std::string_view(walk->Value().Data(), walk->Value().Size())));
        doomed.push_back(Bytes(walk->Key()));
      }
    }
  }
  sweep.damagedRecords = doomed.size();
  deleteDoomed();
  MutableBuffer buffer;
  // A record the index depends on is gone when it lacks one that a damaged
  // file took, or when it lists pages without its marker or the
  // allocator's version: an earlier open may have deleted the damaged
  // record before it failed. (Files of an older format may have no id; the
  // id check judges them.)
  const bool bookKeepingGone = !store.Exists(R::MapperStatKey(0).GetRange(), nullptr) ||
                               !store.Exists(R::AllocatorVersionKey().GetRange(), nullptr);
  if ((sweep.damagedRecords != 0 && (bookKeepingGone || !store.Exists(R::CacheIdKey().GetRange(), nullptr))) ||
      (bookKeepingGone && Walk(store, R::FamilyRange("H"))->IsValid())) {
    sweep.indexLost = true;
    sweep.droppedPages = ListDirtyPages();
    return sweep;
  }

  // Damage inside a number leaves a record well formed, so the records of
  // every page are checked against each other on every open. The pages to
  // drop, by number; a dirty one with its time.
  std::map<uint64_t, PageDescriptor> dropped;
  const auto drop = [&](PageDescriptor page, uint64_t modTime) {
    page.modTime = modTime;
    auto [entry, added] = dropped.emplace(page.pageId, page);
    if (!added && modTime != 0) {
      entry->second.modTime = modTime;
    }
  };
  const auto objectRecordPage = [&](const PageDescriptor& page) {
    const Tuple key = R::ObjectRecordKey(page.objectId, page.snapshotId, page.blockId);
    if (!store.Exists(key.GetRange(), nullptr)) {
      return PageDescriptor();
    }
    PageDescriptor fromObject = page;
    R::DecodeObjectRecordValue(store.Get(key.GetRange(), &buffer, nullptr), &fromObject);
    return fromObject;
  };
  // A page record needs the object record that names it, and the eviction
  // order's record of its page: a page in use without one would end the
  // process at its next use.
  {
    auto walk = Walk(store, R::FamilyRange("H"));
    for (; walk->IsValid(); walk->MoveNext()) {
      const PageDescriptor page = R::DecodePageRecord(R::DecodePageRecordPageId(walk->Key()), walk->Value());
      const PageDescriptor fromObject = objectRecordPage(page);
      if (fromObject.pageId != page.pageId || fromObject.storedBytes != page.storedBytes ||
          !store.Exists(R::PageSequenceKey(page.pageId).GetRange(), nullptr)) {
        drop(page, 0);
      }
    }
  }
  // An object record needs the page record that names it back.
  for (const char* family : {"A", "SN"}) {
    auto walk = Walk(store, R::FamilyRange(family));
    for (; walk->IsValid(); walk->MoveNext()) {
      PageDescriptor page;
      const ExtendedObjectId object = R::DecodeObjectRecordObject(walk->Key());
      page.objectId = object.objectId;
      page.snapshotId = object.snapshotId;
      page.blockId = R::DecodeObjectRecordBlock(walk->Key());
      R::DecodeObjectRecordValue(walk->Value(), &page);
      const PageDescriptor stored = LookupPage(page.pageId);
      if (!stored.HasPage()) {
        // Its page record was the damaged one: the page goes with it.
        drop(page, 0);
      } else if (stored.GetObject() != object || stored.blockId != page.blockId) {
        // The page holds another block now.
        doomed.push_back(Bytes(walk->Key()));
      }
    }
  }
  // A dirty record needs its page and both order records; an order record
  // needs the dirty record of its time. A page whose dirty records are
  // incomplete is dropped: it can be neither trusted as clean nor found by
  // the write-back.
  {
    auto walk = Walk(store, R::FamilyRange("D"));
    for (; walk->IsValid(); walk->MoveNext()) {
      const uint64_t pageId = R::DecodePageRecordPageId(walk->Key());
      const uint64_t modTime = R::DecodeDirtyRecordTime(walk->Value());
      const PageDescriptor page = LookupPage(pageId);
      if (!page.HasPage()) {
        const auto known = dropped.find(pageId);
        if (known != dropped.end()) {
          // A dirty page whose page record was the damaged one.
          known->second.modTime = modTime;
        } else {
          doomed.push_back(Bytes(walk->Key()));
        }
        continue;
      }
      if (!store.Exists(R::TimeDirtyKey(modTime, pageId).GetRange(), nullptr) ||
          !store.Exists(R::ObjectDirtyKey(page.objectId, modTime, pageId).GetRange(), nullptr)) {
        drop(page, modTime);
      }
    }
  }
  for (const char* family : {"T", "O"}) {
    auto walk = Walk(store, R::FamilyRange(family));
    for (; walk->IsValid(); walk->MoveNext()) {
      uint64_t modTime = 0;
      uint64_t pageId = 0;
      R::DecodeDirtyOrderKey(walk->Key(), &modTime, &pageId);
      const PageDescriptor page = LookupPage(pageId);
      const bool byObject = family[0] == 'O';
      if (page.HasPage() && GetDirtyTime(pageId) == modTime &&
          (!byObject || page.objectId == R::DecodeObjectDirtyObject(walk->Key()))) {
        continue;
      }
      doomed.push_back(Bytes(walk->Key()));
      if (page.HasPage() && !IsDirty(pageId)) {
        // Its dirty record was the damaged one.
        drop(page, modTime);
      }
    }
  }
  sweep.damagedRecords += doomed.size();
  deleteDoomed();
  for (const auto& [pageId, page] : dropped) {
    if (objectRecordPage(page).pageId == pageId) {
      store.Delete(R::ObjectRecordKey(page.objectId, page.snapshotId, page.blockId).GetRange());
    }
    store.Delete(R::PageRecordKey(pageId).GetRange());
    const uint64_t dirtyTime = GetDirtyTime(pageId);
    for (const uint64_t modTime : {dirtyTime, page.modTime}) {
      if (modTime != 0) {
        R::DeleteDirtyRecords(store, page, modTime);
      }
    }
    PageDescriptor& lost = sweep.droppedPages.emplace_back(page);
    if (lost.modTime == 0) {
      lost.modTime = dirtyTime;
    }
  }
  if (sweep.Changed()) {
    for (uint8_t index = 1; index <= 3; ++index) {
      store.Delete(R::MapperStatKey(index).GetRange());
    }
  }
  return sweep;
}

void CacheMapper::SavePageDescriptor(const PageDescriptor& page) {
  ++pageRecordChanges_;
  keyStore_->Put(R::ObjectRecordKey(page.objectId, page.snapshotId, page.blockId).GetRange(),
                 R::ObjectRecordValue(page).GetRange());
  keyStore_->Put(R::PageRecordKey(page.pageId).GetRange(), R::PageRecordValue(page).GetRange());
}

void CacheMapper::SaveChangedPageDescriptor(const PageDescriptor& page, std::optional<bool> pageRecordHeld) {
  // A block written again with what its page holds leaves both records as
  // they are; putting them anyway would make the commit copy and write out
  // their pages of the index for nothing.
  const Tuple objectKey = R::ObjectRecordKey(page.objectId, page.snapshotId, page.blockId);
  const Tuple objectValue = R::ObjectRecordValue(page);
  ++pageRecordChanges_;
  if (!Holds(*keyStore_, objectKey.GetRange(), objectValue.GetRange())) {
    keyStore_->Put(objectKey.GetRange(), objectValue.GetRange());
  }
  if (pageRecordHeld == true) {
    return;
  }
  const Tuple pageKey = R::PageRecordKey(page.pageId);
  const Tuple pageValue = R::PageRecordValue(page);
  if (pageRecordHeld == false || !Holds(*keyStore_, pageKey.GetRange(), pageValue.GetRange())) {
    keyStore_->Put(pageKey.GetRange(), pageValue.GetRange());
  }
}

void CacheMapper::RemovePageRecords(const PageDescriptor& page) {
  ++pageRecordChanges_;
  keyStore_->Delete(R::ObjectRecordKey(page.objectId, page.snapshotId, page.blockId).GetRange());
  keyStore_->Delete(R::PageRecordKey(page.pageId).GetRange());
}

void CacheMapper::RemoveDirtyRecords(const PageDescriptor& page, uint64_t modTime) {
  R::DeleteDirtyRecords(*keyStore_, page, modTime);
  if (cleanedPagesObserver_) {
    cleanedPagesObserver_(std::vector<uint64_t>{page.pageId});
  }
  if (observer_ != nullptr && !HasDirtyPages(page.objectId)) {
    observer_->OnFileClean(page.objectId);
  }
}

PageDescriptor CacheMapper::LookupPage(uint64_t pageId) const {
  ORVIK_PROFILE_FUNCTION();
  // A walk over the one key tells a miss from a record: a Get of a missing
  // key would throw, and through the terminating store beneath a read that
  // throws ends the process once the cache is open, while eviction looks up
  // pages that were freed long ago. The direct search comes first (one read
  // of a read scope's view, no iterator), the walk answering whatever it
  // does not; either way the record is decoded here, outside the store's
  // calls, so that a damaged one raises to the caller.
  Tuple& key = lookupKey_;
  R::PageRecordKeyInto(key, pageId);
  if (const std::optional<MemRange> value = keyStore_->FindInPlace(key.GetRange(), nullptr); value.has_value()) {
    return R::DecodePageRecord(pageId, *value);
  }
  const auto walk = Walk(*keyStore_, KeyRange(key.GetRange(), key.GetRange()));
  if (!walk->IsValid()) {
    return PageDescriptor();
  }
  return R::DecodePageRecord(pageId, walk->Value());
}

PageDescriptors CacheMapper::LookupPages(const std::vector<uint64_t>& pageIds) const {
  ORVIK_PROFILE_FUNCTION();
  PageDescriptors pages(pageIds.size());
  // Each record is decoded straight into its place: a read of many cached
  // blocks looks up every page, and each descriptor carries its checksum.
  const bool walked =
      WalkPageNumbers(*keyStore_, pageIds, R::PageRecordKey, R::DecodePageRecordPageId,
                      [&](size_t i, MemRange value) { pages[i] = R::DecodePageRecord(pageIds[i], value); });
  if (!walked) {
    for (size_t i = 0; i < pageIds.size(); ++i) {
      pages[i] = LookupPage(pageIds[i]);
    }
  }
  return pages;
}

PageDescriptors CacheMapper::ListDirtyPages() const {
  PageDescriptors pages;
  auto walk = Walk(*keyStore_, R::FamilyRange("D"));
  for (; walk->IsValid(); walk->MoveNext()) {
    PageDescriptor page = LookupPage(R::DecodePageRecordPageId(walk->Key()));
    page.pageId = R::DecodePageRecordPageId(walk->Key());
    page.modTime = R::DecodeDirtyRecordTime(walk->Value());
    pages.push_back(std::move(page));
  }
  return pages;
}

bool CacheMapper::IsDirty(uint64_t pageId) const {
  return keyStore_->Exists(R::DirtyRecordKey(pageId).GetRange(), nullptr);
}

uint64_t CacheMapper::GetDirtyTime(uint64_t pageId) const {
  // The direct search first, the walk for whatever it does not answer, as
  // LookupPage does.
  const Tuple key = R::DirtyRecordKey(pageId);
  if (const std::optional<MemRange> value = keyStore_->FindInPlace(key.GetRange(), nullptr); value.has_value()) {
    return R::DecodeDirtyRecordTime(*value);
  }
  auto walk = Walk(*keyStore_, R::DirtyPageRange(pageId, pageId + 1));
  return walk->IsValid() ? R::DecodeDirtyRecordTime(walk->Value()) : 0;
}

std::vector<uint64_t> CacheMapper::DirtyTimes(const std::vector<uint64_t>& pageIds) const {
  std::vector<uint64_t> times(pageIds.size(), 0);
  const bool walked = WalkPageNumbers(*keyStore_, pageIds, R::DirtyRecordKey, R::DecodePageRecordPageId,
                                      [&](size_t i, MemRange value) { times[i] = R::DecodeDirtyRecordTime(value); });
  if (!walked) {
    for (size_t i = 0; i < pageIds.size(); ++i) {
      times[i] = GetDirtyTime(pageIds[i]);
    }
  }
  return times;
}

bool CacheMapper::HasDirtyPages(const FileId& objectId) const {
  return Walk(*keyStore_, R::ObjectDirtyRange(objectId))->IsValid();
}

PageDescriptors CacheMapper::GetPages(const ExtendedObjectId& object, const BlockInterval& interval) const {
  const FileId& objectId = object.objectId;
  const uint32_t snapshotId = object.snapshotId;
  const uint32_t first = interval.first;
  const uint32_t end = interval.end;
  ORVIK_PROFILE_FUNCTION();
  PageDescriptors pages;
  if (first >= end) {
    return pages;
  }
  if (end - first == 1) {
    // A one-block read (most reads of a small file) has one key to find: the
    // direct search of a read scope's view answers it without an iterator,
    // as LookupPage does, and whatever it does not answer is walked. The
    // record is decoded here either way, outside the store's calls, so that
    // a damaged one raises to the caller.
    Tuple& key = lookupKey_;
    R::ObjectRecordKeyInto(key, objectId, snapshotId, first);
    if (const std::optional<MemRange> value = keyStore_->FindInPlace(key.GetRange(), nullptr); value.has_value()) {
      PageDescriptor& page = pages.emplace_back();
      page.objectId = objectId;
      page.snapshotId = snapshotId;
      page.blockId = first;
      R::DecodeObjectRecordValue(*value, &page);
      return pages;
    }
  }
  auto walk = Walk(*keyStore_, R::ObjectRecordRange(objectId, snapshotId, first, end));
  for (; walk->IsValid(); walk->MoveNext()) {
    PageDescriptor page;
    page.objectId = objectId;
    page.snapshotId = snapshotId;
    page.blockId = R::DecodeObjectRecordBlock(walk->Key());
    R::DecodeObjectRecordValue(walk->Value(), &page);
    pages.push_back(std::move(page));
  }
  return pages;
}

void CacheMapper::MapPages(const ExtendedObjectId& /*object*/, const PageDescriptors& pages) {
  ORVIK_PROFILE_FUNCTION();
  for (const PageDescriptor& page : pages) {
    SavePageDescriptor(page);
  }
}

void CacheMapper::UpdateStoredSize(const ExtendedObjectId& /*object*/, const PageDescriptors& pages) {
  ORVIK_PROFILE_FUNCTION();
  // Every page is read before any is saved: a page given twice must see
  // what its first save left, so such a list is read page by page.
  const std::vector<uint64_t> pageIds = PageIdsOf(pages);
  const bool batched = !HasRepeats(pageIds);
  // The page records as found, and whether each holds the bytes its save
  // would put (the pin state is the index's): decided by the read that
  // found the record, while its bytes are at hand, so that the save does not
  // search for them again. Unknown for a record that read did not find.
  PageDescriptors found(batched ? pages.size() : 0);
  std::vector<std::optional<bool>> held(found.size());
  const auto take = [&](size_t i, MemRange value) {
    found[i] = R::DecodePageRecord(pageIds[i], value);
    PageDescriptor saved = pages[i];
    saved.pinned = found[i].pinned;
    held[i] = SameBytes(R::PageRecordValue(saved).GetRange(), value);
  };
  if (batched && !WalkPageNumbers(*keyStore_, pageIds, R::PageRecordKey, R::DecodePageRecordPageId, take)) {
    for (size_t i = 0; i < pageIds.size(); ++i) {
      // As LookupPage: the direct search, else the walk, decoded here.
      const Tuple key = R::PageRecordKey(pageIds[i]);
      if (const std::optional<MemRange> value = keyStore_->FindInPlace(key.GetRange(), nullptr); value.has_value()) {
        take(i, *value);
      } else {
        found[i] = LookupPage(pageIds[i]);
      }
    }
  }
  const std::vector<uint64_t> times = batched ? DirtyTimes(pageIds) : std::vector<uint64_t>();
  for (size_t i = 0; i < pages.size(); ++i) {
    const PageDescriptor& page = pages[i];
    const PageDescriptor current = batched ? found[i] : LookupPage(page.pageId);
    const bool dirty = batched ? times[i] != 0 : IsDirty(page.pageId);
    const long grown = current.storedBytes == PageDescriptor::kUnknownSize
                           ? static_cast<long>(page.storedBytes)
                           : static_cast<long>(page.storedBytes) - static_cast<long>(current.storedBytes);
    cachedBytes_.value += grown;
    if (dirty) {
      dirtyBytes_.value += grown;
    }
    PageDescriptor saved = page;
    saved.pinned = current.pinned;
    SaveChangedPageDescriptor(saved, batched ? held[i] : std::nullopt);
  }
}

void CacheMapper::UpdatePageVersion(const PageDescriptor& page) { SavePageDescriptor(page); }

void CacheMapper::RemoveInconsistentPage(const PageDescriptor& page) {
  const bool known = page.storedBytes != PageDescriptor::kUnknownSize;
  if (IsDirty(page.pageId)) {
    RemoveDirtyRecords(page, page.modTime);
    if (known) {
      dirtyBytes_.value -= page.storedBytes;
    }
  }
  if (known) {
    cachedBytes_.value -= page.storedBytes;
  }
  if (page.pinned) {
    pinnedPages_.value -= 1;
  }
  RemovePageRecords(page);
}

void CacheMapper::UnmapPages(const ExtendedObjectId& object, const BlockInterval& interval,
                             const PageObserver& observer) {
  ORVIK_PROFILE_FUNCTION();
  TryUnmapPages(object, interval, [&observer](const PageDescriptor& page) {
    observer(page);
    return true;
  });
}

void CacheMapper::TryUnmapPages(const ExtendedObjectId& object, const BlockInterval& interval,
                                const TryUnmapHandler& handler) {
  const FileId& objectId = object.objectId;
  const uint32_t snapshotId = object.snapshotId;
  const uint32_t first = interval.first;
  const uint32_t end = interval.end;
  ORVIK_PROFILE_FUNCTION();
  std::vector<std::string> doomed;
  std::vector<uint64_t> cleaned;
  bool dirtyUnmapped = false;
  if (first < end) {
    auto walk = Walk(*keyStore_, R::ObjectRecordRange(objectId, snapshotId, first, end));
    for (; walk->IsValid(); walk->MoveNext()) {
      PageDescriptor page;
      page.objectId = objectId;
      page.snapshotId = snapshotId;
      page.blockId = R::DecodeObjectRecordBlock(walk->Key());
      R::DecodeObjectRecordValue(walk->Value(), &page);
      page.modTime = GetDirtyTime(page.pageId);
      if (!handler(page)) {
        continue;
      }
      const bool known = page.storedBytes != PageDescriptor::kUnknownSize;
      if (known) {
        cachedBytes_.value -= page.storedBytes;
      }
      doomed.push_back(Bytes(walk->Key()));
      doomed.push_back(Bytes(R::PageRecordKey(page.pageId).GetRange()));
      if (page.modTime != 0) {
        doomed.push_back(Bytes(R::DirtyRecordKey(page.pageId).GetRange()));
        doomed.push_back(Bytes(R::ObjectDirtyKey(objectId, page.modTime, page.pageId).GetRange()));
        doomed.push_back(Bytes(R::TimeDirtyKey(page.modTime, page.pageId).GetRange()));
        cleaned.push_back(page.pageId);
        if (known) {
          dirtyBytes_.value -= page.storedBytes;
        }
        dirtyUnmapped = true;
      }
      if (page.pinned) {
        pinnedPages_.value -= 1;
      }
    }
  }
  if (!doomed.empty()) {
    ++pageRecordChanges_;
  }
  for (const std::string& key : doomed) {
    keyStore_->Delete(View(key));
  }
  if (cleanedPagesObserver_) {
    cleanedPagesObserver_(cleaned);
  }
  if (dirtyUnmapped && observer_ != nullptr && !HasDirtyPages(objectId)) {
    observer_->OnFileClean(objectId);
  }
}

uint64_t CacheMapper::UnmapAllEvictable(const TryUnmapHandler& handler) {
  ORVIK_PROFILE_FUNCTION();
  auto dirty = Walk(*keyStore_, R::FamilyRange("D"));
  const auto dirtyPageId = [&dirty] {
    return dirty->IsValid() ? R::DecodePageRecordPageId(dirty->Key()) : PageDescriptor::kNoPage;
  };
  uint64_t nextDirty = dirtyPageId();
  std::vector<std::string> doomed;
  uint64_t count = 0;
  auto walk = Walk(*keyStore_, R::FamilyRange("H"));
  for (; walk->IsValid(); walk->MoveNext()) {
    const PageDescriptor page = R::DecodePageRecord(R::DecodePageRecordPageId(walk->Key()), walk->Value());
    if (page.pageId == nextDirty) {
      dirty->MoveNext();
      nextDirty = dirtyPageId();
      continue;
    }
    if (page.pinned || !handler(page)) {
      continue;
    }
    if (page.storedBytes != PageDescriptor::kUnknownSize) {
      cachedBytes_.value -= page.storedBytes;
    }
    doomed.push_back(Bytes(walk->Key()));
    doomed.push_back(Bytes(R::ObjectRecordKey(page.objectId, page.snapshotId, page.blockId).GetRange()));
    ++count;
  }
  if (!doomed.empty()) {
    ++pageRecordChanges_;
  }
  for (const std::string& key : doomed) {
    keyStore_->Delete(View(key));
  }
  return count;
}

CacheMapper::TryUnmapResult CacheMapper::TryUnmapSection(uint64_t sectionSize, const TryUnmapHandler& handler) {
  ORVIK_PROFILE_FUNCTION();
  TryUnmapResult result;
  auto lastDirty = keyStore_->GetReverseIterator(R::FamilyRange("D"), nullptr);
  const uint64_t highestDirty =
      lastDirty->IsValid() ? R::DecodePageRecordPageId(lastDirty->Key()) : PageDescriptor::kNoPage;
  std::vector<std::string> doomed;
  uint64_t top = 0;
  uint64_t distance = 0;
  bool first = true;
  bool stopped = false;
  auto walk = keyStore_->GetReverseIterator(R::FamilyRange("H"), nullptr);
  for (; walk->IsValid() && sectionSize != 0; walk->MoveNext()) {
    const PageDescriptor page = R::DecodePageRecord(R::DecodePageRecordPageId(walk->Key()), walk->Value());
    if (first) {
      top = page.pageId;
      distance = 0;
      first = false;
    } else {
      distance = top - page.pageId;
      if (distance >= sectionSize) {
        stopped = true;
        break;
      }
    }
    if (page.pageId == highestDirty || !handler(page)) {
      result.stopPageId = page.pageId;
      stopped = true;
      break;
    }
    if (page.pinned) {
      pinnedPages_.value -= 1;
      result.unmappedPinnedPages += 1;
    }
    if (page.storedBytes != PageDescriptor::kUnknownSize) {
      cachedBytes_.value -= page.storedBytes;
    }
    doomed.push_back(Bytes(walk->Key()));
    doomed.push_back(Bytes(R::ObjectRecordKey(page.objectId, page.snapshotId, page.blockId).GetRange()));
  }
  if (!doomed.empty()) {
    ++pageRecordChanges_;
  }
  for (const std::string& key : doomed) {
    keyStore_->Delete(View(key));
  }
  // A walk that runs out of records has freed every mapped page below the
  // top as well: no page number of the section holds a page any more.
  result.reclaimedPages = stopped ? std::min(distance, sectionSize) : sectionSize;
  return result;
}

uint64_t CacheMapper::MarkPagesDirty(const PageDescriptors& pages) {
  ORVIK_PROFILE_FUNCTION();
  uint64_t count = 0;
  // Once a page of an object is marked, the object has dirty pages: the
  // pages after it of the same object need not look again. Looking walks
  // the object's dirty records, past the deletions this transaction holds
  // for the pages marked before, so looking for every page of a long write
  // cost the square of its length.
  const FileId* markedObject = nullptr;
  // The dirty times are read before any page is marked, as UpdateStoredSize
  // reads its pages.
  const std::vector<uint64_t> pageIds = PageIdsOf(pages);
  const bool batched = !HasRepeats(pageIds);
  const std::vector<uint64_t> times = batched ? DirtyTimes(pageIds) : std::vector<uint64_t>();
  for (size_t i = 0; i < pages.size(); ++i) {
    const PageDescriptor& page = pages[i];
    const uint64_t old = batched ? times[i] : GetDirtyTime(page.pageId);
    // A page dirty already mostly has its own order record of the object,
    // which one direct search finds: then the object has dirty pages, and
    // only when it is not found must the object's records be walked.
    const bool hadDirty =
        (markedObject != nullptr && *markedObject == page.objectId) ||
        (old != 0 && Holds(*keyStore_, R::ObjectDirtyKey(page.objectId, old, page.pageId).GetRange(), MemRange())) ||
        HasDirtyPages(page.objectId);
    if (old != 0) {
      // The page's "D" record is put again below, which replaces it: only
      // the two order records of the old time must go.
      R::DeleteDirtyOrderRecords(*keyStore_, page, old);
    } else {
      if (page.storedBytes != PageDescriptor::kUnknownSize) {
        dirtyBytes_.value += page.storedBytes;
      }
      ++count;
    }
    R::PutDirtyRecords(*keyStore_, page);
    markedObject = &page.objectId;
    if (!hadDirty && observer_ != nullptr) {
      observer_->OnFileDirty(page.objectId);
    }
  }
  return count;
}

void CacheMapper::MarkPagesClean(const PageDescriptors& pages) {
  ORVIK_PROFILE_FUNCTION();
  for (const PageDescriptor& page : pages) {
    ExecuteSafe([&] {
      RemoveDirtyRecords(page, page.modTime);
      if (page.storedBytes != PageDescriptor::kUnknownSize) {
        dirtyBytes_.value -= page.storedBytes;
      }
    });
  }
}

void CacheMapper::TraverseOrder(const KeyRange& range, const PageVisitor& visitor) const {
  auto walk = Walk(*keyStore_, range);
  for (; walk->IsValid(); walk->MoveNext()) {
    uint64_t modTime = 0;
    uint64_t pageId = 0;
    R::DecodeDirtyOrderKey(walk->Key(), &modTime, &pageId);
    PageDescriptor page = LookupPage(pageId);
    page.modTime = modTime;
    if (!visitor(page)) {
      return;
    }
  }
}

void CacheMapper::TraverseDirtyPages(const PageVisitor& visitor, uint64_t firstPageId, uint64_t endPageId) const {
  ORVIK_PROFILE_FUNCTION();
  if (firstPageId >= endPageId) {
    return;
  }
  auto walk = Walk(*keyStore_, R::DirtyPageRange(firstPageId, endPageId));
  for (; walk->IsValid(); walk->MoveNext()) {
    PageDescriptor page = LookupPage(R::DecodePageRecordPageId(walk->Key()));
    page.modTime = R::DecodeDirtyRecordTime(walk->Value());
    if (!visitor(page)) {
      return;
    }
  }
}

void CacheMapper::TraverseDirtyPagesByTime(const PageVisitor& visitor, uint64_t startTime, uint64_t startPageId,
                                           uint64_t endTime) const {
  ORVIK_PROFILE_FUNCTION();
  if (endTime == 0) {
    return;
  }
  TraverseOrder(R::TimeDirtyRange(startTime, startPageId, endTime), visitor);
}

void CacheMapper::TraverseObjectDirtyPages(const PageVisitor& visitor, const FileId& objectId, uint64_t startTime,
                                           uint64_t startPageId, uint64_t endTime) const {
  if (endTime == 0) {
    return;
  }
  TraverseOrder(R::ObjectDirtyRange(objectId, startTime, startPageId, endTime), visitor);
}

void CacheMapper::TraverseDirtyObjects(const PageObserver& observer) const {
  auto walk = Walk(*keyStore_, R::FamilyRange("O"));
  bool have = false;
  Version current;
  uint64_t lastPage = 0;
  for (; walk->IsValid(); walk->MoveNext()) {
    const Version objectId = R::DecodeObjectDirtyObject(walk->Key());
    uint64_t modTime = 0;
    uint64_t pageId = 0;
    R::DecodeDirtyOrderKey(walk->Key(), &modTime, &pageId);
    if (have && !(objectId == current)) {
      observer(LookupPage(lastPage));
    }
    have = true;
    current = objectId;
    lastPage = pageId;
  }
  if (have) {
    observer(LookupPage(lastPage));
  }
}

PageDescriptor CacheMapper::GetLatestDirtyPage(const FileId& objectId) const {
  auto walk = keyStore_->GetReverseIterator(R::ObjectDirtyRange(objectId), nullptr);
  if (!walk->IsValid()) {
    return PageDescriptor();
  }
  uint64_t modTime = 0;
  uint64_t pageId = 0;
  R::DecodeDirtyOrderKey(walk->Key(), &modTime, &pageId);
  PageDescriptor page = LookupPage(pageId);
  page.modTime = modTime;
  return page;
}

uint64_t CacheMapper::PinPages(const PageDescriptors& pages) {
  uint64_t count = 0;
  for (const PageDescriptor& page : pages) {
    if (page.pinned) {
      continue;
    }
    PageDescriptor pinned = page;
    pinned.pinned = true;
    SavePageDescriptor(pinned);
    pinnedPages_.value += 1;
    ++count;
  }
  if (count != 0) {
    ORVIK_LOG(logger_, LogLevel::kTrace,
              "Newly pinned " << count << " pages of requested " << pages.size() << " pages.");
  }
  return count;
}

uint64_t CacheMapper::UnpinWalk(PagePosition& position, bool allObjects, uint64_t maxPages,
                                const PinnedPageObserver& observer) {
  KeyRange range;
  if (position.objectId.IsNil()) {
    range = R::FamilyRange("A");
  } else if (allObjects) {
    range = R::LiveObjectRecordsFrom(position.objectId, position.blockId);
  } else {
    range = R::ObjectRecordRange(position.objectId, PageDescriptor::kLiveSnapshot, position.blockId, 0xFFFFFFFF);
  }
  std::vector<uint64_t> unpinned;
  uint64_t count = 0;
  auto walk = Walk(*keyStore_, range);
  for (; walk->IsValid(); walk->MoveNext()) {
    if (count == maxPages) {
      count = maxPages + 1;
      break;
    }
    ++count;
    PageDescriptor page;
    page.objectId = R::DecodeLiveObjectRecordObject(walk->Key());
    page.blockId = R::DecodeObjectRecordBlock(walk->Key());
    R::DecodeObjectRecordValue(walk->Value(), &page);
    position.objectId = page.objectId;
    position.blockId = page.blockId;
    if (page.pinned) {
      pinnedPages_.value -= 1;
      observer(page, IsDirty(page.pageId));
      unpinned.push_back(page.pageId);
    }
  }
  for (uint64_t pageId : unpinned) {
    PageDescriptor page = LookupPage(pageId);
    page.pinned = false;
    SavePageDescriptor(page);
  }
  return count;
}

void CacheMapper::UnpinPages(const FileId& objectId, const PinnedPageObserver& observer) {
  ORVIK_PROFILE_FUNCTION();
  PagePosition position{objectId, 0};
  UnpinWalk(position, false, UINT64_MAX - 1, observer);
}

uint64_t CacheMapper::UnpinAllPages(PagePosition& from, uint64_t maxPages, const PinnedPageObserver& observer) {
  return UnpinWalk(from, true, maxPages, observer);
}

uint64_t CacheMapper::GetPinnedPages(const ExtendedObjectId& object) const {
  ORVIK_PROFILE_FUNCTION();
  uint64_t count = 0;
  for (const PageDescriptor& page : GetPages(object, BlockInterval{0, 0xFFFFFFFF})) {
    count += page.pinned ? 1 : 0;
  }
  return count;
}

}  // namespace BlockStore
