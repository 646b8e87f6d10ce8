// The preload manager of kelsums below format version 4: the inherited
// manager in everything but the preloaders it builds. Pins and unpins run
// without metadata pins there, and pre-hydration does not exist.
#pragma once

#include <memory>

#include "FileSystem/Preloader/PreloadManager.h"

class PreloadManagerV3 final : public PreloadManager {
 public:
  using PreloadManager::PreloadManager;
  ~PreloadManagerV3() override;

 protected:
  /// A simulation over the entry (over the root's children when the root is
  /// virtual), a plain pin, or an unpin that leaves the roots pinned in their
  /// own right; AssertionFailedException "Invalid preloader type." for any
  /// other type. Awaits the file system on the manager's actor.
  std::unique_ptr<Preloader> CreatePreloader(const Preloader::Params& params) const override;
};
