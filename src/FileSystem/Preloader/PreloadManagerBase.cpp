/*
 * Maps the preload enums to log names and to the group a query lists them under. The name
 * functions answer any value, while the grouping throws on an unlisted one.
 */
#include "FileSystem/Preloader/PreloadManagerBase.h"

#include <string>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

const char* PreloadTypeToString(PreloadType type) {
  switch (type) {
    case PreloadType::Sim:
      return "simulation";
    case PreloadType::Pin:
      return "pin";
    case PreloadType::Unpin:
      return "unpin";
    case PreloadType::PreHydration:
      return "pre-hydration";
  }
  // The switch has no default, so a value outside the enumerators, such as 7 cast from a byte,
  // ends here.
  return "unknown";
}

const char* PreloaderStateToString(PreloaderState state) {
  switch (state) {
    case PreloaderState::Running:
      return "running";
    case PreloaderState::Aborting:
      return "aborting";
    case PreloaderState::Completed:
      return "completed";
    case PreloaderState::Aborted:
      return "aborted";
  }
  return "unknown";
}

PreloadGroup GetPreloadGroup(PreloadType type) {
  switch (type) {
    case PreloadType::Sim:
    case PreloadType::Pin:
    case PreloadType::Unpin:
      return PreloadGroup::Standard;
    case PreloadType::PreHydration:
      return PreloadGroup::PreHydration;
  }
  // The cast is needed because std::to_string takes no scoped enum; value 7 gives "Unknown preload
  // type: 7".
  ORVIK_THROW(AssertionFailedException("Unknown preload type: " + std::to_string(static_cast<unsigned>(type))));
}
