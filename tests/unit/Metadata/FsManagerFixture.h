// A file-system manager as the file-system actor holds it, over the kelsum of
// the metadata tests (the client's metadata store as the builders chain it,
// on LMDB, with the parent-link index, a real crypto context over a share of
// the root and the raw manager attached): the client's stored procedures are
// registered and the manager is started with a generator of its own.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "KeyStore/Common/MetaStoreBase.h"
#include "Metadata/DataStream/DataStreamHandlers.h"
#include "Metadata/FileAttributeKvHelperWrapper.h"
#include "MetadataTestSupport.h"
#include "Metadata/FileSystemManager.h"
#include "Metadata/FileSystemStoredProcs.h"
#include "Metadata/KvHelpers/AttributeCryptoManager.h"
#include "Metadata/KvHelpers/AttributeKvHelper.h"
#include "Metadata/MetadataQuery.h"
#include "unit/MetadataKvHelpers/KvTestSupport.h"

namespace FsManagerTest {

/// The store's own procedure face, as the actor's awaiting store forwards
/// it.
class StoreProcedures final : public MetaStoreBase {
 public:
  explicit StoreProcedures(MetaStore& store) : store_(store) {}
  MetaStoreProcResult InvokeProc(const ProcParams& params) override { return store_.InvokeProc(params); }

 private:
  MetaStore& store_;
};

inline CreateEntryParams Entry(FsEntry::Type type, const FileId& parent, const std::string& name) {
  CreateEntryParams params;
  params.type = type;
  params.parent = parent;
  params.name = name;
  return params;
}

/// An attribute record's value as a client stores it: the bytes sealed
/// under the key of the entry's link, the IV as the header.
inline Tuple SealedAttributeValue(FsCryptoContextBase& context, const LinkId& link, const std::string& plain) {
  AESCryptoParams params;
  params.key = AttributeCryptoManagerBase::Create(context, KelsumVersion::V11)->GetCryptoKey(link);
  const AESEncryptedData sealed = context.Encrypt(plain, params);
  return AttributeKvHelperBase::Create(KelsumVersion::V11)->MakeAttributeValue(sealed.iv, sealed.data.GetRange());
}

/// The names of a listing, sorted.
inline std::vector<std::string> Names(const QueryDirResult& entries) {
  std::vector<std::string> names;
  for (const QueryDirEntry& entry : entries) {
    names.push_back(entry.name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

/// Registers the client's stored procedures of `helper` with the kelsum's
/// store and returns the parameters of a manager over that store, with
/// `procedures` as its procedure face and the kelsum's node and crypto
/// context; no attribute records.
inline FileSystemManagerParams ClientManagerParams(MetadataTest::MetadataTestKelsum& kelsum,
                                                   const std::shared_ptr<const NodeKvHelper>& helper,
                                                   StoreProcedures& procedures) {
  MetaStore& store = kelsum.Store().Store();
  for (auto& [name, procedure] : FileSystemStoredProcs::ClientProcedures(helper)) {
    store.RegisterProcedure(name, procedure);
  }
  FileSystemManagerParams params;
  params.keyStore = &store;
  params.procedureStore = &procedures;
  params.nodeId = kelsum.Store().Node();
  params.cryptoContext = &kelsum.Context();
  params.nodeHelper = helper.get();
  return params;
}

/// The number of records of the store in a range.
inline size_t CountRecords(MetaStore& store, const MutableBufferPair& range) {
  size_t count = 0;
  for (auto it = store.GetIterator(MakeMetadataQuery(range)); it->IsValid(); it->MoveNext()) {
    ++count;
  }
  return count;
}

/// Neither a secret nor its lower-case form is anywhere in the bytes.
inline void ExpectNoSecretIn(const std::string& bytes, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    std::string lower = secret;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
    EXPECT_EQ(bytes.find(lower), std::string::npos) << lower;
  }
}

/// The kelsum, its manager and the reads a test checks the store with.
class ManagedKelsum {
 public:
  ManagedKelsum() : procedures_(Store()) {
    FileSystemManagerParams params = ClientManagerParams(kelsum_, helper_, procedures_);
    params.attributes = &attributes_;
    manager_ = std::make_unique<FileSystemManager>(std::move(params));
    manager_->Start(nullptr);
  }
  ~ManagedKelsum() {
    if (manager_) {
      manager_->Stop();
    }
  }
  ManagedKelsum(const ManagedKelsum&) = delete;
  ManagedKelsum& operator=(const ManagedKelsum&) = delete;

  FileSystemManager& Manager() { return *manager_; }
  MetaStore& Store() { return kelsum_.Store().Store(); }
  FsCryptoContext& Context() { return kelsum_.Context(); }
  const NodeKvHelper& Helper() const { return *helper_; }
  /// The attribute records as the manager opens them; the directory reader
  /// a test builds takes it too.
  const FileAttributeKvHelperWrapper& Attributes() const { return attributes_; }
  MetadataTest::MetadataTestKelsum& Kelsum() { return kelsum_; }

  /// Stops the manager and flushes the store: every committed byte is in
  /// the data file.
  void StopAndFlush() {
    manager_->Stop();
    manager_.reset();
    Store().Flush();
  }
  std::string DataFileBytes() { return kelsum_.Store().DataFileBytes(); }

  /// The value stored under a plain key.
  std::optional<Tuple> Get(const ConstTuple& key) {
    auto it = Store().GetIterator(MakeMetadataQuery({MutableBuffer(key.GetRange()), MutableBuffer(key.GetRange())}));
    if (!it->IsValid()) {
      return std::nullopt;
    }
    return Tuple(it->GetValue());
  }
  /// The number of records in a range.
  size_t Count(const MutableBufferPair& range) { return CountRecords(Store(), range); }
  void Put(const ConstTuple& key, const ConstTuple& value) {
    auto batch = Store().CreateWriteBatch();
    batch->Put(key, value);
    Store().Commit(batch);
  }

 private:
  KvHelpersTest::KeyStackScope wide_;
  KvHelpersTest::KelsumScope version_{KelsumVersion::V11};
  MetadataTest::MetadataTestKelsum kelsum_;
  // The procedures share the helper; the kelsum's own serves the index.
  std::shared_ptr<const NodeKvHelper> helper_ = NodeKvHelper::Create(KelsumVersion::V11);
  StoreProcedures procedures_;
  NullDataStreamReader streams_;
  FileAttributeKvHelperWrapper attributes_{kelsum_.Context(), streams_, KelsumVersion::V11};
  std::unique_ptr<FileSystemManager> manager_;
};

class ManagerFixture : public ::testing::Test {
 protected:
  EntryKey Create(FsEntry::Type type, const FileId& parent, const std::string& name) {
    return manager_->Create(Entry(type, parent, name));
  }

  /// The record under the entry's key in the directory.
  Tuple RecordOf(const FileId& parent, const std::string& name) {
    const Tuple key = manager_->MakeEncryptedChildKey(parent, name, nullptr);
    std::optional<Tuple> value = kelsum_.Get(key);
    EXPECT_TRUE(value.has_value()) << name;
    return value.value_or(Tuple());
  }

  ManagedKelsum kelsum_;
  FileSystemManager* manager_ = &kelsum_.Manager();
  const NodeKvHelper* nodeHelper_ = &kelsum_.Helper();
  FsCryptoContext* crypto_ = &kelsum_.Context();
};

}  // namespace FsManagerTest
