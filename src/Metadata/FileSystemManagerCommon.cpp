/*
 * Carries out the metadata operations that the formats share, on top of a key-value store, a
 * stored-procedure interface and a crypto context that it borrows. An entry is reached in two
 * steps: its parent link, found by id, gives the parent and the encrypted name, and hashing that
 * name under the parent's forward key gives the key of the directory-entry record. Names are
 * sealed with nonces taken from the record keys, so key and value must be read together. In the
 * other direction, remote updates are sorted by key kind into notifications, after a move has been
 * recognised and its two updates removed. Generated ids need Start first.
 */
#include "Metadata/FileSystemManagerCommon.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/GuardedExecution.h"
#include "Common/Logging/Logger.h"
#include "Common/Logging/LoggingSystem.h"
#include "Common/Profile/Profiler.h"
#include "ConfigManager/BasicTypesKvHelper.h"
#include "KeyStore/Common/KeyRangeQuery.h"
#include "KeyStore/Common/MetaStoreBase.h"
#include "KeyStore/Common/TupleKeyStore.h"
#include "KeyStore/V3/SnapshotKeyStore/SnapshotKeyStore.h"
#include "MetaStore/Interface/MetaStoreObserver.h"
#include "Metadata/FileAttributeKvHelperWrapper.h"
#include "Metadata/KvHelpers/KvParse.h"
#include "Metadata/KvHelpers/NodeKvHelper.h"
#include "Metadata/KvHelpers/StatsKvHelper.h"
#include "Metadata/MetadataQuery.h"
#include "Metadata/VersionFileIdGenerator.h"

namespace {

const Logger& Root() { return LoggingSystem::Instance(); }

constexpr uint8_t kStatsPrefix = 4;

/// Iterates over nothing; asking it for a record is a programming error.
class NullIterator final : public BidirectionalIteratorBase<ConstTuple, ConstTuple> {
 public:
  // GetFwdIterator returns this class rather than a null pointer, so its callers can dereference
  // the result and ask only whether it is valid.
  bool IsValid() override { return false; }
  bool HasMore() override { return false; }
  bool IsOffline() override { return false; }
  ConstTuple GetKey() const override { Refuse(); }
  ConstTuple GetValue() const override { Refuse(); }
  void MoveFirst() override {}
  void MoveNext() override {}
  void MoveLast() override {}
  void MovePrev() override {}

 private:
  // Being noreturn lets GetKey and GetValue call it without a return statement of their own.
  [[noreturn]] static void Refuse() {
    ORVIK_THROW(InvalidStateException("The current state is not valid for this operation."));
  }
};

// A view of the pair's bytes, valid while the pair lives.
TupleRange RangeOf(const MutableBufferPair& range) {
  // A temporary pair may be passed only within one full expression, as in
  // DeleteRange(RangeOf(...)); a view that is stored needs a named pair behind it.
  return TupleRange(range.first.GetRange(), range.second.GetRange());
}

// Both bounds are the same key and both are inclusive, so the range covers exactly one record.
MutableBufferPair SingleKey(const ConstTuple& key) {
  return {MutableBuffer(key.GetRange()), MutableBuffer(key.GetRange())};
}

// The checks build on each other: the size is tested before element 0 is read, and the type before
// GetUInt8. A first element holding 4 in another integer type does not count.
bool IsStatsKey(const ConstTuple& key) {
  if (!key.IsValid() || key.Size() == 0) {
    return false;
  }
  const TupleElement first = key.Get(0);
  return first.GetType() == TupleElementType::UInt8 && first.GetUInt8() == kStatsPrefix;
}

bool IsPut(const MetaStoreRemoteUpdate& update) { return update.operation == UpdateOperation::Put; }

// A value that is present but has no bytes counts as none, which is stricter than has_value alone.
bool HasValue(const std::optional<Tuple>& value) { return value.has_value() && value->DataSize() > 0; }

}  // namespace

// Only stores what it is given and reads nothing. The stores, the crypto context and the node
// helper are kept as references, so they must outlive the manager; the directory reader is owned.
FileSystemManagerCommon::FileSystemManagerCommon(TupleKeyStore& store, MetaStoreBase& procedures, uint32_t nodeId,
                                                 uint32_t snapshotId, FsCryptoContextBase& crypto,
                                                 const NodeKvHelper& nodeHelper,
                                                 std::unique_ptr<DirReaderBase> dirReader,
                                                 const FileAttributeKvHelperWrapperBase* attributes)
    : nodeId_(nodeId),
      snapshotId_(snapshotId),
      store_(store),
      procedures_(procedures),
      basicTypes_(std::make_unique<BasicTypesKvHelper>()),
      crypto_(crypto),
      nodeHelper_(nodeHelper),
      dirReader_(std::move(dirReader)),
      attributes_(attributes) {}

FileSystemManagerCommon::~FileSystemManagerCommon() = default;

void FileSystemManagerCommon::Start(FileIdGeneratorBase* generator) {
  if (generator == nullptr) {
    // The owned pointer keeps the generator alive while generator_ points at it. A generator
    // passed in by the caller is never put here, so Stop does not free it.
    ownedGenerator_ = std::make_unique<VersionFileIdGenerator>(store_, nodeId_);
    generator = ownedGenerator_.get();
  }
  generator_ = generator;
  generator_->Load();
}

void FileSystemManagerCommon::Stop() {
  if (generator_ == nullptr) {
    return;
  }
  // The flush comes before the reset because generator_ may point at the owned object. Clearing
  // generator_ makes a second Stop return early and makes Generator() throw until the next Start.
  generator_->Flush();
  generator_ = nullptr;
  ownedGenerator_.reset();
}

