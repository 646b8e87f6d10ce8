// What the stored-procedure tests share: a metadata store in the chain the
// server builder assembles, over a real LMDB file, with the file-system
// procedures registered; directories, entries and node records written in
// the layouts the file-system manager writes; and the answers of procedure
// calls in a form a test compares.
//
// Entries get a LinkId and a FileId that differ (as the identifier generator
// makes them): a directory keys its children under its LinkId, an entry's
// node records live under its FileId.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Common/FileId/FileId.h"
#include "Common/FileId/LinkId.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "Common/Tuple/Tuple.h"
#include "Common/Tuple/TupleComparator.h"
#include "Common/Tuple/TupleElement.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "MetaStore/MetaStore/MetaStore.h"
#include "MetaStore/MetaStoreBuilder/MetaStoreBuilder.h"
#include "Metadata/FileSystemStoredProcs.h"
#include "Metadata/KvHelpers/NodeKvHelper.h"
#include "TempDir.h"
#include "unit/MetadataKvHelpers/KvTestSupport.h"

namespace FsProcsTest {

/// The node helper of the kelsum the tests write (the newest format).
inline const NodeKvHelper& Helper() {
  static const std::unique_ptr<NodeKvHelper> helper = NodeKvHelper::Create(KelsumVersion::V11);
  return *helper;
}

inline Tuple Compact(std::initializer_list<TupleElement> elements) {
  Tuple tuple;
  for (const TupleElement& element : elements) {
    tuple.AppendCompact(element);
  }
  return tuple;
}

inline TupleElement Id(const FileId& id) { return TupleElement(static_cast<const Version&>(id)); }

inline TupleElement Nested(const Tuple& tuple) { return TupleElement(static_cast<const ConstTuple&>(tuple)); }

inline MemRange Bytes(const std::string& bytes) { return MemRange(bytes.data(), bytes.size()); }

/// A 20-byte name hash: `tag` (up to 8 bytes, zero-padded) then the number.
inline std::string NameHash(uint64_t number, const std::string& tag = "") {
  std::string hash(NodeKvHelper::kNameHashSize, '\0');
  for (size_t i = 0; i < tag.size() && i < 8; ++i) {
    hash[i] = tag[i];
  }
  for (int i = 0; i < 8; ++i) {
    hash[19 - i] = static_cast<char>((number >> (8 * i)) & 0xFF);
  }
  if (tag.empty()) {
    // Spread the entries over the key space, as real hashes are.
    for (int i = 0; i < 8; ++i) {
      hash[i] = static_cast<char>(((number * 0x9E3779B97F4A7C15ULL) >> (8 * i)) & 0xFF);
    }
  }
  return hash;
}

/// One entry as the file-system manager keeps it.
struct Entry {
  FileId parent;  // the parent's LinkId
  LinkId link;
  FileId file;
  uint8_t type = 1;
  std::string nameHash;

