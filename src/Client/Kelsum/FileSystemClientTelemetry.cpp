// What the kelsum client reports of its life: the events "KelsumConnected"
// and "KelsumDisconnected" to the telemetry actor (one way), and the record
// sets stored through the telemetry client ("LogIn", "LogOut").
#include <cctype>
#include <ctime>
#include <optional>
#include <sstream>
#include <string>

#include <Poco/Environment.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>
#include <Poco/Util/LayeredConfiguration.h>

#include "Actors/ActorCall.h"
#include "Common/Tuple/TupleElement.h"
#include "Client/Kelsum/FileSystemClient.h"
#include "FileSystem/Auth/UserSessionBase.h"
#include "FileSystem/Client/KelsumStartupGuard.h"
#include "Node/Node.h"
#include "Telemetry/TelemetryActorBase.h"
#include "Telemetry/V6/TelemetryClientBase.h"
#include "Telemetry/V6/TelemetryRecords.h"

namespace {

std::string FormatNow(bool local) {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  char buffer[27] = {};
  if (local) {
    localtime_r(&now, &parts);
    std::strftime(buffer, sizeof(buffer), "%Y-%m-%dT%H:%M:%S%z", &parts);
  } else {
    gmtime_r(&now, &parts);
    std::strftime(buffer, sizeof(buffer), "%Y-%m-%dT%H:%M:%SZ", &parts);
  }
  return buffer;
}

bool IsRunning(const ActorRef& actor) {
  if (actor == nullptr) {
    return false;
  }
  const ActorState state = actor->GetState();
  return state == ActorState::STARTING || state == ActorState::RUNNING;
}

// The name under which the other nodes list this one, lock holders among
// them: the configured node name, else the host's own name, since a node
// without a name cannot be told apart from the others.
std::string MachineName(const Poco::Util::AbstractConfiguration* configuration) {
  std::string name = configuration != nullptr ? configuration->getString("system.nodeName", "") : std::string();
  if (name.empty()) {
    try {
      name = Poco::Environment::nodeName();
    } catch (const Poco::Exception&) {
      // No host name either: the node stays unnamed.
    }
  }
  return name;
}

std::string Compact(const Poco::JSON::Object& object) {
  std::ostringstream text;
  object.stringify(text);
  return text.str();
}

}  // namespace

void FileSystemClient::ReportConnected(int64_t elapsedMs) {
  const std::string machine = ComputeHashedMachineId();
  const std::string machineName = MachineName(settings_.configuration);
  std::string resetReason;
  const bool reset = guard_->IsLocalStateReset(&resetReason);
  const bool mismatch = node_ != nullptr && node_->HasMachineIdMismatch();
  if (IsRunning(telemetryActor_)) {
    JsonObjectPtr properties(new Poco::JSON::Object(Poco::JSON_PRESERVE_KEY_ORDER));
    properties->set("machineName", machineName);
    properties->set("hashedMachineId", machine);
    if (reset) {
      properties->set("resetLocalIndex", resetReason);
    }
    if (mismatch) {
      properties->set("machineIdMismatch", std::string("MachineID Mismatch"));
    }
    properties->set("clientStartTime", elapsedMs);
    for (const auto& [name, value] : hostInformation_) {
      std::string key = name;
      if (!key.empty()) {
        key[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(key[0])));
      }
      properties->set(key, value);
    }
    SendCall(telemetryActor_, &TelemetryActorBase::SendEvent, std::string("KelsumConnected"), properties,
             std::optional<std::string>());
  }
  V6::TelemetryRecords records;
  std::string user;
  if (userSession_ != nullptr) {
    user = CallExternal(0, userSession_, &Auth::SessionInfoProvider::GetCurrentPrincipal).name;
  }
  records.Add("MachineName", machineName).Add("HashedMachineId", machine);
  records.Add("OrvikUser", user).Add("LocalTime", FormatNow(true));
  records.Add("UTCTime", FormatNow(false));
  if (reset) {
    records.Add("ResetLocalIndex", resetReason);
  }
  if (mismatch) {
    records.Add("MachineIdMismatch", std::string("MachineID Mismatch"));
  }
  records.Add("ClientStartTime", std::to_string(elapsedMs) + "ms");
  for (const auto& [name, value] : hostInformation_) {
    records.Add(name, value);
  }
  CallExternal(0, telemetryClient_, &V6::TelemetryClientBase::SendRecords, records);
  Poco::JSON::Object login;
  for (const auto& [name, value] : records.GetRecords()) {
    if (value.Size() != 1) {
      continue;
    }
    const TupleElement element = value.Get(0);
    const TupleElementType type = element.GetType();
    if (type == TupleElementType::String || type == TupleElementType::String8 ||
        type == TupleElementType::String32) {
      const MemRange text = element.GetMemRange();
      login.set(name, std::string(text.Data(), text.Size()));
    } else if (type == TupleElementType::Version) {
      login.set(name, element.GetVersion().ToString());
    }
  }
  V6::TelemetryRecords loginRecords;
  loginRecords.Add("LogIn", Compact(login));
  CallExternal(0, telemetryClient_, &V6::TelemetryClientBase::SendRecords, loginRecords);
}

void FileSystemClient::ReportDisconnected() {
  const std::string machine = ComputeHashedMachineId();
  if (IsRunning(telemetryActor_)) {
    JsonObjectPtr properties(new Poco::JSON::Object());
    properties->set("hashedMachineId", machine);
    SendCall(telemetryActor_, &TelemetryActorBase::SendEvent, std::string("KelsumDisconnected"), properties,
             std::optional<std::string>());
  }
  if (IsRunning(telemetryClient_)) {
    Poco::JSON::Object logout;
    logout.set("HashedMachineId", machine);
    logout.set("LocalTime", FormatNow(true));
    logout.set("UTCTime", FormatNow(false));
    V6::TelemetryRecords records;
    records.Add("LogOut", Compact(logout));
    CallExternal(0, telemetryClient_, &V6::TelemetryClientBase::SendRecords, records);
  }
}