FileIdGeneratorBase& FileSystemManagerCommon::Generator() const {
  if (generator_ == nullptr) {
    ORVIK_THROW(InvalidStateException("The file-system manager is not started."));
  }
  return *generator_;
}

EntryKey FileSystemManagerCommon::CreateFromTemplate(const FileMetadataTemplate& /*entryTemplate*/,
                                                     const FileId& /*parent*/) {
  // The default for formats that cannot do this; a format that can has to override the method.
  ORVIK_THROW(KelsumVersionException("This method should only be used with the latest kelsum version."));
}

// ---- Store steps ------------------------------------------------------------

std::unique_ptr<IteratorBase<ConstTuple>> FileSystemManagerCommon::Read(const MutableBufferPair& range) const {
  // This query may be answered by the hub as well as by the local copy. PurgeNode builds its own
  // query because it must not ask the hub.
  return store_.GetIterator(MakeMetadataQuery(range));
}

// No record gives nullopt, which callers can tell from a record that exists with an empty value.
// The value is returned as a Tuple because the iterator ends with this call.
std::optional<Tuple> FileSystemManagerCommon::ReadRecord(const ConstTuple& key) const {
  const std::unique_ptr<IteratorBase<ConstTuple>> it = Read(SingleKey(key));
  if (!it->IsValid()) {
    return std::nullopt;
  }
  return Tuple(it->GetValue());
}

std::shared_ptr<TupleWriteBatch> FileSystemManagerCommon::NewBatch() const { return store_.CreateWriteBatch(); }

void FileSystemManagerCommon::Commit(const std::shared_ptr<TupleWriteBatch>& batch) const { store_.Commit(batch); }

// Returns when the name may be used and throws when it is taken. `allowed` is matched against the
// FileId only, `givingWay` against either the FileId or the LinkId. The check and the caller's
// later write are separate store calls, so the result describes the moment of the read.
void FileSystemManagerCommon::ThrowIfTaken(const ConstTuple& key, const std::string& name, const FileId& allowed,
                                           const FileId& givingWay, bool freeStuck) const {
  const std::optional<Tuple> existing = ReadRecord(key);
  if (!existing.has_value()) {
    return;
  }
  LinkId link;
  FileId id;
  FsEntry::Type type = FsEntry::Type::None;
  nodeHelper_.Fwd().ParseValue(*existing, KvValueOutputs{.linkId = &link, .fileId = &id, .type = &type});
  // The nil tests switch each exemption off when no id was given; without them a record whose own
  // id is nil would match a nil argument.
  if (!allowed.IsNil() && id == allowed) {
    return;
  }
  if (!givingWay.IsNil() && (id == givingWay || FileId(link) == givingWay)) {
    return;
  }
  // Only a file's: a directory's record keeps the children other clients
  // made below it reachable, and a link is taken as it stands.
  if (freeStuck && type == FsEntry::Type::File && !id.IsNil() &&
      !ReadRecord(nodeHelper_.MakeKind20Key(id)).has_value()) {
    // The leftover record is deleted in a batch of its own, committed before the caller writes
    // anything, so it stays deleted even if the creation fails later.
    const std::shared_ptr<TupleWriteBatch> batch = NewBatch();
    batch->Delete(key);
    Commit(batch);
    return;
  }
  // Only a directory gives DirExistsException; a symbolic link or a data stream is reported as a
  // file.
  if (type == FsEntry::Type::Dir) {
    ORVIK_THROW(DirExistsException("There is a directory already present."), name);
  }
  ORVIK_THROW(FileExistsException("There is a file already present."), name);
}

// ---- Cryptography -----------------------------------------------------------

MutableBuffer FileSystemManagerCommon::HashName(const std::string& name, const SecureString& key) const {
  return crypto_.HashName(name, key);
}

// The result holds no hint of the nonce. DecryptText must be given the same one, which the callers
// here rebuild from the name hash or the tag in the record's key.
MutableBuffer FileSystemManagerCommon::EncryptText(const std::string& text, const SecureString& key,
                                                   const std::string& nonce) const {
  return std::move(crypto_.Encrypt(text, AESCryptoParams{key, nonce}).data);
}

// Keys take a path separate from EncryptText so that the plain key stays in a SecureString and is
// never copied into a std::string; DecryptKey does the same on the way back.
MutableBuffer FileSystemManagerCommon::EncryptKey(const SecureString& plain, const SecureString& key,
                                                  const std::string& nonce) const {
  return std::move(crypto_.EncryptData(plain, AESCryptoParams{key, nonce}).data);
}

std::string FileSystemManagerCommon::DecryptText(MemRange cipher, const SecureString& key,
                                                 const std::string& nonce) const {
  return crypto_.Decrypt(cipher, AESCryptoParams{key, nonce});
}

SecureString FileSystemManagerCommon::DecryptKey(MemRange cipher, const SecureString& key,
                                                 const std::string& nonce) const {
  return crypto_.DecryptSecure(cipher, AESCryptoParams{key, nonce});
}

SecureString FileSystemManagerCommon::GenerateKey() const { return crypto_.GenerateKey(); }

SecureString FileSystemManagerCommon::GetFwdCryptoKey(const LinkId& link) const {
  return crypto_.GetFwdCryptoKey(link);
}

SecureString FileSystemManagerCommon::GetBwdCryptoKey(const LinkId& link, const FsEntryHints& hints) const {
  return crypto_.GetBwdCryptoKey(link, hints);
}

// ---- Names ------------------------------------------------------------------

MutableBuffer FileSystemManagerCommon::HashEntryName(const FileId& parent, const std::string& name) const {
  // The hash is keyed with the directory's forward key. Finding an entry by name therefore needs
  // that key, and a record's key depends on the directory's key as well as on the name.
  return HashName(name, GetFwdCryptoKey(LinkId(parent)));
}

