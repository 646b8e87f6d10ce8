// fuzz-sources: src/KelsumInit/AzureInitParams.cpp
// Feeds outside texts to the checks an Azure kelsum's initialisation makes of
// its parameters before it touches a store: lines "name=value" make the
// parameters. A new kelsum's are refused with the checks' own exceptions or
// come out with an endpoint and a block size that fits; a reconfiguration's
// are never looked at, and the version check refuses exactly the versions
// below 3.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "Common/Exceptions.h"
#include "FuzzCheck.h"
#include "InitParamLines.h"
#include "KelsumInit/AzureInitParams.h"

namespace {

using Mode = FileSystemInitializer::InitializerMode;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const FileSystemInitParams given = ParseInitParamLines(std::string(reinterpret_cast<const char*>(data), size));

  FileSystemInitParams unchanged = given;
  ValidateAzureInitParams(&unchanged, Mode::Reconfigure);
  Check(unchanged == given);

  FileSystemInitParams checked = given;
  try {
    ValidateAzureInitParams(&checked, Mode::Initialize);
    Check(checked.count("endpoint") == 1);
    Check(given.count("endpoint") == 0 ? checked.at("endpoint") == "core.windows.net"
                                       : checked.at("endpoint") == given.at("endpoint"));
    if (const auto block = checked.find("blockSize"); block != checked.end()) {
      const long long kib = std::stoll(block->second);
      // A block and its 1 KiB header fit 256 MiB; of the negative sizes
      // only -1 wraps to a sum that fits.
      Check(kib >= -1 && kib <= 262143);
    }
  } catch (const InvalidArgumentException&) {
    Check(given.count("blockSize") == 1);
  } catch (const std::invalid_argument&) {
    Check(given.count("blockSize") == 1);
  } catch (const std::out_of_range&) {
    Check(given.count("blockSize") == 1);
  }

  const uint16_t version = size > 0 ? data[0] : 0;
  bool refused = false;
  try {
    ValidateAzureKelsumVersion(KelsumVersion(version), Mode::Initialize);
  } catch (const InvalidArgumentException&) {
    refused = true;
  }
  Check(refused == (version < 3));
  ValidateAzureKelsumVersion(KelsumVersion(version), Mode::Reconfigure);
  return 0;
}
