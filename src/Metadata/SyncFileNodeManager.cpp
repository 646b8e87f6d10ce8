#include "Metadata/SyncFileNodeManager.h"

#include <utility>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Profile/EventTracer.h"
#include "Common/Profile/Profiler.h"
#include "Common/Tuple/Tuple.h"
#include "Common/Tuple/TupleElement.h"

namespace {

bool Tracing(const FileNodeManager& inner) { return inner.Tracer() != nullptr && inner.Tracer()->IsTracing(); }

// Times a call, the wait for the mutex included, into the named profiler;
// a call that throws adds no sample.
template <typename Call>
void Profiled(const char* name, Call&& call) {
  if (!IsProfilingEnabled()) {
    call();
    return;
  }
  const int64_t start = ProfileClockNanoseconds();
  call();
  ProfilerRegistry::Instance().GetProfiler(name).AddSample(ProfileClockNanoseconds() - start);
}

}  // namespace

SyncFileNodeManager::SyncFileNodeManager(ActorRef store, ResumableActor* owner,
                                         std::unique_ptr<FileNodeManager> inner)
    : inner_(std::move(inner)), store_(std::move(store)), mutex_(owner) {}

SyncFileNodeManager::~SyncFileNodeManager() = default;

void SyncFileNodeManager::AwaitCallsUnderWay() {
  try {
    const MutexLock lock(mutex_);
  } catch (const ActorStoppedException&) {
    // Handed the mutex while the owner stops: the call that held it ended.
  }
}

template <typename Call>
auto SyncFileNodeManager::Locked(Call&& call) {
  const MutexLock lock(mutex_);
  return call();
}

std::optional<FileNodeManagerExtended::AllMetadataRecords> SyncFileNodeManager::GetAllMetadataRecords(
    const INodeId& id) {
  if (std::optional<AllMetadataRecords> cached = inner_->FindInCache(id)) {
    if (Tracing(*inner_)) {
      inner_->Tracer()->Trace(std::string("GetAllMetadataRecords"), inner_->NodeIndex(), std::string("Cached"),
                              TupleElement(static_cast<const Version&>(id)));
    }
    return cached;
  }
  return Locked([&] { return inner_->GetAllMetadataRecords(id); });
}

bool SyncFileNodeManager::GetFileMetadata(const INodeId& id, FileMetadata* out) {
  const std::optional<AllMetadataRecords> records = GetAllMetadataRecords(id);
  if (!records) {
    return false;
  }
  const FileMetadata metadata = inner_->GetEffectiveMetadata(*records);
  if (Tracing(*inner_)) {
    Tuple values;
    values.Append(TupleElement(metadata.size))
        .Append(TupleElement(metadata.creationTime))
        .Append(TupleElement(metadata.updateTime));
    inner_->Tracer()->Trace(std::string("GetFileMetadata"), inner_->NodeIndex(), std::string("Metadata"),
                            TupleElement(static_cast<const Version&>(id)), TupleElement(ConstTuple(values)));
  }
  if (out != nullptr) {
    *out = metadata;
  }
  return true;
}

void SyncFileNodeManager::Create(const FileId& id) {
  Profiled("SyncFileNodeManager::Create", [&] { Locked([&] { inner_->Create(id); }); });
}

void SyncFileNodeManager::Delete(const FileId& id) {
  Profiled("SyncFileNodeManager::Delete", [&] { Locked([&] { inner_->Delete(id); }); });
}

void SyncFileNodeManager::CreateFromMetadata(const FileId& id, const FileMetadata& metadata,
                                             const ObjectLayout::BasePointer& basePointer) {
  Profiled("SyncFileNodeManager::CreateFromMetadata",
           [&] { Locked([&] { inner_->CreateFromMetadata(id, metadata, basePointer); }); });
}

void SyncFileNodeManager::InvalidateCache(const VecINodeIds& ids) { inner_->InvalidateCache(ids); }

void SyncFileNodeManager::UpdateLocalMetadata(const INodeId& id, const FileMetadataOperation& operation) {
  if (operation.truncate) {
    ORVIK_THROW(InvalidArgumentException("File size can only be truncated via a global update"));
  }
  Locked([&] { inner_->UpdateLocalMetadata(id, operation); });
}

void SyncFileNodeManager::UpdateGlobalMetadata(const INodeId& id, const FileMetadataOperation& operation) {
  Locked([&] { inner_->UpdateGlobalMetadata(id, operation); });
}

void SyncFileNodeManager::ClearLocalMetadata() {
  Locked([&] { inner_->ClearLocalMetadata(); });
}

void SyncFileNodeManager::DiscardLocalChanges(const FileId& id) {
  Locked([&] { inner_->DiscardLocalChanges(id); });
}

void SyncFileNodeManager::DropLocalRecord(const FileId& id) {
  Locked([&] { inner_->DropLocalRecord(id); });
}

bool SyncFileNodeManager::IsCached(const INodeId& id) { return inner_->IsCached(id); }