Tuple FileSystemManagerCommon::MakeEncryptedChildKey(const FileId& parent, const std::string& name,
                                                     MutableBuffer* nameHash) const {
  MutableBuffer hash = HashEntryName(parent, name);
  // The key is built from the hash bytes before the hash is moved to the caller; swapping the two
  // steps would build it from an emptied buffer.
  Tuple key = nodeHelper_.MakeChildKey(parent, hash.GetRange());
  if (nameHash != nullptr) {
    *nameHash = std::move(hash);
  }
  return key;
}

// Goes from the id to the parent link and on to the directory-entry record. The result is never
// null, but it is invalid in two cases: the id has no parent link, or the link is there and the
// record it leads to is not.
std::unique_ptr<IteratorBase<ConstTuple>> FileSystemManagerCommon::GetFwdIterator(const FileId& id) const {
  FileId parent;
  std::string name;
  if (!TryGetEntryLink(id, FsEntryHints{}, &parent, &name)) {
    return std::make_unique<NullIterator>();
  }
  return Read(SingleKey(MakeEncryptedChildKey(parent, name, nullptr)));
}

SecureString FileSystemManagerCommon::GetForwardKey(const FileId& id) const { return GetFwdCryptoKey(LinkId(id)); }

// Entry texts are sealed with a nonce that follows the name hash, so a new name or directory calls
// for new cipher bytes even though the text and its key stay the same. An empty text has nothing
// to decrypt and stays empty.
MutableBuffer FileSystemManagerCommon::ResealText(const SecureString& key, const std::string& oldNonce,
                                                  const std::string& newNonce, MemRange text) const {
  if (text.Size() == 0) {
    return MutableBuffer();
  }
  return EncryptText(DecryptText(text, key, oldNonce), key, newNonce);
}

// ---- Lookups ----------------------------------------------------------------

bool FileSystemManagerCommon::TryGetEntryLink(const FileId& id, const FsEntryHints& hints, FileId* parent,
                                              std::string* name) const {
  // Only the first record of the range is used. Its key supplies the parent, the link the entry is
  // kept under and the tag; its value supplies the encrypted name.
  const std::unique_ptr<IteratorBase<ConstTuple>> it = Read(nodeHelper_.MakeParentLinkRange(id));
  if (!it->IsValid()) {
    return false;
  }
  FileId linkParent;
  FileId entry;
  MutableBuffer tag;
  nodeHelper_.ParseChildKeyWithSuffix(it->GetKey(), &linkParent, &entry, &tag);
  if (parent != nullptr) {
    *parent = linkParent;
  }
  MutableBuffer encryptedName;
  nodeHelper_.Bwd().ParseValue(it->GetValue(), KvValueOutputs{.encryptedName = &encryptedName});
  // The name is decrypted even when the caller passes no name pointer, so a missing key or a bad
  // cipher can throw here although only the parent was wanted. The link from the record key, not
  // the `id` argument, selects the name key.
  const SecureString nameKey = GetEntryCryptoKey(LinkId(entry), linkParent, hints);
  std::string plain = DecryptText(encryptedName.GetRange(), nameKey, WidenIdTo12Bytes(tag.GetRange()));
  if (name != nullptr) {
    *name = std::move(plain);
  }
  return true;
}

// Link record keys have the form (2, FileId, 25, LinkId), so the link is read from the element at
// index 3 and the record's value is not needed.
bool FileSystemManagerCommon::TryGetLinkOf(const FileId& id, LinkId* link) const {
  const std::unique_ptr<IteratorBase<ConstTuple>> it = Read(nodeHelper_.MakeLinkRecordRange(id));
  if (!it->IsValid()) {
    return false;
  }
  *link = LinkId(KvElementAt(it->GetKey(), 3).GetVersion());
  return true;
}

// Reads the parent from the record key alone and decrypts nothing, so unlike TryGetEntryLink it
// needs no crypto key.
FileId FileSystemManagerCommon::GetParentId(const FileId& id) const {
  const std::unique_ptr<IteratorBase<ConstTuple>> it = Read(nodeHelper_.MakeParentLinkRange(id));
  if (!it->IsValid()) {
    ORVIK_THROW(InvalidKeyException("Invalid key."), id);
  }
  FileId parent;
  nodeHelper_.ParseChildKeyWithSuffix(it->GetKey(), &parent, nullptr, nullptr);
  return parent;
}

bool FileSystemManagerCommon::TryGetLinkTarget(const FileId& id, std::string* target) const {
  FileId parent;
  std::string name;
  if (!TryGetEntryLink(id, FsEntryHints{}, &parent, &name)) {
    return false;
  }
  MutableBuffer nameHash;
  // The hash is kept from building the key because it is needed again below: widened to 12 bytes,
  // it is the nonce of the encrypted target.
  const std::optional<Tuple> value = ReadRecord(MakeEncryptedChildKey(parent, name, &nameHash));
  if (!value.has_value()) {
    return false;
  }
  MutableBuffer encryptedTarget;
  nodeHelper_.Fwd().ParseValue(*value, KvValueOutputs{.encryptedLinkTarget = &encryptedTarget});
  *target = DecryptText(encryptedTarget.GetRange(), GetCryptoKey(id), WidenIdTo12Bytes(nameHash.GetRange()));
  return true;
}

