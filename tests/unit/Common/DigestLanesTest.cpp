#include "Common/Utils/DigestLanes.h"

#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace CommonInternal {

// Test names carry the kernel already; gtest would print its bytes.
void PrintTo(const DigestLaneKernel& kernel, std::ostream* out) { *out << kernel.name; }

}  // namespace CommonInternal

namespace {

using CommonInternal::AvailableDigestLaneKernels;
using CommonInternal::DigestLaneKernel;

// Bytes that differ per range and per position, so a lane that picks up a
// neighbour's word or a wrong padding shows in the digest.
std::string Bytes(size_t size, size_t seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>((i * 131 + seed * 7 + 1) & 0xff);
  }
  return bytes;
}

std::string RandomBytes(size_t size, std::mt19937& random) {
  std::string bytes(size, '\0');
  for (char& byte : bytes) {
    byte = static_cast<char>(random() & 0xff);
  }
  return bytes;
}

MemRange View(const std::string& bytes) { return MemRange(bytes.data(), bytes.size()); }

// The reference: OpenSSL's MD5 of each range, XOR-ed.
Digest Expected(const std::vector<std::string>& ranges) {
  Digest sum{};
  for (const std::string& range : ranges) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(range.data(), range.size(), digest, &length, EVP_md5(), nullptr), 1);
    EXPECT_EQ(length, sum.size());
    for (size_t i = 0; i < sum.size(); ++i) {
      sum[i] ^= digest[i];
    }
  }
  return sum;
}

Digest Lanes(DigestLanes& lanes, const std::vector<std::string>& ranges) {
  Digest sum{};
  for (const std::string& range : ranges) {
    lanes.Add(View(range), sum);
  }
  lanes.Finish(sum);
  return sum;
}

// Every kernel this processor runs, so that the portable ones stay correct
// on a machine that would pick a wider one.
class DigestLanesTest : public ::testing::TestWithParam<DigestLaneKernel> {
 protected:
  DigestLanes lanes_{GetParam()};
};

std::string KernelName(const ::testing::TestParamInfo<DigestLaneKernel>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Kernels, DigestLanesTest, ::testing::ValuesIn(AvailableDigestLaneKernels()), KernelName);

TEST_P(DigestLanesTest, EachLengthGivesTheDigestOfItsBytes) {
  // Every length up to past the longest the lanes take: the padding
  // boundaries at 55/56, 119/120 and 183/184 bytes and the hand-over at
  // 247/248.
  for (size_t size = 0; size <= 300; ++size) {
    SCOPED_TRACE(size);
    const std::vector<std::string> one = {Bytes(size, size)};
    EXPECT_EQ(Lanes(lanes_, one), Expected(one));
  }
}

TEST_P(DigestLanesTest, EveryLaneOfFullAndPartRunsDigestsRandomBytes) {
  // Per length a full run and a part of one, so that each lane position is
  // filled, and the lanes past the part hold the earlier run's messages.
  std::mt19937 random(20261218);
  for (size_t size = 0; size <= 200; ++size) {
    SCOPED_TRACE(size);
    std::vector<std::string> ranges;
    for (size_t i = 0; i < DigestLanes::kLanes + 5; ++i) {
      ranges.push_back(RandomBytes(size, random));
    }
    EXPECT_EQ(Lanes(lanes_, ranges), Expected(ranges));
  }
  // Lengths at random in one pass: each message lands where a message of
  // another length lay before, whose bytes must not leak into the padding.
  std::vector<std::string> mixed;
  for (size_t i = 0; i < 2000; ++i) {
    mixed.push_back(RandomBytes(random() % 260, random));
  }
  EXPECT_EQ(Lanes(lanes_, mixed), Expected(mixed));
}

TEST_P(DigestLanesTest, KnownDigest) {
  EXPECT_EQ(FormatDigest(Lanes(lanes_, {"abc"})), "90-01-50-98-3C-D2-4F-B0-D6-96-3F-7D-28-E1-7F-72");
  // Equal ranges cancel out in pairs.
  EXPECT_EQ(Lanes(lanes_, {"abc", "abc"}), Digest{});
}

TEST_P(DigestLanesTest, ManyRangesOfMixedLengthsXorLikeOneDigestEach) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
  };
  std::vector<Case> cases = {
      {"one lane short of a run", {}},
      {"a full run", {}},
      {"a full run and one more", {}},
      {"every block count mixed", {}},
  };
  for (size_t i = 0; i < DigestLanes::kLanes + 1; ++i) {
    if (i + 1 < DigestLanes::kLanes) {
      cases[0].sizes.push_back(40 + i);
    }
    if (i < DigestLanes::kLanes) {
      cases[1].sizes.push_back(40 + i);
    }
    cases[2].sizes.push_back(40 + i);
  }
  for (size_t i = 0; i < 150; ++i) {
    cases.back().sizes.push_back((i * 37) % 280);
  }
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    std::vector<std::string> ranges;
    for (size_t i = 0; i < test.sizes.size(); ++i) {
      ranges.push_back(Bytes(test.sizes[i], i));
    }
    EXPECT_EQ(Lanes(lanes_, ranges), Expected(ranges));
  }
}

TEST_P(DigestLanesTest, ReusedAfterFinishStartsEmpty) {
  const std::vector<std::string> first = {Bytes(10, 1), Bytes(70, 2), Bytes(10, 3)};
  const std::vector<std::string> second = {Bytes(20, 4)};
  EXPECT_EQ(Lanes(lanes_, first), Expected(first));
  EXPECT_EQ(Lanes(lanes_, second), Expected(second));
}

TEST(DigestLaneKernelsTest, PortableKernelIsAlwaysOfferedLast) {
  const std::vector<DigestLaneKernel>& kernels = AvailableDigestLaneKernels();
  ASSERT_FALSE(kernels.empty());
  EXPECT_STREQ(kernels.back().name, "generic");
  for (size_t i = 0; i + 1 < kernels.size(); ++i) {
    EXPECT_STRNE(kernels[i].name, "generic");
  }
}

}  // namespace
