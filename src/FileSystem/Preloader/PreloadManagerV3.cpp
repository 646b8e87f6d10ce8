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
    case PreloadType::Sim: {
      std::vector<FsEntry> entries{params.entry};
      if (params.entry.fileId.IsRoot()) {
        ResumableActor* self = CurrentActor();
        const MessagePriority own = self->GetCurrentPriority();
        if (AwaitCall(*self, own, GetFileSystem(), &PreloadFileSystem::IsVirtualTreeActive)) {
          entries = AwaitCall(*self, own, GetFileSystem(), &PreloadFileSystem::ReadDir, std::string());
        }
      }
      return std::make_unique<SimPreloader>(params, std::move(entries));
    }
    case PreloadType::Pin:
      return std::make_unique<PinPreloader>(params);
    case PreloadType::Unpin: {
      std::vector<FileId> pinned =
          AwaitCall(*CurrentActor(), kPreloadPriority, GetFileSystem(), &PreloadFileSystem::GetPinnedRootIds);
      return std::make_unique<UnpinPreloader>(params, std::move(pinned));
    }
    default:
      ORVIK_THROW(AssertionFailedException("Invalid preloader type."));
  }
}