bool FileSystemManagerCommon::QueryEntryInfo(const MutableBufferPair& range, const KvValueOutputs& outputs,
                                             FsEntryAttributeList* attributes) const {
  // The argument order is the procedure's contract: first key, last key, snapshot, and a byte that
  // is 1 when attributes are wanted and 0 otherwise. The two keys travel as nested tuples.
  Tuple argument;
  argument.Append(TupleElement(ConstTuple(range.first)))
      .Append(TupleElement(ConstTuple(range.second)))
      .Append(TupleElement(snapshotId_))
      .Append(TupleElement(static_cast<uint8_t>(attributes != nullptr ? 1 : 0)));
  MetaStoreProcResult result = procedures_.InvokeProc(ProcParams("GetEntryInfo", std::move(argument)));
  // An empty result means that no entry was found; nothing has been written to the outputs by
  // then.
  if (result.value.DataSize() == 0) {
    return false;
  }
  // The record arrives wrapped: element 0 of the result is itself a tuple, and that inner tuple is
  // the directory-entry value. Any other type fails the parse check.
  const TupleElement nested = KvElementAt(result.value, 0);
  ORVIK_KV_PARSE_CHECK(nested.GetType() == TupleElementType::Tuple, "FileSystemManagerCommon::QueryEntryInfo",
                       "result is not a tuple");
  const ConstTuple value(nested);
  nodeHelper_.Fwd().ParseValue(value, outputs);
  if (attributes != nullptr && !result.dataSets.empty()) {
    if (attributes_ == nullptr) {
      ORVIK_THROW(InvalidStateException("The file-system manager has no attribute helper."));
    }
    // The values are sealed under the key of the entry's link.
    LinkId link;
    // Parsed a second time because the caller's `outputs` need not ask for the link.
    nodeHelper_.Fwd().ParseValue(value, KvValueOutputs{.linkId = &link});
    for (IteratorBase<ConstTuple, ConstTuple>& it = *result.dataSets.front().iterator; it.IsValid(); it.MoveNext()) {
      FsEntryAttribute attribute;
      MutableBuffer bytes;
      attributes_->ParseRecord(it.GetKey(), it.GetValue(), link, attribute, &bytes);
      attributes->emplace_back(attribute.name, std::move(bytes));
    }
  }
  return true;
}

bool FileSystemManagerCommon::TryGetEntryInfoByName(const LinkId& directory, const std::string& name,
                                                    std::string* storedName, LinkId* link, FileId* id,
                                                    FsEntry::Type* type, FsEntryAttributeList* attributes) const {
  const SecureString fwdKey = GetFwdCryptoKey(directory);
  // The hash serves three times in this method: it completes the record key, gives the nonce for
  // the stored name, and is what the decrypted name is checked against.
  const MutableBuffer nameHash = HashName(name, fwdKey);
  MutableBuffer encryptedName;
  LinkId entryLink;
  // The id, type and attributes go straight into the caller's variables here, so they are already
  // filled if the name check further down throws.
  if (!QueryEntryInfo(
          SingleKey(nodeHelper_.MakeChildKey(directory, nameHash.GetRange())),
          KvValueOutputs{.encryptedName = &encryptedName, .linkId = &entryLink, .fileId = id, .type = type},
          attributes)) {
    return false;
  }
  if (link != nullptr) {
    *link = entryLink;
  }
  const SecureString nameKey = GetEntryCryptoKey(entryLink, directory, FsEntryHints{});
  std::string candidate = DecryptText(encryptedName.GetRange(), nameKey, WidenIdTo12Bytes(nameHash.GetRange()));
  // Hashing the decrypted name again ties the value to its key. A lookup of "readme" that finds
  // "ReadMe" passes, since the hash ignores letter case, and the caller receives the stored
  // spelling.
  if (HashName(candidate, fwdKey).Compare(nameHash.GetRange()) != 0) {
    ORVIK_THROW(CryptoException("HMAC mismatch."));
  }
  if (storedName != nullptr) {
    *storedName = std::move(candidate);
  }
  return true;
}

// Works from a key and value already in hand, such as those of a remote update, and does not read
// the directory-entry record from the store. The parent is set first, from the key, so it is known
// even when the value fails to parse.
void FileSystemManagerCommon::GetFsEntryInfo(const ConstTuple& key, const ConstTuple& value, FsEntry::Type* type,
                                             FileId* parent, FileId* id, std::string* name) const {
  FileId directory;
  MutableBuffer nameHash;
  nodeHelper_.ParseChildKey(key, &directory, &nameHash);
  if (parent != nullptr) {
    *parent = directory;
  }
  MutableBuffer encryptedName;
  LinkId link;
  nodeHelper_.Fwd().ParseValue(
      value, KvValueOutputs{.encryptedName = &encryptedName, .linkId = &link, .fileId = id, .type = type});
  const SecureString fwdKey = GetFwdCryptoKey(LinkId(directory));
  const SecureString nameKey = GetEntryCryptoKey(link, directory, FsEntryHints{});
  std::string plain = DecryptText(encryptedName.GetRange(), nameKey, WidenIdTo12Bytes(nameHash.GetRange()));
  // The comparison runs before the name is moved out, since `plain` is empty afterwards. The
  // outputs are filled by the time a mismatch throws.
  const bool matches = HashName(plain, fwdKey).Compare(nameHash.GetRange()) == 0;
  if (name != nullptr) {
    *name = std::move(plain);
  }
  if (!matches) {
    ORVIK_THROW(CryptoException("HMAC mismatch."));
  }
}

void FileSystemManagerCommon::UpdateKeys(const ShareAccessList& shares) { crypto_.UpdateKeys(shares); }

ShareAccess::Access FileSystemManagerCommon::GetAccessData(const LinkId& link) {
  return crypto_.GetAccessData(link);
}

bool FileSystemManagerCommon::HasAccessToParent(const FileId& id) const {
  // GetParentId throws for an id without a parent link, and fetching the key can throw as well;
  // ExecuteSafe keeps both from the caller.
  return ExecuteSafe([&] { return !GetFwdCryptoKey(LinkId(GetParentId(id))).empty(); });
}

// ---- Listing ----------------------------------------------------------------

