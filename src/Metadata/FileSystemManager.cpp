/*
 * Builds metadata managers and supplies the parts in which one format differs from its base class.
 * The factory settles the version first, then moves the borrowed pointers and the directory reader
 * into the one manager it makes. Creation here adds only optional timing and hands the work to the
 * base; ids come from the generator that the base binds at start, so drawing them needs a started
 * manager unless the id is preset.
 */
#include "Metadata/FileSystemManager.h"

#include <string>
#include <utility>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Kelsum/KelsumCapabilities.h"
#include "Common/Profile/Profiler.h"
#include "KeyStore/Common/TupleKeyStore.h"
#include "Metadata/KvHelpers/NodeKvHelper.h"
#include "Metadata/V10/FileSystemManager.h"
#include "Metadata/V3/FileSystemManager.h"
#include "Metadata/V4/FileSystemManager.h"
#include "Metadata/VersionFileIdGenerator.h"

namespace {

// "File", "Dir", "Link", "DataStream"; empty for any other byte.
const char* TypeName(FsEntry::Type type) {
  switch (type) {
    case FsEntry::Type::File:
      return "File";
    case FsEntry::Type::Dir:
      return "Dir";
    case FsEntry::Type::Link:
      return "Link";
    case FsEntry::Type::DataStream:
      return "DataStream";
    default:
      return "";
  }
}

bool IsReservedId(const FileId& id) {
  for (uint32_t n = 0; n <= 5; ++n) {
    if (id == FileId::ReservedId(n)) {
      return true;
    }
  }
  return false;
}

}  // namespace

// The five dereferenced pointers must be set, though FileSystemManagerParams defaults them to
// null. The attributes pointer is passed on as a pointer and may stay null.
FileSystemManager::FileSystemManager(FileSystemManagerParams params)
    : FileSystemManagerV6Plus(*params.keyStore, *params.procedureStore, params.nodeId, params.snapshotId,
                              *params.cryptoContext, *params.nodeHelper, std::move(params.dirReader),
                              params.attributes) {}

FileSystemManager::~FileSystemManager() = default;

EntryKey FileSystemManager::Create(const CreateEntryParams& params) {
  // The optional lives to the end of the function, so the scope spans the whole creation, and the
  // profiler name, such as FileSystemManager::CreateDir, is built only while profiling is on.
  std::optional<ProfileScope> timing;
  if (IsProfilingEnabled()) {
    timing.emplace(
        ProfilerRegistry::Instance().GetProfiler(std::string("FileSystemManager::Create") + TypeName(params.type)));
  }
  return CreateWithLinkRecord(params);
}

std::vector<Tuple> FileSystemManager::GetLinkRecordKeys(const FileId& id) const {
  std::vector<Tuple> keys;
  for (const std::unique_ptr<IteratorBase<ConstTuple>> links = Read(Helper().MakeLinkRecordRange(id));
       links->IsValid(); links->MoveNext()) {
    // The keys are kept as Tuple objects because the iterator they come from is gone when the
    // method returns.
    keys.emplace_back(links->GetKey());
  }
  return keys;
}

std::pair<LinkId, FileId> FileSystemManager::GenerateEntryIds(const CreateEntryParams& params) {
  if (params.hasPresetId) {
    return {LinkId(params.presetId), params.presetId};
  }
  const FileId fileId = Generator().Generate(params.parent, params.name);
  // The key chain recognises a reserved entry (the audit directory) by the
  // id of the link it walks through; a generated link id would hide it, and
  // with it everything below it.
  if (IsReservedId(fileId)) {
    // The fixed id serves as both ids, and no second id is drawn.
    return {LinkId(fileId), fileId};
  }
  const LinkId linkId(Generator().Generate(FileId(), std::string()));
  return {linkId, fileId};
}

Tuple FileSystemManager::MakeFwdValue(const KvEntryFields& fields) const { return Helper().Fwd().MakeValue(fields); }

std::unique_ptr<FileSystemManagerBase> CreateFileSystemManager(KelsumVersion version,
                                                               FileSystemManagerParams params) {
  // This must come before the comparisons below, which would otherwise sort the Unknown value
  // itself into one of the ranges.
  if (version == KelsumVersion::Unknown) {
    version = GetKelsumContext().GetKelsumVersion();
  }
  if (version < KelsumVersion::V4) {
    return std::make_unique<V3::FileSystemManager>(std::move(params));
  }
  if (version == KelsumVersion::V4) {
    return std::make_unique<V4::FileSystemManager>(std::move(params));
  }
  if (version > KelsumVersion::V4 && version <= KelsumVersion::V10) {
    return std::make_unique<V10::FileSystemManager>(std::move(params));
  }
  return std::make_unique<FileSystemManager>(std::move(params));
}
