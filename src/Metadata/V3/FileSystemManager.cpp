/*
 * Keeps the directory tree as records in the key store: a forward record leads from parent and
 * name to an entry, a backward record from the entry's id to its parent, name, key and shares, and
 * a link has a third record with its target. Every change gathers its records in one write batch
 * and commits once, so that the records of an entry keep agreeing. Lookups by name go through the
 * forward record and lookups by id through the backward one. Remote updates of the same records
 * are turned into notifications. Start must run before entries are created, since creation takes
 * its ids from the generator.
 */
#include "Metadata/V3/FileSystemManager.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <utility>

#include "Common/FileSystem/NameForm.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/GuardedExecution.h"
#include "Common/Logging/Logger.h"
#include "Common/Logging/LoggingSystem.h"
#include "Common/Profile/Profiler.h"
#include "Common/Utils/Utf8.h"
#include "ConfigManager/BasicTypesKvHelper.h"
#include "KeyStore/Common/TupleKeyStore.h"
#include "MetaStore/Interface/MetaStoreObserver.h"
#include "Metadata/KvHelpers/KvParse.h"
#include "Metadata/KvHelpers/StatsKvHelper.h"
#include "Metadata/KvHelpers/V3/PathKvHelper.h"
#include "Metadata/MetadataQuery.h"
#include "Metadata/VersionFileIdGenerator.h"

namespace V3 {

// The key store and crypto context must not be null. The directory reader may be null, in which
// case ReadDir and ListDir throw while QueryDir still works.
FileSystemManager::FileSystemManager(FileSystemManagerParams params)
    : store_(*params.keyStore),
      crypto_(*params.cryptoContext),
      paths_(*params.cryptoContext),
      basicTypes_(std::make_unique<BasicTypesKvHelper>()),
      dirReader_(std::move(params.dirReader)),
      nodeId_(params.nodeId) {}

FileSystemManager::~FileSystemManager() = default;

void FileSystemManager::Start(FileIdGeneratorBase* generator) {
  // A generator passed in stays the caller's and must live until Stop; with null, the manager
  // makes and owns one. Either way it is loaded here, before the first id is drawn.
  if (generator == nullptr) {
    ownedGenerator_ = std::make_unique<VersionFileIdGenerator>(store_, nodeId_);
    generator = ownedGenerator_.get();
  }
  generator_ = generator;
  generator_->Load();
}

void FileSystemManager::Stop() {
  // A second Stop, or one without a Start, does nothing.
  if (generator_ == nullptr) {
    return;
  }
  // The flush needs the generator alive, so it comes before the owned one is destroyed. A
  // generator passed in is flushed too, but not destroyed.
  generator_->Flush();
  generator_ = nullptr;
  ownedGenerator_.reset();
}

// Needed for creation only; lookups, moves, deletes and share changes work without a started
// generator.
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
  // The range starts and ends at the same key. Callers must check IsValid, as the iterator may
  // hold no record.
  return store_.GetIterator(MakeMetadataQuery({MutableBuffer(key.GetRange()), MutableBuffer(key.GetRange())}));
}

// For callers to whom a missing entry is an error. TryGetEntryLink and ShareRevoked use Lookup
// directly, because for them absence is an ordinary outcome.
std::unique_ptr<IteratorBase<ConstTuple>> FileSystemManager::RequireBwd(const FileId& id) const {
  auto bwd = Lookup(PathKvHelper::MakeIdKeyTuple(id));
  if (!bwd->IsValid()) {
    ORVIK_THROW(InvalidKeyException("Invalid key."), id);
  }
  return bwd;
}

// ---- Notifications ----------------------------------------------------------

