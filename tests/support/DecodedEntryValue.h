// A directory-entry value decoded into places of its own, field by field,
// for the tests and the fuzz target of the entry records.
#pragma once

#include "Common/Buffers/MutableBuffer.h"
#include "Common/FileId/FileId.h"
#include "Common/FileId/LinkId.h"
#include "FileSystem/Interface/FsEntry.h"
#include "Metadata/KvHelpers/KvTypes.h"

namespace EntryRecordsTest {

struct DecodedEntryValue {
  MutableBuffer name, entryKey, fwdKey, bwdKey, target;
  LinkId link;
  FileId file;
  FsEntry::Type type = FsEntry::Type::None;
  bool shared = false;

  /// Outputs into these fields, for every field a decoder fills.
  KvValueOutputs Outputs() {
    KvValueOutputs out;
    out.encryptedName = &name;
    out.linkId = &link;
    out.fileId = &file;
    out.type = &type;
    out.wrappedEntryKey = &entryKey;
    out.wrappedFwdKey = &fwdKey;
    out.wrappedBwdKey = &bwdKey;
    out.encryptedLinkTarget = &target;
    out.shared = &shared;
    return out;
  }
};

}  // namespace EntryRecordsTest
