#include "MetaStore/MetaStoreSynchronizer/ClientConflictDetector.h"

#include <optional>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Actors/ActorCall.h"
#include "Actors/CallAsync.h"
#include "Common/Logging/Logger.h"
#include "Common/Time/Utils/LocalTime.h"
#include "Common/Tuple/Tuple.h"
#include "MetaStore/Interface/MetaStoreDirtyData.h"
#include "Telemetry/V6/TelemetryClientBase.h"
#include "Telemetry/V6/TelemetryRecords.h"

using Comparison = MetaStoreSynchronizer::UpdateKeyComparison;

Comparison ClientConflictDetector::DetectConflict(const MetaStoreUpdate& update, Version* storedModTime) const {
  if (storedModTime != nullptr) {
    *storedModTime = Version();
  }
  const std::optional<BoxedValue>& stored = update.GetPreviousValue();
  if (!stored) {
    return Comparison::Apply;
  }

  const uint8_t index = update.GetKey().GetIndexId();
  if (index == BoxedIndex::SnapPhys || index == BoxedIndex::SnapView) {
    return Comparison::Apply;
  }
  if (index != BoxedIndex::App) {
    ORVIK_THROW(AssertionFailedException("DetectConflict got an unexpected key: " + update.GetKey().ToString()));
  }

  const std::optional<Version> storedMTime = stored->GetThirdElement();
  if (!storedMTime) {
    return Comparison::Apply;
  }
  if (storedModTime != nullptr) {
    *storedModTime = *storedMTime;
  }

  const Version storedSTime = stored->GetSecondElement().value_or(Version());
  // Never synchronised: a local change the hub has not seen.
  if (storedSTime == Version()) {
    return Comparison::Conflict;
  }

  const Version& ourTimeRemote = times_->ourTimeRemote;
  const ConstBoxedValue& incoming = update.GetValue();
  const std::optional<Version> incomingMTime = incoming.GetThirdElement();
  if (incomingMTime && storedMTime->GetNodeId() == ourTimeRemote.GetNodeId() &&
      incomingMTime->GetNodeId() == ourTimeRemote.GetNodeId()) {
    return storedMTime->GetCounter() >= incomingMTime->GetCounter() ? Comparison::Ignore : Comparison::Apply;
  }
  if (!(storedSTime < incoming.GetSecondElement().value_or(Version()))) {
    return Comparison::Ignore;
  }
  if (storedMTime->GetNodeId() != ourTimeRemote.GetNodeId()) {
    return Comparison::Apply;
  }
  if (ourTimeRemote.GetCounter() >= storedMTime->GetCounter()) {
    return Comparison::Apply;
  }
  return Comparison::Conflict;
}

bool ApplyRangeRequest::FilterRangeUpdates(MetaStoreUpdates* updates) const {
  bool conflicted = false;
  std::vector<const MetaStoreUpdate*> dropped;
  for (const MetaStoreUpdate& update : *updates) {
    Comparison result = Comparison::Apply;
    if (update.IsDelete()) {
      const std::optional<BoxedValue>& stored = update.GetPreviousValue();
      if (stored && dirtyData_->IsDirty(*stored)) {
        result = Comparison::Ignore;
      }
    } else {
      result = detector_->DetectConflict(update, nullptr);
    }
    if (result == Comparison::Conflict) {
      conflicted = true;
    }
    if (result != Comparison::Apply) {
      ORVIK_LOG_TRACE(*logger_, "Not applying " << update.GetKey() << ": "
                                                << (result == Comparison::Conflict ? "conflict" : "ignored"));
      dropped.push_back(&update);
    }
  }
  updates->EraseIf([&](const MetaStoreUpdate& update) {
    for (const MetaStoreUpdate* entry : dropped) {
      if (entry == &update) {
        return true;
      }
    }
    return false;
  });
  return conflicted;
}

std::string FormatConflictKeyValue(const ConstBoxedKey& key, const ConstBoxedValue& value) {
  return key.ToString() + "{" + value.ToString() + "}";
}

std::vector<std::string> DescribeConflictTransactions(const std::vector<BoxedKeyValue>& ours,
                                                      const std::vector<BoxedKeyValue>& theirs) {
  std::vector<std::string> lines;
  lines.reserve(ours.size() + theirs.size() + 2);
  lines.emplace_back("Our Keys");
  for (const BoxedKeyValue& pair : ours) {
    lines.push_back(FormatConflictKeyValue(pair.GetKey(), pair.GetValue()));
  }
  lines.emplace_back("Their Keys");
  for (const BoxedKeyValue& pair : theirs) {
    lines.push_back(FormatConflictKeyValue(pair.GetKey(), pair.GetValue()));
  }
  return lines;
}

void DescribeConflictResolution(const std::vector<MetaStoreUpdates>& resolution, std::vector<std::string>* lines) {
  lines->emplace_back("Resolution");
  for (const MetaStoreUpdates& set : resolution) {
    for (const MetaStoreUpdate& update : set) {
      if (update.GetKey().GetIndexId() == BoxedIndex::App) {
        lines->push_back(FormatConflictKeyValue(update.GetKey(), update.GetValue()));
      }
    }
  }
}

void SendConflictReport(const std::vector<std::string>& lines) {
  const ActorRef telemetry = CurrentActor()->FindActor("TelemetryClient");
  if (!telemetry) {
    return;
  }
  Tuple record;
  record.Append(TupleElement(FormatCurrentTime(TimeZoneMode::Utc)));
  for (const std::string& line : lines) {
    record.Append(TupleElement(line));
  }
  V6::TelemetryRecords records;
  records.AddTuple("Conflict", std::move(record));
  SendCall(telemetry, &V6::TelemetryClientBase::SendRecords, std::move(records));
}