QueryDirResult FileSystemManagerCommon::QueryDir(const LinkId& directory) {
  ORVIK_PROFILE_FUNCTION();
  QueryDirResult entries;
  // Entries are decrypted one at a time while the iterator advances. An exception from parsing or
  // decrypting one of them ends the whole listing; no entry is skipped.
  for (const std::unique_ptr<IteratorBase<ConstTuple>> it = Read(nodeHelper_.MakeChildrenRange(directory));
       it->IsValid(); it->MoveNext()) {
    MutableBuffer nameHash;
    nodeHelper_.ParseChildKey(it->GetKey(), nullptr, &nameHash);
    QueryDirEntry entry;
    MutableBuffer encryptedName;
    nodeHelper_.Fwd().ParseValue(
        it->GetValue(),
        KvValueOutputs{
            .encryptedName = &encryptedName, .linkId = &entry.linkId, .fileId = &entry.fileId, .type = &entry.type});
    const SecureString nameKey = GetEntryCryptoKey(entry.linkId, directory, FsEntryHints{});
    entry.name = DecryptText(encryptedName.GetRange(), nameKey, WidenIdTo12Bytes(nameHash.GetRange()));
    entries.push_back(std::move(entry));
  }
  return entries;
}

ReadDirResult FileSystemManagerCommon::ReadDir(const LinkId& directory, const MutableBuffer& cursor,
                                               uint64_t maxCount) {
  // The cursor is the raw bytes of a tuple. They are put into the buffer first, and
  // ViewWholeBuffer then makes the tuple cover them; an empty cursor gives an empty start.
  Tuple start;
  start.GetBuffer() = MutableBuffer(cursor.GetRange());
  start.ViewWholeBuffer();
  return Reader().ReadDir(directory, start, maxCount);
}

ListDirResult FileSystemManagerCommon::ListDir(const FileId& directory) { return Reader().ListDir(directory); }

DirReaderBase& FileSystemManagerCommon::Reader() const {
  if (!dirReader_) {
    ORVIK_THROW(InvalidStateException("The file-system manager has no directory reader."));
  }
  return *dirReader_;
}

// ---- Deletion and sharing ---------------------------------------------------

void FileSystemManagerCommon::DeleteEntry(const FileId& id, FsEntry::Type type) { DeleteEntryImpl(id, type); }

// Removes the directory-entry record and, for a directory, the records of its children. The node's
// own records and its link records are not touched here; DeleteLinkRecords is the separate last
// step for the latter.
void FileSystemManagerCommon::DeleteEntryImpl(const FileId& id, FsEntry::Type type) {
  FileId parent;
  std::string name;
  // The parent and name are resolved before anything is deleted, because they are needed to
  // compute the record's key.
  if (!TryGetEntryLink(id, FsEntryHints{}, &parent, &name)) {
    ORVIK_THROW(InvalidKeyException("Invalid key."), id);
  }
  const std::shared_ptr<TupleWriteBatch> entry = NewBatch();
  entry->Delete(MakeEncryptedChildKey(parent, name, nullptr));
  // Committed apart from the children, so a failure in the second batch leaves the entry gone from
  // its directory with child records still stored. AddEntryRemoval is the variant that keeps both
  // in one batch.
  Commit(entry);
  if (type == FsEntry::Type::Dir) {
    // Children are keyed under the directory's LinkId, which the parent
    // link is found under; the two ids of a directory may differ. As a
    // range: other clients may have made children this one never listed.
    const std::shared_ptr<TupleWriteBatch> children = NewBatch();
    children->DeleteRange(RangeOf(nodeHelper_.MakeChildrenRange(id)));
    Commit(children);
  }
}

std::vector<Tuple> FileSystemManagerCommon::GetLinkRecordKeys(const FileId& /*id*/) const { return {}; }

void FileSystemManagerCommon::DeleteLinkRecords(const std::vector<Tuple>& keys) {
  // Returning early avoids committing an empty batch, the usual case for formats whose
  // GetLinkRecordKeys gives nothing.
  if (keys.empty()) {
    return;
  }
  const std::shared_ptr<TupleWriteBatch> batch = NewBatch();
  for (const Tuple& key : keys) {
    batch->Delete(key);
  }
  Commit(batch);
}

// Adds the removal to the caller's batch and commits nothing, so it takes effect together with
// whatever else the batch holds. A missing parent link throws before the batch is changed.
void FileSystemManagerCommon::AddEntryRemoval(TupleWriteBatch& batch, const FileId& id, FsEntry::Type type,
                                              const ConstTuple& kept) const {
  FileId parent;
  std::string name;
  if (!TryGetEntryLink(id, FsEntryHints{}, &parent, &name)) {
    ORVIK_THROW(InvalidKeyException("Invalid key."), id);
  }
  const Tuple key = MakeEncryptedChildKey(parent, name, nullptr);
  // `kept` is a key that must survive the removal. When an entry is replaced at its own name, the
  // old and the new record share one key, and a deletion in the same batch would compete with the
  // new record's put.
  if (ConstTuple::Compare(key, kept, true) != 0) {
    batch.Delete(key);
  }
  if (type == FsEntry::Type::Dir) {
    batch.DeleteRange(RangeOf(nodeHelper_.MakeChildrenRange(id)));
  }
}

bool FileSystemManagerCommon::GetSharedTo(const FileId& id, std::vector<boost::uuids::uuid>* /*principals*/) const {
  // The root has no directory entry of its own, so the lookup below would end in "Invalid key."
  // for it.
  if (id.IsRoot()) {
    return false;
  }
  const std::unique_ptr<IteratorBase<ConstTuple>> it = GetFwdIterator(id);
  if (!it->IsValid()) {
    ORVIK_THROW(InvalidKeyException("Invalid key."), id);
  }
  return nodeHelper_.Fwd().IsShared(it->GetValue());
}

