// The part of LogFileNames.h that goes through the file-system actor, apart
// from the rest so that what reads names compiles without the actor runtime.
#include "Audit/Stores/File/Helpers/Log/AwaitHelpers.h"
#include "Audit/Stores/File/LogFileNames.h"

void RenameActiveLogFile(const ActorRef& fileSystem, const boost::filesystem::path& path) {
  boost::filesystem::path closed = path;
  closed.replace_extension();
  AwaitMove(fileSystem, path, closed, false);
}
