#include "Metadata/V3/FileSystemManager.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <utility>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/Logger.h"
#include "Common/Logging/LoggingSystem.h"
#include "Common/Profile/Profiler.h"
#include "Common/Utils/Utf8.h"
#include "KeyStore/Common/TupleKeyStore.h"
#include "Metadata/KvHelpers/V3/PathKvHelper.h"
#include "Metadata/MetadataQuery.h"
#include "Metadata/VersionFileIdGenerator.h"

namespace V3 {

namespace {

std::string FileName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

}  // namespace

FileSystemManager::FileSystemManager(FileSystemManagerParams params)
    : store_(*params.keyStore),
      crypto_(*params.cryptoContext),
      paths_(*params.cryptoContext),
      dirReader_(std::move(params.dirReader)),
      nodeId_(params.nodeId),
      snapshotId_(params.snapshotId) {}

FileSystemManager::~FileSystemManager() = default;

void FileSystemManager::Start(FileIdGeneratorBase* generator) {
  if (generator == nullptr) {
    ownedGenerator_ = std::make_unique<VersionFileIdGenerator>(store_, nodeId_);
    generator = ownedGenerator_.get();
  }
  generator_ = generator;
  generator_->Load();
}

void FileSystemManager::Stop() {
  if (generator_ == nullptr) {
    return;
  }
  generator_->Flush();
  generator_ = nullptr;
  ownedGenerator_.reset();
}

FileIdGeneratorBase& FileSystemManager::Generator() const {
  if (generator_ == nullptr) {
    ORVIK_THROW(InvalidStateException("The file-system manager is not started."));
  }
  return *generator_;
}

DirReaderBase& FileSystemManager::Reader() const {
  if (!dirReader_) {
    ORVIK_THROW(InvalidStateException("The file-system manager has no directory reader."));
  }
  return *dirReader_;
}

std::unique_ptr<IteratorBase<ConstTuple>> FileSystemManager::Lookup(const ConstTuple& key) const {
  return store_.GetIterator(MakeMetadataQuery({MutableBuffer(key.GetRange()), MutableBuffer(key.GetRange())}));
}

std::unique_ptr<IteratorBase<ConstTuple>> FileSystemManager::RequireBwd(const FileId& id) const {
  auto bwd = Lookup(PathKvHelper::MakeIdKeyTuple(id));
  if (!bwd->IsValid()) {
    ORVIK_THROW(InvalidKeyException("Invalid key."), id);
  }
  return bwd;
}

// ---- Notifications ----------------------------------------------------------

std::vector<std::unique_ptr<FsNotification>> FileSystemManager::GetNotifications(
    std::vector<std::shared_ptr<MetaStoreRemoteUpdate>>& /*updates*/, InFlightDeletions* /*inFlight*/) {
  ORVIK_THROW(NotImplementedException("Change notifications of kelsum versions < V4 are not available yet"));
}

std::function<bool(const ConstTuple&)> FileSystemManager::GetNotificationFilter() const {
  ORVIK_THROW(NotImplementedException("Change notifications of kelsum versions < V4 are not available yet"));
}

// ---- Creation ---------------------------------------------------------------

EntryKey FileSystemManager::Create(const CreateEntryParams& params) {
  switch (params.type) {
    case FsEntry::Type::File: {
      std::optional<ProfileScope> timing;
      if (IsProfilingEnabled()) {
        timing.emplace(ProfilerRegistry::Instance().GetProfiler("FileSystemMetadata::CreateFile"));
      }
      return CreateEntry(params);
    }
    case FsEntry::Type::Dir:
    case FsEntry::Type::Link:
      return CreateEntry(params);
    case FsEntry::Type::DataStream:
      ORVIK_THROW(KelsumVersionException("DataStream type is not available in kelsum version <= 7"));
    default:
      return EntryKey{};
  }
}

EntryKey FileSystemManager::CreateEntry(const CreateEntryParams& params) {
  const auto batch = store_.CreateWriteBatch();
  EntryKey entry;
  entry.fileId = Generator().Generate(params.parent, params.name);
  entry.linkId = LinkId(entry.fileId);
  entry.type = params.type;
  entry.key = crypto_.GenerateKey();
  batch->Put(paths_.MakeFwdKey(params.parent, params.name), paths_.MakeFwdValue(params.parent, params.name, entry));
  const Tuple bwdKey = PathKvHelper::MakeIdKeyTuple(entry.fileId);
  if (Lookup(bwdKey)->IsValid()) {
    ORVIK_LOG_ERROR(LoggingSystem::Instance(), "File with the same id already exists: " << entry.fileId);
    ORVIK_THROW(InvalidStateException("Duplicating id: "), entry.fileId);
  }
  batch->Put(bwdKey, paths_.MakeBwdValue(entry, params.parent, params.name, {}));
  if (params.type == FsEntry::Type::Link) {
    batch->Put(PathKvHelper::MakeLinkKey(entry.fileId),
               paths_.MakeLinkValue(entry, params.linkTarget.value_or(std::string())));
  }
  store_.Commit(batch);
  return entry;
}

EntryKey FileSystemManager::CreateFromTemplate(const FileMetadataTemplate& /*entryTemplate*/,
                                               const FileId& /*parent*/) {
  ORVIK_THROW(KelsumVersionException("This method should only be used with the latest kelsum version."));
}

// ---- Lookups ----------------------------------------------------------------

FileId FileSystemManager::GetParentId(const FileId& id) const {
  if (id.IsRoot()) {
    return id;
  }
  return PathKvHelper::GetBwdParentId(RequireBwd(id)->GetValue());
}

bool FileSystemManager::TryGetEntryLink(const FileId& id, const FsEntryHints& /*hints*/, FileId* parent,
                                        std::string* name) const {
  const auto bwd = Lookup(PathKvHelper::MakeIdKeyTuple(id));
  if (!bwd->IsValid()) {
    return false;
  }
  FileId foundParent;
  std::string foundName;
  paths_.ParseBwdKeyValue(bwd->GetKey(), bwd->GetValue(), nullptr, &foundParent, &foundName, nullptr);
  if (parent != nullptr) *parent = foundParent;
  if (name != nullptr) *name = std::move(foundName);
  return true;
}

bool FileSystemManager::HasAccessToParent(const FileId& id) const {
  try {
    return TryGetEntryLink(id, {}, nullptr, nullptr);
  } catch (const CryptoException&) {
    return false;
  } catch (const AuthorizationException&) {
    return false;
  }
}

bool FileSystemManager::TryGetEntryInfoByName(const LinkId& directory, const std::string& name,
                                              std::string* storedName, LinkId* link, FileId* id,
                                              FsEntry::Type* type, FsEntryAttributeList* /*attributes*/) const {
  const Tuple key = paths_.MakeFwdKey(FileId(directory), name);
  const std::string wanted = Utf8ToLower(name);
  bool found = false;
  for (auto it = Lookup(key); it->IsValid(); it->MoveNext()) {
    std::string stored;
    EntryKey entry;
    paths_.ParseFwdKeyValue(it->GetKey(), it->GetValue(), nullptr, &stored, &entry);
    if (Utf8ToLower(stored) != wanted) {
      continue;
    }
    found = true;
    if (storedName != nullptr) *storedName = stored;
    if (id != nullptr) *id = entry.fileId;
    if (link != nullptr) *link = entry.linkId;
    if (type != nullptr) *type = entry.type;
  }
  return found;
}

bool FileSystemManager::TryGetLinkTarget(const FileId& id, std::string* target) const {
  const auto record = Lookup(PathKvHelper::MakeLinkKey(id));
  if (!record->IsValid()) {
    return false;
  }
  std::string text = paths_.ParseLinkKeyValue(record->GetKey(), record->GetValue());
  if (target != nullptr) *target = std::move(text);
  return true;
}

// ---- Listing ----------------------------------------------------------------

QueryDirResult FileSystemManager::QueryDir(const LinkId& directory) {
  ORVIK_PROFILE_FUNCTION();
  QueryDirResult entries;
  for (auto it = store_.GetIterator(MakeMetadataQuery(PathKvHelper::MakeChildRange(FileId(directory))));
       it->IsValid(); it->MoveNext()) {
    QueryDirEntry entry;
    EntryKey ids;
    paths_.ParseFwdKeyValue(it->GetKey(), it->GetValue(), nullptr, &entry.name, &ids);
    entry.linkId = ids.linkId;
    entry.fileId = ids.fileId;
    entry.type = ids.type;
    entries.push_back(std::move(entry));
  }
  return entries;
}

ReadDirResult FileSystemManager::ReadDir(const LinkId& directory, const MutableBuffer& cursor, uint64_t maxCount) {
  Tuple start;
  start.GetBuffer() = MutableBuffer(cursor.GetRange());
  start.ViewWholeBuffer();
  return Reader().ReadDir(directory, start, maxCount);
}

ListDirResult FileSystemManager::ListDir(const FileId& directory) { return Reader().ListDir(directory); }

// ---- Moves and deletes ------------------------------------------------------

void FileSystemManager::MoveEntry(const MoveEntryParams& params) {
  ORVIK_PROFILE_FUNCTION();
  if (!params.replacedEntry.IsNil()) {
    DeleteEntryInternal(params.replacedEntry, params.replacedType);
  }
  EntryKey entry;
  entry.key = crypto_.GetAccessData(LinkId(params.entry)).fwdKey;
  entry.fileId = params.entry;
  entry.linkId = LinkId(params.entry);
  entry.type = params.entryType;
  const std::string oldName = FileName(params.sourceName);
  const std::string newName = FileName(params.targetName);
  const FileId from(params.sourceParent);
  const FileId to(params.targetParent);

  const auto batch = store_.CreateWriteBatch();
  batch->Delete(paths_.MakeFwdKey(from, oldName));
  batch->Put(paths_.MakeFwdKey(to, newName), paths_.MakeFwdValue(to, newName, entry));
  std::vector<boost::uuids::uuid> shares;
  GetSharedTo(params.entry, &shares);
  batch->Put(PathKvHelper::MakeIdKeyTuple(params.entry), paths_.MakeBwdValue(entry, to, newName, shares));
  if (params.entryType == FsEntry::Type::Link) {
    std::string target;
    TryGetLinkTarget(params.entry, &target);
    const Tuple linkKey = PathKvHelper::MakeLinkKey(params.entry);
    batch->Delete(linkKey);
    batch->Put(linkKey, paths_.MakeLinkValue(entry, target));
  }
  store_.Commit(batch);
}

void FileSystemManager::DeleteEntry(const FileId& id, FsEntry::Type type) {
  ORVIK_PROFILE_FUNCTION();
  DeleteEntryInternal(id, type);
}

void FileSystemManager::DeleteEntryInternal(const FileId& id, FsEntry::Type type) {
  ORVIK_PROFILE_FUNCTION();
  const auto bwd = RequireBwd(id);
  FileId parent;
  std::string name;
  paths_.ParseBwdKeyValue(bwd->GetKey(), bwd->GetValue(), nullptr, &parent, &name, nullptr);
  const auto batch = store_.CreateWriteBatch();
  batch->Delete(paths_.MakeFwdKey(parent, name));
  batch->Delete(PathKvHelper::MakeIdKeyTuple(id));
  if (type == FsEntry::Type::Link) {
    batch->Delete(PathKvHelper::MakeLinkKey(id));
  }
  store_.Commit(batch);
}

// ---- Shares -----------------------------------------------------------------

bool FileSystemManager::GetSharedTo(const FileId& id, std::vector<boost::uuids::uuid>* principals) const {
  if (id.IsRoot()) {
    return false;
  }
  std::vector<boost::uuids::uuid> shares = PathKvHelper::BwdGetSharedTo(RequireBwd(id)->GetValue());
  const bool any = !shares.empty();
  if (principals != nullptr) *principals = std::move(shares);
  return any;
}

void FileSystemManager::PutFwdFromBwd(const ConstTuple& bwdKey, const ConstTuple& bwdValue,
                                      TupleWriteBatch& batch) const {
  EntryKey entry;
  FileId parent;
  std::string name;
  paths_.ParseBwdKeyValue(bwdKey, bwdValue, &entry, &parent, &name, nullptr);
  std::string storedName;
  FsEntry::Type type = FsEntry::Type::None;
  if (!TryGetEntryInfoByName(LinkId(parent), name, &storedName, nullptr, nullptr, &type, nullptr)) {
    ORVIK_THROW(InternalErrorException("Missing FWD key for shared entry"), entry.fileId);
  }
  entry.type = type;
  batch.Put(paths_.MakeFwdKey(parent, storedName), paths_.MakeFwdValue(parent, storedName, entry));
}

void FileSystemManager::WriteShares(const FileId& id, const ConstTuple& bwdKey, const ConstTuple& bwdValue,
                                    const std::vector<boost::uuids::uuid>& shares) {
  const auto batch = store_.CreateWriteBatch();
  PutFwdFromBwd(bwdKey, bwdValue, *batch);
  batch->Put(PathKvHelper::MakeIdKeyTuple(id), PathKvHelper::BwdSetSharedTo(bwdValue, shares));
  store_.Commit(batch);
}

void FileSystemManager::ShareGranted(const FileId& id, const boost::uuids::uuid& principal) {
  if (id.IsRoot()) {
    return;
  }
  const auto bwd = RequireBwd(id);
  std::vector<boost::uuids::uuid> shares = PathKvHelper::BwdGetSharedTo(bwd->GetValue());
  if (std::find(shares.begin(), shares.end(), principal) != shares.end()) {
    return;
  }
  shares.push_back(principal);
  WriteShares(id, Tuple(bwd->GetKey()), Tuple(bwd->GetValue()), shares);
}

void FileSystemManager::ShareRevoked(const FileId& id, const boost::uuids::uuid& principal, bool /*noShareLeft*/) {
  if (id.IsRoot()) {
    return;
  }
  const auto bwd = Lookup(PathKvHelper::MakeIdKeyTuple(id));
  if (!bwd->IsValid()) {
    return;
  }
  std::vector<boost::uuids::uuid> shares = PathKvHelper::BwdGetSharedTo(bwd->GetValue());
  const auto found = std::find(shares.begin(), shares.end(), principal);
  if (found == shares.end()) {
    return;
  }
  shares.erase(found);
  WriteShares(id, Tuple(bwd->GetKey()), Tuple(bwd->GetValue()), shares);
}

void FileSystemManager::UpdateKeys(const ShareAccessList& shares) { crypto_.UpdateKeys(shares); }

ShareAccess::Access FileSystemManager::GetAccessData(const LinkId& link) { return crypto_.GetAccessData(link); }

}  // namespace V3
