#include "Metadata/V10/FileSystemManager.h"

#include <optional>
#include <string>

#include "Common/Profile/Profiler.h"
#include "Metadata/KvHelpers/NodeKvHelper.h"
#include "Metadata/VersionFileIdGenerator.h"

namespace V10 {

FileSystemManager::FileSystemManager(FileSystemManagerParams params)
    : FileSystemManagerV6Plus(*params.keyStore, *params.procedureStore, params.nodeId, params.snapshotId,
                              *params.cryptoContext, *params.nodeHelper, std::move(params.dirReader)) {}

FileSystemManager::~FileSystemManager() = default;

EntryKey FileSystemManager::Create(const CreateEntryParams& params) {
  std::optional<ProfileScope> timing;
  if (IsProfilingEnabled()) {
    timing.emplace(ProfilerRegistry::Instance().GetProfiler(std::string("V10::FileSystemManager::Create") +
                                                            FsEntry::TypeToString(params.type)));
  }
  return CreateImpl(params);
}

std::pair<LinkId, FileId> FileSystemManager::GenerateEntryIds(const CreateEntryParams& params) {
  const FileId id = params.hasPresetId ? params.presetId : Generator().Generate(params.parent, params.name);
  return {LinkId(id), id};
}

Tuple FileSystemManager::MakeFwdValue(const KvEntryFields& fields) const { return Helper().Fwd().MakeValue(fields); }

}  // namespace V10
