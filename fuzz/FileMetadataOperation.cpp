// fuzz-links: MetadataKvHelpers
// Feeds outside bytes to the decoder of the block attribute "metadata", the
// serialized file-metadata change that other clients' blocks carry. A
// malformed attribute may only be refused with KeyValueParseException or the
// tuple iterator's std::out_of_range; nothing may crash or read outside the
// input. What decodes serializes to a record that decodes the same, and
// serializing that again gives the same bytes.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "Common/Exceptions.h"
#include "Metadata/KvHelpers/FileMetadataOperation.h"
#include "FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  try {
    const FileMetadataOperation decoded(input);
    Check(!decoded.truncate);
    const std::string serialized = decoded.Serialize();
    const FileMetadataOperation again(serialized);
    Check(again == decoded);
    Check(again.Serialize() == serialized);
  } catch (const KeyValueParseException&) {
  } catch (const std::out_of_range&) {
  }
  return 0;
}
