// The shares a user reaches, as access management hands them to the file
// system: the root entry of each share, the keys of that root, and what the
// user's principals may do there. The crypto chains derive every other key
// of a kelsum from these.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "Common/FileId/FileId.h"
#include "Platform/SecureString.h"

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

  /// The set of a stored permissions word: its low eight bits.
  static constexpr Permissions FromBits(uint64_t word) {
    Permissions permissions;
    permissions.bits_ = static_cast<uint8_t>(word & 0xFFu);
    return permissions;
  }

  /// The union with the other set.
  constexpr Permissions& Merge(const Permissions& other) {
    bits_ |= other.bits_;
    return *this;
  }
  constexpr bool Has(uint8_t value) const { return value < 8 && (bits_ & (1u << value)) != 0; }
  constexpr uint8_t Bits() const { return bits_; }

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
