// How one stored setting looks in the kelsum's metadata store.
//
// Setting key, five elements (fixed-size element encoding):
//
//   #  element     kind                content
//   0  marker      u8                  7
//   1  encryption  u8                  the definition's encryption, 1 to 5
//   2  node        u32                 the node the value belongs to; 0 = global
//   3  target      string / __empty__  the target; "System" is written __empty__
//   4  name        string              the name
//
// Keys order element by element, so the settings of one encryption kind lie
// together, inside them those of one node, inside those those of one target
// ("System" first, since __empty__ orders before every string).
//
// Stored value by encryption kind: Client and Common hold two strings (the
// cipher text of the encoded value tuple, then the IV); Server and None hold
// the value tuple; Hidden holds one blob per RSA-encrypted chunk.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "Common/BasicTypes/Version.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/Tuple.h"
#include "ConfigManager/Settings/SettingDefinition.h"
#include "KeyStore/Common/KeyRangeQuery.h"

namespace Config {

/// The target whose settings hold for every target.
inline constexpr const char* kSystemTarget = "System";

/// Static helpers only; stateless, any thread. Keys and range bounds cost one
/// allocation each.
class ConfigKeyValueHelper {
 public:
  using Encryption = SettingDefinition::Encryption;

  /// The configuration-key marker, element 0 of every setting key.
  static constexpr uint8_t kConfigKeyMarker = 7;

  /// The key of (encryption, node, target, name). Throws the
  /// InternalErrorException of SerializeEncryption before allocating.
  static Tuple MakeSettingKey(Encryption encryption, NodeId node, const std::string& target,
                              const std::string& name);

  /// The key byte of a kind from 1 to 5; any other value throws
  /// InternalErrorException "Invalid setting encryption <value>".
  static uint8_t SerializeEncryption(Encryption encryption);
  /// The kind of a key byte from 1 to 5; any other byte throws
  /// InternalErrorException "Invalid config scope <byte>".
  static Encryption DeserializeEncryption(uint8_t byte);

  // Key readers: they copy only the element they return. A key too short
  // fails in ConstTuple::Get.
  static Encryption GetEncryption(const ConstTuple& key);
  static NodeId GetNodeId(const ConstTuple& key);
  /// Element 3; __empty__ reads as "System".
  static std::string GetTarget(const ConstTuple& key);
  static std::string GetName(const ConstTuple& key);

  // Key ranges: a prefix followed once by __min__ (lower bound) and once by
  // __max__ (upper bound), so exactly the keys starting with the prefix.

  /// (7): every stored setting.
  static MutableBufferPair AllSettingsRange();
  /// (7, e): every setting of one kind.
  static MutableBufferPair EncryptionRange(Encryption encryption);
  /// (7, e, node): every setting of one kind and node.
  static MutableBufferPair NodeRange(Encryption encryption, NodeId node);
  /// (7, e, node, target): every setting of one target ("System" as __empty__).
  static MutableBufferPair TargetRange(Encryption encryption, NodeId node, const std::string& target);

  /// A read of the live data from the range's first to its last key.
  static KeyRangeQuery RangeQuery(const MutableBufferPair& range);
  /// A read of exactly one key.
  static KeyRangeQuery KeyQuery(const ConstTuple& key);

  /// fullName + ": " + the value text, or "<encrypted>" instead of the value
  /// text when `mask` is set.
  static std::string FormatSettingText(const std::string& fullName, bool mask, const Setting& setting);

  /// One string element per entry, in order; an empty list gives an empty
  /// tuple.
  static Tuple MakeStringListTuple(const std::vector<std::string>& texts);
  static Tuple MakeStringListTuple(std::initializer_list<std::string> texts);
};

}  // namespace Config
