#include "MetaStore/MetaStore/ServerMetaStoreVersion.h"

#include <utility>

#include "MetaStore/Common/VersionState.h"

ServerMetaStoreVersion::ServerMetaStoreVersion(const Logger& parent, NodeId nodeId,
                                               std::vector<BoxedRange>&& excludedRanges, bool passive)
    : MetaStoreVersion(parent, nodeId, passive), excludedRanges_(std::move(excludedRanges)) {}

bool ServerMetaStoreVersion::IsExcluded(const ConstBoxedKey& key) const {
  for (const BoxedRange& range : excludedRanges_) {
    if (range.Contains(key)) {
      return true;
    }
  }
  return false;
}

void ServerMetaStoreVersion::CreateDeletionRecord(MetaStoreUpdates::UpdateOrigin origin, MetaStoreUpdate* update) {
  if (!IsExcluded(update->GetKey())) {
    MetaStoreVersion::CreateDeletionRecord(origin, update);
    return;
  }
  if (update->IsDelete() || IsVerLive(update->GetValue())) {
    return;
  }
  update->SetOperation(UpdateOperation::Delete);
  update->GetValue().SetFourthElementByte(static_cast<uint8_t>(VersionState::VerLive));
}

void ServerMetaStoreVersion::CreateDeletionRecords(const std::vector<MetaStoreUpdates*>& updates) {
  MetaStoreVersion::CreateDeletionRecords(updates);
  FilterNonProductiveDeletes(updates);
}

void ServerMetaStoreVersion::FilterNonProductiveDeletes(const std::vector<MetaStoreUpdates*>& updates) {
  for (MetaStoreUpdates* set : updates) {
    set->EraseIf([this](const MetaStoreUpdate& update) {
      if (update.GetKey().GetIndexId() != BoxedIndex::App) {
        return false;
      }
      if (IsVerDeleted(update.GetValue())) {
        if (update.GetPreviousValue()) {
          ++counters_.deletedKeys;
          return false;
        }
        ++counters_.nonProductiveDeletes;
        return true;
      }
      ++counters_.liveKeys;
      return false;
    });
  }
}
