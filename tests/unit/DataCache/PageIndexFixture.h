// A page index over a real key store, with the table of running uploads, for
// the tests of what reads the index: every change goes through a cache
// transaction as the engine makes it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "BlockStore/CacheStore/CacheMapper.h"
#include "BlockStore/CacheStore/CacheTransaction.h"
#include "BlockStore/CacheStore/TransactionKeyStore.h"
#include "BlockStore/DataCache/DirtyPageIterators.h"
#include "BlockStore/DataCache/PageTable.h"
#include "Common/Tuple/TupleComparator.h"
#include "KeyStore/MemKeyStore/MemKeyStore.h"

namespace datacache_test {

class PageIndex {
 public:
  /// Modification times follow `clock` (nanoseconds).
  explicit PageIndex(std::function<uint64_t()> clock = &BlockStore::SteadyClockNanoseconds)
      : keyStore_(std::make_shared<TransactionKeyStore>([](PersistentKeyStore::ResourcePolicy) {
          return std::make_shared<MemKeyStore>(std::make_shared<TupleComparator>());
        })),
        transaction_(std::make_shared<BlockStore::CacheTransaction>(keyStore_)),
        mapper_(keyStore_, transaction_, nullptr, std::move(clock)) {
    transaction_->Begin();
    mapper_.Open(true, 4);
    transaction_->Commit();
  }

  /// A mapped dirty page of the object with the given modification time.
  BlockStore::PageDescriptor Dirty(const FileId& object, uint32_t block, uint64_t pageId, uint64_t modTime) {
    BlockStore::PageDescriptor page;
    page.objectId = object;
    page.blockId = block;
    page.pageId = pageId;
    page.storedBytes = 100;
    page.modTime = modTime;
    transaction_->Begin();
    mapper_.MapPages(page.GetObject(), {page});
    mapper_.MarkPagesDirty({page});
    transaction_->Commit();
    return page;
  }

  void Clean(const BlockStore::PageDescriptor& page) {
    transaction_->Begin();
    mapper_.MarkPagesClean({page});
    transaction_->Commit();
  }

  BlockStore::DirtyPageSource Source() { return {&mapper_, &flushing_}; }
  BlockStore::CacheMapper& Mapper() { return mapper_; }
  const std::shared_ptr<TransactionKeyStore>& Store() { return keyStore_; }
  BlockStore::CacheTransaction& Transaction() { return *transaction_; }
  BlockStore::PageTable<BlockStore::FlushingState>& Flushing() { return flushing_; }

 private:
  std::shared_ptr<TransactionKeyStore> keyStore_;
  std::shared_ptr<BlockStore::CacheTransaction> transaction_;
  BlockStore::CacheMapper mapper_;
  BlockStore::PageTable<BlockStore::FlushingState> flushing_{BlockStore::FlushingState::None};
};

}  // namespace datacache_test
