// The file-system actor's one gateway to the metadata of a linked kelsum:
// entries are created, looked up, listed, moved, deleted and shared through
// it, and remote updates become change notifications. Every operation turns
// into reads, write batches and stored-procedure calls on the actor's stores.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/uuid/uuid.hpp>

#include "Common/Buffers/MutableBuffer.h"
#include "Common/FileId/FileId.h"
#include "Common/FileId/LinkId.h"
#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/Tuple.h"
#include "FileSystem/Interface/FsEntry.h"
#include "Metadata/DirReaderCommon.h"
#include "Metadata/FsNotification.h"
#include "Metadata/KvHelpers/FsCryptoContextBase.h"
#include "Metadata/KvHelpers/KvTypes.h"
#include "ObjectLayout/Pointers.h"
#include "Platform/SecureString.h"

class FileIdGeneratorBase;
struct MetaStoreRemoteUpdate;

/// The attributes returned with an entry: each name with its plain value.
using FsEntryAttributeList = std::vector<std::pair<std::string, MutableBuffer>>;

/// An entry: its key, its identifiers and its type; `shared` is set only
/// where a stored record is parsed. `isVirtual` marks the directories of the
/// virtual tree of shares that path resolution presents (none of them is
/// stored); the metadata manager's own results leave it clear.
struct EntryKey {
  SecureString key;
  FileId fileId;
  LinkId linkId;
  FsEntry::Type type = FsEntry::Type::None;
  bool shared = false;
  bool isVirtual = false;
};

/// What to create: an entry of a type and name in the directory that keys
/// its children under `parent` (the directory's LinkId).
struct CreateEntryParams {
  FsEntry::Type type = FsEntry::Type::None;
  FileId parent;
  /// The plain name, already reduced to its last path component.
  std::string name;
  /// The target of a symbolic link.
  std::optional<std::string> linkTarget;
  /// Used as both FileId and LinkId when `hasPresetId` is set.
  FileId presetId;
  bool hasPresetId = false;
  /// The preset id came from this node's own generator (drawn ahead for the
  /// lock it was asked with): no other store holds records of it, as of any
  /// id the manager draws itself.
  bool presetIdIsNew = false;
  /// Runs once the new entry's ids are chosen and its name was found free:
  /// the caller starts here what the entry needs to be whole (its file node)
  /// and returns the wait for it, or an empty function. The entry's link
  /// record is committed while that work runs, and the wait has returned
  /// before the directory-entry record is committed; a failure of either
  /// ends the creation with the entry's record unwritten. The formats that
  /// write no link record run the wait at once.
  std::function<std::function<void()>(const EntryKey&)> beforeEntryRecord;
  /// Set by a caller that writes every file's node before its entry's
  /// record: a file entry found under the name without its node is then a
  /// creation of the older order cut off between the two, and its record
  /// gives way to the new entry (formats from V4 on; format 3 puts a new
  /// entry's records over whatever holds the name).
  bool freeStuckName = false;
};

/// A copy of what the metadata store knows of an existing entry, from which
/// an entry is made again elsewhere; it carries no file data.
struct FileMetadataTemplate {
  FsEntry::Type type = FsEntry::Type::None;
  FileId fileId;
  /// The entry's full path; its last component is the new entry's name.
  std::string path;
  std::optional<std::string> linkTarget;
  FileMetadata metadata;
  /// Where the entry's existing data is, when it has a base pointer (an
  /// external file): the copy refers to the same data.
  std::optional<ObjectLayout::BasePointer> basePointer;
  /// The entry's forward (entry) key.
  SecureString key;
  std::vector<FsEntryAttributeData> attributes;
  /// The entry's backward (name) key, when the template has it.
  std::optional<SecureString> secondKey;
};

/// One entry of a full listing, in the order of the stored keys (ascending
/// name hash, not the order of the names).
struct QueryDirEntry {
  std::string name;
  LinkId linkId;
  FileId fileId;
  FsEntry::Type type = FsEntry::Type::None;
};
using QueryDirResult = std::vector<QueryDirEntry>;

/// The FileIds of directories whose deletion arrived and whose children's
/// deletions may follow in later batches; owned by the file-system actor.
using InFlightDeletions = std::set<FileId>;

/// Called only on the owning file-system actor's turns; holds no lock. Store
/// calls are awaited messages, so an operation is not atomic across them:
/// only one committed batch is applied as a whole.
class FileSystemManagerBase {
 public:
  struct MoveEntryParams {
    LinkId sourceParent;
    LinkId targetParent;
    FileId entry;
    FsEntry::Type entryType = FsEntry::Type::None;
    /// The entry at the target name that the move replaces; nil for none.
    FileId replacedEntry;
    FsEntry::Type replacedType = FsEntry::Type::None;
    /// Paths (or names) whose last component is the entry's name and its
    /// new name, in the form paths carry names (Common/FileSystem/NameForm.h).
    std::string sourceName;
    std::string targetName;
  };

  virtual ~FileSystemManagerBase() = default;

