#include "KeyStore/SnapshotManager/SnapshotSchedulerClient.h"

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <utility>

#include <boost/uuid/random_generator.hpp>

#include "Actors/ActorCall.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/GuardedExecution.h"
#include "Common/Tuple/TupleElement.h"
#include "Common/Utils/TextUtils.h"
#include "Common/Utils/Utf8.h"
#include "KeyRangeLocking/Interface/KeyRangeLockingBase.h"
#include "KeyStore/Common/AwaitingTupleKeyStore.h"
#include "KeyStore/Common/KeyRangeQuery.h"
#include "KeyStore/SnapshotManager/SnapshotScheduleKeys.h"
#include "MetaStore/Common/SnapshotKeys.h"

namespace {

constexpr MessagePriority kStorePriority = 0;
constexpr MessagePriority kLockPriority = 5;
// Handed to the locking service as they are: how long a granted range is
// kept without renewal, and how long a refused request is retried.
constexpr uint64_t kLockRetentionSeconds = 60;
constexpr int64_t kLockWaitSeconds = 30;

KeyRangeQuery SchedulesQuery() { return KeyRangeQuery(MakeSchedulesRange(), kNoSnapshotId); }

// The label a stored schedule is found by: the one it shows, damaged or not;
// for a record that shows none, the text of its id (the key's last element),
// so that every damaged record can be named and deleted.
std::string FindingLabel(const ConstTuple& key, const ConstTuple& value) {
  std::string label = ReadScheduleLabel(value);
  if (label.empty() && key.IsValid() && key.Size() == 3 && key.Get(2).GetType() == TupleElementType::Uuid) {
    label = key.Get(2).ToString();
  }
  return label;
}

}  // namespace

/// Version-4 ids from a Mersenne Twister seeded from the random device.
class SnapshotSchedulerClient::IdSource {
 public:
  IdSource() : engine_(std::random_device()()), generator_(&engine_) {}
  boost::uuids::uuid Next() { return generator_(); }

 private:
  std::mt19937 engine_;
  boost::uuids::basic_random_generator<std::mt19937> generator_;
};

SnapshotSchedulerClient::SnapshotSchedulerClient(std::shared_ptr<TupleKeyStore> store)
    : store_(std::move(store)), newId_(std::make_unique<IdSource>()) {}

SnapshotSchedulerClient::~SnapshotSchedulerClient() = default;

// A damaged schedule is matched by the label it still shows, so that it
// keeps its label from being taken twice and can be deleted by it.
std::unique_ptr<IteratorBase<ConstTuple, ConstTuple>> SnapshotSchedulerClient::Find(const std::string& label) const {
  const std::string wanted = Utf8ToLower(label);
  std::unique_ptr<IteratorBase<ConstTuple, ConstTuple>> iterator = store_->GetIterator(SchedulesQuery());
  for (; iterator->IsValid(); iterator->MoveNext()) {
    if (Utf8ToLower(FindingLabel(iterator->GetKey(), iterator->GetValue())) == wanted) {
      break;
    }
  }
  return iterator;
}

// One damaged record leaves the others listed; it is reported, with the
// label it can be deleted by.
std::vector<SnapshotSchedule> SnapshotSchedulerClient::List() const {
  std::vector<SnapshotSchedule> schedules;
  std::unique_ptr<IteratorBase<ConstTuple, ConstTuple>> iterator = store_->GetIterator(SchedulesQuery());
  for (; iterator->IsValid(); iterator->MoveNext()) {
    const ConstTuple value = iterator->GetValue();
    try {
      schedules.push_back(DecodeSchedule(value));
    } catch (const InvalidArgumentException& e) {
      const ConstTuple key = iterator->GetKey();
      const std::string keyText =
          key.IsValid() ? key.ToString() : ToHexUpper(std::string_view(key.Data(), key.DataSize()));
      ORVIK_LOG_ERROR(logger_, "Damaged snapshot schedule record under the key "
                                   << keyText << " left out of the list (" << GetOriginalExceptionMessage(e)
                                   << "); it is deleted by the label '" << FindingLabel(key, value) << "'");
    }
  }
  std::stable_sort(schedules.begin(), schedules.end(),
                   [](const SnapshotSchedule& a, const SnapshotSchedule& b) { return a.label < b.label; });
  return schedules;
}

