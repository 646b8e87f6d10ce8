#include "BlockStore/CacheStore/LRUEviction.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "BlockStore/CacheStore/CacheRecords.h"
#include "BlockStore/CacheStore/PageNumberWalk.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/GuardedExecution.h"

namespace BlockStore {

namespace R = CacheRecords;

namespace {

void PutNumber(KeyStore& store, const Tuple& key, uint64_t number) {
  const std::string bytes = R::RawUInt64(number);
  store.Put(key.GetRange(), MemRange(bytes.data(), bytes.size()));
}

uint64_t ReadNumber(const KeyStore& store, const Tuple& key) {
  MutableBuffer buffer;
  return R::ReadRawUInt64(store.Get(key.GetRange(), &buffer, nullptr));
}

// Whether the record exists and holds the number; a short value holds none.
// One read, not a look-up and then a read: a missing record throws, which
// is rare (damage) and harmless here, since only the open and its recovery
// ask, before the cache runs under its termination policy (the open's read
// of the totals, which a killed process leaves none of, fails alike).
bool Holds(const KeyStore& store, const Tuple& key, uint64_t expected, MutableBuffer* buffer) {
  MemRange value;
  try {
    value = store.Get(key.GetRange(), buffer, nullptr);
  } catch (const std::out_of_range&) {
    return false;
  }
  return value.Size() >= sizeof(uint64_t) && R::ReadRawUInt64(value) == expected;
}

// A byte flipped in a record after a clean stop leaves the stored totals
// right and the file's structure sound, yet a page without its sequence
// record, which ends the process at its next use: both families must pair
// up before the totals are trusted. Each evictable page's sequence record
// is found once, and distinct pages cannot share one, so with the counts
// equal the pairing holds both ways.
void VerifyPairing(KeyStore& store, uint64_t locked, uint64_t evictable) {
  MutableBuffer buffer;
  uint64_t foundLocked = 0;
  uint64_t foundEvictable = 0;
  {
    auto walk = store.GetIterator(R::PageSequenceRange(), nullptr);
    for (; walk->IsValid(); walk->MoveNext()) {
      const uint64_t page = R::DecodePageSequencePageId(walk->Key());
      const MemRange value = walk->Value();
      if (value.Size() < sizeof(uint64_t)) {
        ORVIK_THROW(InvalidStateException("A page's eviction record is unreadable"), page);
      }
      const uint64_t sequence = R::ReadRawUInt64(value);
      if (sequence == 0) {
        ++foundLocked;
        continue;
      }
      if (!Holds(store, R::SequencePageKey(sequence), page, &buffer)) {
        ORVIK_THROW(InvalidStateException("A page's eviction record has no counterpart"), page, sequence);
      }
      ++foundEvictable;
    }
  }
  uint64_t sequences = 0;
  auto walk = store.GetIterator(R::SequencePageRange(), nullptr);
  for (; walk->IsValid(); walk->MoveNext()) {
    ++sequences;
  }
  if (foundLocked != locked || foundEvictable != evictable || sequences != evictable) {
    ORVIK_THROW(InvalidStateException("The eviction records disagree with the stored totals"), locked, evictable,
                foundLocked, foundEvictable, sequences);
  }
}

}  // namespace

LRUEviction::LRUEviction(std::shared_ptr<KeyStore> pageIndex, std::shared_ptr<CacheTransactionContext> context)
    : logger_("DataCache.PageEviction"), pageIndex_(std::move(pageIndex)), context_(std::move(context)) {
  context_->AddListener(&lockedCount_);
  context_->AddListener(&evictableCount_);
  context_->AddListener(&lastUsedSequence_);
}

LRUEviction::~LRUEviction() {
  context_->RemoveListener(&lastUsedSequence_);
  context_->RemoveListener(&evictableCount_);
  context_->RemoveListener(&lockedCount_);
}

uint64_t LRUEviction::ReadSequence(uint64_t pageId) const {
  return ReadNumber(*pageIndex_, R::PageSequenceKey(pageId));
}

void LRUEviction::Open(bool reset) {
  KeyStore& store = *pageIndex_;
  if (reset) {
    for (const KeyRange& range : {R::PageSequenceRange(), R::SequencePageRange()}) {
      auto walk = store.GetIterator(range, nullptr);
      for (; walk->IsValid(); walk->MoveNext()) {
        store.Delete(walk->Key());
      }
    }
    lastUsedSequence_.value = 0;
    lockedCount_.value = 0;
    evictableCount_.value = 0;
  } else {
    const uint64_t lastUsed = ReadNumber(store, R::EvictionStatKey(0));
    const uint64_t locked = ReadNumber(store, R::EvictionStatKey(1));
    const uint64_t evictable = ReadNumber(store, R::EvictionStatKey(2));
    auto newest = store.GetReverseIterator(R::SequencePageRange(), nullptr);
    if (newest->IsValid() && R::DecodeSequencePageSequence(newest->Key()) > lastUsed) {
      ORVIK_THROW(InvalidStateException("The stored biggest eviction sequence number is not correct"));
    }
    newest.reset();
    VerifyPairing(store, locked, evictable);
    lastUsedSequence_.value = lastUsed;
    lockedCount_.value = locked;
    evictableCount_.value = evictable;
  }
  // A process that stops without Close leaves no totals, so that the next
  // open without reset fails and rebuilds them.
  for (uint8_t index = 0; index <= 2; ++index) {
    store.Delete(R::EvictionStatKey(index).GetRange());
  }
  ORVIK_LOG_INFO(logger_, "Opening CacheEvictionStrategy with lastUsedSequence="
                              << lastUsedSequence_.value << ", lockedCount=" << lockedCount_.value
                              << ", evictableCount=" << evictableCount_.value);
}

void LRUEviction::OpenForRecovery(uint64_t pageCount, const FreePageObserver& onFreePage) {
  ExecuteGuarded([&] { Open(false); }, [&](const std::string& /*failure*/) { Recover(pageCount, onFreePage); },
                 ExceptionDetails::Level::Detailed);
}

void LRUEviction::Recover(uint64_t pageCount, const FreePageObserver& onFreePage) {
  ORVIK_LOG_WARNING(logger_, "ReOpen failed. Doing a thorough recovery.");
  KeyStore& store = *pageIndex_;
  lastUsedSequence_.value = 0;
  lockedCount_.value = 0;
  evictableCount_.value = 0;
  MutableBuffer buffer;
  const auto holds = [&](const Tuple& key, uint64_t expected) { return Holds(store, key, expected, &buffer); };
  // Dropped records are collected first: deleting under a running walk of
  // the same family would make the walk depend on the store's iteration.
  std::vector<std::pair<Tuple, uint64_t>> dropped;
  {
    auto walk = store.GetIterator(R::PageSequenceRange(), nullptr);
    for (; walk->IsValid(); walk->MoveNext()) {
      const uint64_t page = R::DecodePageSequencePageId(walk->Key());
      const MemRange value = walk->Value();
      const bool readable = value.Size() >= sizeof(uint64_t);
      const uint64_t sequence = readable ? R::ReadRawUInt64(value) : 0;
      const bool valid =
          readable && page < pageCount && (sequence == 0 || holds(R::SequencePageKey(sequence), page));
      if (!valid) {
        dropped.emplace_back(R::PageSequenceKey(page), page);
      } else if (sequence == 0) {
        ++lockedCount_.value;
      } else {
        ++evictableCount_.value;
      }
    }
  }
  for (const auto& [key, page] : dropped) {
    store.Delete(key.GetRange());
    onFreePage(page);
  }
  dropped.clear();
  {
    auto walk = store.GetIterator(R::SequencePageRange(), nullptr);
    for (; walk->IsValid(); walk->MoveNext()) {
      const uint64_t sequence = R::DecodeSequencePageSequence(walk->Key());
      const MemRange value = walk->Value();
      const bool readable = value.Size() >= sizeof(uint64_t);
      const uint64_t page = readable ? R::ReadRawUInt64(value) : PageDescriptor::kNoPage;
      if (readable && page < pageCount && holds(R::PageSequenceKey(page), sequence)) {
        lastUsedSequence_.value = sequence;
      } else {
        dropped.emplace_back(R::SequencePageKey(sequence), page);
      }
    }
  }
  for (const auto& [key, page] : dropped) {
    store.Delete(key.GetRange());
    if (page != PageDescriptor::kNoPage) {
      onFreePage(page);
    }
  }
}

void LRUEviction::Close() {
  KeyStore& store = *pageIndex_;
  PutNumber(store, R::EvictionStatKey(0), lastUsedSequence_.value);
  PutNumber(store, R::EvictionStatKey(1), lockedCount_.value);
  PutNumber(store, R::EvictionStatKey(2), evictableCount_.value);
  ORVIK_LOG_INFO(logger_, "Closing CacheEvictionStrategy with lastUsedSequence="
                              << lastUsedSequence_.value << ", lockedCount=" << lockedCount_.value
                              << ", evictableCount=" << evictableCount_.value);
}

void LRUEviction::SetEvictionCallback(EvictionCallback callback) { callback_ = std::move(callback); }

void LRUEviction::Add(uint64_t pageId) {
  ++lastUsedSequence_.value;
  PutNumber(*pageIndex_, R::PageSequenceKey(pageId), lastUsedSequence_.value);
  PutNumber(*pageIndex_, R::SequencePageKey(lastUsedSequence_.value), pageId);
  ++evictableCount_.value;
}

void LRUEviction::Touch(uint64_t pageId) {
  const uint64_t sequence = ReadSequence(pageId);
  if (sequence == 0) {
    return;
  }
  pageIndex_->Delete(R::SequencePageKey(sequence).GetRange());
  ++lastUsedSequence_.value;
  PutNumber(*pageIndex_, R::PageSequenceKey(pageId), lastUsedSequence_.value);
  PutNumber(*pageIndex_, R::SequencePageKey(lastUsedSequence_.value), pageId);
}

bool LRUEviction::Delete(uint64_t pageId) {
  const uint64_t sequence = ReadSequence(pageId);
  bool evictable = false;
  if (sequence == 0) {
    --lockedCount_.value;
  } else {
    pageIndex_->Delete(R::SequencePageKey(sequence).GetRange());
    --evictableCount_.value;
    evictable = true;
  }
  pageIndex_->Delete(R::PageSequenceKey(pageId).GetRange());
  return evictable;
}

PageDescriptors LRUEviction::EvictPages(uint64_t count) {
  PageDescriptors taken;
  std::vector<uint64_t> visited;
  // Looked-at pages move to the recent end even when the walk fails, so a
  // page the callback keeps refusing is not asked first again and again.
  const auto touchVisited = [&] {
    for (uint64_t page : visited) {
      Touch(page);
    }
  };
  try {
    auto walk = pageIndex_->GetIterator(R::SequencePageRange(), nullptr);
    for (; count > 0 && walk->IsValid(); walk->MoveNext()) {
      const uint64_t page = R::ReadRawUInt64(walk->Value());
      visited.push_back(page);
      if (!callback_ || callback_(page)) {
        PageDescriptor descriptor;
        descriptor.pageId = page;
        taken.push_back(descriptor);
        --count;
      }
    }
  } catch (...) {
    touchVisited();
    throw;
  }
  touchVisited();
  return taken;
}

bool LRUEviction::IsEvictable(uint64_t pageId) { return ReadSequence(pageId) != 0; }

bool LRUEviction::Lock(uint64_t pageId) { return LockRead(pageId, ReadSequence(pageId)); }

uint64_t LRUEviction::Lock(const std::vector<uint64_t>& pageIds) {
  // Every sequence is read before any page is locked: a number given twice
  // must see its first lock, so such a list is read page by page.
  std::vector<uint64_t> sequences(pageIds.size(), 0);
  std::vector<bool> read(pageIds.size(), false);
  const bool walked =
      !HasRepeats(pageIds) && WalkPageNumbers(*pageIndex_, pageIds, R::PageSequenceKey, R::DecodePageSequencePageId,
                                              [&](size_t i, MemRange value) {
                                                if (value.Size() >= sizeof(uint64_t)) {
                                                  sequences[i] = R::ReadRawUInt64(value);
                                                  read[i] = true;
                                                }
                                              });
  uint64_t locked = 0;
  for (size_t i = 0; i < pageIds.size(); ++i) {
    // A page the walk found no readable record of fails here as its own
    // read would, after the pages before it were locked.
    const uint64_t sequence = walked && read[i] ? sequences[i] : ReadSequence(pageIds[i]);
    if (LockRead(pageIds[i], sequence)) {
      ++locked;
    }
  }
  return locked;
}

bool LRUEviction::LockRead(uint64_t pageId, uint64_t sequence) {
  if (sequence == 0) {
    return false;
  }
  pageIndex_->Delete(R::SequencePageKey(sequence).GetRange());
  PutNumber(*pageIndex_, R::PageSequenceKey(pageId), 0);
  --evictableCount_.value;
  ++lockedCount_.value;
  return true;
}

void LRUEviction::Unlock(uint64_t pageId) {
  const uint64_t sequence = ReadSequence(pageId);
  if (sequence != 0) {
    // Unlocking an evictable page must not lower the locked total nor leave
    // the page counted twice as evictable.
    Touch(pageId);
    return;
  }
  --lockedCount_.value;
  Add(pageId);
}

uint64_t LRUEviction::GetLastUsedPageId() {
  auto walk = pageIndex_->GetReverseIterator(R::PageSequenceRange(), nullptr);
  return walk->IsValid() ? R::DecodePageSequencePageId(walk->Key()) : PageDescriptor::kNoPage;
}

}  // namespace BlockStore
