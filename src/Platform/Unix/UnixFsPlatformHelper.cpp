#include "Platform/Unix/UnixFsPlatformHelper.h"

#include <unistd.h>

#include <optional>

#include "Common/Buffers/MutableBuffer.h"
#include "Common/Profile/Profiler.h"
#include "Common/Tuple/Tuple.h"

void FsPlatformHelperBase::FillExtraAttributes(UnixEntry*) {}

namespace {

// Real ids of the process, read once when the module loads.
const int32_t kProcessUserId = static_cast<int32_t>(::getuid());
const int32_t kProcessGroupId = static_cast<int32_t>(::getgid());

constexpr uint32_t kFileTypeMask = 0xF000;

// The stored tuple, or nothing when the attribute is absent, empty or not a
// well-formed tuple. The bytes come from the replicated metadata store, so
// they are checked before any element is read; a damaged value then counts
// as absent and the defaults apply (a later change overwrites it).
std::optional<Tuple> ReadReservedAttribute(ReservedAttributeStore& store, const FileId& linkId, const FileId& fileId,
                                           const std::string& name) {
  MutableBuffer value;
  if (!store.GetAttribute(linkId, fileId, name, &value) || value.Size() == 0) {
    return std::nullopt;
  }
  Tuple tuple;
  tuple.GetBuffer() = std::move(value);
  tuple.ViewWholeBuffer();
  if (!tuple.IsValid()) {
    return std::nullopt;
  }
  return tuple;
}

void WriteReservedAttribute(ReservedAttributeStore& store, const FileId& linkId, const FileId& fileId,
                            const std::string& name, int32_t visibility, const Tuple& tuple) {
  store.SetAttribute(linkId, fileId, name, visibility, tuple.GetRange());
}

bool IsInt32(const TupleElement& element) { return element.GetType() == TupleElementType::UInt32; }

bool IsEmptyElement(const TupleElement& element) { return element.GetType() == TupleElementType::Empty; }

// Element `index` as a signed id; -1 (the process's id) when it is missing
// or not a 4-byte integer.
int32_t IdAt(const Tuple& tuple, uint64_t index) {
  if (index >= tuple.Size()) {
    return -1;
  }
  const TupleElement element = tuple.Get(index);
  return IsInt32(element) ? static_cast<int32_t>(element.GetUInt32()) : -1;
}

bool IsProcessOwner(const UnixPermissions::Owner& owner) {
  return (owner.userId == -1 || owner.userId == kProcessUserId) &&
         (owner.groupId == -1 || owner.groupId == kProcessGroupId);
}

bool HasStoredOwner(const std::optional<Tuple>& tuple) {
  return tuple && tuple->Size() > 0 && !IsEmptyElement(tuple->Get(0));
}

}  // namespace

// -- Modes ----------------------------------------------------------------------

uint8_t UnixFsPlatformHelper::EntryTypeOfMode(uint32_t mode) {
  switch (mode & kFileTypeMask) {
    case 0x8000:
      return 1;
    case 0x4000:
      return 2;
    case 0xA000:
      return 3;
    default:
      return 0;
  }
}

uint32_t UnixFsPlatformHelper::DefaultUnixMode(uint8_t entryType) {
  switch (entryType) {
    case 1:
      return 0100644;
    case 2:
      return 040755;
    case 3:
      return 0120777;
    default:
      return 0777;
  }
}

bool UnixFsPlatformHelper::IsDefaultUnixMode(uint32_t mode) {
  return mode == DefaultUnixMode(EntryTypeOfMode(mode));
}

void UnixFsPlatformHelper::GetUnixPermisssions(UnixEntry* entry) {
  ORVIK_PROFILE_FUNCTION();
  const UnixPermissions::Owner owner = GetUnixOwner(entry->linkId, entry->fileId);
  entry->unixUserId = static_cast<uint32_t>(owner.userId);
  entry->unixGroupId = static_cast<uint32_t>(owner.groupId);
  entry->unixMode = GetUnixMode(entry->linkId, entry->fileId, entry->type);
}

uint32_t UnixFsPlatformHelper::GetUnixMode(const FileId& linkId, const FileId& fileId, uint8_t entryType) {
  const std::optional<Tuple> stored = ReadReservedAttribute(*store_, linkId, fileId, kModeAttribute);
  if (stored && stored->Size() > 0) {
    const TupleElement element = stored->Get(0);
    if (IsInt32(element)) {
      return element.GetUInt32();
    }
  }
  return DefaultUnixMode(entryType);
}

