// What the metadata managers' tests share: a client metadata store as the
// builder assembles it, over a real LMDB file of the test's own, opened and
// used directly as the TupleKeyStore the managers are given; and the raw
// bytes of that file, searched for texts that must never be stored plainly.
#pragma once

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "Common/Tuple/TupleComparator.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "MetaStore/MetaStore/MetaStore.h"
#include "MetaStore/MetaStore/MetaStoreParams.h"
#include "MetaStore/MetaStoreBuilder/ClientMetaStoreBuilder.h"
#include "TempDir.h"

namespace MetadataTest {

class ClientStore {
 public:
  explicit ClientStore(NodeId node = 7) {
    lmdb_ = std::make_shared<LMDBStore>(std::make_shared<TupleComparator>(), LMDBStore::kDefaultEnvironmentFlags,
                                        nullptr);
    lmdb_->Open(dir_.Path() / "meta", PersistentKeyStore::ResourcePolicy::Keep);
    MetaStoreParams params;
    params.keyStore = lmdb_;
    params.nodeId = node;
    params.hashParams.emptyMetadata = true;
    store_ = std::shared_ptr<MetaStore>(CreateClientMetaStore(params));
    store_->Open();
  }
  ~ClientStore() {
    store_->Close();
    store_.reset();
    lmdb_.reset();
  }
  ClientStore(const ClientStore&) = delete;
  ClientStore& operator=(const ClientStore&) = delete;

  MetaStore& Store() { return *store_; }
  std::shared_ptr<TupleKeyStore> Shared() { return store_; }

  /// The bytes of LMDB's data file once every commit is on disk.
  std::string DataFile() {
    store_->Flush();
    lmdb_->Flush();
    std::ifstream file((dir_.Path() / "meta" / "data.mdb").string(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }

 private:
  TempDir dir_;
  std::shared_ptr<LMDBStore> lmdb_;
  std::shared_ptr<MetaStore> store_;
};

}  // namespace MetadataTest
