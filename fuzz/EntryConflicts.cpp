// fuzz-links: Metadata MetaStoreCommon KeyStore Crypto
// Feeds transactions from outside to the conflict strategy of directory
// entries: the other side's transaction arrives from another client through
// the hub. Each group of six input bytes is one update of one side: whose
// (bit 0 of the first byte), put or delete (bit 1), the name (of four that
// collide by letter case or by the suffix), the entry, its type, its shared
// flag, and a byte of the sealed record to damage (0: none). The records are
// sealed for real under a fixed share of the root, so the rules run on what
// decodes; a damaged record may only be refused with KeyValueParseException,
// the tuple iterator's std::out_of_range, CryptoException (a name that does
// not match its hash, a cipher text that does not authenticate),
// AuthorizationException or, for a parent the crypto chain cannot reach,
// InvalidKeyException. Every update the strategy returns is of a key one
// side wrote, or a directory entry it names anew.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include "Common/Exceptions.h"
#include "Common/FileId/FileId.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "Crypto/AESCrypto.h"
#include "KeyStore/MemKeyStore/TupleMemKeyStore.h"
#include "MetaStore/Common/ConflictResolver.h"
#include "Metadata/FileSystemConflicts.h"
#include "Metadata/FsCryptoContext.h"
#include "Metadata/KvHelpers/NodeKvHelper.h"
#include "Metadata/RawFileSystemManagerCommon.h"
#include "FuzzCheck.h"

namespace {

SecureString FixedKey(char fill) { return SecureString(std::string(32, fill)); }

/// The kelsum: one share of the root with fixed keys, an empty store.
struct Kelsum {
  Kelsum()
      : helper(NodeKvHelper::Create(KelsumVersion::V11)),
        context(Shares(), std::make_unique<AESCrypto>(), 64, KelsumVersion::V11),
        raw(store, *helper),
        strategy(context, *helper, store) {
    context.SetRawFileSystemManager(&raw);
    for (uint64_t id = 1; id <= 4; ++id) {
      keys[id] = EntryKeys{FixedKey(static_cast<char>('a' + id)), {}};
    }
  }

  static ShareAccessList Shares() {
    ShareAccess share;
    share.rootId = FileId::Root();
    share.access.fwdKey = FixedKey('f');
    share.access.bwdKey = FixedKey('b');
    return {share};
  }

  TupleMemKeyStore store;
  std::unique_ptr<NodeKvHelper> helper;
  FsCryptoContext context;
  RawFileSystemManager raw;
  FileSystemConflicts strategy;
  std::map<uint64_t, EntryKeys> keys;
};

const char* const kNames[] = {"a", "A", "a_conflicted", "b"};

KeyValueUpdate MakeUpdate(Kelsum& kelsum, const uint8_t* bytes) {
  ConflictEntry entry;
  entry.parent = FileId::Root();
  const uint64_t id = bytes[2] % 4 + 1;
  entry.entry = FileId(id, 1);
  entry.link = LinkId(FileId(id + 100, 1));
  entry.type = static_cast<FsEntry::Type>(bytes[3] % 3 + 1);
  entry.shared = (bytes[4] & 1) != 0;
  entry.entryKey = kelsum.keys[id].entryKey;
  if (entry.type == FsEntry::Type::Dir) {
    entry.nameKey = FixedKey(static_cast<char>('A' + id));
  }
  if (entry.type == FsEntry::Type::Link) {
    entry.linkTarget = (bytes[4] & 2) != 0 ? "Target" : "tARGET";
  }
  auto [key, value] = kelsum.strategy.MakeEntryUnderName(entry, kNames[bytes[1] % 4]);
  KeyValueUpdate update;
  update.operation = (bytes[0] & 2) != 0 ? KeyStoreOperation::Delete : KeyStoreOperation::Put;
  update.key = std::move(key);
  update.value = std::move(value);
  if (bytes[5] != 0) {
    Tuple& damaged = (bytes[5] & 1) != 0 ? update.key : update.value;
    const uint64_t at = (bytes[5] >> 1) % damaged.DataSize();
    damaged.GetBuffer().Data()[at] = static_cast<char>(damaged.GetBuffer().Data()[at] ^ 0x5A);
  }
  return update;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Kelsum kelsum;
  TransactionUpdates ours;
  TransactionUpdates theirs;
  for (size_t at = 0; at + 6 <= size && ours.size() + theirs.size() < 8; at += 6) {
    ((data[at] & 1) != 0 ? theirs : ours).push_back(MakeUpdate(kelsum, data + at));
  }
  // Keys reach a store only as tuples (its wire decoding refuses others);
  // values may hold any bytes.
  for (const TransactionUpdates* side : {&ours, &theirs}) {
    for (const KeyValueUpdate& update : *side) {
      if (!update.key.IsValid()) {
        return 0;
      }
    }
  }
  TransactionConflicts conflicts;
  for (const KeyValueUpdate& their : theirs) {
    for (const KeyValueUpdate& our : ours) {
      if (our.key.DataSize() == their.key.DataSize() &&
          std::equal(our.key.Data(), our.key.Data() + our.key.DataSize(), their.key.Data())) {
        conflicts.emplace_back(our, their);
      }
    }
  }
  // The store calls strategies only for conflicts.
  if (conflicts.empty()) {
    return 0;
  }
  std::set<std::string> written;
  for (const TransactionUpdates* side : {&ours, &theirs}) {
    for (const KeyValueUpdate& update : *side) {
      written.emplace(update.key.Data(), update.key.DataSize());
    }
  }
  ConflictResolver provider;
  provider.SetConflicts(std::move(conflicts));
  provider.SetOurUpdates(std::move(ours));
  provider.SetTheirUpdates(std::move(theirs));
  try {
    for (const TransactionUpdates& transaction : kelsum.strategy.ResolveConflict(provider)) {
      for (const KeyValueUpdate& update : transaction) {
        Check(FileSystemConflictsBase::IsEntryKey(update.key) ||
              written.count(std::string(update.key.Data(), update.key.DataSize())) == 1);
      }
    }
  } catch (const KeyValueParseException&) {
  } catch (const CryptoException&) {
  } catch (const AuthorizationException&) {
  } catch (const InvalidKeyException&) {
  } catch (const std::out_of_range&) {
  }
  return 0;
}
