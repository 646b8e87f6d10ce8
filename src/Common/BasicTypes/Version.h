// A Version names one change in a kelsum: the node that made it and that
// node's own change counter. How it is serialised and packed into 64 bits
// depends on the id layout of the current key-stack version (narrow below
// KeyStackV3, wide from it on), read when each operation runs.
#pragma once

#include <compare>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "Common/Buffers/MemRange.h"
#include "Common/Kelsum/KelsumVersion.h"

class BasicMutableBuffer;
class MutableBuffer;

/// An unsigned 32-bit node number; node ids order as unsigned numbers.
using NodeId = uint32_t;

/// Node 0 is the hub.
inline constexpr NodeId HubNodeId = 0;

// Width helpers of the id layouts. The forms without argument use the
// current key-stack version. All are cheap and allocate nothing.

/// Serialised counter width: 6 bytes (narrow) or 8 bytes (wide).
uint16_t GetVersionCounterSize(KeyStackVersion keyStackVersion);
uint16_t GetVersionCounterSize();
/// Serialised node id width: 2 bytes (narrow) or 4 bytes (wide).
uint16_t GetNodeIdSize(KeyStackVersion keyStackVersion);
uint16_t GetNodeIdSize();
/// The largest counter of the current layout: 2^48 - 1 or 2^64 - 1.
uint64_t GetMaxVersionCounter();
/// The largest node id of the current layout: 0xFFFF or 0xFFFFFFFF.
NodeId GetMaxNodeId();
/// The largest node id that may be assigned to a node: 100 below
/// GetMaxNodeId; the ids above are reserved.
NodeId GetMaxAssignableNodeId();

/// A change identifier: a 64-bit counter and the 32-bit id of the node that
/// made the change. Text "<node>:<counter>" in decimal. Ordered by node id,
/// then counter. A plain value; nothing checks it against the layout's limits
/// when it is built or parsed: serialising and packing cut silently.
class Version {
 public:
  /// The nil Version: counter 0, node 0.
  constexpr Version() = default;
  constexpr Version(NodeId node, uint64_t counter) : counter_(counter), node_(node) {}

  static const Version Nil;

  constexpr uint64_t GetCounter() const { return counter_; }
  constexpr void SetCounter(uint64_t counter) { counter_ = counter; }
  constexpr NodeId GetNodeId() const { return node_; }
  constexpr void SetNodeId(NodeId node) { node_ = node; }

  /// {counter 0, node}.
  static Version Min(NodeId node);
  /// {GetMaxVersionCounter(), node}.
  static Version Max(NodeId node);

  /// The Version with the counter raised by step, same node. Throws
  /// VersionError "The new value would exceed the maximum allowed" when the
  /// result would exceed GetMaxVersionCounter().
  Version operator+(uint64_t step) const;
  /// The Version with the counter lowered by step, same node. Throws
  /// VersionError "The value cannot be negative." when step > counter.
  Version operator-(uint64_t step) const;

  constexpr bool IsNil() const { return counter_ == 0 && node_ == 0; }
  /// True when the counter fits 48 bits or the current layout is wide.
  bool IsCounterInRange() const;

  /// "<node>:<counter>" in decimal; the nil Version reads "0:0".
  std::string ToString() const;
  /// Parses "<node>:<counter>": leading white space before the node and
  /// trailing white space after the counter are allowed, nothing else but
  /// decimal digits. Throws InvalidArgumentException "Invalid Version: "
  /// followed by the whole text.
  static Version FromString(std::string_view text);

  /// 8 (narrow) or 12 (wide) bytes, for the given or the current layout.
  static uint16_t GetSerializedSize();
  static uint16_t GetSerializedSize(KeyStackVersion keyStackVersion);

  /// Writes the serialised form in the current layout at position:
  ///   counter: 6 (narrow) or 8 (wide) bytes, little-endian, low bytes first
  ///   node id: 2 (narrow) or 4 (wide) bytes, little-endian
  /// An owning buffer grows to position + size when smaller; bytes before
  /// position are left as they are; a fixed buffer that is too small throws
  /// the buffer's own error and is not written. Returns the position behind
  /// the written bytes.
  uint64_t Serialize(BasicMutableBuffer* buffer, uint64_t position) const;

  /// Reads the serialised form with the widths of the current layout, or of
  /// the key-stack version that wrote it. Bytes behind it are ignored.
  /// Throws as DeserializeInternal.
  static Version Deserialize(const MemRange& range);
  static Version Deserialize(const MemRange& range, KeyStackVersion keyStackVersion);
  /// Reads a little-endian counter of counterWidth bytes and a node id of
  /// nodeWidth bytes (at most 8 and 4). Throws SerializationException "Unable
  /// to deserialize Version" with the range's size and the needed size when
  /// the range is shorter than counterWidth + nodeWidth.
  static Version DeserializeInternal(const MemRange& range, uint16_t counterWidth, uint16_t nodeWidth);

  /// A new buffer of exactly GetSerializedSize() bytes holding the
  /// serialised form.
  MutableBuffer ToBuffer() const;
  /// The first 8 bytes of the serialised form as a little-endian number:
  /// node << 48 | counter (narrow), the counter alone (wide).
  uint64_t ToPackedU64() const;

  /// The 64-bit packing in the current layout: node in the top 16 bits and
  /// the low 48 bits of the counter (narrow), or node in the top 32 bits and
  /// the low 32 bits of the counter (wide). Bits that do not fit are dropped.
  uint64_t ToInode() const;
  /// The inverse of ToInode in the layout of keyStackVersion;
  /// KeyStackUnknown means the current one.
  static Version FromInode(uint64_t inode, KeyStackVersion keyStackVersion);

  friend constexpr bool operator==(const Version&, const Version&) = default;
  friend constexpr std::strong_ordering operator<=>(const Version& a, const Version& b) {
    if (auto order = a.node_ <=> b.node_; order != 0) {
      return order;
    }
    return a.counter_ <=> b.counter_;
  }

 private:
  uint64_t counter_ = 0;
  NodeId node_ = 0;
};

inline constexpr Version Version::Nil{};

/// Writes ToString().
std::ostream& operator<<(std::ostream& stream, const Version& version);

/// The text of a Version as an extra value of a wrapped exception: "<nil>"
/// for the nil Version, else its text form.
std::string ExceptionArgumentText(const Version& version);
