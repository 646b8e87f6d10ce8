// fuzz-links: ConfigSettings Boost::url
// fuzz-sources: src/ObjectStore/RemoteCache/RemoteCacheSettings.cpp
// Feeds outside texts to the remote cache's location check as a user would
// type them. The check never throws, judges a text and its normalised form
// alike, and takes an accepted location without a scheme with "http://" in
// front of it as well.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzCheck.h"
#include "ObjectStore/RemoteCache/RemoteCacheSettings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const bool accepted = ValidateRemoteCacheLocation(TupleElement(text));
  const std::string normalized = NormalizeRemoteCacheLocation(text);
  Check(NormalizeRemoteCacheLocation(normalized) == normalized);
  Check(ValidateRemoteCacheLocation(TupleElement(normalized)) == accepted);
  if (accepted && !normalized.empty() && normalized.find("://") == std::string::npos) {
    Check(ValidateRemoteCacheLocation(TupleElement("http://" + normalized)));
  }
  return 0;
}
