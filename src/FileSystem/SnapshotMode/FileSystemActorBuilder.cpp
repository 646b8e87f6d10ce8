/*
 * Chooses the concrete file-system actor from the modes in the context and creates the default
 * telemetry actor. Both builders return a newly allocated object through the base pointer.
 */
#include "FileSystem/SnapshotMode/FileSystemActorBuilder.h"

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "FileSystem/Actor/FileSystemActor.h"
#include "FileSystem/SnapshotMode/FileSystemReadOnlyActor.h"
#include "Telemetry/TelemetryActor.h"

Actor* DefaultFileSystemActorBuilder(const FileSystemContext& context, const FileStoreBuilder& fileStoreBuilder,
                                     const FileSystemParams& params, const ShareAccessList& shares) {
  // Tested before the access mode and overrides it: snapshot mode 1 with ReadOnly still gives the
  // snapshot-mode actor.
  if (context.snapshotMode == 1 || context.snapshotMode == 2) {
    return new SnapshotModeFileSystemActor(context, params, fileStoreBuilder, shares);
  }
  switch (context.accessMode) {
    case FileSystemAccessMode::ReadWrite:
      return new FileSystemActor(context, params, shares, {});
    case FileSystemAccessMode::ReadOnly:
    case FileSystemAccessMode::ForceReadOnly:
      return new FileSystemReadOnlyActor(context, params, shares, {});
    default:
      // An unlisted mode throws, so no caller receives a null actor.
      ORVIK_THROW(AssertionFailedException("DefaultFileSystemActorBuilder shouldn't hit this code"));
  }
}

Actor* DefaultTelemetryActorBuilder(const TelemetryActorParams& params) { return new TelemetryActor(params); }