namespace {

// These are the first elements of the keys whose remote updates pass the notification filter.
constexpr uint8_t kStatsSpace = 4;
constexpr uint8_t kLayoutSpace = 1;
constexpr uint8_t kAttributeSpace = 132;
constexpr uint8_t kFileMetadataSpace = 131;

bool IsPut(const MetaStoreRemoteUpdate& update) { return update.operation == UpdateOperation::Put; }

// An empty tuple counts as no value, just like an absent one.
bool HasValue(const std::optional<Tuple>& value) { return value.has_value() && value->DataSize() > 0; }

// The element's type is checked before it is read as a number, so keys that begin with another
// type simply do not match.
bool StartsWith(const ConstTuple& key, uint8_t space) {
  return key.IsValid() && key.Size() >= 1 && key.Get(0).GetType() == TupleElementType::UInt8 &&
         key.Get(0).GetUInt8() == space;
}

// True for the keys from the range's start to its end, both included, in
// case-sensitive tuple order; owns copies of the bounds.
std::function<bool(const ConstTuple&)> RangeFilter(const MutableBufferPair& range) {
  return [begin = Tuple(ConstTuple(range.first.GetRange())),
          end = Tuple(ConstTuple(range.second.GetRange()))](const ConstTuple& key) {
    return ConstTuple::Compare(begin, key, true) <= 0 && ConstTuple::Compare(key, end, true) <= 0;
  };
}

Tuple Prefix(std::initializer_list<uint8_t> elements) {
  Tuple prefix;
  for (const uint8_t element : elements) {
    prefix.AppendCompact(TupleElement(element));
  }
  return prefix;
}

// The entry a forward value names, without opening anything; nil for a value
// of another shape.
FileId FwdEntryOf(const std::optional<Tuple>& value) {
  if (!HasValue(value)) {
    return FileId();
  }
  try {
    return PathKvHelper::ParseFwdValue(*value).id;
  } catch (const KeyValueParseException&) {
    return FileId();
  }
}

}  // namespace

std::function<bool(const ConstTuple&)> FileSystemManager::GetNotificationFilter() const {
  std::vector<std::function<bool(const ConstTuple&)>> filters;
  filters.push_back(RangeFilter(KvPrefixRange(Prefix({kStatsSpace}))));
  filters.push_back(RangeFilter(KvPrefixRange(Prefix({kLayoutSpace}))));
  filters.push_back(RangeFilter(KvPrefixRange(Prefix({kAttributeSpace}))));
  filters.push_back(RangeFilter(KvPrefixRange(Prefix({kFileMetadataSpace}))));
  // Of the path records, the forward and backward kinds are let through; the kind that holds link
  // targets is not.
  filters.push_back(RangeFilter(KvPrefixRange(Prefix({PathKvHelper::kPathKeyPrefix, PathKvHelper::kFwdKind}))));
  filters.push_back(RangeFilter(KvPrefixRange(Prefix({PathKvHelper::kPathKeyPrefix, PathKvHelper::kBwdKind}))));
  return [filters = std::move(filters)](const ConstTuple& key) {
    return std::any_of(filters.begin(), filters.end(), [&](const auto& filter) { return filter(key); });
  };
}

std::vector<std::unique_ptr<FsNotification>> FileSystemManager::GetNotifications(
    std::vector<std::shared_ptr<MetaStoreRemoteUpdate>>& updates, InFlightDeletions* /*inFlight*/) {
  std::vector<std::unique_ptr<FsNotification>> notifications;
  // The move goes first because it takes its own updates out of the list. Left in, its forward
  // delete and put would be reported again below, as a removed path and a changed one.
  if (std::unique_ptr<FsNotification> moved = MakeMoveNotification(updates)) {
    notifications.push_back(std::move(moved));
  }
  const auto deleted = std::find_if(updates.begin(), updates.end(), [](const auto& update) {
    return !IsPut(*update) && PathKvHelper::IsBwdKey(update->key);
  });
  // Deleting entry X named "a" in P thus gives two notifications: X's id as deleted, from the
  // backward record erased here, and then the removed path "a" in P, from the forward record still
  // in the list.
  if (deleted != updates.end()) {
    const FileId id = PathKvHelper::ParseBwdKey((*deleted)->key);
    updates.erase(deleted);
    notifications.push_back(std::make_unique<FileIdDeletedNotification>(id));
  }
  for (const std::shared_ptr<MetaStoreRemoteUpdate>& update : updates) {
    if (std::unique_ptr<FsNotification> notification = NotificationOf(*update)) {
      notifications.push_back(std::move(notification));
    }
  }
  return notifications;
}

