// What both kelsum clients do to put the file system on their stores: the
// wait until the file-system actor serves, and the facade over it.
#pragma once

#include <cstdint>
#include <memory>

#include "Actors/ActorRef.h"
#include "Common/Time/MonotonicClock.h"

class FileSystemAspects;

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
};

/// The facade through which the client's callers reach the file system.
std::unique_ptr<FileSystemAspects> MakeFileSystemAspects(const FacadeParams& params);
