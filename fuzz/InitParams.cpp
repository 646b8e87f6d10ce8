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
#include "KelsumInit/FileSystemInitParamHelper.h"
#include "KelsumInit/S3FileSystemInitializer.h"
#include "Platform/Base64.h"

namespace {

FileSystemInitParams ParseLines(const std::string& text) {
  FileSystemInitParams params;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    const std::string line = text.substr(start, end - start);
    const size_t equals = line.find('=');
    if (equals != std::string::npos) {
      params[line.substr(0, equals)] = line.substr(equals + 1);
    }
    start = end + 1;
  }
  return params;
}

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
  const FileSystemInitParams params = ParseLines(std::string(reinterpret_cast<const char*>(data), size));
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
