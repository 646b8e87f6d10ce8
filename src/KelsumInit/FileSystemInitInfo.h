// The parameters of a kelsum's initialisation and reconfiguration, and the
// description of its configured object store.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "Common/Kelsum/KelsumVersion.h"

/// Parameter names and their texts, ordered by name.
using FileSystemInitParams = std::map<std::string, std::string>;

/// The value stored under `name`, or `fallback` when the name is absent.
std::string GetParamOrDefault(const FileSystemInitParams& params, const std::string& name,
                              const std::string& fallback);

/// A default one has empty texts, zero numbers and false flags.
struct FileSystemInitInfo {
  std::string protocol;
  /// Bytes.
  uint64_t blockSize = 0;
  /// "ram", "s3", "azure"; empty for a kelsum not initialised.
  std::string objectStore;
  std::string provider;
  std::string region;
  std::string endpoint;
  KelsumVersion kelsumVersion;
  bool hasObjectStore = false;
  bool locationConstraint = false;
  bool virtualAddressing = false;
  std::string bucketName;
  std::string objectPrefix;

  /// Adds "provider", "region", "endpoint", "protocol", "bucketName" and
  /// "objectPrefix" (empty texts too), then "locationConstraint" and
  /// "virtualAddressing" as "true" when their flag is set; a name the map
  /// holds already keeps its value.
  void AddToParams(FileSystemInitParams& params) const;
};
