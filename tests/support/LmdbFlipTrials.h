// Damage for the tests of what reads an LMDB metadata database: random
// bytes of a data file flipped by a seed (each seed a trial of its own, to
// be kept once it has found a fault), and a value changed behind a store's
// back through LMDB alone, which keeps the file sound; the file's bytes read
// and written whole.
//
//   const test_support::FlipTrial trial = test_support::FlipTrial::Parse("m868");
//   WriteFile(dataFile, test_support::FlipBytes(pristine, trial));
//
// Header-only: include it from tests that link KeyStore.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <gtest/gtest.h>

#include "Common/Buffers/MemRange.h"
#include "Common/Tuple/KeyComparator.h"
#include "KeyStore/LMDBStore/LMDBStore.h"

namespace test_support {

inline std::string ReadFile(const boost::filesystem::path& file) {
  std::ifstream in(file.string(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const boost::filesystem::path& file, const std::string& bytes) {
  std::ofstream out(file.string(), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

/// LMDB's page size on the machines the tests run on.
constexpr size_t kLmdbPage = 4096;

/// A trial: its seed, and where its flips land: anywhere in the pages in
/// use, within the two meta pages, which LMDB reads first and trusts most,
/// or within the first 80 bytes of pages in use, their headers and the
/// start of their node offsets. Written "<seed>", "m<seed>" or "h<seed>".
struct FlipTrial {
  enum class Where : char { Anywhere = ' ', MetaPages = 'm', PageHeads = 'h' };
  uint32_t seed = 0;
  Where where = Where::Anywhere;

  static FlipTrial Parse(const std::string& word) {
    FlipTrial trial;
    if (word[0] == 'm' || word[0] == 'h') {
      trial.where = static_cast<Where>(word[0]);
    }
    trial.seed = static_cast<uint32_t>(std::stoul(word.substr(trial.where == Where::Anywhere ? 0 : 1)));
    return trial;
  }
  std::string Text() const {
    return (where == Where::Anywhere ? "" : std::string(1, static_cast<char>(where))) + std::to_string(seed);
  }
};

/// The variable that hands a flip child its trials, "<trial> <trial> ...".
constexpr char kFlipSeedsVariable[] = "ORVIK_TEST_FLIP_SEEDS";

/// The trials of a run: `kept` (those that once found a fault) first, then
/// seeds 1 to `anywhere` anywhere, then seeds 1 to `within` each within the
/// meta pages and within the pages' heads.
inline std::vector<FlipTrial> FlipTrials(std::vector<FlipTrial> kept, uint32_t anywhere, uint32_t within) {
  std::vector<FlipTrial> trials = std::move(kept);
  for (uint32_t seed = 1; seed <= anywhere; ++seed) {
    trials.push_back({seed, FlipTrial::Where::Anywhere});
  }
  for (uint32_t seed = 1; seed <= within; ++seed) {
    trials.push_back({seed, FlipTrial::Where::MetaPages});
    trials.push_back({seed, FlipTrial::Where::PageHeads});
  }
  return trials;
}

/// `trials` as kFlipSeedsVariable hands them to a flip child.
inline std::string FlipTrialList(const std::vector<FlipTrial>& trials) {
  std::string list;
  for (const FlipTrial& trial : trials) {
    list += trial.Text() + " ";
  }
  return list;
}

/// How a link over a damaged file ended, as a flip child reports it.
enum FlipOutcome : uint32_t {
  kServedAsWritten = 1,
  kRefusedAsDamaged = 2,
  kServedChanged = 3,
  kOtherFailure = 4,
  /// Served after reporting the damage for a reset of the local index, as
  /// the host of key-stack version 1 does.
  kReportedForReset = 5,
};

/// Flips 1 to 4 random bytes, each at a random offset of its trial's places
/// (the rest of the file is the zeros of the reserved map, which LMDB never
/// reads), with a random non-zero mask.
inline std::string FlipBytes(std::string bytes, const FlipTrial& trial) {
  std::mt19937 random(trial.seed);
  const size_t used = trial.where == FlipTrial::Where::MetaPages
                          ? 2 * kLmdbPage
                          : (bytes.find_last_not_of('\0') / kLmdbPage + 1) * kLmdbPage;
  const int flips = std::uniform_int_distribution<int>(1, 4)(random);
  for (int flip = 0; flip < flips; ++flip) {
    size_t offset = std::uniform_int_distribution<size_t>(0, used - 1)(random);
    if (trial.where == FlipTrial::Where::PageHeads) {
      offset = offset / kLmdbPage * kLmdbPage + offset % 80;
    }
    const auto mask = static_cast<char>(std::uniform_int_distribution<int>(1, 255)(random));
    bytes[offset] = static_cast<char>(bytes[offset] ^ mask);
  }
  return bytes;
}

/// Changes one byte of the first value holding `text` in the LMDB store of
/// `directory`, keys in `order`: the sixth byte of the text becomes '9', so
/// that the value still decodes. Through LMDB alone, which keeps the file
/// sound and the store's own checksum record as it was.
inline void ChangeAValueBehindTheStoresBack(const boost::filesystem::path& directory,
                                            std::shared_ptr<KeyComparator> order, const std::string& text) {
  LMDBStore store(std::move(order), LMDBStore::kDefaultEnvironmentFlags, nullptr);
  store.Open(directory, PersistentKeyStore::ResourcePolicy::Keep);
  std::string key;
  std::string value;
  for (auto it = store.GetIterator(KeyRange(), nullptr); it->IsValid(); it->MoveNext()) {
    value.assign(reinterpret_cast<const char*>(it->Value().Data()), it->Value().Size());
    if (value.find(text) != std::string::npos) {
      key.assign(reinterpret_cast<const char*>(it->Key().Data()), it->Key().Size());
      break;
    }
  }
  ASSERT_FALSE(key.empty()) << "no value holds " << text;
  value[value.find(text) + 5] = '9';
  store.Put(MemRange(key.data(), key.size()), MemRange(value.data(), value.size()));
}

}  // namespace test_support