std::unique_ptr<FsNotification> FileSystemManager::MakeMoveNotification(
    std::vector<std::shared_ptr<MetaStoreRemoteUpdate>>& updates) const {
  // A move's batch holds the old forward delete, the new forward put and
  // the rewrite of the backward record; fewer updates cannot be one.
  if (updates.size() < 3) {
    return nullptr;
  }
  // A previous value tells a rewrite from the first put of a new entry. A share change rewrites
  // the backward record as well, but its batch has just two updates and is turned away by the size
  // check above.
  const auto rewritten = std::find_if(updates.begin(), updates.end(), [](const auto& update) {
    return IsPut(*update) && PathKvHelper::IsBwdKey(update->key) && update->previousValue.has_value() &&
           HasValue(update->value);
  });
  if (rewritten == updates.end()) {
    return nullptr;
  }
  // The id and both parents are read before the erase, which invalidates the iterator. For a
  // rename within one directory the two parents are equal.
  const FileId id = PathKvHelper::ParseBwdKey((*rewritten)->key);
  const FileId newParent = PathKvHelper::GetBwdParentId(*(*rewritten)->value);
  const FileId oldParent = PathKvHelper::GetBwdParentId(*(*rewritten)->previousValue);
  updates.erase(rewritten);
  std::string oldName;
  FsEntry::Type type = FsEntry::Type::None;
  // Only forward records that name the moved entry are taken out. Those of other entries, such as
  // one that the move replaced, stay in the list and get their own notifications.
  for (auto it = updates.begin(); it != updates.end();) {
    const MetaStoreRemoteUpdate& update = **it;
    if (!PathKvHelper::IsFwdKey(update.key)) {
      ++it;
      continue;
    }
    if (!IsPut(update) && FwdEntryOf(update.previousValue) == id) {
      EntryKey entry;
      // The old name and the type are known only from the value that the delete removed. If no
      // such delete is in the batch, the notification carries an empty name and the type None.
      paths_.ParseFwdKeyValue(update.key, *update.previousValue, nullptr, &oldName, &entry);
      type = entry.type;
      it = updates.erase(it);
    } else if (IsPut(update) && FwdEntryOf(update.value) == id) {
      it = updates.erase(it);
    } else {
      ++it;
    }
  }
  return std::make_unique<PathMovedNotification>(id, std::move(oldName), type, newParent, oldParent);
}

std::unique_ptr<FsNotification> FileSystemManager::NotificationOf(const MetaStoreRemoteUpdate& update) const {
  const ConstTuple& key = update.key;
  if (StartsWith(key, kStatsSpace)) {
    // A put is judged by its new value, a delete by the value it removed.
    const std::optional<Tuple>& judged = IsPut(update) ? update.value : update.previousValue;
    if (!judged.has_value() || !StatsKvHelper::IsCounterKey(key)) {
      return nullptr;
    }
    // A counter of another client that does not decode tells nothing; it
    // must not cost the batch its other notifications.
    std::optional<uint64_t> decoded;
    ExecuteSafe([&] { decoded = basicTypes_->DecodeUInt64(*judged); });
    if (!decoded.has_value()) {
      return nullptr;
    }
    if (StatsKvHelper::IsDataSizeKey(key)) {
      return std::make_unique<DataSizeChangedNotification>(*decoded);
    }
    if (StatsKvHelper::IsEntriesNumberKey(key)) {
      return std::make_unique<EntriesNumberChangedNotification>(*decoded);
    }
    if (StatsKvHelper::IsUsedStorageKey(key)) {
      return std::make_unique<UsedStorageChangedNotification>(*decoded);
    }
    return nullptr;
  }
  if (PathKvHelper::IsFwdKey(key)) {
    const std::optional<Tuple>& judged = IsPut(update) ? update.value : update.previousValue;
    // The entry's id and type are in the value, not in the key, so a delete that brings no
    // previous value cannot be reported.
    if (!HasValue(judged)) {
      return nullptr;
    }
    FileId parent;
    std::string name;
    EntryKey entry;
    paths_.ParseFwdKeyValue(key, *judged, &parent, &name, &entry);
    if (IsPut(update)) {
      return std::make_unique<PathChangedNotification>(entry.fileId, entry.type);
    }
    return std::make_unique<PathDelNotification>(entry.fileId, parent, std::move(name), entry.type);
  }
  // A file's metadata record is (131, id), exactly two elements.
  if (StartsWith(key, kFileMetadataSpace) && key.Size() == 2 && IsPut(update)) {
    // The element's type is checked because GetVersion fits version elements only; a key of
    // another shape gives no notification.
    const TupleElement id = key.Get(1);
    if (id.GetType() == TupleElementType::Version) {
      return std::make_unique<MetadataNotification>(FileId(id.GetVersion()));
    }
  }
  // Layout and attribute updates pass the filter but end here without a notification, as does a
  // backward record that was neither part of a move nor the deletion already reported.
  return nullptr;
}

