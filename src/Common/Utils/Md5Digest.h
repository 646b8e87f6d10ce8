#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "Common/Buffers/MemRange.h"

/// An MD5 digest.
using Digest = std::array<uint8_t, 16>;

/// XORs the MD5 digest of the range into the accumulator, so the result over
/// a set of ranges does not depend on their order.
void XorDigestInto(MemRange range, Digest& accumulator);
/// FormatDigest of the MD5 digest of the range.
std::string DigestText(MemRange range);
/// 16 upper-case hexadecimal pairs joined by "-" (47 characters).
std::string FormatDigest(const Digest& digest);
