/*
 * Turns directory-entry records into FsEntry values along two paths. ReadDir asks the metadata
 * store for one page, then MakeEntry decodes each record through the virtual ParseEntry and fills
 * in size and times, Unix attributes and extended attributes. ListDir takes the raw listing
 * instead, opens names through the virtual DecryptEntryName and adds what is known locally of each
 * file. The two virtual steps are where the kelsum variants differ, and CreateDirReader picks the
 * variant. Exceptions steer the paged path: the type thrown while a record is decoded decides
 * whether that record is skipped or the page fails.
 */
#include "Metadata/DirReaderCommon.h"

#include <unistd.h>

#include <cstring>
#include <utility>

#include "Actors/ActorCall.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Kelsum/KelsumCapabilities.h"
#include "Common/Logging/Logger.h"
#include "Common/Logging/LoggingSystem.h"
#include "Common/Profile/Profiler.h"
#include "Common/Tuple/TupleElement.h"
#include "KeyStore/Common/MetaStoreBase.h"
#include "Metadata/KvHelpers/FileMetadataKvHelper.h"
#include "Metadata/KvHelpers/FsCryptoContextBase.h"
#include "Metadata/KvHelpers/KvParse.h"
#include "Metadata/KvHelpers/NodeKvHelper.h"
#include "Metadata/RawFileSystemManagerCommon.h"
#include "Metadata/StoredProcNames.h"
#include "Metadata/V4/DirReader.h"
#include "Platform/Unix/UnixFsPlatformHelper.h"

namespace {

// Stands for "not known" in an owner, group or snapshot id. FillUnixAttributes replaces a stored
// owner or group of this value with the process's own.
constexpr uint32_t kAllOnes = 0xFFFFFFFF;

const Logger& DefaultLogger() { return LoggingSystem::Instance(); }

/// The process's real user and group, read once.
struct ProcessOwner {
  uint32_t uid = static_cast<uint32_t>(getuid());
  uint32_t gid = static_cast<uint32_t>(getgid());
};

// The function-local static is initialised on the first call, once even when threads race for it,
// so later calls make no system call.
const ProcessOwner& Owner() {
  static const ProcessOwner owner;
  return owner;
}

/// An entry before anything of a record is known.
FsEntry FreshEntry() {
  FsEntry entry;
  entry.unixUid = kAllOnes;
  entry.unixGid = kAllOnes;
  return entry;
}

ConstTuple Nested(const ConstTuple& tuple, uint64_t index) { return ConstTuple(KvElementAt(tuple, index)); }

// Checks the size before the type, so a tuple that is too short and a filler element both answer
// false.
bool IsNestedAt(const ConstTuple& tuple, uint64_t index) {
  return tuple.Size() > index && KvElementAt(tuple, index).GetType() == TupleElementType::Tuple;
}

}  // namespace

DirReaderBase::~DirReaderBase() = default;

DirReaderCommon::DirReaderCommon(Members members) : members_(std::move(members)) {}

DirReaderCommon::~DirReaderCommon() = default;

// The page may hold fewer entries than `limit` although more follow, because skipped records still
// count as read. Callers must go by the continuation and not by the number of entries.
ReadDirResult DirReaderCommon::ReadDir(const LinkId& directory, const Tuple& cursor, uint64_t limit) {
  ORVIK_PROFILE_FUNCTION();
  Tuple args;
  // The arguments carry no names, so their order is the contract with the procedure: directory,
  // snapshot, node index.
  args.AppendCompact(TupleElement(static_cast<const Version&>(directory)))
      .AppendCompact(TupleElement(members_.snapshotId))
      .AppendCompact(TupleElement(members_.nodeIndex));
  ProcParams params(StoredProcNames::kReadDir, std::move(args), cursor);
  params.maxKeys = limit;
  MetaStoreProcResult answer = SyncCall(0, members_.metaStore, &MetaStoreBase::InvokeProc, params);
  ReadDirResult result;
  // Without a data set the default result goes back: no entries and an empty continuation, which
  // ends the listing.
  if (answer.dataSets.empty()) {
    return result;
  }
  // Looked up once for the page and outside the try block below, so a failure here fails the call
  // instead of skipping records.
  const SecureString directoryKey = members_.crypto->GetFwdCryptoKey(directory);
  // Only the first result holds the page.
  IteratorBase<ConstTuple, ConstTuple>& records = *answer.dataSets.front().iterator;
  for (records.MoveFirst(); records.IsValid(); records.MoveNext()) {
    const ConstTuple key = records.GetKey();
    const ConstTuple value = records.GetValue();
    try {
      result.entries.push_back(MakeEntry(key, value, directoryKey));
    } catch (const CorruptedMetaValue&) {
      ORVIK_LOG_WARNING(DefaultLogger(), "Skipping dir entry in dir " << directory << ": " << key);
    } catch (const CryptoException& e) {
      // A name that does not match its hash was written by no reader's rules.
      ORVIK_LOG_WARNING(DefaultLogger(),
                        "Skipping dir entry in dir " << directory << ": " << key << ": " << GetExceptionMessage(e));
    } catch (const AuthorizationException& e) {
      ORVIK_LOG_DEBUG(DefaultLogger(), "Failed to decrypt entry in dir " << directory << ": " << key << " " << value
                                                                         << ": " << GetExceptionMessage(e));
    }
  }
  result.continuation = std::move(answer.secondValue);
  return result;
}

