// The structure walk of an LMDB store's open: damage that would crash LMDB's
// reader in this process is refused as corruption before a page is mapped
// here, and the refused file is left exactly as it was.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Common/Exceptions.h"
#include "Common/Tuple/TupleComparator.h"
#include "Common/Utils/Md5Digest.h"
#include "KeyStore/Common/DefaultKeyComparator.h"
#include "KeyStore/LMDBStore/LMDBChecksumScan.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "KeyStore/LMDBStore/LMDBStructureCheck.h"
#include "KeyStoreTestSupport.h"
#include "ThrownBy.h"

namespace {

using keystore_test::Bytes;
using keystore_test::GetText;
using keystore_test::TempDir;
using Policy = PersistentKeyStore::ResourcePolicy;

constexpr size_t kPage = 4096;

// Tuple keys in the same order bytewise, so both orders hold them alike.
std::string KeyOf(int n) {
  char name[16];
  std::snprintf(name, sizeof(name), "k%05d", n);
  return keystore_test::TupleBytes({TupleElement(std::string(name))});
}

std::string ReadFile(const boost::filesystem::path& file) {
  std::ifstream in(file.string(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const boost::filesystem::path& file, const std::string& bytes) {
  std::ofstream out(file.string(), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class LMDBStructureCheckTest : public ::testing::TestWithParam<bool> {
 protected:
  std::shared_ptr<KeyComparator> Comparator() const {
    if (GetParam()) {
      return std::make_shared<TupleComparator>();
    }
    return std::make_shared<DefaultKeyComparator>();
  }

  // A store of 2000 entries, several pages deep, closed in order.
  void Fill() {
    LMDBStore store(Comparator(), LMDBStore::kDefaultEnvironmentFlags, nullptr);
    store.Open(Db(), Policy::Keep);
    auto batch = store.CreateWriteBatch();
    for (int n = 0; n < 2000; ++n) {
      batch->Put(Bytes(KeyOf(n)), Bytes(std::string(100, static_cast<char>('a' + n % 26))));
    }
    store.CommitWrites(batch);
  }

  // The open with its structure check fails as damaged, and its corruption
  // handler hears the same.
  void ExpectTheCheckedOpenRefusesTheFile() const {
    std::vector<std::string> heard;
    LMDBStore store(Comparator(), LMDBStore::kDefaultEnvironmentFlags, nullptr);
    store.SetStructureCheckOnOpen(true);
    store.SetCorruptionHandler([&heard](const std::string& text) { heard.push_back(text); });
    EXPECT_EQ(MessageOf<DataCorruptedException>([&] { store.Open(Db(), Policy::Keep); }),
              "The LMDB data file is damaged.");
    EXPECT_EQ(heard, std::vector<std::string>{"The LMDB data file is damaged."});
  }

  boost::filesystem::path Db() const { return dir_.Path() / "db"; }
  boost::filesystem::path DataFile() const { return Db() / "data.mdb"; }

  TempDir dir_;
};

TEST_P(LMDBStructureCheckTest, ASoundFileOpensAndReads) {
  Fill();
  // Children that other tests of this process left to be reaped.
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  EXPECT_EQ(FindLmdbStructureDamage(DataFile(), nullptr).value_or(""), "");
  LMDBStore store(Comparator(), LMDBStore::kDefaultEnvironmentFlags, nullptr);
  store.SetStructureCheckOnOpen(true);
  EXPECT_EQ(store.Open(Db(), Policy::Keep), PersistentKeyStore::OpenResult::Existing);
  EXPECT_EQ(GetText(store, KeyOf(1999)), std::string(100, static_cast<char>('a' + 1999 % 26)));
  // The checking processes were waited for: none is left to be reaped.
  EXPECT_LE(::waitpid(-1, nullptr, WNOHANG), 0);
}

TEST_P(LMDBStructureCheckTest, ASoundFileOfLargeValuesAndFreedPagesPasses) {
  // Values on overflow pages, and many commits that replace and delete
  // entries, so that the free-page lists hold pages of both kinds: the walk
  // of every page finds nothing in a sound file.
  Fill();
  {
    LMDBStore store(Comparator(), LMDBStore::kDefaultEnvironmentFlags, nullptr);
    store.Open(Db(), Policy::Keep);
    for (int round = 0; round < 60; ++round) {
      auto batch = store.CreateWriteBatch();
      for (int n = round * 30; n < round * 30 + 30; ++n) {
        if (n % 3 == 0) {
          batch->Delete(Bytes(KeyOf(n)));
        } else {
          batch->Put(Bytes(KeyOf(n)),
                     Bytes(std::string(n % 7 == 0 ? 9000 + n : 150, static_cast<char>('a' + round % 26))));
        }
      }
      store.CommitWrites(batch);
    }
  }
  EXPECT_EQ(FindLmdbStructureDamage(DataFile(), nullptr).value_or(""), "");
  LMDBStore store(Comparator(), LMDBStore::kDefaultEnvironmentFlags, nullptr);
  store.SetStructureCheckOnOpen(true);
  EXPECT_EQ(store.Open(Db(), Policy::Keep), PersistentKeyStore::OpenResult::Existing);
  EXPECT_EQ(GetText(store, KeyOf(7)).size(), 9007u);
}

TEST_P(LMDBStructureCheckTest, DamageIsRefusedBeforeAnyPageIsReadAndTheFileIsKept) {
  struct Case {
    const char* name;
    size_t offset;  // from the first page after the two meta pages
    std::string bytes;
  };
  const Case cases[] = {
      {"every data page overwritten", 0, std::string(64 * kPage, '\x5a')},
      {"a page header zeroed", 3 * kPage, std::string(16, '\0')},
      {"page numbers in a branch set to all ones", 0, std::string(kPage, '\xff')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boost::filesystem::remove_all(Db());
    Fill();
    std::string bytes = ReadFile(DataFile());
    ASSERT_GT(bytes.size(), 2 * kPage + c.offset + c.bytes.size());
    bytes.replace(2 * kPage + c.offset, c.bytes.size(), c.bytes);
    WriteFile(DataFile(), bytes);

    ExpectTheCheckedOpenRefusesTheFile();
    const std::optional<std::string> damage = FindLmdbStructureDamage(DataFile(), nullptr);
    ASSERT_TRUE(damage.has_value());
    EXPECT_FALSE(damage->empty());
    EXPECT_EQ(ReadFile(DataFile()), bytes);
  }
}

// Byte positions in LMDB's layout (data version 1) that the cases below
// change.
constexpr size_t kMetaTransaction = 16 + 24 + 2 * 48 + 8;
constexpr uint16_t kLeafPage = 0x02;

template <typename T>
T ReadAt(const std::string& bytes, size_t at) {
  T value;
  std::memcpy(&value, bytes.data() + at, sizeof(value));
  return value;
}

template <typename T>
void WriteAt(std::string& bytes, size_t at, T value) {
  std::memcpy(bytes.data() + at, &value, sizeof(value));
}

// The node that lies lowest, right below a neighbour, in the first leaf page
// of the file that does not hold `apart` (a page a later transaction
// replaced is free, and no reader meets it).
struct LowestLeafNode {
  size_t nodeAt = 0;
  int key = -1;
};

LowestLeafNode FindLowestLeafNode(const std::string& bytes, const std::string& apart) {
  for (size_t page = 2; (page + 1) * kPage <= bytes.size(); ++page) {
    const size_t start = page * kPage;
    if (ReadAt<uint64_t>(bytes, start) != page || ReadAt<uint16_t>(bytes, start + 10) != kLeafPage ||
        bytes.substr(start, kPage).find(apart) != std::string::npos) {
      continue;
    }
    const uint16_t lower = ReadAt<uint16_t>(bytes, start + 12);
    uint16_t lowest = UINT16_MAX;
    for (size_t at = start + 16; at < start + lower; at += 2) {
      lowest = std::min(lowest, ReadAt<uint16_t>(bytes, at));
    }
    const size_t nodeAt = start + lowest;
    const std::string key = bytes.substr(nodeAt + 8, ReadAt<uint16_t>(bytes, nodeAt + 6));
    for (int n = 0; n < 2000; ++n) {
      if (KeyOf(n) == key) {
        return {nodeAt, n};
      }
    }
  }
  return {};
}

TEST_P(LMDBStructureCheckTest, DamageThatOnlyLmdbsWriterOrItsLockedReaderMeetsIsRefused) {
  // Damage that leaves every page inside its bounds and every entry readable
  // in order, so that a walk of the trees as a reader without the lock file
  // reads them meets nothing; the store reads and writes otherwise.
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    const char* finding;
  };
  const Case cases[] = {
      // Deleting the key frees the value's length, and with it the head of
      // the node beside it: the writer's next insert there overwrites that
      // node's header, and what it later moves and copies by that header's
      // sizes reaches far past the page.
      {"a value made longer, over the node beside it",
       [](std::string& bytes) {
         const LowestLeafNode node = FindLowestLeafNode(bytes, KeyOf(5));
         ASSERT_GE(node.key, 0);
         WriteAt<uint16_t>(bytes, node.nodeAt, ReadAt<uint16_t>(bytes, node.nodeAt) + 16);
       },
       "the database has nodes that overlap"},
      // A store opened with its lock file reads the trees of the meta page
      // the transaction's number names: the older one, whose pages the walk
      // left unread (here a value the newest transaction replaced).
      {"the newest transaction's number of the other meta page",
       [](std::string& bytes) {
         const bool second =
             ReadAt<uint64_t>(bytes, kMetaTransaction) < ReadAt<uint64_t>(bytes, kPage + kMetaTransaction);
         const size_t at = (second ? kPage : 0) + kMetaTransaction;
         WriteAt<uint64_t>(bytes, at, ReadAt<uint64_t>(bytes, at) + 1);
       },
       "the newest meta page names a transaction of the other meta page"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boost::filesystem::remove_all(Db());
    Fill();
    {
      // A second transaction, so that the older meta page names trees of
      // its own.
      LMDBStore store(Comparator(), LMDBStore::kDefaultEnvironmentFlags, nullptr);
      store.Open(Db(), Policy::Keep);
      store.Put(Bytes(KeyOf(5)), Bytes("replaced"));
    }
    std::string bytes = ReadFile(DataFile());
    ASSERT_EQ(FindLmdbStructureDamage(DataFile(), nullptr).value_or(""), "");
    c.damage(bytes);
    WriteFile(DataFile(), bytes);

    EXPECT_THAT(FindLmdbStructureDamage(DataFile(), nullptr).value_or("sound"), ::testing::HasSubstr(c.finding));
    ExpectTheCheckedOpenRefusesTheFile();
    EXPECT_EQ(ReadFile(DataFile()), bytes);
  }
}

TEST_P(LMDBStructureCheckTest, AnOrderThatThrowsIsDamageAndTheCheckingProcessNeverComesBack) {
  // A key order throws on keys it cannot decode. The exception must end the
  // checking process as a finding: unwound out of it, the child would go on
  // as a copy of this process, and this one would wait for it for ever.
  Fill();
  const pid_t self = ::getpid();
  std::optional<std::string> damage;
  try {
    damage = FindLmdbStructureDamage(
        DataFile(), [](const MDB_val*, const MDB_val*) -> int { throw std::runtime_error("undecodable key"); });
  } catch (...) {
    if (::getpid() != self) {
      // The child came back: ending it here lets the parent see the fault.
      ::_exit(7);
    }
    throw;
  }
  ASSERT_EQ(::getpid(), self);
  ASSERT_TRUE(damage.has_value());
  EXPECT_EQ(*damage, "a key cannot be ordered");
  EXPECT_LE(::waitpid(-1, nullptr, WNOHANG), 0);
}

TEST_P(LMDBStructureCheckTest, AChecksumScanReadsTheStoreAsItStoodWhileTheStoreGoesOn) {
  Fill();
  LMDBStore store(Comparator(), LMDBStore::kDefaultEnvironmentFlags, nullptr);
  store.Open(Db(), Policy::Keep);
  std::unique_ptr<LmdbChecksumScan> scan = store.StartChecksumScan(KeyOf(100), KeyOf(1099), KeyOf(5));
  // Every entry the scan folds in is changed or gone before it is read, and
  // the map grows, which moves this process's map of the file.
  for (int round = 0; round < 4; ++round) {
    auto batch = store.CreateWriteBatch();
    for (int n = 0; n < 2000; ++n) {
      if (n % 2 == 0) {
        batch->Delete(Bytes(KeyOf(n)));
      } else {
        batch->Put(Bytes(KeyOf(n)), Bytes(std::string(3000, 'z')));
      }
    }
    store.CommitWrites(batch);
  }
  Digest expected{};
  for (int n = 100; n < 1100; ++n) {
    const std::string key = KeyOf(n);
    const std::string value(100, static_cast<char>('a' + n % 26));
    XorDigestInto(MemRange(key.data(), key.size()), expected);
    XorDigestInto(MemRange(value.data(), value.size()), expected);
  }
  const std::optional<LmdbChecksumScanResult> result = scan->Wait();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->entries, 1000u);
  EXPECT_EQ(result->checksum, expected);
  EXPECT_EQ(result->record, std::string(100, static_cast<char>('a' + 5 % 26)));
  // A stop asked for after the child has ended finds nobody to tell, and
  // no signal for it ends this process.
  scan->Cancel();
  scan.reset();
  // No child is left behind, and the store goes on.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(GetText(store, KeyOf(101)), std::string(3000, 'z'));

  // A scan dropped unread is waited for; a missing record reads as none.
  std::unique_ptr<LmdbChecksumScan> dropped = store.StartChecksumScan(KeyOf(0), KeyOf(1999), KeyOf(0));
  dropped.reset();
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  const std::optional<LmdbChecksumScanResult> none =
      store.StartChecksumScan(KeyOf(0), KeyOf(1999), KeyOf(0))->Wait();
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->record.has_value());
  EXPECT_EQ(none->entries, 1000u);
}

TEST_P(LMDBStructureCheckTest, AChecksumScanLeavesTheRecordOutAndEmptyBoundsAreTheEndsOfTheStore) {
  Fill();
  LMDBStore store(Comparator(), LMDBStore::kDefaultEnvironmentFlags, nullptr);
  store.Open(Db(), Policy::Keep);
  const auto expected = [](int first, int last, int record) {
    Digest sum{};
    for (int n = first; n <= last; ++n) {
      if (n == record) {
        continue;
      }
      const std::string key = KeyOf(n);
      const std::string value(100, static_cast<char>('a' + n % 26));
      XorDigestInto(MemRange(key.data(), key.size()), sum);
      XorDigestInto(MemRange(value.data(), value.size()), sum);
    }
    return sum;
  };
  struct Case {
    std::string first;
    std::string last;
    int from;
    int to;
  };
  const Case cases[] = {
      {"", "", 0, 1999},
      {KeyOf(1000), "", 1000, 1999},
      {"", KeyOf(1600), 0, 1600},
      {KeyOf(1400), KeyOf(1600), 1400, 1600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " to " + std::to_string(c.to));
    const std::optional<LmdbChecksumScanResult> result =
        store.StartChecksumScan(c.first, c.last, KeyOf(1500))->Wait();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->entries, static_cast<uint64_t>(c.to - c.from));
    EXPECT_EQ(result->checksum, expected(c.from, c.to, 1500));
    EXPECT_EQ(result->record, std::string(100, static_cast<char>('a' + 1500 % 26)));
  }
}

INSTANTIATE_TEST_SUITE_P(Orders, LMDBStructureCheckTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("TupleOrder") : std::string("ByteOrder");
                         });

}  // namespace
