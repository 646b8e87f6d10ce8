// Directory-entry records for the conflict tests, and the strategy that reads
// them.
#pragma once

#include <string>
#include <utility>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/FileId/FileId.h"
#include "Common/Utils/Utf8.h"
#include "KeyStore/Common/KeyValueUpdate.h"
#include "KeyStore/Common/TupleKeyStore.h"
#include "Metadata/FileSystemConflicts.h"
#include "Metadata/FwdKvHelper.h"

namespace ConflictTest {

inline MemRange Bytes(const std::string& text) { return MemRange(text.data(), text.size()); }

/// Records whose name hash is the lower-cased name itself and whose name is
/// stored as it is.
class PlainEntryConflicts final : public FileSystemConflictsBase {
 public:
  using FileSystemConflictsBase::FileSystemConflictsBase;

  static std::pair<Tuple, Tuple> Make(const ConflictEntry& entry) {
    FwdValueParams params;
    params.encryptedName = Bytes(entry.name);
    params.linkId = entry.link;
    params.fileId = entry.entry;
    params.type = entry.type;
    params.wrappedEntryKey = Bytes("key");
    params.wrappedBwdKey = Bytes("bwd");
    params.encryptedLinkTarget = Bytes(entry.linkTarget);
    params.shared = entry.shared;
    const std::string hash = Utf8ToLower(entry.name);
    return {FwdKvHelper::MakeChildKey(entry.parent, Bytes(hash)), FwdKvHelper::MakeValue(params)};
  }

  ConflictEntry ParseEntryKeyValue(const ConstTuple& key, const ConstTuple& value) const override {
    ConflictEntry entry;
    MutableBuffer hash;
    FwdKvHelper::ParseChildKey(key, &entry.parent, &hash);
    MutableBuffer name;
    MutableBuffer target;
    KvValueOutputs outputs;
    outputs.encryptedName = &name;
    outputs.linkId = &entry.link;
    outputs.fileId = &entry.entry;
    outputs.type = &entry.type;
    outputs.encryptedLinkTarget = &target;
    outputs.shared = &entry.shared;
    FwdKvHelper::ParseValue(value, outputs);
    entry.name.assign(name.Data(), name.Size());
    entry.linkTarget.assign(target.Data(), target.Size());
    if (Utf8ToLower(entry.name) != std::string(hash.Data(), hash.Size())) {
      ORVIK_THROW(CryptoException("HMAC mismatch."));
    }
    return entry;
  }
  std::pair<Tuple, Tuple> MakeEntryUnderName(const ConflictEntry& entry, const std::string& name) const override {
    ConflictEntry renamed = entry;
    renamed.name = name;
    return Make(renamed);
  }
  FileId GetEntryId(const ConstTuple& value) const override { return FwdKvHelper::GetFileId(value); }
  bool IsShared(const ConstTuple& value) const override { return FwdKvHelper::IsShared(value); }
  Tuple WithShared(const ConstTuple& value, bool shared) const override {
    Tuple changed(value);
    FwdKvHelper::SetShared(&changed, shared);
    return changed;
  }
};

/// Makes the records and holds the strategy over `store`. Each entry's
/// LinkId differs from its FileId, as for entries made from templates.
class EntryRecords {
 public:
  static constexpr uint64_t kLinkOffset = 1000;

  explicit EntryRecords(TupleKeyStore& store) : strategy_(store) {}

  /// A PUT of the entry's record.
  KeyValueUpdate Entry(const FileId& parent, const std::string& name, const FileId& id, FsEntry::Type type,
                       bool shared, const std::string& linkTarget) const {
    ConflictEntry entry;
    entry.parent = parent;
    entry.link = LinkId(FileId(id.GetCounter() + kLinkOffset, id.GetNodeId()));
    entry.entry = id;
    entry.type = type;
    entry.shared = shared;
    entry.name = name;
    entry.linkTarget = linkTarget;
    auto [key, value] = PlainEntryConflicts::Make(entry);
    KeyValueUpdate update;
    update.key = std::move(key);
    update.value = std::move(value);
    return update;
  }

  FileSystemConflictsBase& Strategy() { return strategy_; }

 private:
  PlainEntryConflicts strategy_;
};

}  // namespace ConflictTest