// ---- Creation ---------------------------------------------------------------

EntryKey FileSystemManager::Create(const CreateEntryParams& params) {
  switch (params.type) {
    case FsEntry::Type::File: {
      // The optional keeps the scope alive until the return, so the timing covers the whole of
      // CreateEntry, including the wait for the file node.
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
    // For other types nothing is written and the caller gets a default entry.
    default:
      return EntryKey{};
  }
}

EntryKey FileSystemManager::CreateEntry(const CreateEntryParams& params) {
  const auto batch = store_.CreateWriteBatch();
  EntryKey entry;
  entry.fileId = Generator().Generate(params.parent, params.name);
  // In this format the link id is the file id in another type. The lookups rely on it when they
  // turn a directory's link id back into a file id.
  entry.linkId = LinkId(entry.fileId);
  entry.type = params.type;
  entry.key = crypto_.GenerateKey();
  batch->Put(paths_.MakeFwdKey(params.parent, params.name), paths_.MakeFwdValue(params.parent, params.name, entry));
  const Tuple bwdKey = PathKvHelper::MakeIdKeyTuple(entry.fileId);
  // The batch is not committed yet, so a record found here belongs to another entry that already
  // has this id. Throwing drops the batch, and nothing is written.
  if (Lookup(bwdKey)->IsValid()) {
    ORVIK_LOG_ERROR(LoggingSystem::Instance(), "File with the same id already exists: " << entry.fileId);
    ORVIK_THROW(InvalidStateException("Duplicating id: "), entry.fileId);
  }
  // A new entry starts with an empty share list.
  batch->Put(bwdKey, paths_.MakeBwdValue(entry, params.parent, params.name, {}));
  if (params.type == FsEntry::Type::Link) {
    // A link created without a target gets a record with an empty one, so the record exists for
    // every link made here.
    batch->Put(PathKvHelper::MakeLinkKey(entry.fileId),
               paths_.MakeLinkValue(entry, params.linkTarget.value_or(std::string())));
  }
  // The entry exists from its records' commit on: what makes it whole (its
  // file node) is written before, so that a creation cut off at any step
  // leaves a whole entry or a node that no entry names, never a name held by
  // an entry nobody can open.
  if (params.beforeEntryRecord) {
    // The callback receives the finished ids and key, and may return a function that waits for the
    // work it began; an empty function means there is nothing to wait for. An exception from
    // either one skips the commit.
    if (const std::function<void()> awaitWhole = params.beforeEntryRecord(entry)) {
      awaitWhole();
    }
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
  // The root is its own parent, and no backward record is looked up for it. Code that climbs the
  // tree must therefore stop at the root itself.
  if (id.IsRoot()) {
    return id;
  }
  return PathKvHelper::GetBwdParentId(RequireBwd(id)->GetValue());
}

bool FileSystemManager::TryGetLinkOf(const FileId& /*id*/, LinkId* /*link*/) const { return false; }

bool FileSystemManager::TryGetEntryLink(const FileId& id, const FsEntryHints& /*hints*/, FileId* parent,
                                        std::string* name) const {
  const auto bwd = Lookup(PathKvHelper::MakeIdKeyTuple(id));
  if (!bwd->IsValid()) {
    return false;
  }
  FileId foundParent;
  std::string foundName;
  // Parsed into locals first, so a record that fails to open leaves the caller's outputs as they
  // were. Either output may be null.
  paths_.ParseBwdKeyValue(bwd->GetKey(), bwd->GetValue(), nullptr, &foundParent, &foundName, nullptr);
  if (parent != nullptr) {
    *parent = foundParent;
  }
  if (name != nullptr) {
    *name = std::move(foundName);
  }
  return true;
}

bool FileSystemManager::HasAccessToParent(const FileId& id) const {
  // Access is tested by opening the backward record. A missing record or a failure of cryptography
  // or authorization means no access; other exceptions, such as store errors, still reach the
  // caller.
  try {
    return TryGetEntryLink(id, {}, nullptr, nullptr);
  } catch (const CryptoException&) {
    return false;
  } catch (const AuthorizationException&) {
    return false;
  }
}

bool FileSystemManager::TryGetEntryInfoByName(const LinkId& directory, const std::string& name,
                                              std::string* storedName, LinkId* link, FileId* id, FsEntry::Type* type,
                                              FsEntryAttributeList* /*attributes*/) const {
  const Tuple key = paths_.MakeFwdKey(FileId(directory), name);
  const std::string wanted = Utf8ToLower(name);
  bool found = false;
  // Each record found under the key is opened and its name compared without regard to case: asking
  // for "readme.TXT" finds "ReadMe.txt", and storedName receives the latter. The loop does not
  // stop at a match, so the last one fills the outputs.
  for (auto it = Lookup(key); it->IsValid(); it->MoveNext()) {
    std::string stored;
    EntryKey entry;
    paths_.ParseFwdKeyValue(it->GetKey(), it->GetValue(), nullptr, &stored, &entry);
    if (Utf8ToLower(stored) != wanted) {
      continue;
    }
    found = true;
    if (storedName != nullptr) {
      *storedName = stored;
    }
    if (id != nullptr) {
      *id = entry.fileId;
    }
    if (link != nullptr) {
      *link = entry.linkId;
    }
    if (type != nullptr) {
      *type = entry.type;
    }
  }
  return found;
}

bool FileSystemManager::TryGetLinkTarget(const FileId& id, std::string* target) const {
  const auto record = Lookup(PathKvHelper::MakeLinkKey(id));
  if (!record->IsValid()) {
    return false;
  }
  // The record is opened even when target is null, so a mere test for existence can throw as well.
  std::string text = paths_.ParseLinkKeyValue(record->GetKey(), record->GetValue());
  if (target != nullptr) {
    *target = std::move(text);
  }
  return true;
}

// ---- Listing ----------------------------------------------------------------

QueryDirResult FileSystemManager::QueryDir(const LinkId& directory) {
  ORVIK_PROFILE_FUNCTION();
  QueryDirResult entries;
  // The child range covers the forward records of this one directory. One record that fails to
  // open ends the whole listing with its exception.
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
  // The cursor is the raw bytes of a tuple; the tuple must be told to view the buffer after the
  // buffer is replaced.
  start.GetBuffer() = MutableBuffer(cursor.GetRange());
  start.ViewWholeBuffer();
  return Reader().ReadDir(directory, start, maxCount);
}

ListDirResult FileSystemManager::ListDir(const FileId& directory) { return Reader().ListDir(directory); }

// ---- Moves and deletes ------------------------------------------------------

void FileSystemManager::MoveEntry(const MoveEntryParams& params) {
  ORVIK_PROFILE_FUNCTION();
  // The entry a move replaces goes in the move's own commit: a move that
  // fails before it commits leaves that entry where it was.
  const auto batch = store_.CreateWriteBatch();
  // This must come before the puts: the replaced entry usually has the target's parent and name,
  // so its forward delete hits the key that the move writes below, and the later put has to win.
  if (!params.replacedEntry.IsNil()) {
    AddEntryDeletion(params.replacedEntry, params.replacedType, *batch);
  }
  EntryKey entry;
  // A moved entry keeps its id and its key; what changes is the parent and name in its records.
  entry.key = crypto_.GetAccessData(LinkId(params.entry)).fwdKey;
  entry.fileId = params.entry;
  entry.linkId = LinkId(params.entry);
  entry.type = params.entryType;
  const std::string oldName = NameForm::NameOfLast(params.sourceName);
  const std::string newName = NameForm::NameOfLast(params.targetName);
  const FileId from(params.sourceParent);
  const FileId to(params.targetParent);

  // Delete before put, so that the new record survives if the old and new names lead to the same
  // key.
  batch->Delete(paths_.MakeFwdKey(from, oldName));
  batch->Put(paths_.MakeFwdKey(to, newName), paths_.MakeFwdValue(to, newName, entry));
  std::vector<boost::uuids::uuid> shares;
  // The backward value is built anew from its parts, so the shares have to be read and passed on
  // or the move would drop them. An entry without a backward record throws here, before anything
  // is committed.
  GetSharedTo(params.entry, &shares);
  batch->Put(PathKvHelper::MakeIdKeyTuple(params.entry), paths_.MakeBwdValue(entry, to, newName, shares));
  if (params.entryType == FsEntry::Type::Link) {
    std::string target;
    // The target is read from the store while the old record is still there, because the delete
    // takes effect only with the commit.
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

std::vector<Tuple> FileSystemManager::GetLinkRecordKeys(const FileId& /*id*/) const { return {}; }

void FileSystemManager::DeleteLinkRecords(const std::vector<Tuple>& /*keys*/) {}

void FileSystemManager::DeleteEntryInternal(const FileId& id, FsEntry::Type type) {
  ORVIK_PROFILE_FUNCTION();
  const auto batch = store_.CreateWriteBatch();
  AddEntryDeletion(id, type, *batch);
  store_.Commit(batch);
}

void FileSystemManager::AddEntryDeletion(const FileId& id, FsEntry::Type type, TupleWriteBatch& batch) const {
  // The forward key is made from parent and name, which the caller does not pass, so they come
  // from the backward record. If that is missing, this throws and the caller's batch is never
  // committed. The entries inside a directory are not touched.
  const auto bwd = RequireBwd(id);
  FileId parent;
  std::string name;
  paths_.ParseBwdKeyValue(bwd->GetKey(), bwd->GetValue(), nullptr, &parent, &name, nullptr);
  batch.Delete(paths_.MakeFwdKey(parent, name));
  batch.Delete(PathKvHelper::MakeIdKeyTuple(id));
  // The target record goes only if the caller names the type correctly; a link deleted under
  // another type would leave it behind.
  if (type == FsEntry::Type::Link) {
    batch.Delete(PathKvHelper::MakeLinkKey(id));
  }
}

// ---- Shares -----------------------------------------------------------------

bool FileSystemManager::GetSharedTo(const FileId& id, std::vector<boost::uuids::uuid>* principals) const {
  // The root has no shares, and the principals output is left unchanged for it.
  if (id.IsRoot()) {
    return false;
  }
  std::vector<boost::uuids::uuid> shares = PathKvHelper::BwdGetSharedTo(RequireBwd(id)->GetValue());
  const bool any = !shares.empty();
  if (principals != nullptr) {
    *principals = std::move(shares);
  }
  return any;
}

// Rewrites the forward record with the key held in the backward one. Type and spelling of the name
// come from the present forward record, so that neither changes; without that record the two
// halves of the entry disagree, and this throws.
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
  // Both records go in one commit. In the backward value only the share list is replaced, while
  // the rest is carried over as it stands.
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
  // A principal already listed causes no write, which keeps the list free of duplicates.
  if (std::find(shares.begin(), shares.end(), principal) != shares.end()) {
    return;
  }
  shares.push_back(principal);
  // Key and value are copied out of the iterator, and the copies last until WriteShares returns.
  WriteShares(id, Tuple(bwd->GetKey()), Tuple(bwd->GetValue()), shares);
}

void FileSystemManager::ShareRevoked(const FileId& id, const boost::uuids::uuid& principal, bool /*noShareLeft*/) {
  if (id.IsRoot()) {
    return;
  }
  const auto bwd = Lookup(PathKvHelper::MakeIdKeyTuple(id));
  // Unlike granting, revoking accepts a missing entry: a share can be withdrawn after the entry
  // was deleted, and there is nothing left to change.
  if (!bwd->IsValid()) {
    return;
  }
  std::vector<boost::uuids::uuid> shares = PathKvHelper::BwdGetSharedTo(bwd->GetValue());
  const auto found = std::find(shares.begin(), shares.end(), principal);
  if (found == shares.end()) {
    return;
  }
  // Removing one element is enough, as ShareGranted adds no principal twice. When the last one
  // goes, an empty list is written.
  shares.erase(found);
  WriteShares(id, Tuple(bwd->GetKey()), Tuple(bwd->GetValue()), shares);
}

void FileSystemManager::UpdateKeys(const ShareAccessList& shares) { crypto_.UpdateKeys(shares); }

ShareAccess::Access FileSystemManager::GetAccessData(const LinkId& link) { return crypto_.GetAccessData(link); }

}  // namespace V3
