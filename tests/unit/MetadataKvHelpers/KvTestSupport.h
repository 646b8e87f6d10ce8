// What the record-helper tests share: the hex text of encoded bytes, and
// scopes that set the process-wide key-stack and kelsum versions for one test.
#pragma once

#include <string>
#include <string_view>

#include "Common/Kelsum/KelsumCapabilities.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/TupleComparator.h"
#include "Common/Utils/TextUtils.h"

namespace KvHelpersTest {

inline std::string Hex(const ConstTuple& tuple) {
  return ToHexUpper(std::string_view(tuple.Data(), tuple.DataSize()));
}

/// The raw bytes of a hex text (upper or lower case, blanks ignored).
inline std::string FromHex(std::string_view hex) {
  std::string bytes;
  std::string digits;
  for (char c : hex) {
    if (c != ' ') {
      digits.push_back(c);
    }
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

/// Whether the key lies in the range (both ends included) under both key
/// orders of the stores, case-sensitive and not.
inline bool Within(const ConstTuple& key, const MutableBufferPair& range) {
  const TupleComparator caseSensitive;
  const TupleIComparator caseInsensitive;
  for (const KeyComparator* order :
       {static_cast<const KeyComparator*>(&caseSensitive), static_cast<const KeyComparator*>(&caseInsensitive)}) {
    if (order->Compare(range.first.GetRange(), key.GetRange()) > 0 ||
        order->Compare(key.GetRange(), range.second.GetRange()) > 0) {
      return false;
    }
  }
  return true;
}

/// Wide ids (64-bit counters, 32-bit nodes) for the life of the scope.
class KeyStackScope {
 public:
  explicit KeyStackScope(KeyStackVersion version = KeyStackV3)
      : previous_(CurrentKeyStackVersion().exchange(version)) {}
  ~KeyStackScope() { CurrentKeyStackVersion().store(previous_); }
  KeyStackScope(const KeyStackScope&) = delete;
  KeyStackScope& operator=(const KeyStackScope&) = delete;

 private:
  KeyStackVersion previous_;
};

/// The process's kelsum version for the life of the scope.
class KelsumScope {
 public:
  explicit KelsumScope(KelsumVersion version) : previous_(GetKelsumContext()) {
    GetKelsumContext() = KelsumContext(version);
  }
  ~KelsumScope() { GetKelsumContext() = previous_; }
  KelsumScope(const KelsumScope&) = delete;
  KelsumScope& operator=(const KelsumScope&) = delete;

 private:
  KelsumContext previous_;
};

}  // namespace KvHelpersTest