void FileSystemManagerCommon::ShareGranted(const FileId& id, const boost::uuids::uuid& /*principal*/) {
  if (id.IsRoot()) {
    return;
  }
  const std::unique_ptr<IteratorBase<ConstTuple>> it = GetFwdIterator(id);
  // An entry that already carries the flag is left alone, so granting a second share writes
  // nothing.
  if (!it->IsValid() || nodeHelper_.Fwd().IsShared(it->GetValue())) {
    return;
  }
  Tuple value(it->GetValue());
  nodeHelper_.Fwd().SetShared(&value, true);
  const std::shared_ptr<TupleWriteBatch> batch = NewBatch();
  // The whole record is written again under its old key with only the flag changed.
  // GetPathNotificationData recognises such a rewrite on the receiving side and gives no
  // notification for it.
  batch->Put(it->GetKey(), value);
  Commit(batch);
}

void FileSystemManagerCommon::ShareRevoked(const FileId& id, const boost::uuids::uuid& /*principal*/,
                                           bool noShareLeft) {
  // The flag covers all shares of the entry together, so it stays set until the caller reports
  // that the last one is gone.
  if (id.IsRoot() || !noShareLeft) {
    return;
  }
  const std::unique_ptr<IteratorBase<ConstTuple>> it = GetFwdIterator(id);
  // An entry that no longer exists is passed over in silence, whereas GetSharedTo throws for it.
  if (!it->IsValid()) {
    return;
  }
  Tuple value(it->GetValue());
  nodeHelper_.Fwd().SetShared(&value, false);
  const std::shared_ptr<TupleWriteBatch> batch = NewBatch();
  batch->Put(it->GetKey(), value);
  Commit(batch);
}

// ---- Notifications ----------------------------------------------------------

std::function<bool(const ConstTuple&)> FileSystemManagerCommon::GetNotificationFilter() const {
  // The range below the prefix, not the first element alone: the prefix (4)
  // itself is no statistics record.
  Tuple statsPrefix;
  statsPrefix.AppendCompact(TupleElement(kStatsPrefix));
  const MutableBufferPair statsRange = KvPrefixRange(statsPrefix);
  return [this, inStats = V3::MakeNotificationFilter(RangeOf(statsRange))](const ConstTuple& key) {
    // Passing the filter means only that a key may matter. GetNotifications can still return
    // nothing for it, for instance when a statistics value does not decode.
    return KvKeyIsKind40(key) || nodeHelper_.IsAttrKey(key) || nodeHelper_.IsKind20Key(key) || inStats(key);
  };
}

std::vector<std::unique_ptr<FsNotification>> FileSystemManagerCommon::GetNotifications(
    std::vector<std::shared_ptr<MetaStoreRemoteUpdate>>& updates, InFlightDeletions* inFlight) {
  std::vector<std::unique_ptr<FsNotification>> notifications;
  // Moves are looked for first because DetectMove takes its two updates out of the list; otherwise
  // the loop would tell the same move again as a change and a deletion. The move leads the result
  // wherever its updates stood in the batch.
  if (std::unique_ptr<FsNotification> moved = DetectMove(updates)) {
    notifications.push_back(std::move(moved));
  }
  for (const std::shared_ptr<MetaStoreRemoteUpdate>& update : updates) {
    // Kind-40 keys are directory-entry records and lead to path notifications; every other key
    // goes to NotificationOf. A null result means the update has nothing to tell.
    std::unique_ptr<FsNotification> notification =
        KvKeyIsKind40(update->key) ? GetPathNotificationData(*update, inFlight) : NotificationOf(*update);
    if (!notification) {
      continue;
    }
    // The purge happens before the next update is handled and before the caller sees the
    // notification, so whoever reacts to it no longer finds the node's records in the local copy.
    if (notification->GetType() == FsNotificationType::FileIdDeleted) {
      PurgeNode(static_cast<const FileNotification&>(*notification).GetFileId());
    }
    notifications.push_back(std::move(notification));
  }
  return notifications;
}

std::unique_ptr<FsNotification> FileSystemManagerCommon::NotificationOf(const MetaStoreRemoteUpdate& update) const {
  const ConstTuple& key = update.key;
  if (IsStatsKey(key)) {
    // A deleted counter is told with the value it held before the deletion, not with zero.
    const std::optional<Tuple>& stored = IsPut(update) ? update.value : update.previousValue;
    if (!stored.has_value() || !StatsKvHelper::IsCounterKey(key)) {
      return nullptr;
    }
    // A counter of another client that does not decode tells nothing; it
    // must not cost the batch its other notifications.
    std::optional<uint64_t> decoded;
    ExecuteSafe([&] { decoded = basicTypes_->DecodeUInt64(*stored); });
    if (!decoded.has_value()) {
      return nullptr;
    }
    const uint64_t value = *decoded;
    if (StatsKvHelper::IsDataSizeKey(key)) {
      return std::make_unique<DataSizeChangedNotification>(value);
    }
    if (StatsKvHelper::IsEntriesNumberKey(key)) {
      return std::make_unique<EntriesNumberChangedNotification>(value);
    }
    if (StatsKvHelper::IsUsedStorageKey(key)) {
      return std::make_unique<UsedStorageChangedNotification>(value);
    }
    if (StatsKvHelper::IsExternalFilesSizeKey(key)) {
      return std::make_unique<ExternalFilesSizeChangedNotification>(value);
    }
    if (StatsKvHelper::IsExternalFilesCountKey(key)) {
      return std::make_unique<ExternalFilesCountChangedNotification>(value);
    }
    return nullptr;
  }
  // Any put of the node record counts as a metadata change. Its deletion gives the notification
  // that makes GetNotifications purge the node.
  if (nodeHelper_.IsKind20Key(key)) {
    const FileId id = nodeHelper_.GetNodeId(key);
    if (IsPut(update)) {
      return std::make_unique<MetadataNotification>(id);
    }
    return std::make_unique<FileIdDeletedNotification>(id);
  }
  return nullptr;
}

