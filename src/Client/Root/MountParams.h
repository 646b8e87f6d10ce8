// The mount request the daemon builds for a host's mount factory. The client
// only carries it: what each field means for a mount is the host's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Client/Kelsum/FileSystemClientBase.h"

struct MountParams {
  /// Absolute and canonical as far as it exists; empty: the host chooses.
  std::string mountPoint;
  /// The drive label asked for, checked against the settings catalogue.
  std::optional<std::string> label;
  /// The kelsum's directory shown at the mount point, normalised.
  std::optional<std::string> rootPoint;
  /// From the configuration key "fuseAllowOther".
  bool allowOther = false;
  /// From the configuration key "skipAddToFavorites".
  bool skipAddToFavorites = false;
  /// The request's own 32-bit value, passed on unchanged.
  uint32_t requestValue = 0;
  /// The view of the kelsum the mount shows, as the settings give it.
  FileSystemModeParam fileSystemMode;
  /// "application.executablePath" and "application.executableDir".
  std::string executablePath;
  std::string executableDir;
  /// "fileSystemName", "configPath" and "instanceId".
  std::string fileSystemName;
  std::string configPath;
  int32_t instanceId = 0;
  /// Whether the host runs the daemon as an operating-system service.
  bool isService = false;
};
