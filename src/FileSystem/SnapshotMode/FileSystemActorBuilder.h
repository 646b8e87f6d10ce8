// The choice of the actor that serves the file system of a linked kelsum,
// and the default builder of the client's telemetry actor beside it.
#pragma once

#include "Actors/Fwd.h"
#include "FileSystem/Actor/FileSystemActorRecords.h"
#include "FileSystem/Auth/Interface/ShareAccess.h"
#include "FileSystem/Interface/FileSystemRecords.h"
#include "FileSystem/SnapshotMode/SnapshotModeFileSystemActor.h"

/// The snapshot-mode actor for the context's snapshot mode 1 or 2; else the
/// file-system actor for ReadWrite and the read-only actor for ReadOnly and
/// ForceReadOnly, both with an empty settings list; any other access mode
/// throws AssertionFailedException "DefaultFileSystemActorBuilder shouldn't
/// hit this code". `fileStoreBuilder` goes to the snapshot-mode actor only.
/// The caller owns the actor returned.
Actor* DefaultFileSystemActorBuilder(const FileSystemContext& context, const FileStoreBuilder& fileStoreBuilder,
                                     const FileSystemParams& params, const ShareAccessList& shares);

struct TelemetryActorParams;

/// The kelsum client's TelemetryActorBuilder: a TelemetryActor of the
/// parameters, which the caller owns. A failure of its constructor passes
/// on.
Actor* DefaultTelemetryActorBuilder(const TelemetryActorParams& params);
