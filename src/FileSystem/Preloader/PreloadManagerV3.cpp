/*
 * Picks the preloader class for each preload type of the older format; starting, scheduling and
 * retiring stay with the inherited manager. Simulation and unpin need file-system answers first,
 * so building them can wait, while a pin is built from the parameters alone.
 */
#include "FileSystem/Preloader/PreloadManagerV3.h"

#include <string>
#include <utility>
#include <vector>

#include "Actors/CallAsync.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "FileSystem/Preloader/GetRequestPreloader.h"
#include "FileSystem/Preloader/PreloadFileSystem.h"
#include "FileSystem/Preloader/SimPreloader.h"

PreloadManagerV3::~PreloadManagerV3() = default;

std::unique_ptr<Preloader> PreloadManagerV3::CreatePreloader(const Preloader::Params& params) const {
  switch (params.type) {
    case PreloadType::Sim:
      return std::make_unique<SimPreloader>(params, SimulationEntries(params));
    case PreloadType::Pin:
      return std::make_unique<PinPreloader>(params);
    case PreloadType::Unpin:
      return std::make_unique<UnpinPreloader>(params, AwaitPinnedRootIds());
    // PreHydration lands here too, so requesting it throws.
    default:
      ORVIK_THROW(AssertionFailedException("Invalid preloader type."));
  }
}