void SnapshotSchedulerClient::Create(const SnapshotSchedule& schedule) {
  if (Find(schedule.label)->IsValid()) {
    ORVIK_THROW(InvalidArgumentException("Schedule with that label already exists!"), schedule.label);
  }
  const Tuple key = MakeScheduleKey(newId_->Next());
  const Tuple value = EncodeSchedule(schedule);
  std::shared_ptr<TupleWriteBatch> batch = store_->CreateWriteBatch();
  batch->Put(key, value);
  store_->Commit(batch);
  ORVIK_LOG_NOTICE(logger_, "Created snapshot schedule '" << schedule.label << "'");
}

void SnapshotSchedulerClient::Delete(const std::string& label) const {
  std::unique_ptr<IteratorBase<ConstTuple, ConstTuple>> found = Find(label);
  if (!found->IsValid()) {
    ORVIK_THROW(InvalidArgumentException("Schedule with that label does not exist!"), label);
  }
  std::shared_ptr<TupleWriteBatch> batch = store_->CreateWriteBatch();
  batch->Delete(found->GetKey());
  store_->Commit(batch);
  ORVIK_LOG_NOTICE(logger_, "Deleted snapshot schedule '" << label << "'");
}

SyncSnapshotSchedulerClient::SyncSnapshotSchedulerClient(ActorRef keyStore, ActorRef lockingService, NodeId nodeId)
    : SnapshotSchedulerClient(std::make_shared<BlockingTupleKeyStore>(std::move(keyStore), kStorePriority)),
      lockingService_(std::move(lockingService)),
      nodeId_(nodeId) {}

SyncSnapshotSchedulerClient::~SyncSnapshotSchedulerClient() = default;

void SyncSnapshotSchedulerClient::LockSchedulesRange() const {
  const TupleRange range = MakeSchedulesRange();
  KeyRangeLocking::LockRangeParams lock;
  lock.owner = KeyRangeLocking::LockOwner::ForNode(nodeId_);
  lock.lockType = KeyRangeLocking::LockType::Exclusive;
  lock.start = range.start;
  lock.end = range.end;
  lock.retentionTime = kLockRetentionSeconds;
  KeyRangeLocking::LockParams request;
  request.ranges.push_back(std::move(lock));
  request.waitTime = kLockWaitSeconds;
  request.timeout = 0;
  const KeyRangeLocking::LockResult result =
      CallExternal(kLockPriority, lockingService_, &KeyRangeLocking::KeyRangeLockingBase::Lock, request);
  if (!result.granted) {
    ORVIK_THROW(LockingException("Failed to lock the schedules range!"));
  }
}

void SyncSnapshotSchedulerClient::UnlockSchedulesRange() const {
  const TupleRange range = MakeSchedulesRange();
  KeyRangeLocking::UnlockRangeParams unlock;
  unlock.owner = KeyRangeLocking::LockOwner::ForNode(nodeId_);
  unlock.start = range.start;
  unlock.end = range.end;
  std::vector<KeyRangeLocking::UnlockRangeParams> ranges;
  ranges.push_back(std::move(unlock));
  CallExternal(kLockPriority, lockingService_, &KeyRangeLocking::KeyRangeLockingBase::UnlockRanges, ranges);
}

void SyncSnapshotSchedulerClient::ReleaseLogged() const {
  ExecuteGuarded([this] { UnlockSchedulesRange(); },
                 [this](const std::string& failure) {
                   ORVIK_LOG_ERROR(GetLogger(), "Failed to unlock the schedules range: " << failure);
                 },
                 ExceptionDetails::Level::Detailed);
}

void SyncSnapshotSchedulerClient::Create(const SnapshotSchedule& schedule) {
  LockSchedulesRange();
  try {
    SnapshotSchedulerClient::Create(schedule);
  } catch (...) {
    ReleaseLogged();
    throw;
  }
  ReleaseLogged();
}
