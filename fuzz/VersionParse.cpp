// Feeds outside bytes to the Version and FileId readers: the text parsers and
// the deserialiser in both id layouts. A malformed input must end in one of
// the readers' own exceptions, never in a crash or an overread.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Common/BasicTypes/Version.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Common/Exceptions.h"
#include "Common/FileId/FileId.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "FuzzCheck.h"

namespace {

void ParseText(std::string_view text) {
  try {
    const Version version = Version::FromString(text);
    // Whatever parses prints back to a text that parses to the same value.
    Check(Version::FromString(version.ToString()) == version);
  } catch (const InvalidArgumentException&) {
  }
  try {
    const FileId id = FileId::FromString(text);
    Check(FileId::FromString(static_cast<const Version&>(id).ToString()) == id);
  } catch (const InvalidArgumentException&) {
  }
}

void ReadBytes(const std::vector<char>& bytes, KeyStackVersion layout) {
  CurrentKeyStackVersion() = layout;
  const MemRange range(bytes.data(), bytes.size());
  try {
    const Version version = Version::Deserialize(range);
    Check(bytes.size() >= Version::GetSerializedSize());
    // Reading back what was written gives the same value in the same layout.
    MutableBuffer buffer;
    Check(version.Serialize(&buffer, 0) == Version::GetSerializedSize());
    Check(Version::Deserialize(buffer.GetRange()) == version);
    Check(FileId::FromInode(FileId(version).ToInode(), layout).ToInode() == FileId(version).ToInode());
  } catch (const SerializationException&) {
    Check(bytes.size() < Version::GetSerializedSize());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ParseText(text);
  // A copy of exactly the input's size, so ASan catches a read behind it.
  const std::vector<char> bytes(text.begin(), text.end());
  ReadBytes(bytes, KeyStackV2);
  ReadBytes(bytes, KeyStackV3);
  CurrentKeyStackVersion() = KeyStackUnknown;
  return 0;
}
