// What the audit trail and the audit directory share: the reserved entry of
// the directory, the check of its state on the file-system actor, and
// whether a list of settings switches auditing on.
#pragma once

#include <cstdint>
#include <vector>

#include "Actors/Fwd.h"
#include "ConfigManager/Settings/Setting.h"
#include "Metadata/VersionFileIdGenerator.h"

/// The directory's name, directly under the kelsum root.
inline constexpr char kAuditDirName[] = ".orvik_audit";

enum class AuditDirState : uint8_t {
  /// There under its reserved id.
  Present = 0,
  /// A directory of that name with another id.
  Foreign = 1,
  Missing = 2,
};

/// The entry the file-system actor's id generator gives the reserved id 5:
/// ".orvik_audit" in the root.
VersionFileIdGenerator::ReservedId AuditReservedEntry();

/// The state of the directory, asked of the file-system actor with
/// FileSystem::DirExists and FileSystem::GetEntry: awaited inside a resumable
/// actor, blocking elsewhere; the calls' failures reach the caller.
AuditDirState GetAuditDirState(const ActorRef& fileSystem);

/// Whether a setting of target "Audit" and name "FsEvents" is true.
bool IsAuditingSwitchedOn(const std::vector<Config::Setting>& settings);
