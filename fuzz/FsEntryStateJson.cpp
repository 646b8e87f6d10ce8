// fuzz-links: Common Poco::JSON Poco::Foundation
// fuzz-sources: src/FileSystem/Pinning/FsEntryStateJson.cpp src/FileSystem/Client/RemoteUploadStateText.cpp
// Feeds outside texts to the reading of an entry's state in JSON, as the
// clients of the file system's REST routes read it. A text is either read
// into a state or refused with the JSON library's exception; a state that
// was read writes out again and reads back as itself.
#include <cstddef>
#include <cstdint>
#include <string>

#include <Poco/Exception.h>

#include "FileSystem/Pinning/FsEntryStateJson.h"
#include "FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  FsEntryStateRecord state;
  try {
    state = FsEntryStateFromJson(text);
  } catch (const Poco::Exception&) {
    return 0;
  }
  Check(state.pinState <= 3);
  Check(state.remoteUpload <= 2);
  Check(FsEntryStateFromJson(FsEntryStateToJson(state)) == state);
  return 0;
}
