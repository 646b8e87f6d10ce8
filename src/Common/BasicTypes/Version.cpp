#include "Common/BasicTypes/Version.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <locale>
#include <ostream>
#include <vector>

#include "Common/Buffers/MutableBuffer.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Utils/TextUtils.h"

namespace {

constexpr uint16_t kNarrowCounterSize = 6;
constexpr uint16_t kWideCounterSize = 8;
constexpr uint16_t kNarrowNodeIdSize = 2;
constexpr uint16_t kWideNodeIdSize = 4;
constexpr uint64_t kNarrowMaxCounter = (uint64_t{1} << 48) - 1;
constexpr NodeId kNarrowMaxNodeId = 0xFFFF;
constexpr NodeId kReservedNodeIdCount = 100;

// Every key-stack version from KeyStackV3 on uses the wide layout; all older
// ones, KeyStackUnknown included, the narrow one.
bool IsWideLayout(KeyStackVersion keyStackVersion) { return keyStackVersion >= KeyStackV3; }

bool IsCurrentLayoutWide() { return IsWideLayout(CurrentKeyStackVersion().load(std::memory_order_relaxed)); }

KeyStackVersion ResolveLayout(KeyStackVersion keyStackVersion) {
  return keyStackVersion == KeyStackUnknown ? CurrentKeyStackVersion().load(std::memory_order_relaxed)
                                            : keyStackVersion;
}

// Reads width bytes as a little-endian unsigned number; of a field wider than
// 8 bytes only the low 8 bytes survive.
uint64_t ReadLittleEndian(const unsigned char* bytes, uint16_t width) {
  uint64_t value = 0;
  for (uint16_t i = width; i > 0; --i) {
    value = (value << 8) | bytes[i - 1];
  }
  return value;
}

void WriteLittleEndian(uint64_t value, uint16_t width, unsigned char* bytes) {
  for (uint16_t i = 0; i < width; ++i) {
    bytes[i] = static_cast<unsigned char>(value >> (8 * i));
  }
}

bool IsSpace(char c) { return std::isspace(c, std::locale()); }

bool IsAllDigits(const std::string& piece) {
  for (char c : piece) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

// Converts a piece of decimal digits; an empty piece or a number that does
// not fit T fails.
template <typename T>
bool ParseDecimal(const std::string& piece, T& value) {
  if (piece.empty()) {
    return false;
  }
  auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  return error == std::errc() && end == piece.data() + piece.size();
}

}  // namespace

uint16_t GetVersionCounterSize(KeyStackVersion keyStackVersion) {
  return IsWideLayout(keyStackVersion) ? kWideCounterSize : kNarrowCounterSize;
}

uint16_t GetVersionCounterSize() { return IsCurrentLayoutWide() ? kWideCounterSize : kNarrowCounterSize; }

uint16_t GetNodeIdSize(KeyStackVersion keyStackVersion) {
  return IsWideLayout(keyStackVersion) ? kWideNodeIdSize : kNarrowNodeIdSize;
}

uint16_t GetNodeIdSize() { return IsCurrentLayoutWide() ? kWideNodeIdSize : kNarrowNodeIdSize; }

uint64_t GetMaxVersionCounter() {
  return IsCurrentLayoutWide() ? std::numeric_limits<uint64_t>::max() : kNarrowMaxCounter;
}

NodeId GetMaxNodeId() { return IsCurrentLayoutWide() ? std::numeric_limits<NodeId>::max() : kNarrowMaxNodeId; }

NodeId GetMaxAssignableNodeId() { return GetMaxNodeId() - kReservedNodeIdCount; }

Version Version::Min(NodeId node) { return Version(node, 0); }

Version Version::Max(NodeId node) { return Version(node, GetMaxVersionCounter()); }

Version Version::operator+(uint64_t step) const {
  if (step > GetMaxVersionCounter() - counter_) {
    ORVIK_THROW(VersionError("The new value would exceed the maximum allowed"));
  }
  return Version(node_, counter_ + step);
}

Version Version::operator-(uint64_t step) const {
  if (counter_ < step) {
    ORVIK_THROW(VersionError("The value cannot be negative."));
  }
  return Version(node_, counter_ - step);
}

bool Version::IsCounterInRange() const { return counter_ <= kNarrowMaxCounter || IsCurrentLayoutWide(); }

std::string Version::ToString() const {
  std::string text = std::to_string(node_);
  text += ':';
  text += std::to_string(counter_);
  return text;
}

namespace {

// The steps of Version::FromString; false when the text is not a Version.
bool TryParseVersion(const std::string& text, NodeId& node, uint64_t& counter) {
  std::vector<std::string> pieces = SplitByDelimiter(text, ':');
  if (pieces.size() != 2) {
    return false;
  }
  std::string& nodePiece = pieces[0];
  std::string& counterPiece = pieces[1];
  // Only the outer ends are trimmed: white space next to the colon stays and
  // fails the digit test.
  auto firstNonSpace = std::find_if_not(nodePiece.begin(), nodePiece.end(), IsSpace);
  nodePiece.erase(nodePiece.begin(), firstNonSpace);
  auto lastNonSpace = std::find_if_not(counterPiece.rbegin(), counterPiece.rend(), IsSpace);
  counterPiece.erase(lastNonSpace.base(), counterPiece.end());

  return IsAllDigits(nodePiece) && IsAllDigits(counterPiece) && ParseDecimal(nodePiece, node) &&
         ParseDecimal(counterPiece, counter);
}

}  // namespace

Version Version::FromString(std::string_view text) {
  const std::string whole(text);
  NodeId node = 0;
  uint64_t counter = 0;
  if (!TryParseVersion(whole, node, counter)) {
    ORVIK_THROW(InvalidArgumentException("Invalid Version: " + whole));
  }
  return Version(node, counter);
}

uint16_t Version::GetSerializedSize() {
  // Read per stored value by tuple validation: one load of the layout.
  return IsCurrentLayoutWide() ? kWideCounterSize + kWideNodeIdSize : kNarrowCounterSize + kNarrowNodeIdSize;
}

uint16_t Version::GetSerializedSize(KeyStackVersion keyStackVersion) {
  return GetVersionCounterSize(keyStackVersion) + GetNodeIdSize(keyStackVersion);
}

uint64_t Version::Serialize(BasicMutableBuffer* buffer, uint64_t position) const {
  // Read the layout once so counter and node widths always agree.
  const bool wide = IsCurrentLayoutWide();
  const uint16_t counterSize = wide ? kWideCounterSize : kNarrowCounterSize;
  const uint16_t nodeSize = wide ? kWideNodeIdSize : kNarrowNodeIdSize;

  // counter (6 or 8 bytes LE), then node id (2 or 4 bytes LE); one copy, so a
  // buffer that cannot grow is left untouched.
  unsigned char bytes[kWideCounterSize + kWideNodeIdSize];
  WriteLittleEndian(counter_, counterSize, bytes);
  WriteLittleEndian(node_, nodeSize, bytes + counterSize);
  const uint16_t size = counterSize + nodeSize;
  buffer->Copy(MemRange(bytes, size), position, size);
  return position + size;
}

Version Version::Deserialize(const MemRange& range) {
  const bool wide = IsCurrentLayoutWide();
  return DeserializeInternal(range, wide ? kWideCounterSize : kNarrowCounterSize,
                             wide ? kWideNodeIdSize : kNarrowNodeIdSize);
}

Version Version::Deserialize(const MemRange& range, KeyStackVersion keyStackVersion) {
  return DeserializeInternal(range, GetVersionCounterSize(keyStackVersion), GetNodeIdSize(keyStackVersion));
}

Version Version::DeserializeInternal(const MemRange& range, uint16_t counterWidth, uint16_t nodeWidth) {
  const int32_t needed = counterWidth + nodeWidth;
  if (range.Size() < static_cast<uint64_t>(needed)) {
    ORVIK_THROW(SerializationException("Unable to deserialize Version"), range.Size(), needed);
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(range.Data());
  // The two layouts are read as whole little-endian words, as Serialize
  // writes them: every record of an index read holds a version or two, and
  // the byte loop costs several times more.
  static_assert(std::endian::native == std::endian::little && sizeof(NodeId) == kWideNodeIdSize);
  if (counterWidth == kNarrowCounterSize && nodeWidth == kNarrowNodeIdSize) {
    uint64_t word = 0;
    std::memcpy(&word, bytes, sizeof(word));
    return Version(static_cast<NodeId>(word >> (8 * kNarrowCounterSize)), word & kNarrowMaxCounter);
  }
  if (counterWidth == kWideCounterSize && nodeWidth == kWideNodeIdSize) {
    uint64_t counter = 0;
    NodeId node = 0;
    std::memcpy(&counter, bytes, sizeof(counter));
    std::memcpy(&node, bytes + kWideCounterSize, sizeof(node));
    return Version(node, counter);
  }
  const uint64_t counter = ReadLittleEndian(bytes, counterWidth);
  const auto node = static_cast<NodeId>(ReadLittleEndian(bytes + counterWidth, nodeWidth));
  return Version(node, counter);
}

MutableBuffer Version::ToBuffer() const {
  // Serialize grows the empty buffer to exactly the form's size, in the same
  // layout it writes, even while another thread switches the layout.
  MutableBuffer buffer;
  Serialize(&buffer, 0);
  return buffer;
}

uint64_t Version::ToPackedU64() const {
  unsigned char bytes[kWideCounterSize + kWideNodeIdSize];
  if (IsCurrentLayoutWide()) {
    WriteLittleEndian(counter_, kWideCounterSize, bytes);
  } else {
    WriteLittleEndian(counter_, kNarrowCounterSize, bytes);
    WriteLittleEndian(node_, kNarrowNodeIdSize, bytes + kNarrowCounterSize);
  }
  return ReadLittleEndian(bytes, sizeof(uint64_t));
}

uint64_t Version::ToInode() const {
  if (IsCurrentLayoutWide()) {
    return (uint64_t{node_} << 32) | (counter_ & 0xFFFFFFFFu);
  }
  return (uint64_t{node_ & kNarrowMaxNodeId} << 48) | (counter_ & kNarrowMaxCounter);
}

Version Version::FromInode(uint64_t inode, KeyStackVersion keyStackVersion) {
  if (IsWideLayout(ResolveLayout(keyStackVersion))) {
    return Version(static_cast<NodeId>(inode >> 32), inode & 0xFFFFFFFFu);
  }
  return Version(static_cast<NodeId>(inode >> 48), inode & kNarrowMaxCounter);
}

std::ostream& operator<<(std::ostream& stream, const Version& version) { return stream << version.ToString(); }

std::string ExceptionArgumentText(const Version& version) { return version.IsNil() ? "<nil>" : version.ToString(); }