// The record value has four parts: the directory-entry value at 0, metadata at 1, special
// attributes at 2 and extended attributes at 3. The identifiers, name and type must be set before
// the Fill methods run: FillEntryMetadata chooses its exception by the type, the default mode
// depends on the type, and the attribute reader receives the entry to open its values.
FsEntry DirReaderCommon::MakeEntry(const ConstTuple& key, const ConstTuple& value,
                                   const SecureString& directoryKey) {
  FsEntry entry = FreshEntry();
  ParsedEntry parsed = ParseEntry(key, value, directoryKey);
  entry.name = std::move(parsed.name);
  entry.type = parsed.type;
  entry.linkId = parsed.linkId;
  entry.fileId = parsed.fileId;
  entry.snapshotId = members_.snapshotId;
  FillEntryMetadata(&entry, key, value);
  FillUnixAttributes(&entry, value);
  FillExtendedAttributes(&entry, value);
  return entry;
}

void DirReaderCommon::FillEntryMetadata(FsEntry* entry, const ConstTuple& key, const ConstTuple& value) const {
  try {
    const FileMetadata metadata = members_.fileMetadata->ParseFileMetadata(Nested(value, 1));
    entry->size = metadata.size;
    entry->creationTime = metadata.creationTime;
    entry->updateTime = metadata.updateTime;
  } catch (const std::out_of_range&) {
    ORVIK_LOG_ERROR(DefaultLogger(),
                    "Broken metadata value for entry '" + entry->name + "'. Key: " << key << ", Value: " << value);
    // A directory's listing must not lose a sub-directory silently.
    if (entry->type == FsEntry::Type::Dir) {
      throw;
    }
    ORVIK_THROW(CorruptedMetaValue("Broken metadata value for entry " + entry->name));
  }
}

// Starts from defaults, the mode for the entry's type and the process's owner and group, and
// overrides them only with stored values that are present and well typed. After opening, position
// 0 holds the mode and position 1 the owner and group.
void DirReaderCommon::FillUnixAttributes(FsEntry* entry, const ConstTuple& value) const {
  const ConstTuple special = Nested(value, 2);
  entry->unixMode = UnixFsPlatformHelper::DefaultUnixMode(static_cast<uint8_t>(entry->type));
  entry->unixUid = Owner().uid;
  entry->unixGid = Owner().gid;
  if (special.Size() == 0) {
    return;
  }
  // The stored values opened, fillers kept in their place.
  std::vector<MutableBuffer> opened;
  Tuple plain;
  for (KvElementReader reader(special); reader.HasMore();) {
    const TupleElement element = reader.Next();
    if (element.GetType() == TupleElementType::Tuple) {
      opened.push_back(members_.attributes->ParseEntryValue(ConstTuple(element), *entry));
      const ConstTuple bytes(opened.back().GetRange());
      // An opened value that is no valid tuple becomes an empty element instead of being dropped;
      // otherwise the owner at position 1 would slide to position 0 and be taken for the mode.
      plain.AppendCompact(bytes.IsValid() ? TupleElement(bytes) : TupleElement::Empty());
    } else {
      plain.AppendCompact(element);
    }
  }
  if (IsNestedAt(plain, 0)) {
    const ConstTuple mode = Nested(plain, 0);
    // A mode stored with another element type is ignored and the default stays.
    if (mode.Size() > 0 && KvElementAt(mode, 0).GetType() == TupleElementType::UInt32) {
      entry->unixMode = KvElementAt(mode, 0).GetUInt32();
    }
  }
  if (IsNestedAt(plain, 1)) {
    const ConstTuple owner = Nested(plain, 1);
    // An empty first element leaves both defaults in place, even when a group follows it.
    if (owner.Size() > 0 && KvElementAt(owner, 0).GetType() != TupleElementType::Empty) {
      const uint32_t uid = static_cast<uint32_t>(KvNumberOf(KvElementAt(owner, 0)));
      // A missing group counts as unknown. A stored (501) gives uid 501 and the process's group; a
      // stored (4294967295, 20) gives the process's user and gid 20.
      const uint32_t gid = owner.Size() > 1 ? static_cast<uint32_t>(KvNumberOf(KvElementAt(owner, 1))) : kAllOnes;
      entry->unixUid = uid == kAllOnes ? Owner().uid : uid;
      entry->unixGid = gid == kAllOnes ? Owner().gid : gid;
    }
  }
}

// Each element is a pair of name and stored value. An exception from opening one value is not
// caught here, so it reaches ReadDir and concerns the whole entry, not the single attribute.
void DirReaderCommon::FillExtendedAttributes(FsEntry* entry, const ConstTuple& value) const {
  for (KvElementReader reader(Nested(value, 3)); reader.HasMore();) {
    const ConstTuple pair(reader.Next());
    std::string name = KvTextOf(KvElementAt(pair, 0));
    MutableBuffer bytes = members_.attributes->ParseEntryValue(Nested(pair, 1), *entry);
    entry->attributes.emplace_back(std::move(name), std::move(bytes));
  }
}

