// The shares a user reaches, as access management hands them to the file
// system: the root entry of each share, the keys of that root, and what the
// user's principals may do there. The crypto chains derive every other key
// of a kelsum from these.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <bitset>
#include <optional>
#include <string>
#include <vector>

#include "Common/FileId/FileId.h"
#include "Platform/SecureString.h"

/// The named positions of a permission set; 3 to 7 are unused.
enum class Permission : uint8_t {
  Full = 0,   ///< grants every request
  Read = 1,   ///< entry data, listings, attributes, pinning
  Write = 2,  ///< contents, size, creations, deletions, attributes, owner
};

/// A set of permission values 0 to 7, one bit each.
class Permissions {
 public:
  constexpr Permissions() = default;
  /// Each value sets its bit; values above 7 are not permissions and set
  /// nothing.
  constexpr Permissions(std::initializer_list<uint8_t> values) {
    for (uint8_t value : values) {
      if (value < 8) {
        bits_ |= static_cast<uint8_t>(1u << value);
      }
    }
  }

  // The bit set's own range checks: a position above 7 throws its
  // std::out_of_range for set, reset or test.
  Permissions(Permission permission) : Permissions({permission}) {}
  /// Each position set in turn.
  Permissions(std::initializer_list<Permission> permissions) {
    std::bitset<8> set(bits_);
    for (Permission permission : permissions) {
      set.set(static_cast<uint8_t>(permission));
    }
    bits_ = static_cast<uint8_t>(set.to_ulong());
  }

  /// The set of a stored permissions word: its low eight bits.
  constexpr explicit Permissions(uint64_t word) : bits_(static_cast<uint8_t>(word & 0xFFu)) {}
  static constexpr Permissions FromBits(uint64_t word) { return Permissions(word); }

  /// The union with the other set.
  constexpr Permissions& Merge(const Permissions& other) {
    bits_ |= other.bits_;
    return *this;
  }
  /// The two words are equal.
  constexpr bool Equals(const Permissions& other) const { return bits_ == other.bits_; }
  constexpr bool Has(uint8_t value) const { return value < 8 && (bits_ & (1u << value)) != 0; }
  constexpr uint8_t Bits() const { return bits_; }

  /// Full grants every position; otherwise that position's bit. A position
  /// above 7 throws std::out_of_range.
  bool Has(Permission permission) const {
    return IsFull() || std::bitset<8>(bits_).test(static_cast<uint8_t>(permission));
  }
  /// Clears one position (above 7: std::out_of_range), or every position of
  /// the other set.
  Permissions& Remove(Permission permission) {
    bits_ = static_cast<uint8_t>(std::bitset<8>(bits_).reset(static_cast<uint8_t>(permission)).to_ulong());
    return *this;
  }
  constexpr Permissions& RemoveAll(const Permissions& other) {
    bits_ &= static_cast<uint8_t>(~other.bits_);
    return *this;
  }
  constexpr bool IsEmpty() const { return bits_ == 0; }
  constexpr bool IsFull() const { return (bits_ & 1u) != 0; }
  /// The stored word.
  constexpr uint64_t Value() const { return bits_; }
  /// The other set has Full, or holds every position of this one.
  constexpr bool IsCoveredBy(const Permissions& other) const {
    return other.IsFull() || (bits_ & ~other.bits_) == 0;
  }
  /// Whether this set grants the requested one: what every operation of the
  /// file system asks of the user's access to a share.
  constexpr bool Allows(const Permissions& requested) const { return requested.IsCoveredBy(*this); }
  /// The names of the set positions joined by ", "; empty for the empty set.
  std::string ToString() const {
    static constexpr const char* kNames[8] = {"full", "read", "write", "", "", "", "", ""};
    std::string text;
    for (uint8_t position = 0; position < 8; ++position) {
      if (Has(position)) {
        if (!text.empty()) {
          text += ", ";
        }
        text += kNames[position];
      }
    }
    return text;
  }

  friend constexpr bool operator==(const Permissions&, const Permissions&) = default;

 private:
  uint8_t bits_ = 0;
};

struct ShareAccess {
  /// What one principal of the user may do in the share.
  struct PrincipalPermissions {
    std::array<uint8_t, 16> principalId{};
    Permissions permissions;
  };

  /// The keys of an entry and the user's rights there. The forward key
  /// unwraps the keys of the entries below; the backward key those above.
  struct Access {
    SecureString fwdKey;
    std::optional<SecureString> bwdKey;
    Permissions permissions;
    /// Absent reads as false.
    std::optional<bool> insideAuditDir;
  };

  FileId rootId;
  std::vector<PrincipalPermissions> principals;
  std::optional<std::string> name;
  Access access;
};

using ShareAccessList = std::vector<ShareAccess>;
