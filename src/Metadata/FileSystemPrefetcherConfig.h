// The limits of the file system's metadata fetches: the budgets of the
// directories requests the fetch request builders make, and how many sibling
// directories the prefetcher pulls into the cache with each fetched one.
// Read once from the process configuration, checked when the file-system
// actor starts, and copied into the builders and the prefetcher.
#pragma once

#include <cstdint>
#include <string>

#include "Metadata/FileSystemRequestBuilders.h"

namespace Poco::Util {
class AbstractConfiguration;
}  // namespace Poco::Util

/// The prefetcher's limit: 0 switches prefetching off.
struct FileSystemPrefetcherLimits {
  uint32_t maxSiblings = 100;
};

/// A plain value; any thread.
struct FileSystemPrefetcherConfig {
  static constexpr const char* kMaxDirs = "prefetcher.request.maxDirs";
  static constexpr const char* kMaxNodes = "prefetcher.request.maxNodes";
  static constexpr const char* kMaxSiblings = "prefetcher.limits.maxSiblings";

  /// Each setting as an integer, its default when absent; a present value
  /// that is no integer throws the configuration's exception.
  static FileSystemPrefetcherConfig Load(const Poco::Util::AbstractConfiguration& configuration);

  /// InvalidConfigException "Invalid configuration." when maxDirs or
  /// maxNodes is 0, or maxDirs is below maxSiblings.
  void Validate() const;
  /// "Prefetcher.RequestLimits = {\n\tMaxDirs: 100,\n\tMaxNodes: 1000\n}\n"
  /// "Prefetcher.Limits = {\n\tMaxSiblingsCount: 100\n}" for the defaults.
  std::string ToString() const;
  /// The three settings under their names, maxDirs first.
  void Save(Poco::Util::AbstractConfiguration& configuration) const;

  FileSystemRequestLimits requestLimits;
  FileSystemPrefetcherLimits prefetcherLimits;
};
