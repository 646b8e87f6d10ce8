// What the kelsum client reports of its life: the events "KelsumConnected"
// and "KelsumDisconnected" to the telemetry actor (one way), and the record
// sets stored through the telemetry client ("LogIn", "LogOut").
#include <cctype>
#include <cstdint>
#include <ctime>
#include <optional>
#include <sstream>
#include <string>

#include <Poco/Environment.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/Util/LayeredConfiguration.h>

#include "Actors/ActorCall.h"
#include "Common/BasicTypes/ExecutableVersion.h"
#include "Common/Tuple/TupleElement.h"
#include "Client/Kelsum/FileSystemClient.h"
#include "FileSystem/Auth/UserSessionBase.h"
#include "FileSystem/Client/KelsumStartupGuard.h"
#include "Node/Node.h"
#include "Platform/Platform.h"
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

uint32_t InstanceNumber(const Poco::Util::AbstractConfiguration* configuration) {
  return configuration != nullptr ? configuration->getUInt("instanceId", 0) : 0;
}

std::string ApplicationMode(const Poco::Util::AbstractConfiguration* configuration) {
  return configuration != nullptr && configuration->getBool("application.runAsService", false) ? "service"
                                                                                               : "daemon";
}

// {"LogIn": the records as one compact JSON object, keys sorted}: a string
// record as its text, a version as its text, several versions as the
// indented JSON text of their array; anything else is left out.
V6::TelemetryRecords LoginRecords(const V6::TelemetryRecords& records) {
  Poco::JSON::Object login;
  for (const auto& [name, value] : records.GetRecords()) {
    if (value.Size() != 1) {
      Poco::JSON::Array versions;
      for (size_t i = 0; i < value.Size(); ++i) {
        versions.add(value.Get(i).GetVersion().ToString());
      }
      std::ostringstream text;
      versions.stringify(text, 4);
      login.set(name, text.str());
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
  V6::TelemetryRecords result;
  result.Add("LogIn", Compact(login));
  return result;
}

}  // namespace

V6::TelemetryRecords FileSystemClient::BuildClientProperties() const {
  const Poco::Util::AbstractConfiguration* configuration = settings_.configuration;
  const auto text = [configuration](const char* key, const char* fallback) {
    return configuration != nullptr ? configuration->getString(key, fallback) : std::string(fallback);
  };
  const ExecutableVersion::SemVer& own = CurrentExecutableVersion.version;
  const std::string ownVersion =
      std::to_string(own.Major()) + "." + std::to_string(own.Minor()) + "." + std::to_string(own.Build());
  V6::TelemetryRecords records;
  records.Add("ClientVersion", text("telemetry.componentVersion", ownVersion.c_str()))
      .Add("OsName", Platform::GetOsName())
      .Add("OsVersion", Platform::GetOsVersion())
      .Add("Architecture", text("system.osArchitecture", ""))
      .Add("MachineName", MachineName(configuration))
      .Add("HypervisorName", Platform::GetHypervisorName())
      .Add("HashedMachineId", ComputeHashedMachineId())
      .Add("DaemonInstance", std::to_string(InstanceNumber(configuration)))
      .Add("RootDir", text("rootPath", ""))
      .Add("ConfigDir", text("configPath", ""))
      .Add("ApplicationMode", ApplicationMode(configuration))
      .Add("RootLogLevel", text("logLevel", ""))
      .Add("Application", text("telemetry.application", "OrvikDaemon"))
      .Add("Platform", "Linux");
  return records;
}

void FileSystemClient::ReportConnected(int64_t elapsedMs) {
  const Poco::Util::AbstractConfiguration* configuration = settings_.configuration;
  const std::string machine = ComputeHashedMachineId();
  std::string resetReason;
  const bool reset = guard_->IsLocalStateReset(&resetReason);
  const bool mismatch = node_ != nullptr && node_->HasMachineIdMismatch();
  if (IsRunning(telemetryActor_)) {
    JsonObjectPtr properties(new Poco::JSON::Object(Poco::JSON_PRESERVE_KEY_ORDER));
    properties->set("architecture",
                    configuration != nullptr ? configuration->getString("system.osArchitecture", "") : "");
    properties->set("machineName", MachineName(configuration));
    properties->set("hypervisorName", Platform::GetHypervisorName());
    properties->set("hashedMachineId", machine);
    properties->set("daemonInstance", InstanceNumber(configuration));
    properties->set("applicationMode", ApplicationMode(configuration));
    properties->set("rootLogLevel", configuration != nullptr ? configuration->getString("logLevel", "") : "");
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
  V6::TelemetryRecords records = *clientProperties_;
  std::string user;
  if (userSession_ != nullptr) {
    user = CallExternal(0, userSession_, &Auth::SessionInfoProvider::GetCurrentPrincipal).name;
  }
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
  // Older kelsums' readers of the login record do not know the sync time.
  if (context_.formatVersion < KelsumVersion(4)) {
    records.Remove("SyncTime");
  }
  CallExternal(0, telemetryClient_, &V6::TelemetryClientBase::SendRecords, LoginRecords(records));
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