void UnixFsPlatformHelper::SetUnixMode(const FileId& linkId, const FileId& fileId, uint32_t mode) {
  if (mode == GetUnixMode(linkId, fileId, EntryTypeOfMode(mode))) {
    return;
  }
  std::optional<Tuple> stored = ReadReservedAttribute(*store_, linkId, fileId, kModeAttribute);
  if (IsDefaultUnixMode(mode) && stored && stored->Size() == 1) {
    store_->RemoveAttribute(fileId, kModeAttribute);
    return;
  }
  Tuple tuple = stored ? std::move(*stored) : Tuple();
  tuple.Set(0, TupleElement(mode));
  WriteReservedAttribute(*store_, linkId, fileId, kModeAttribute, kModeVisibility, tuple);
}

// -- Owners ------------------------------------------------------------------------

UnixPermissions::Owner UnixFsPlatformHelper::GetUnixOwner(const FileId& linkId, const FileId& fileId) {
  const std::optional<Tuple> stored = ReadReservedAttribute(*store_, linkId, fileId, kOwnerAttribute);
  if (!HasStoredOwner(stored)) {
    return {kProcessUserId, kProcessGroupId};
  }
  const int32_t user = IdAt(*stored, 0);
  const int32_t group = IdAt(*stored, 1);
  return {user == -1 ? kProcessUserId : user, group == -1 ? kProcessGroupId : group};
}

void UnixFsPlatformHelper::SetUnixOwner(const FileId& linkId, const FileId& fileId,
                                        const UnixPermissions::Owner& owner) {
  if (owner.userId == -1 && owner.groupId == -1) {
    return;
  }
  std::optional<Tuple> stored = ReadReservedAttribute(*store_, linkId, fileId, kOwnerAttribute);
  UnixPermissions::Owner wanted = owner;
  if (HasStoredOwner(stored)) {
    const UnixPermissions::Owner current{IdAt(*stored, 0), IdAt(*stored, 1)};
    wanted.userId = owner.userId == -1 ? current.userId : owner.userId;
    wanted.groupId = owner.groupId == -1 ? current.groupId : owner.groupId;
    if (wanted.userId == current.userId && wanted.groupId == current.groupId) {
      return;
    }
    if (IsProcessOwner(wanted)) {
      // Back to the default owner: drop the ids, keep any further elements.
      if (stored->Size() < 3) {
        store_->RemoveAttribute(fileId, kOwnerAttribute);
      } else {
        stored->Set(0, TupleElement::Empty());
        stored->Set(1, TupleElement::Empty());
        WriteReservedAttribute(*store_, linkId, fileId, kOwnerAttribute, kOwnerVisibility, *stored);
      }
      return;
    }
  } else if (IsProcessOwner(owner)) {
    return;
  }
  Tuple tuple = stored ? std::move(*stored) : Tuple();
  tuple.Set(0, TupleElement(static_cast<uint32_t>(wanted.userId)));
  tuple.Set(1, TupleElement(static_cast<uint32_t>(wanted.groupId)));
  WriteReservedAttribute(*store_, linkId, fileId, kOwnerAttribute, kOwnerVisibility, tuple);
}

// -- Diagnostics ----------------------------------------------------------------------

std::string UnixFsPlatformHelper::DescribeUnixMode(uint32_t mode) {
  const char* typeName;
  switch (mode & kFileTypeMask) {
    case 0x4000:
      typeName = "directory";
      break;
    case 0x8000:
      typeName = "file";
      break;
    case 0xA000:
      typeName = "link";
      break;
    case 0x2000:
      typeName = "character device";
      break;
    case 0x6000:
      typeName = "block device";
      break;
    case 0x1000:
      typeName = "pipe";
      break;
    case 0xC000:
      typeName = "socket";
      break;
    default:
      typeName = "other";
      break;
  }
  auto permissions = [mode](uint32_t read, uint32_t write, uint32_t execute) {
    std::string letters;
    letters += (mode & read) != 0 ? 'r' : '-';
    letters += (mode & write) != 0 ? 'w' : '-';
    letters += (mode & execute) != 0 ? 'x' : '-';
    return letters;
  };
  auto flag = [mode](uint32_t bit) { return (mode & bit) != 0 ? "yes" : "-"; };
  std::string text = "Unix File Attributes: ";
  text += std::string("EntryType(") + typeName + "); ";
  text += "OwnerPermissions(" + permissions(0400, 0200, 0100) + "), ";
  text += "GroupPermissions(" + permissions(040, 020, 010) + "), ";
  text += "OthersPermissions(" + permissions(04, 02, 01) + "), ";
  text += std::string("SetUID(") + flag(04000) + "), ";
  text += std::string("SetGID(") + flag(02000) + "), ";
  text += std::string("Sticky(") + flag(01000) + "); ";
  return text;
}
