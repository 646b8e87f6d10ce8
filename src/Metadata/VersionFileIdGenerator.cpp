#include "Metadata/VersionFileIdGenerator.h"

#include <algorithm>

#include <utility>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/Logger.h"
#include "Common/Logging/LoggingSystem.h"
#include "Common/Tuple/TupleElement.h"
#include "KeyStore/Common/TupleKeyStore.h"
#include "Metadata/KvHelpers/KvParse.h"

VersionFileIdGenerator::VersionFileIdGenerator(TupleKeyStore& store, NodeId node, std::optional<Version> hint,
                                               std::vector<ReservedId> reservedIds)
    : store_(store),
      next_(node, 0),
      persisted_(node, 0),
      hint_(std::move(hint)),
      reservedIds_(std::move(reservedIds)) {}

Tuple VersionFileIdGenerator::MakeKey(NodeId node) {
  Tuple key;
  key.Append(TupleElement(static_cast<uint8_t>(0)))
      .Append(TupleElement(static_cast<uint8_t>(5)))
      .Append(TupleElement(static_cast<uint32_t>(node)));
  return key;
}

std::optional<Version> VersionFileIdGenerator::ReadMark() const {
  const Tuple key = MakeKey(next_.GetNodeId());
  auto found = store_.GetIterator(KeyRangeQuery(TupleRange(key.GetRange(), key.GetRange()), kNoSnapshotId));
  if (!found->IsValid()) {
    return std::nullopt;
  }
  const ConstTuple value = found->GetValue();
  ORVIK_KV_PARSE_CHECK(value.IsValid() && value.Size() >= 1, "VersionFileIdGenerator::Load",
                       "value.ElementCount() < 1");
  const TupleElement mark = KvElementAt(value, 0);
  ORVIK_KV_PARSE_CHECK(mark.GetType() == TupleElementType::Version, "VersionFileIdGenerator::Load",
                       "value[0] is not a Version");
  return mark.GetVersion();
}

void VersionFileIdGenerator::CatchUpWithStoredMark() {
  // The store's mark can change behind the generator: a node whose local
  // metadata was put back to an older copy loads the copy's mark, and the
  // mark its later lives reserved arrives from the hub once it pulls. Ids
  // below that may be in use. A mark below the generator's own would let a
  // restart hand ids out again.
  const std::optional<Version> stored = ReadMark();
  if (stored && persisted_ < *stored) {
    persisted_ = *stored;
    if (next_ < *stored) {
      next_ = *stored;
    }
  } else if (!stored || *stored < persisted_) {
    Persist(persisted_);
  }
}

void VersionFileIdGenerator::Load() {
  checkedStoredMark_ = false;
  const std::optional<Version> stored = ReadMark();
  next_ = persisted_ = stored ? *stored : Version(next_.GetNodeId(), 1);
  const Logger& log = LoggingSystem::Instance();
  if (!hint_) {
    ORVIK_LOG_INFO(log, "Loaded next file ID: " << next_);
    return;
  }
  ValidateHint();
  if (next_ < *hint_) {
    const Version loaded = next_;
    next_.SetCounter(hint_->GetCounter());
    ORVIK_LOG_INFO(log, "Using hinted next file ID: " << next_ << " (instead of loaded one: " << loaded << ")");
    Persist(next_);
    ORVIK_LOG_INFO(log, "Persisted next file ID: " << next_);
  } else {
    ORVIK_LOG_INFO(log,
                   "Hinted next file ID (" << *hint_ << ") is not larger than the persisted one (" << next_ << ")");
  }
}

void VersionFileIdGenerator::ValidateHint() const {
  if (hint_->GetNodeId() != next_.GetNodeId()) {
    ORVIK_THROW(AssertionFailedException("Node ID mismatch between hinted next file ID and persisted one"),
                hint_->ToString(), next_.ToString());
  }
}

void VersionFileIdGenerator::Persist(const Version& mark) {
  auto batch = store_.CreateWriteBatch();
  Tuple value;
  value.Append(TupleElement(mark));
  batch->Put(MakeKey(mark.GetNodeId()), value);
  store_.Commit(batch);
  store_.Flush();
  persisted_ = mark;
}

bool VersionFileIdGenerator::Reserves(const FileId& parent, const std::string& name) const {
  return std::any_of(reservedIds_.begin(), reservedIds_.end(), [&](const ReservedId& reserved) {
    return static_cast<const Version&>(reserved.parent) == parent && reserved.name == name;
  });
}

FileId VersionFileIdGenerator::Generate(const FileId& parent, const std::string& name) {
  for (const ReservedId& reserved : reservedIds_) {
    if (static_cast<const Version&>(reserved.parent) == parent && reserved.name == name) {
      return reserved.id;
    }
  }
  // Once a life, at its first new id: by then the link has pulled the
  // hub's changes. A read for every id would cost each creation a call.
  if (!checkedStoredMark_) {
    CatchUpWithStoredMark();
    checkedStoredMark_ = true;
  }
  if (next_ >= persisted_) {
    const Version mark = next_ + kReserve;
    ORVIK_LOG_DEBUG(LoggingSystem::Instance(), "Persisted next file ID: " << mark);
    Persist(mark);
  }
  const FileId id(next_);
  next_ = Advance(id);
  return id;
}

FileId VersionFileIdGenerator::Advance(const FileId& id) {
  if (id.IsNil()) {
    return FileId(next_);
  }
  return FileId(static_cast<const Version&>(id) + 1);
}

void VersionFileIdGenerator::Flush() {
  if (next_ == persisted_) {
    return;
  }
  Persist(next_);
  ORVIK_LOG_INFO(LoggingSystem::Instance(), "Persisted next file ID: " << next_);
}