  /// Adopts the generator, or makes and owns one when it is null; loads it.
  virtual void Start(FileIdGeneratorBase* generator) = 0;
  /// Flushes the active generator and frees the owned one.
  virtual void Stop() = 0;

  /// The notifications of one batch of remote updates, in batch order; the
  /// two updates of a detected move are taken out of the batch. A deleted
  /// node's own records and children are purged first.
  virtual std::vector<std::unique_ptr<FsNotification>> GetNotifications(
      std::vector<std::shared_ptr<MetaStoreRemoteUpdate>>& updates, InFlightDeletions* inFlight) = 0;
  /// Which changed keys may give notifications; must not outlive the
  /// manager.
  virtual std::function<bool(const ConstTuple&)> GetNotificationFilter() const = 0;

  /// A new entry with its records. Refuses a name that is taken in the
  /// directory: DirExistsException or FileExistsException.
  virtual EntryKey Create(const CreateEntryParams& params) = 0;
  virtual EntryKey CreateFromTemplate(const FileMetadataTemplate& entryTemplate, const FileId& parent) = 0;
  /// Moves or renames; refuses a target name taken by another entry than
  /// the one named as replaced.
  virtual void MoveEntry(const MoveEntryParams& params) = 0;
  /// Removes the entry from its directory; a directory's children records
  /// go too. "Invalid key." without a parent link.
  virtual void DeleteEntry(const FileId& id, FsEntry::Type type) = 0;
  /// The keys of the node's link records, from this store or the hub; none
  /// in the formats that write no link record.
  virtual std::vector<Tuple> GetLinkRecordKeys(const FileId& id) const = 0;
  /// Deletes those records, each by its key, in one batch (none: nothing):
  /// the last of a removed entry's records, so that whoever hears of the
  /// node's deletion still finds the links it was kept under. Named key by
  /// key, the deletions reach the hub and every copy, whatever the hub makes
  /// of a range.
  virtual void DeleteLinkRecords(const std::vector<Tuple>& keys) = 0;
  /// Drops what this client's copy holds, not yet at the hub, of the record
  /// of `name` in `directory` and, unless nil, of the node `made` (with a
  /// directory's children): a make whose change could not reach the hub
  /// while the directory's lock was this client's reads afterwards as the
  /// hub holds it, as if it had never run. Nothing goes to the hub. (A
  /// deletion this copy made is not undone so: a move is pushed instead.)
  virtual void DropUnsentEntry(const LinkId& directory, const std::string& name, const FileId& made) = 0;
  /// The key of the record of `name` in `directory`.
  virtual Tuple EntryRecordKey(const LinkId& directory, const std::string& name) const = 0;

  /// The parent and plain name of an entry from its first parent link;
  /// false, outputs untouched, without one.
  virtual bool TryGetEntryLink(const FileId& id, const FsEntryHints& hints, FileId* parent,
                               std::string* name) const = 0;
  /// The link under which the entry's parent links and children are kept,
  /// from its first link record; false, output untouched, without one (the
  /// formats that write none keep every link equal to its id).
  virtual bool TryGetLinkOf(const FileId& id, LinkId* link) const = 0;
  /// Looks a plain name up in a directory, ignoring letter case; the stored
  /// name keeps its spelling. Throws CryptoException "HMAC mismatch." when
  /// the stored name does not hash to the key.
  virtual bool TryGetEntryInfoByName(const LinkId& directory, const std::string& name, std::string* storedName,
                                     LinkId* link, FileId* id, FsEntry::Type* type,
                                     FsEntryAttributeList* attributes) const = 0;
  /// The decrypted target of a symbolic link.
  virtual bool TryGetLinkTarget(const FileId& id, std::string* target) const = 0;
  /// Every entry of a directory with its decrypted name.
  virtual QueryDirResult QueryDir(const LinkId& directory) = 0;
  /// One page of a directory through the directory reader, at most
  /// `maxCount` entries from the cursor on (empty: the first).
  virtual ReadDirResult ReadDir(const LinkId& directory, const MutableBuffer& cursor, uint64_t maxCount) = 0;
  /// A whole directory through the directory reader.
  virtual ListDirResult ListDir(const FileId& directory) = 0;

  /// The entry's shared flag; the principal list is left as it is.
  virtual bool GetSharedTo(const FileId& id, std::vector<boost::uuids::uuid>* principals) const = 0;
  virtual void ShareGranted(const FileId& id, const boost::uuids::uuid& principal) = 0;
  virtual void ShareRevoked(const FileId& id, const boost::uuids::uuid& principal, bool noShareLeft) = 0;

  /// Hands a new set of the kelsum's shares to the crypto context.
  virtual void UpdateKeys(const ShareAccessList& shares) = 0;
  /// The keys and rights that apply to the entry reached through the link.
  virtual ShareAccess::Access GetAccessData(const LinkId& link) = 0;

  /// The parent from the first parent link; "Invalid key." without one.
  virtual FileId GetParentId(const FileId& id) const = 0;
  /// Whether the parent's forward key is available; never throws.
  virtual bool HasAccessToParent(const FileId& id) const = 0;
};
