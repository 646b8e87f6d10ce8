// Remote updates become change notifications: a put and a deletion of one
// entry's records form a move, new and rewritten entries change a path,
// deletions remove one unless they belong to a directory already being
// deleted, node metadata and the kelsum counters tell their own news, and
// the filter lets through only keys that can give any.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ConfigManager/BasicTypesKvHelper.h"
#include "MetaStore/Interface/MetaStoreObserver.h"
#include "Metadata/FileSystemManager.h"
#include "Metadata/KvHelpers/StatsKvHelper.h"
#include "unit/Metadata/FsManagerFixture.h"

namespace {

using Notifications = std::vector<std::unique_ptr<FsNotification>>;
using Batch = std::vector<std::shared_ptr<MetaStoreRemoteUpdate>>;

// Builds an update that writes a record. The key and value are turned into owned tuples, so the
// update does not depend on the arguments' lifetime. The previous state is set to 0, and the
// previous value stays absent unless a caller passes one.
std::shared_ptr<MetaStoreRemoteUpdate> Put(const ConstTuple& key, const ConstTuple& value,
                                           std::optional<Tuple> previous = std::nullopt) {
  auto update = std::make_shared<MetaStoreRemoteUpdate>();
  update->operation = UpdateOperation::Put;
  update->key = Tuple(key);
  update->value = Tuple(value);
  update->previousValue = std::move(previous);
  update->previousState = uint8_t{0};
  return update;
}

// A deletion has no new value, so the deleted record travels in previousValue, and the
// notification's name, parent and type have to come from there. The default state 0 stands for a
// record that still existed; the directory test passes 1 for one that was already deleted.
std::shared_ptr<MetaStoreRemoteUpdate> Delete(const ConstTuple& key, const ConstTuple& previous,
                                              uint8_t previousState = 0) {
  auto update = std::make_shared<MetaStoreRemoteUpdate>();
  update->operation = UpdateOperation::Delete;
  update->key = Tuple(key);
  update->previousValue = Tuple(previous);
  update->previousState = previousState;
  return update;
}

// The returned reference points into the notification owned by the vector, so that vector must
// outlive it.
template <typename T>
const T& As(const std::unique_ptr<FsNotification>& notification) {
  const T* typed = dynamic_cast<const T*>(notification.get());
  EXPECT_NE(typed, nullptr);
  return *typed;
}

// Computed at each use: the reserved ids follow the id layout in force.
FileId Root() { return FileId::Root(); }

class FileSystemNotificationsTest : public FsManagerTest::ManagerFixture {
 protected:
  /// The record of an entry, taken out of the store, as another client's
  /// update would carry it.
  KeyValue Record(const FileId& parent, const std::string& name) {
    // The key is computed from parent and name, while the value is read from the store. The entry
    // must therefore still be under that parent and name when this is called.
    return KeyValue{manager_->MakeEncryptedChildKey(parent, name, nullptr), RecordOf(parent, name)};
  }