std::unique_ptr<FsNotification> FileSystemManagerCommon::DetectMove(
    std::vector<std::shared_ptr<MetaStoreRemoteUpdate>>& updates) const {
  // Only the first put of a directory entry is examined, so at most one move is found per batch.
  auto put = std::find_if(updates.begin(), updates.end(), [](const std::shared_ptr<MetaStoreRemoteUpdate>& update) {
    return IsPut(*update) && KvKeyIsKind40(update->key);
  });
  if (put == updates.end() || !(*put)->value.has_value()) {
    return nullptr;
  }
  // The FileId stays the same when an entry changes its name or directory while the record key
  // changes, so the put and the deletion are paired by the id in their values.
  const std::optional<FileId> moved = FileIdOf(*(*put)->value);
  if (!moved.has_value()) {
    return nullptr;
  }
  auto removed =
      std::find_if(updates.begin(), updates.end(), [&](const std::shared_ptr<MetaStoreRemoteUpdate>& update) {
        return !IsPut(*update) && KvKeyIsKind40(update->key) && HasValue(update->previousValue) &&
               FileIdOf(*update->previousValue) == moved;
      });
  if (removed == updates.end()) {
    return nullptr;
  }
  // The new parent comes from the put's key; the old parent, the type and the name come from the
  // deleted record.
  const FileId newParent = ParentOf((*put)->key);
  FsEntry::Type type = FsEntry::Type::None;
  FileId oldParent;
  FileId id = *moved;
  std::string name;
  // A failure here does not cancel the move: outputs not yet filled keep their defaults. The `id`
  // output is not used afterwards, since the notification takes the id that matched.
  ExecuteSafe([&] { GetFsEntryInfo((*removed)->key, *(*removed)->previousValue, &type, &oldParent, &id, &name); });
  auto notification = std::make_unique<PathMovedNotification>(*moved, std::move(name), type, newParent, oldParent);
  // The later one first, so that the earlier one's position holds.
  if (put > removed) {
    // Erasing from a vector invalidates iterators at and after the erased place. With the put at
    // index 4 and the deletion at 1, the swap makes `removed` the one at 4; that is erased first,
    // and the one at 1 is still good.
    std::swap(put, removed);
  }
  updates.erase(removed);
  updates.erase(put);
  return notification;
}

std::unique_ptr<FsNotification> FileSystemManagerCommon::GetPathNotificationData(const MetaStoreRemoteUpdate& update,
                                                                                 InFlightDeletions* inFlight) const {
  const ConstTuple& key = update.key;
  FsEntry::Type type = FsEntry::Type::None;
  FileId parent;
  FileId id;
  std::string name;
  if (!IsPut(update)) {
    if (!update.previousValue.has_value()) {
      return nullptr;
    }
    if (inFlight != nullptr) {
      // The set holds the ids children are keyed under: LinkIds. Its entry
      // goes with the deletion that put it there, whether that deletion is
      // told or not.
      LinkId deleted;
      FsEntry::Type deletedType = FsEntry::Type::None;
      // If the old value does not parse, the type stays None, the set is left as it is and the
      // deletion is handled further.
      ExecuteSafe([&] {
        nodeHelper_.Fwd().ParseValue(*update.previousValue,
                                     KvValueOutputs{.linkId = &deleted, .type = &deletedType});
      });
      if (deletedType == FsEntry::Type::Dir) {
        ORVIK_LOG_TRACE(Root(), "Removing in flight deletion for " << deleted);
        inFlight->erase(deleted);
      }
    }
    // The store hands the state byte only when the old value carried one; a
    // live old value comes without it, and its deletion must still be told.
    if (update.previousState.value_or(0) != 0) {
      return nullptr;
    }
    if (inFlight != nullptr && inFlight->count(ParentOf(key)) != 0) {
      ORVIK_LOG_TRACE(Root(), "Skipping " << key.ToString() << " because parent is deleted.");
      return nullptr;
    }
    // The old value is decrypted only for the details. When that fails the deletion is still told,
    // with defaults for what could not be read.
    ExecuteSafe([&] { TryGetDecryptedEntryInfo(key, *update.previousValue, &type, &parent, &id, &name); });
    return std::make_unique<PathDelNotification>(id, parent, std::move(name), type);
  }
  if (!update.value.has_value()) {
    ORVIK_THROW(InvalidArgumentException("A put of a directory entry came without its value."), key.ToString());
  }
  const Tuple& value = *update.value;
  FsEntry::Type newType = FsEntry::Type::None;
  FileId newId;
  nodeHelper_.Fwd().ParseValue(value, KvValueOutputs{.fileId = &newId, .type = &newType});
  // Without an earlier value the entry is new at this key, and an identical value is a plain
  // rewrite; both are told as a change and need no decryption.
  if (!HasValue(update.previousValue) || ConstTuple::Compare(value, *update.previousValue, true) == 0) {
    return std::make_unique<PathChangedNotification>(newId, newType);
  }
  const Tuple& old = *update.previousValue;
  // A rewrite that only flips the shared flag moves nothing.
  if (value.Size() == old.Size() && value.Size() > 0 &&
      ConstTuple::Compare(value.SubTuple(0, value.Size() - 1), old.SubTuple(0, old.Size() - 1), true) == 0) {
    // The shared flag is the last element, so everything before it is compared: for values of five
    // elements, the first four. Values of different length never take this way out.
    return nullptr;
  }
  // What remains is a different value under the same key, hence in the same directory, and so the
  // one parent is given as both old and new. The name and type are those of the old value.
  ExecuteSafe([&] { TryGetDecryptedEntryInfo(key, old, &type, &parent, &id, &name); });
  return std::make_unique<PathMovedNotification>(newId, std::move(name), type, parent, parent);
}

