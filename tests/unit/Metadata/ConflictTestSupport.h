// Directory-entry records for the conflict tests, sealed for real: a kelsum
// with one root share (MetadataTestKelsum) holds the directory the tests work
// in, and the records of its entries are made by the strategy's own encoder
// from keys kept per entry, so that one entry keeps its keys wherever a side
// puts it. The encoder's output is checked against the test kelsum's writer
// (FileSystemConflictsTest).
#pragma once

#include <map>
#include <string>
#include <utility>

#include "Common/FileId/FileId.h"
#include "Common/FileId/LinkId.h"
#include "KeyStore/Common/KeyValueUpdate.h"
#include "KeyStore/Common/TupleKeyStore.h"
#include "MetadataTestSupport.h"
#include "Metadata/FileSystemConflicts.h"
#include "Metadata/FsCryptoContext.h"

namespace ConflictTest {

/// Entries get a LinkId that differs from their FileId by this much, as
/// entries made by the identifier generator do.
inline constexpr uint64_t kLinkOffset = 1000;

inline LinkId LinkOf(const FileId& id) { return LinkId(FileId(id.GetCounter() + kLinkOffset, id.GetNodeId())); }

/// Makes the records of entries and holds the strategy over `store`, both
/// with the kelsum's context. One thread at a time, the context's.
class EntryRecords {
 public:
  EntryRecords(MetadataTest::MetadataTestKelsum& kelsum, FsCryptoContextBase& context, TupleKeyStore& store)
      : context_(context), strategy_(context, kelsum.Store().Helper(), store) {}

  /// A PUT of the entry's record; the entry's keys are made on first use.
  KeyValueUpdate Entry(const FileId& parent, const std::string& name, const FileId& id, FsEntry::Type type,
                       bool shared, const std::string& linkTarget) {
    auto found = keys_.find(id);
    if (found == keys_.end()) {
      found = keys_.emplace(id, MakeEntryKeys(type, context_)).first;
    }
    ConflictEntry entry;
    entry.parent = parent;
    entry.link = LinkOf(id);
    entry.entry = id;
    entry.type = type;
    entry.shared = shared;
    entry.entryKey = found->second.entryKey;
    entry.nameKey = type == FsEntry::Type::Dir ? found->second.nameKey : SecureString();
    entry.linkTarget = linkTarget;
    auto [key, value] = strategy_.MakeEntryUnderName(entry, name);
    KeyValueUpdate update;
    update.key = std::move(key);
    update.value = std::move(value);
    return update;
  }

  FileSystemConflicts& Strategy() { return strategy_; }

 private:
  FsCryptoContextBase& context_;
  FileSystemConflicts strategy_;
  std::map<FileId, EntryKeys> keys_;
};

}  // namespace ConflictTest
