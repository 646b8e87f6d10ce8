// fuzz-links: ObjectLayout
// Feeds outside bytes, as an object read from object storage, to the layout
// object parser: header, digest, descriptor count and every descriptor. The
// first byte chooses the reading context (kelsum versions 6, 7 and 11). A
// malformed object must end in one of the parser's own exceptions, never in
// a crash or a read past the bytes; an object that parses is written back
// to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Common/Buffers/MutableBuffer.h"
#include "Common/Exceptions.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "FuzzCheck.h"
#include "ObjectLayout/ObjectSerializer.h"

namespace {

void Parse(const std::vector<char>& bytes, KelsumVersion kelsum) {
  const MemRange range(bytes.data(), bytes.size());
  const ObjectLayout::SerializationContext context(kelsum);
  ObjectLayout::ObjectSerializer::LayoutDescriptors descriptors;
  size_t end = 0;
  try {
    end = ObjectLayout::ObjectSerializer::Deserialize(context, range, &descriptors, 0);
  } catch (const SerializationException&) {
    return;
  } catch (const InvalidArgumentException&) {
    return;
  } catch (const AssertionFailedException&) {
    return;
  }
  Check(end <= bytes.size());
  ObjectLayout::ObjectSerializer::ObjectHeader header;
  ObjectLayout::ObjectSerializer::Deserialize(range, &header, 0);
  Check(end == header.dataOffset);
  Check(descriptors.size() == header.descriptorCount);
  if (descriptors.empty() || header.version == 1) {
    return;
  }
  // Written again in the width it was read in, the object is the same bytes.
  CurrentKeyStackVersion() =
      ObjectLayout::GetKeyStackVersion(kelsum, static_cast<ObjectLayoutVersion>(header.version));
  ObjectLayout::SerializationContext writing = context;
  writing.layoutVersion = static_cast<ObjectLayoutVersion>(header.version);
  MutableBuffer written;
  const size_t writtenEnd = ObjectLayout::ObjectSerializer::SerializeLayout(writing, descriptors, &written, 0);
  Check(writtenEnd == end);
  Check(std::memcmp(written.Data(), bytes.data(), end) == 0);
  CurrentKeyStackVersion() = KeyStackUnknown;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  static const KelsumVersion kContexts[] = {KelsumVersion::V6, KelsumVersion::V7, KelsumVersion::V11};
  const KelsumVersion kelsum = kContexts[data[0] % 3];
  // A copy of exactly the object's size, so ASan catches a read behind it.
  const std::vector<char> bytes(reinterpret_cast<const char*>(data) + 1, reinterpret_cast<const char*>(data) + size);
  Parse(bytes, kelsum);
  return 0;
}
