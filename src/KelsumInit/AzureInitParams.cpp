/*
 * Refuses a kelsum version or block size that Azure cannot take and fills in the endpoint when
 * there is none; both functions return at once in mode Reconfigure, so a reconfiguration gets
 * neither the checks nor the default.
 */
#include "KelsumInit/AzureInitParams.h"

#include <cstdint>
#include <string>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

namespace {

constexpr KelsumVersion kLowestVersion{3};
constexpr uint64_t kLargestBlock = 256 * 1024 * 1024;
constexpr uint64_t kBlockHeader = 1024;
constexpr const char* kDefaultEndpointSuffix = "core.windows.net";

}  // namespace

void ValidateAzureKelsumVersion(KelsumVersion version, FileSystemInitializer::InitializerMode mode) {
  if (mode == FileSystemInitializer::InitializerMode::Reconfigure) {
    return;
  }
  if (version < kLowestVersion) {
    ORVIK_THROW(
        InvalidArgumentException("Invalid kelsum version: Azure support requires kelsum version 3 or above"));
  }
}

void ValidateAzureInitParams(FileSystemInitParams* params, FileSystemInitializer::InitializerMode mode) {
  if (mode == FileSystemInitializer::InitializerMode::Reconfigure) {
    return;
  }
  if (const auto blockSize = params->find("blockSize"); blockSize != params->end()) {
    // The sum wraps as unsigned, so a negative size of more than one KiB is
    // refused as well; the setting refuses any negative one later.
    const int64_t kib = std::stoi(blockSize->second);
    // The limit itself is allowed: 262143 KiB gives 268434432 + 1024 = 268435456 bytes and passes,
    // while 262144 KiB comes out 1024 bytes over and is refused.
    const uint64_t bytes = static_cast<uint64_t>(kib) * 1024 + kBlockHeader;
    if (bytes > kLargestBlock) {
      ORVIK_THROW(InvalidArgumentException("Block size too large for Azure kelsum!"));
    }
  }
  params->try_emplace("endpoint", kDefaultEndpointSuffix);
}