  // The batch is passed by mutable reference because GetNotifications can take updates out of it,
  // which the move tests check. Without a set from the caller, an empty one that lives for this
  // call is used, so no in-flight deletion carries over between calls.
  Notifications Notify(Batch& batch, InFlightDeletions* inFlight = nullptr) {
    InFlightDeletions none;
    return manager_->GetNotifications(batch, inFlight != nullptr ? inFlight : &none);
  }
};

TEST_F(FileSystemNotificationsTest, APutAndADeletionOfOneEntryAreOneMove) {
  const EntryKey a = Create(FsEntry::Type::Dir, Root(), "A");
  const EntryKey b = Create(FsEntry::Type::Dir, Root(), "B");
  const EntryKey file = Create(FsEntry::Type::File, a.linkId, "moved.txt");
  // Taken before MoveEntry, while the file is still listed under A; afterwards this value could
  // not be read from there.
  const KeyValue before = Record(a.linkId, "moved.txt");
  manager_->MoveEntry({a.linkId, b.linkId, file.fileId, FsEntry::Type::File, FileId(), FsEntry::Type::None,
                       "moved.txt", "moved.txt"});
  const KeyValue after = Record(b.linkId, "moved.txt");

  // The two updates have different keys, since the parents differ, but their values name the same
  // file id. That is what ties them into one move from A to B.
  Batch batch{Put(after.key, after.value), Delete(before.key, before.value)};
  const Notifications notifications = Notify(batch);
  ASSERT_EQ(notifications.size(), 1u);
  const auto& moved = As<PathMovedNotification>(notifications[0]);
  EXPECT_EQ(moved.GetFileId(), file.fileId);
  EXPECT_EQ(moved.name, "moved.txt");
  EXPECT_EQ(moved.entryType, FsEntry::Type::File);
  EXPECT_EQ(moved.newParent, FileId(b.linkId));
  EXPECT_EQ(moved.oldParent, FileId(a.linkId));
  // Both halves of the move were taken out of the batch, so nothing handling it later sees them as
  // a separate put and deletion.
  EXPECT_TRUE(batch.empty());
}

TEST_F(FileSystemNotificationsTest, OnlyTheFirstPutOfABatchIsTakenForAMove) {
  const EntryKey a = Create(FsEntry::Type::Dir, Root(), "A");
  const EntryKey b = Create(FsEntry::Type::Dir, Root(), "B");
  const EntryKey fresh = Create(FsEntry::Type::File, b.linkId, "fresh");
  const EntryKey file = Create(FsEntry::Type::File, a.linkId, "f");
  const KeyValue newOne = Record(b.linkId, "fresh");
  const KeyValue before = Record(a.linkId, "f");
  manager_->MoveEntry(
      {a.linkId, b.linkId, file.fileId, FsEntry::Type::File, FileId(), FsEntry::Type::None, "f", "f"});
  const KeyValue after = Record(b.linkId, "f");

  // The put of the unrelated file stands first and has no matching deletion. The moved file's put
  // is second and is not tried, so three updates give three notifications, in batch order:
  // changed, changed, removed.
  Batch batch{Put(newOne.key, newOne.value), Put(after.key, after.value), Delete(before.key, before.value)};
  const Notifications notifications = Notify(batch);
  ASSERT_EQ(notifications.size(), 3u);
  EXPECT_EQ(As<PathChangedNotification>(notifications[0]).GetFileId(), fresh.fileId);
  EXPECT_EQ(As<PathChangedNotification>(notifications[1]).GetFileId(), file.fileId);
  const auto& removed = As<PathDelNotification>(notifications[2]);
  EXPECT_EQ(removed.GetFileId(), file.fileId);
  EXPECT_EQ(removed.parent, FileId(a.linkId));
  EXPECT_EQ(removed.name, "f");
  // No move was recognised, so the batch keeps its three updates.
  EXPECT_EQ(batch.size(), 3u);
}

TEST_F(FileSystemNotificationsTest, ADirectoryDeletedWithItsChildrenIsOneDeletion) {
  const EntryKey d = Create(FsEntry::Type::Dir, Root(), "D");
  Create(FsEntry::Type::File, d.linkId, "x");
  Create(FsEntry::Type::File, d.linkId, "y");
  // Children are keyed by the directory's LinkId, not its FileId. The two must differ here, or the
  // check of the in-flight set below could not tell which one was collected.
  ASSERT_NE(FileId(d.linkId), d.fileId);
  const KeyValue x = Record(d.linkId, "x");
  const KeyValue y = Record(d.linkId, "y");
  const KeyValue own = Record(Root(), "D");

  // One remote transaction deletes the children and then their directory:
  // only the directory's own deletion is told.
  Batch batch{Delete(x.key, x.value), Delete(y.key, y.value), Delete(own.key, own.value)};
  InFlightDeletions inFlight;
  // This pass over the whole batch has to come before Notify. The children precede their directory
  // in the batch, so when x is reached only the collected set can show that D is being deleted
  // too.
  manager_->CollectInFlightDeletions(batch, &inFlight);
  EXPECT_EQ(inFlight, InFlightDeletions{FileId(d.linkId)});
  const Notifications notifications = Notify(batch, &inFlight);
  ASSERT_EQ(notifications.size(), 1u);
  const auto& removed = As<PathDelNotification>(notifications[0]);
  EXPECT_EQ(removed.name, "D");
  EXPECT_EQ(removed.GetFileId(), d.fileId);
  EXPECT_EQ(removed.entryType, FsEntry::Type::Dir);
  // Telling D's deletion also took its id out of the set, so the set does not grow from batch to
  // batch.
  EXPECT_TRUE(inFlight.empty());

  // Once the directory's own deletion was told, its children's are again.
  Batch later{Delete(y.key, y.value)};
  // The same set is handed over again on purpose: y is reported now only because D's id has left
  // it.
  const Notifications after = Notify(later, &inFlight);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(As<PathDelNotification>(after[0]).name, "y");

  // A deletion of a record that was already deleted tells nothing.
  Batch again{Delete(y.key, y.value, 1)};
  EXPECT_TRUE(Notify(again).empty());
}

TEST_F(FileSystemNotificationsTest, NodeMetadataAndCountersTellTheirNews) {
  const FileId node(12, 3);
  Tuple metadata;
  metadata.AppendCompact(TupleElement(uint8_t{1}));
  // Builds a three-element counter key (4, 2, kind); counter(3), for example, gives (4, 2, 3). The
  // last element alone selects the notification type.
  auto counter = [](uint8_t kind) {
    Tuple key;
    key.Append(TupleElement(uint8_t{4})).Append(TupleElement(uint8_t{2})).Append(TupleElement(kind));
    return key;
  };
  // The counter cases that decode share this value, so one expectation of 4096 in the loop serves
  // them.
  const Tuple value = BasicTypesKvHelper().EncodeUInt64(4096);
  // The key (4, 2, 5, 0) begins with the complete external-size key. It must give nothing, so a
  // counter key has to match in its full length and not just as a prefix.
  Tuple longer = counter(5);
  longer.Append(TupleElement(uint8_t{0}));
  struct Case {
    std::string what;
    std::shared_ptr<MetaStoreRemoteUpdate> update;
    // No value means that the update must give no notification.
    std::optional<FsNotificationType> type;
  };
  // The external-size case is a deletion, which carries its number in previousValue only, and 4096
  // is still expected from it. The last case holds a text instead of an encoded integer and must
  // be passed over without an error.
  const std::vector<Case> cases = {
      {"metadata put", Put(nodeHelper_->MakeKind20Key(node), metadata, metadata), FsNotificationType::Metadata},
      {"local metadata", Put(nodeHelper_->MakeLocalMetadataKey(1, node), metadata), std::nullopt},
      {"data size", Put(counter(1), value), FsNotificationType::DataSizeChanged},
      {"entries", Put(counter(2), value), FsNotificationType::EntriesNumberChanged},
      {"used storage", Put(counter(3), value), FsNotificationType::UsedStorageChanged},
      {"external count", Put(counter(4), value), FsNotificationType::ExternalFilesCountChanged},
      {"external size", Delete(counter(5), value), FsNotificationType::ExternalFilesSizeChanged},
      {"longer counter key", Put(longer, value), std::nullopt},
      {"counter that does not decode", Put(counter(3), MakeTuple("4096")), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Batch batch{c.update};
    const Notifications notifications = Notify(batch);
    if (!c.type) {
      EXPECT_TRUE(notifications.empty());
      continue;
    }
    ASSERT_EQ(notifications.size(), 1u);
    EXPECT_EQ(notifications[0]->GetType(), *c.type);
    // Counter notifications are checked by value. Anything else has to be a metadata notification
    // for the node, so an unexpected type fails in As.
    if (const auto* counted = dynamic_cast<const CounterNotification*>(notifications[0].get())) {
      EXPECT_EQ(counted->value, 4096u);
    } else {
      EXPECT_EQ(As<MetadataNotification>(notifications[0]).GetFileId(), node);
    }
  }
}

TEST_F(FileSystemNotificationsTest, TheFilterLetsThroughOnlyKeysThatCanGiveNotifications) {
  // The filter sees a key and no value, so it can only judge by the kind of record. A key that
  // passes may still give no notification.
  const auto filter = manager_->GetNotificationFilter();
  const FileId node(12, 3);
  Tuple stats;
  stats.Append(TupleElement(uint8_t{4})).Append(TupleElement(uint8_t{9}));
  // The statistics range holds the keys below (4): the prefix itself is no
  // statistics record.
  Tuple statsPrefix;
  statsPrefix.Append(TupleElement(uint8_t{4}));
  const MutableBuffer hash(MemRange("01234567890123456789", 20));
  // This entry exists to supply a well-formed value for the parent-link case, which pairs it with
  // a child key built from the made-up node and hash.
  Create(FsEntry::Type::File, Root(), "e");
  struct Case {
    std::string what;
    Tuple key;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"directory entry", nodeHelper_->MakeChildKey(node, hash.GetRange()), true},
      {"attribute", nodeHelper_->MakeAttrKey(FsEntryAttribute{node, "user.a", -2}), true},
      {"node metadata", nodeHelper_->MakeKind20Key(node), true},
      {"statistics", stats, true},
      {"the statistics prefix alone", statsPrefix, false},
      {"local metadata", nodeHelper_->MakeLocalMetadataKey(1, node), false},
      {"link record", nodeHelper_->MakeLinkRecordKey(node, node), false},
      {"parent link",
       nodeHelper_
           ->MakeParentLink(ConstKeyValue(nodeHelper_->MakeChildKey(node, hash.GetRange()), RecordOf(Root(), "e")))
           .key,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(filter(c.key), c.passes);
  }
}

}  // namespace
