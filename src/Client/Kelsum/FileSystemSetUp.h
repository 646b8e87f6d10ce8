// What the kelsum clients do to put the file system on their stores: the
// wait until the file-system actor serves, the facade over it, and the
// auditor's records and construction.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/uuid/uuid.hpp>

#include "Actors/ActorRef.h"
#include "Common/Time/MonotonicClock.h"

class Actor;
class ActorSystem;
class FileSystemAspects;
class Settings;
struct AuditorParams;
struct AuditorPipelineBuilderParams;

/// Returns once the file-system actor has ended its start: a query is
/// answered only after it. A failed start throws its failure.
void AwaitFileSystemStarted(const ActorRef& fileSystem);

/// What the facade is built from.
struct FacadeParams {
  ActorRef fileSystem;
  /// Empty: nothing is audited.
  ActorRef auditor;
  MonotonicClockFactory clockFactory = CreateMonotonicClock;
  /// Whether the logged-in user is the kelsum's administrator.
  bool administrator = false;
  /// Paths brought to NFD before they are forwarded (formats 7 and later).
  bool forceNfdPaths = false;
  /// The format version of the kelsum; from 8 on link targets are stored
  /// in NFD.
  uint16_t formatVersion = 0;
};

/// The facade through which the client's callers reach the file system.
std::unique_ptr<FileSystemAspects> MakeFileSystemAspects(const FacadeParams& params);

/// What the auditor of a kelsum is built from.
struct AuditorInputs {
  ActorSystem* actorSystem = nullptr;
  ActorRef configManager;
  ActorRef fileSystem;
  ActorRef telemetryClient;
  uint32_t nodeIndex = 0;
  /// The node's host name.
  std::string hostName;
  uint32_t blockSize = 0;
  /// The mount mode: 1 and 2 are the snapshot mounts.
  uint8_t mode = 0;
  /// May be null: then "auditor.useInMemStore" and "auditor.rotationTime"
  /// keep their defaults and no log prefix is built.
  const Settings* settings = nullptr;
  boost::uuids::uuid userId{};
  std::string userName;
  std::string kelsumName;
  boost::uuids::uuid kelsumId{};
  /// Let the caller adjust the records before the auditor is built.
  std::function<void(AuditorParams*)> auditorHook;
  std::function<void(AuditorPipelineBuilderParams*)> pipelineHook;
};

/// The pipeline builder's record as the auditor of the inputs gets it. A
/// stored setting that is no value of its type throws the conversion error.
AuditorPipelineBuilderParams MakeAuditorPipelineParams(const AuditorInputs& inputs);

/// The auditor "Auditor" is built by: its records, each handed to its hook
/// first (an empty hook throws std::bad_function_call), then the auditor
/// over its pipeline builder. The caller owns what it returns.
Actor* BuildAuditor(const AuditorInputs& inputs);
