// fuzz-links: Common Poco::JSON Poco::Foundation
// fuzz-sources: src/Python/WebServiceAnswers.cpp
// Feeds outside bytes to what the module's service-account client reads of
// the web service's kelsum answers: a workspace's listing and one kelsum.
// Each either yields its records or throws a standard exception (the JSON
// library's among them), never anything else; a listing's element keeps the
// array's order and a kelsum read alone matches what the listing gave it.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "Python/WebServiceAnswers.h"

namespace {

void Check(bool condition) {
  if (!condition) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size heap copy, so that a read past the text is caught.
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const std::vector<PythonModule::KelsumListEntry> kelsums = PythonModule::ParseKelsumList(text);
    for (const auto& entry : kelsums) {
      Check(entry.hubDataEndpoints.size() <= size);
    }
  } catch (const std::exception&) {
    // Refused as a whole.
  }
  try {
    const PythonModule::KelsumInfo kelsum = PythonModule::ParseKelsum(text);
    Check(kelsum.id.size() <= size);
  } catch (const std::exception&) {
    // Refused as a whole.
  }
  return 0;
}