void FileSystemManagerCommon::CollectInFlightDeletions(
    const std::vector<std::shared_ptr<MetaStoreRemoteUpdate>>& updates, InFlightDeletions* inFlight) const {
  // A directory whose entry the same transaction puts at another path was
  // moved, not deleted: its children stay, their later deletions must be
  // told, and move detection takes its deletion out of the batch, so that
  // nothing would ever take it out of the set again.
  std::vector<FileId> putAgain;
  // All puts are gathered before any deletion is looked at, because a move's put may stand after
  // its deletion in the list. `inFlight` must not be null here, unlike in GetNotifications.
  for (const std::shared_ptr<MetaStoreRemoteUpdate>& update : updates) {
    if (IsPut(*update) && KvKeyIsKind40(update->key) && update->value.has_value()) {
      if (const std::optional<FileId> id = FileIdOf(*update->value)) {
        putAgain.push_back(*id);
      }
    }
  }
  for (const std::shared_ptr<MetaStoreRemoteUpdate>& update : updates) {
    if (IsPut(*update) || !KvKeyIsKind40(update->key) || !HasValue(update->previousValue)) {
      continue;
    }
    ExecuteSafe([&] {
      LinkId link;
      FileId id;
      FsEntry::Type type = FsEntry::Type::None;
      nodeHelper_.Fwd().ParseValue(*update->previousValue,
                                   KvValueOutputs{.linkId = &link, .fileId = &id, .type = &type});
      // The comparison uses the FileId, which a move keeps, but the LinkId goes into the set,
      // because GetPathNotificationData looks up the parent read from a child's key, and children
      // are keyed under the link.
      if (type == FsEntry::Type::Dir && std::find(putAgain.begin(), putAgain.end(), id) == putAgain.end()) {
        inFlight->insert(link);
      }
    });
  }
}

// The FileId a directory-entry value names, or none for a value that does
// not decode: a record of another client must not end the batch.
std::optional<FileId> FileSystemManagerCommon::FileIdOf(const ConstTuple& value) const {
  // The exception is turned into nullopt so that callers can compare or skip. In DetectMove a
  // value that fails to decode can never equal the id being sought.
  try {
    return nodeHelper_.Fwd().GetFileId(value);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

FileId FileSystemManagerCommon::ParentOf(const ConstTuple& directoryEntryKey) const {
  FileId parent;
  nodeHelper_.ParseChildKey(directoryEntryKey, &parent, nullptr);
  return parent;
}

void FileSystemManagerCommon::DropUnsentEntry(const LinkId& directory, const std::string& name, const FileId& made) {
  if (!made.IsNil()) {
    PurgeNode(made);
  }
  // Computing this key takes the directory's forward key and the name, not the records of `made`,
  // so it still works after the purge above.
  const Tuple key = EntryRecordKey(directory, name);
  const std::shared_ptr<TupleWriteBatch> batch = NewBatch();
  // The range holds the one key as both bounds. DropLocalRange takes the record out of this copy
  // without making a deletion that would travel to the hub.
  batch->DropLocalRange(TupleRange(key.GetRange(), key.GetRange()));
  Commit(batch);
}

Tuple FileSystemManagerCommon::EntryRecordKey(const LinkId& directory, const std::string& name) const {
  return MakeEncryptedChildKey(FileId(directory), name, nullptr);
}

void FileSystemManagerCommon::PurgeNode(const FileId& id) const {
  // A directory keys its children under its LinkId, which differs from its
  // FileId for every entry made with generated ids; the node's link records
  // name them, so they are read before the node's records go. Read here
  // only: what this copy does not hold it has nothing to drop of, and the
  // hub deleted it already. Fetched, every node another client made and
  // deleted cost a request to the hub and left its empty ranges registered.
  std::vector<FileId> directories{id};
  // Used twice, as the range to read and as the range to drop, and kept in a variable because
  // RangeOf only views its bytes.
  const MutableBufferPair node = nodeHelper_.MakeNodeRange(id);
  KeyRangeQuery held = MakeMetadataQuery(node);
  held.localOnly = true;
  for (const std::unique_ptr<IteratorBase<ConstTuple>> it = store_.GetIterator(held); it->IsValid();
       it->MoveNext()) {
    const ConstTuple key = it->GetKey();
    // The size is checked so that the element at index 3 is there to read; other keys of the node
    // are passed over.
    if (KvIsNodeKeyOfKind(key, NodeKvHelper::kLinkRecordKind) && key.Size() == 4) {
      const FileId link(KvElementAt(key, 3).GetVersion());
      // A link can equal the FileId already in the list. For a node A with link records A and B
      // the list becomes A, B, and each range is dropped once.
      if (std::find(directories.begin(), directories.end(), link) == directories.end()) {
        directories.push_back(link);
      }
    }
  }
  // Dropped, not deleted: the deleting client's change removed them on the
  // hub, and a deletion of ours would meet its deletions there.
  const std::shared_ptr<TupleWriteBatch> batch = NewBatch();
  batch->DropLocalRange(RangeOf(node));
  // The node's type is not known here, so the ranges of children are dropped for files too, where
  // they hold nothing. All drops share one batch, so the node and its children leave this copy
  // together.
  for (const FileId& directory : directories) {
    batch->DropLocalRange(RangeOf(nodeHelper_.MakeChildrenRange(directory)));
  }
  Commit(batch);
}
