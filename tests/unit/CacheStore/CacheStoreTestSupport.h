// The stores beneath a cache's key store in the tests: a real LMDB database
// in a temporary directory, or the in-memory store.
#pragma once

#include <memory>
#include <string>

#include <boost/filesystem.hpp>

#include "BlockStore/CacheStore/TransactionKeyStore.h"
#include "Common/Tuple/TupleComparator.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "KeyStore/MemKeyStore/MemKeyStore.h"
#include "TempDir.h"

namespace cachestore_test {

enum class Beneath { Memory, Lmdb };

inline std::string BeneathName(Beneath beneath) { return beneath == Beneath::Memory ? "Memory" : "Lmdb"; }

/// Makes the store beneath as the cache factory would: an LMDB store opened
/// in the directory with the policy, or an in-memory store that Recreate
/// replaces by an empty one.
class StoreMaker {
 public:
  explicit StoreMaker(Beneath beneath) : beneath_(beneath) {}

  KeyStoreFunction Function() {
    return [this](PersistentKeyStore::ResourcePolicy policy) -> std::shared_ptr<KeyStore> {
      ++calls;
      if (failNext) {
        failNext = false;
        throw std::runtime_error("store cannot be made");
      }
      if (beneath_ == Beneath::Lmdb) {
        auto store = std::make_shared<LMDBStore>(std::make_shared<TupleComparator>(),
                                                 LMDBStore::kDefaultEnvironmentFlags, nullptr);
        store->Open(Directory(), policy);
        return store;
      }
      if (memory_ == nullptr || policy == PersistentKeyStore::ResourcePolicy::Recreate) {
        memory_ = std::make_shared<MemKeyStore>(std::make_shared<TupleComparator>());
      }
      return memory_;
    };
  }

  boost::filesystem::path Directory() const { return dir_.Path() / "index"; }

  int calls = 0;
  bool failNext = false;

 private:
  Beneath beneath_;
  TempDir dir_;
  std::shared_ptr<KeyStore> memory_;
};

}  // namespace cachestore_test
