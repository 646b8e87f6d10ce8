/*
 * Replaces the client key pair of a kelsum's object store with one left in the settings. Run reads
 * the pending, rotated and current pairs, lets GetState decide whether there is work, has DoRekey
 * switch the pairs and reports the outcome by telemetry. Progress is kept only in the
 * configuration, so a run that stops halfway is picked up by the next one from the settings it
 * finds. States other than Pending end the run without a change or a report.
 */
#include "KelsumInit/RemoteRekeyClient.h"

#include "Actors/ActorCall.h"
#include "Common/Exceptions.h"
#include "Common/ExceptionWrapper.h"
#include "Common/GuardedExecution.h"
#include "Common/Time/Utils/LocalTime.h"
#include "ConfigManager/ConfigManagerBase.h"
#include "DevSupport/DebugPointManager.h"
#include "KelsumInit/FileSystemInitHelper.h"
#include "KelsumInit/FileSystemInitManager.h"
#include "MetaStore/Interface/SynchronizerControl.h"
#include "Telemetry/V6/TelemetryClientBase.h"
#include "Telemetry/V6/TelemetryRecords.h"

namespace {

constexpr const char* kTarget = "RemoteRekey";
constexpr const char* kPendingAccessKeyId = "pendingAccessKeyId";
constexpr const char* kPendingSecretKey = "pendingSecretKey";
constexpr const char* kRotatedAccessKeyId = "rotatedAccessKeyId";
constexpr const char* kRotatedSecretKey = "rotatedSecretKey";

bool IsSet(const ObjectStoreCredentials& pair) { return !pair.accessKeyId.empty() && !pair.secretKey.empty(); }
// True when exactly one field is filled: "B" with an empty secret is half set, while two empty
// fields are simply no pair.
bool IsHalfSet(const ObjectStoreCredentials& pair) { return pair.accessKeyId.empty() != pair.secretKey.empty(); }

Config::Setting RekeySetting(const char* name, const std::string& text) {
  Config::Setting setting;
  setting.target = kTarget;
  setting.name = name;
  setting.value = MakeTuple(text);
  return setting;
}

}  // namespace

// A recorded rotated pair takes precedence because, after an interrupted run, current may already
// be the new pair. The reference points into this object and must not outlive it.
const ObjectStoreCredentials& RemoteRekeyParams::Replaced() const {
  return !rotated.accessKeyId.empty() && !rotated.secretKey.empty() ? rotated : current;
}

std::string RemoteRekeyStateToString(RemoteRekeyState state) {
  switch (state) {
    case RemoteRekeyState::Clear:
      return "CLEAR";
    case RemoteRekeyState::Pending:
      return "PENDING";
    case RemoteRekeyState::Rotated:
      return "ROTATED";
    case RemoteRekeyState::Invalid:
      return "INVALID";
    default:
      return "UNKNOWN";
  }
}

RemoteRekeyClient::RemoteRekeyClient(FileSystemInitManager* manager, const ActorRef& config,
                                     const ActorRef& synchronizer, const ActorRef& telemetry)
    : logger_("RemoteRekey"),
      manager_(manager),
      config_(config),
      synchronizer_(synchronizer),
      telemetry_(telemetry) {}

// Errors end here: they are logged in detail and reported, not passed to the caller. If reading
// failed, params may be only partly filled, so the report can carry empty key ids.
void RemoteRekeyClient::Run() {
  RemoteRekeyParams params;
  try {
    if (!ReadParams(params)) {
      return;
    }
    Rekey(params);
    SendTelemetry(params, std::nullopt);
  } catch (...) {
    ORVIK_LOG_ERROR(logger_, CurrentExceptionToString("Remote rekey error: ", ExceptionDetails::Level::Detailed));
    SendTelemetry(params, CurrentExceptionToString("", ExceptionDetails::Level::Original));
  }
}

bool RemoteRekeyClient::ReadParams(RemoteRekeyParams& out) {
  const std::string kind = FileSystemInitHelper::GetObjectStoreKind(config_);
  // Other kinds, and a kelsum with no store yet, leave before any key setting is read.
  if (kind != "ram" && kind != "s3") {
    return false;
  }
  for (const Config::Setting& setting :
       SyncCall(0, config_, &ConfigManagerBase::GetTargetSettings, std::string(kTarget))) {
    if (setting.name == kPendingAccessKeyId) {
      out.pending.accessKeyId = setting.GetStringValue();
    } else if (setting.name == kPendingSecretKey) {
      out.pending.secretKey = setting.GetStringValue();
    } else if (setting.name == kRotatedAccessKeyId) {
      out.rotated.accessKeyId = setting.GetStringValue();
    } else if (setting.name == kRotatedSecretKey) {
      out.rotated.secretKey = setting.GetStringValue();
    }
  }
  out.current = ReadClientCredentials(
      SyncCall(0, config_, &ConfigManagerBase::GetTargetSettings, std::string("KelsumConfig")));
  // An Invalid state gives false just like Clear, so Run does not treat it as an error.
  return GetState(out) == RemoteRekeyState::Pending;
}

