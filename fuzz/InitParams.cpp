// fuzz-links: Platform
// fuzz-sources: src/KelsumInit/S3SandboxParams.cpp src/KelsumInit/FileSystemInitParamHelper.cpp
// Feeds outside texts to what a kelsum's initialisation reads of its
// parameters before it touches a store: lines "name=value" make the
// parameters of a new kelsum and of a reconfiguration, checked by the
// parameter helper; "accessKeyId" and "secretKey" are also read as a masked
// sandbox pair. The helper either refuses with its own exceptions or settles
// a supported version; an unmasked value masks back to its decoded bytes.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "Common/Exceptions.h"
#include "FuzzCheck.h"
#include "InitParamLines.h"
#include "KelsumInit/FileSystemInitParamHelper.h"
#include "KelsumInit/S3FileSystemInitializer.h"
#include "Platform/Base64.h"

namespace {

void CheckParams(const FileSystemInitParams& params, FileSystemInitializer::InitializerMode mode) {
  try {
    const FileSystemInitParamHelper helper(params, KelsumVersion(static_cast<uint16_t>(params.size())), mode);
    Check(IsSupportedKelsumVersion(helper.kelsumVersion));
  } catch (const InvalidArgumentException&) {
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const FileSystemInitParams params = ParseInitParamLines(std::string(reinterpret_cast<const char*>(data), size));
  CheckParams(params, FileSystemInitializer::InitializerMode::Initialize);
  CheckParams(params, FileSystemInitializer::InitializerMode::Reconfigure);
  try {
    const FileSystemInitParams unmasked = S3FileSystemInitializer::MakeSandboxParams(params);
    Check(unmasked.size() == params.size());
    for (const char* name : {"accessKeyId", "secretKey"}) {
      Check(S3FileSystemInitializer::UnmaskSandboxValue(unmasked.at(name)) == Base64Decode(params.at(name)));
    }
  } catch (const InvalidArgumentException&) {
    Check(params.count("accessKeyId") == 0 || params.count("secretKey") == 0);
  }
  return 0;
}
