/*
 * Moves the fetch limits between the process configuration and a plain struct, with the same three
 * key names for loading and saving. Load does not check what it reads, so Validate has to be
 * called before the limits are relied on.
 */
#include "Metadata/FileSystemPrefetcherConfig.h"

#include <sstream>

#include <Poco/Util/AbstractConfiguration.h>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

FileSystemPrefetcherConfig FileSystemPrefetcherConfig::Load(const Poco::Util::AbstractConfiguration& configuration) {
  FileSystemPrefetcherConfig config;
  // The struct's own initialisers serve as the fallbacks, so a default is changed in one place
  // only.
  config.requestLimits.maxDirs =
      static_cast<uint32_t>(configuration.getInt(kMaxDirs, static_cast<int>(config.requestLimits.maxDirs)));
  config.requestLimits.maxNodes =
      static_cast<uint32_t>(configuration.getInt(kMaxNodes, static_cast<int>(config.requestLimits.maxNodes)));
  config.prefetcherLimits.maxSiblings = static_cast<uint32_t>(
      configuration.getInt(kMaxSiblings, static_cast<int>(config.prefetcherLimits.maxSiblings)));
  return config;
}

void FileSystemPrefetcherConfig::Validate() const {
  // Equality passes: 100 directories with 100 siblings is accepted, 50 with 100 throws. A sibling
  // limit of 0 is valid, since it only turns prefetching off.
  if (requestLimits.maxDirs == 0 || requestLimits.maxNodes == 0 ||
      requestLimits.maxDirs < prefetcherLimits.maxSiblings) {
    ORVIK_THROW(InvalidConfigException("Invalid configuration."));
  }
}

std::string FileSystemPrefetcherConfig::ToString() const {
  std::ostringstream text;
  text << "Prefetcher.RequestLimits = {\n\tMaxDirs: " << requestLimits.maxDirs
       << ",\n\tMaxNodes: " << requestLimits.maxNodes
       << "\n}\nPrefetcher.Limits = {\n\tMaxSiblingsCount: " << prefetcherLimits.maxSiblings << "\n}";
  return text.str();
}

void FileSystemPrefetcherConfig::Save(Poco::Util::AbstractConfiguration& configuration) const {
  configuration.setUInt(kMaxDirs, requestLimits.maxDirs);
  configuration.setUInt(kMaxNodes, requestLimits.maxNodes);
  configuration.setUInt(kMaxSiblings, prefetcherLimits.maxSiblings);
}