  Tuple Key() const { return Helper().MakeChildKey(parent, Bytes(nameHash)); }
  /// The value the manager writes; the sealed name and wrapped keys are
  /// stand-ins, which no procedure opens.
  Tuple Value() const {
    const std::string sealed = "sealed-" + nameHash.substr(0, 4);
    KvEntryFields fields;
    fields.encryptedName = Bytes(sealed);
    fields.linkId = link;
    fields.fileId = file;
    fields.type = static_cast<FsEntry::Type>(type);
    fields.wrappedEntryKey = Bytes(kWrapped);
    if (type == 2) {
      fields.wrappedFwdKey = Bytes(kWrapped);
    }
    fields.wrappedBwdKey = Bytes(kWrapped);
    return Helper().Fwd().MakeValue(fields);
  }
  static inline const std::string kWrapped = "wrapped-key";
  Tuple ParentLinkKey() const {
    return Compact({TupleElement(uint8_t{2}), Id(link), TupleElement(NodeKvHelper::kParentLinkKind), Id(parent),
                    TupleElement(Bytes(nameHash.substr(0, 8)))});
  }
  Tuple MetadataKey() const {
    return Compact({TupleElement(uint8_t{2}), Id(file), TupleElement(NodeKvHelper::kMetadataKind)});
  }
};

/// Plain text of a record iterator's keys, from its first entry on.
inline std::vector<std::string> Keys(IteratorBase<ConstTuple, ConstTuple>& iterator) {
  std::vector<std::string> keys;
  for (iterator.MoveFirst(); iterator.IsValid(); iterator.MoveNext()) {
    keys.push_back(iterator.GetKey().ToString());
  }
  return keys;
}

class ProcStore {
 public:
  explicit ProcStore(KelsumVersion version = KelsumVersion::V11, bool serving = true) : kelsum_(version) {
    lmdb_ = std::make_shared<LMDBStore>(std::make_shared<TupleComparator>(), LMDBStore::kDefaultEnvironmentFlags,
                                        nullptr);
    lmdb_->Open(dir_.Path() / "meta", PersistentKeyStore::ResourcePolicy::Keep);
    MetaStoreParams params;
    params.keyStore = lmdb_;
    params.nodeId = 1;
    store_ = CreateServerMetaStore(params);
    store_->Open();
    helper_ = NodeKvHelper::Create(KelsumVersion::Unknown);
    for (auto& [name, procedure] : FileSystemStoredProcs::ServingProcedures(helper_)) {
      if (serving) {
        store_->RegisterProcedure(name, std::move(procedure));
      }
    }
    for (auto& [name, procedure] : FileSystemStoredProcs::ClientProcedures(helper_)) {
      store_->RegisterProcedure(name, std::move(procedure));
    }
  }
  ~ProcStore() {
    store_->Close();
    store_.reset();
  }

  MetaStore& Store() { return *store_; }
  const std::shared_ptr<const NodeKvHelper>& Helper() const { return helper_; }
  const boost::filesystem::path& Directory() const { return dir_.Path(); }

  void Put(std::vector<std::pair<Tuple, Tuple>> records) {
    auto batch = store_->CreateWriteBatch();
    for (const auto& [key, value] : records) {
      batch->Put(key, value);
    }
    store_->Commit(batch);
  }

  /// A new entry in the directory (keyed by the directory's LinkId) with its
  /// parent link and, unless told otherwise, its global metadata record.
  Entry Add(const FileId& parent, uint8_t type, const std::string& nameHash, bool withMetadata = true) {
    Entry entry;
    entry.parent = parent;
    entry.link = LinkId(FileId(++next_, 7));
    entry.file = FileId(++next_, 7);
    entry.type = type;
    entry.nameHash = nameHash;
    pending_.emplace_back(entry.Key(), entry.Value());
    pending_.emplace_back(entry.ParentLinkKey(), Compact({TupleElement(Bytes("bwd"))}));
    if (withMetadata) {
      pending_.emplace_back(entry.MetadataKey(), Metadata(entry.file, 0));
    }
    if (pending_.size() >= 30000) {
      Flush();
    }
    return entry;
  }
  /// A recognisable metadata value.
  static Tuple Metadata(const FileId& file, uint32_t index) {
    return Compact({TupleElement("meta"), Id(file), TupleElement(index)});
  }
  void Flush() {
    if (!pending_.empty()) {
      Put(std::move(pending_));
    }
    pending_.clear();
  }

  MetaStoreProcResult Call(const std::string& name, const Tuple& args, const Tuple& cursor = Tuple(),
                           uint64_t maxKeys = UINT64_MAX) {
    Flush();
    ProcParams params(name, args, cursor);
    params.maxKeys = maxKeys;
    return store_->InvokeProc(params);
  }

 private:
  KvHelpersTest::KelsumScope kelsum_;
  TempDir dir_;
  std::shared_ptr<LMDBStore> lmdb_;
  std::unique_ptr<MetaStore> store_;
  std::shared_ptr<const NodeKvHelper> helper_;
  std::vector<std::pair<Tuple, Tuple>> pending_;
  uint64_t next_ = 100;
};

}  // namespace FsProcsTest