// The order of the checks matters: the invalid combinations are ruled out first, so Pending
// guarantees complete pending and current pairs, and a rotated pair that is either complete or
// empty.
RemoteRekeyState RemoteRekeyClient::GetState(const RemoteRekeyParams& params) {
  if (IsHalfSet(params.pending) || IsHalfSet(params.rotated)) {
    return RemoteRekeyState::Invalid;
  }
  // Both pairs may be set after an interrupted run, and then one equals current. Going from A to
  // B, a stop after the first write leaves rotated A and current A; a stop after the switch leaves
  // pending B and current B. Both count as Pending and are resumed.
  if (IsSet(params.pending) && IsSet(params.rotated) && params.rotated != params.current &&
      params.pending != params.current) {
    // A new pair while the last replaced one still waits for revocation.
    return RemoteRekeyState::Invalid;
  }
  if (params.current.secretKey.empty() || params.current.accessKeyId.empty()) {
    return RemoteRekeyState::Invalid;
  }
  if (IsSet(params.pending)) {
    return RemoteRekeyState::Pending;
  }
  return IsSet(params.rotated) ? RemoteRekeyState::Rotated : RemoteRekeyState::Clear;
}

void RemoteRekeyClient::Rekey(const RemoteRekeyParams& params) {
  ORVIK_LOG_NOTICE(logger_, "Re-configuring object store with new access key " << params.pending.accessKeyId);
  if (ORVIK_DEBUG_CONDITION("RemoteRekeyClient.SuspendSync")) {
    CallExternal(0, synchronizer_, &SynchronizerControl::SuspendSync);
  }
  DoRekey(params);
  ORVIK_LOG_NOTICE(logger_, "Re-configuration completed.");
}

void RemoteRekeyClient::DoRekey(const RemoteRekeyParams& params) {
  // A pair the store refuses must never replace one that works: the kelsum
  // would lose its storage until someone repairs the configuration by hand.
  manager_->ValidateObjectStoreCredentials(params.pending);
  const ObjectStoreCredentials& replaced = params.Replaced();
  // Each change leaves a state the next start finishes from: the replaced
  // pair is written down before anything overwrites it, and the pending
  // settings go last, so a start never takes the new pair for the one to
  // replace. A pending pair that is in use already replaces nothing.
  const bool replacesPair = params.pending != params.current || IsSet(params.rotated);
  // A rotated pair that is already set comes from an interrupted run and is kept. After the switch
  // current is the new pair, and writing that down would lose the old one.
  if (replacesPair && !IsSet(params.rotated)) {
    SetRekeySettings({RekeySetting(kRotatedAccessKeyId, replaced.accessKeyId),
                      RekeySetting(kRotatedSecretKey, replaced.secretKey)});
  }
  // Skipped when an earlier run already made the switch and only the clearing is left.
  if (params.pending != params.current) {
    manager_->StoreObjectStoreCredentials(params.pending);
  }
  ORVIK_DEBUG_POINT("RemoteRekeyClient.Switched");
  // Fails at the point where the new pair is in use but still pending, the state the next run has
  // to resume from.
  if (ORVIK_DEBUG_CONDITION("RemoteRekeyClient.FailBeforeRotating")) {
    ORVIK_THROW(InvalidStateException("Failed to rotate"));
  }
  // Clearing means writing empty texts, which ReadParams reads back as no pair. Going from A to B
  // ends with current B, rotated A and nothing pending, which GetState reports as Rotated.
  Config::SettingList cleared = {RekeySetting(kPendingAccessKeyId, ""), RekeySetting(kPendingSecretKey, "")};
  if (replacesPair) {
    cleared.push_back(RekeySetting(kRotatedAccessKeyId, replaced.accessKeyId));
    cleared.push_back(RekeySetting(kRotatedSecretKey, replaced.secretKey));
  }
  SetRekeySettings(cleared);
}

void RemoteRekeyClient::SetRekeySettings(const Config::SettingList& settings) {
  CallExternal(0, config_, &ConfigManagerBase::SetGlobalConfig, settings);
}

void RemoteRekeyClient::SendTelemetry(const RemoteRekeyParams& params, const std::optional<std::string>& error) {
  // Guarded because this also runs inside Run's catch block: a telemetry failure becomes a warning
  // and does not hide the outcome of the rekey.
  ExecuteGuarded(
      [&] {
        Tuple outcome;
        outcome.Append(TupleElement(std::string(error ? "error" : "success")));
        outcome.Append(TupleElement(params.pending.accessKeyId));
        // Run does not read params again after the switch, so this still names the pair that was
        // replaced. Only key ids go into the record as fields, not the secret keys.
        outcome.Append(TupleElement(params.Replaced().accessKeyId));
        if (error) {
          outcome.Append(TupleElement(*error));
        }
        SendRecord(outcome);
      },
      [this](const std::string& failure) {
        ORVIK_LOG_WARNING(logger_, "Failed to send remote rekey telemetry: " << failure);
      },
      ExceptionDetails::Level::Detailed);
}

// Puts the UTC time in front of the outcome: a success has four fields (time, "success", new id,
// replaced id), and an error adds its text as a fifth.
void RemoteRekeyClient::SendRecord(const Tuple& outcome) {
  Tuple record;
  record.Append(TupleElement(FormatCurrentTime(TimeZoneMode::Utc)));
  for (uint64_t index = 0; index < outcome.Size(); ++index) {
    record.Append(outcome.Get(index));
  }
  V6::TelemetryRecords records;
  records.AddTuple("RemoteRekey", std::move(record));
  CallExternal(0, telemetry_, &V6::TelemetryClientBase::SendRecords, records);
}