ListDirResult DirReaderCommon::ListDir(const FileId& directory) {
  ORVIK_PROFILE_FUNCTION();
  ListDirResult result;
  SecureString directoryKey;
  if (members_.crypto != nullptr) {
    try {
      directoryKey = members_.crypto->GetAccessData(LinkId(directory)).fwdKey;
    } catch (const InvalidKeyException&) {
      return result;
    } catch (const CryptoException&) {
    } catch (const AuthorizationException&) {
    }
  }
  RawFileSystemManagerBase::RawDirListing listing = members_.raw->ReadRawDir(directory);
  result.storeFlag = listing.storeFlag;
  for (const RawFileSystemManagerBase::RawDirEntry& raw : listing.entries) {
    FsEntry entry;
    entry.linkId = raw.linkId;
    entry.fileId = raw.fileId;
    entry.type = raw.type;
    // The raw listing supplies neither snapshot nor owner, so these stay marked as unknown, unlike
    // in MakeEntry.
    entry.snapshotId = kAllOnes;
    entry.unixUid = kAllOnes;
    entry.unixGid = kAllOnes;
    SecureString accessKey;
    if (members_.crypto == nullptr) {
      entry.name = raw.sealedName;
    } else {
      // A name that cannot be opened stays empty; the entry is still listed.
      static_cast<void>(
          DecryptEntryName(raw.linkId, raw.fileId, raw.sealedName, raw.nameNonce, directoryKey, entry.name));
      // A failed lookup leaves the access key empty, and the entry is returned with it.
      try {
        accessKey = members_.crypto->GetAccessData(raw.linkId).fwdKey;
      } catch (const CryptoException&) {
      } catch (const AuthorizationException&) {
      }
    }
    FileMetadata metadata;
    // Without local metadata for the file, size and times keep the defaults of FsEntry.
    if (members_.localMetadata != nullptr && members_.localMetadata->GetFileMetadata(raw.fileId, metadata)) {
      entry.size = metadata.size;
      entry.creationTime = metadata.creationTime;
      entry.updateTime = metadata.updateTime;
    }
    result.entries.emplace_back(std::move(entry), std::move(accessKey));
  }
  return result;
}

// The name hash in key element 2 serves twice: widened to 12 bytes it is the nonce that opens the
// name, and afterwards it is the value the opened name must hash to. ParseValue has to run first,
// because it supplies the link whose key opens the name.
ParsedEntry DirReader::ParseEntry(const ConstTuple& key, const ConstTuple& value, const SecureString& directoryKey) {
  ParsedEntry parsed;
  MutableBuffer encryptedName;
  KvValueOutputs out;
  out.encryptedName = &encryptedName;
  out.linkId = &parsed.linkId;
  out.fileId = &parsed.fileId;
  out.type = &parsed.type;
  members_.nodeHelper->Fwd().ParseValue(Nested(value, 0), out);
  const MemRange nameHash = KvElementAt(key, 2).GetMemRange();
  const std::string nonce = WidenIdTo12Bytes(nameHash);
  parsed.nameKey = members_.crypto->GetBwdCryptoKey(parsed.linkId, FsEntryHints{});
  parsed.name = members_.crypto->Decrypt(encryptedName.GetRange(), AESCryptoParams{parsed.nameKey, nonce});
  const MutableBuffer hash = members_.crypto->HashName(parsed.name, directoryKey);
  // Sizes are compared first, so memcmp never reads beyond the shorter of the two buffers.
  if (hash.Size() != nameHash.Size() || std::memcmp(hash.Data(), nameHash.Data(), hash.Size()) != 0) {
    ORVIK_THROW(CryptoException("HMAC mismatch."));
  }
  return parsed;
}

// The caller passes the nonce, whereas ParseEntry derives it from the record key. A failed lookup
// or an empty key returns false and leaves `name` untouched.
bool DirReader::DecryptEntryName(const LinkId& link, const FileId& /*file*/, const std::string& encryptedName,
                                 const std::string& nonce, const SecureString& /*directoryKey*/, std::string& name) {
  SecureString key;
  try {
    key = members_.crypto->GetBwdCryptoKey(link, FsEntryHints{});
  } catch (const CryptoException&) {
    return false;
  } catch (const AuthorizationException&) {
    return false;
  }
  if (key.empty()) {
    return false;
  }
  name = members_.crypto->Decrypt(MemRange(encryptedName.data(), encryptedName.size()), AESCryptoParams{key, nonce});
  return true;
}

// The version is read from the kelsum context at this moment, so a reader keeps its variant for
// life. V4 itself falls on the V4::DirReader side.
std::unique_ptr<DirReaderBase> CreateDirReader(DirReaderCommon::Members members) {
  const KelsumVersion version = GetKelsumContext().GetKelsumVersion();
  if (version <= KelsumVersion::V4) {
    return std::make_unique<V4::DirReader>(std::move(members));
  }
  return std::make_unique<DirReader>(std::move(members));
}
