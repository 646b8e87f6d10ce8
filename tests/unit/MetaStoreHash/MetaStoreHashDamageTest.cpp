// Random damage to a real metadata file, left by an orderly close or by a
// stop without one: every trial either opens with each value as written or
// is refused as damaged at open. None crashes the process (LMDB has no page
// checksums: the structure walk of the open finds what would crash its
// reader) and none serves a changed value (the check also covers a file
// that was closed in order).
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>
#include <lmdb.h>

#include "Common/Buffers/MutableBuffer.h"
#include "Common/Exceptions.h"
#include "Common/Tuple/TupleComparator.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "TempDir.h"
#include "unit/MetaStoreHash/HashTestSupport.h"

namespace {

using MetaStoreCommonTest::T;
using MetaStoreHashTest::Finding;
using MetaStoreHashTest::HashChain;
using Policy = PersistentKeyStore::ResourcePolicy;

constexpr int kKeys = 300;
constexpr uint32_t kSeed = 20261220;

// What the corruption handler throws, as the start-up guard's does.
struct Refused {};

BoxedKey LastCommitKey() { return BoxedKey(BoxedIndex::GcTime, T(std::string("last"))); }

// Values of mixed sizes, a few of them larger than a page.
std::string ValueOf(int key, std::mt19937& random) {
  const size_t size = key % 100 == 7 ? 9000 : 20 + random() % 400;
  std::string value(size, '\0');
  for (char& c : value) {
    c = static_cast<char>('a' + random() % 26);
  }
  return value;
}

std::shared_ptr<LMDBStore> MakeStore() {
  return std::make_shared<LMDBStore>(std::make_shared<TupleComparator>(), LMDBStore::kDefaultEnvironmentFlags,
                                     nullptr);
}

// The pages the data file uses, as its meta page names them.
uint64_t UsedBytes(const boost::filesystem::path& directory) {
  MDB_env* environment = nullptr;
  EXPECT_EQ(mdb_env_create(&environment), 0);
  EXPECT_EQ(mdb_env_open(environment, (directory / "data.mdb").c_str(), MDB_RDONLY | MDB_NOLOCK | MDB_NOSUBDIR, 0),
            0);
  MDB_envinfo info{};
  MDB_stat stat{};
  mdb_env_info(environment, &info);
  mdb_env_stat(environment, &stat);
  mdb_env_close(environment);
  return (static_cast<uint64_t>(info.me_last_pgno) + 1) * stat.ms_psize;
}

void XorByte(const boost::filesystem::path& file, uint64_t offset, uint8_t mask) {
  const int fd = ::open(file.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  uint8_t byte = 0;
  ASSERT_EQ(::pread(fd, &byte, 1, static_cast<off_t>(offset)), 1);
  byte ^= mask;
  ASSERT_EQ(::pwrite(fd, &byte, 1, static_cast<off_t>(offset)), 1);
  ::close(fd);
}

enum class Damage { Flip, Truncate, Empty };
enum class Outcome { OpenedUnchanged, Refused };

class DamagedMetadataFileTest : public ::testing::Test {
 protected:
  // Writes the keys in commits of 50, then one commit of a key the
  // comparison leaves out: a flip in a meta page's transaction id makes
  // LMDB take the commit before the last, which must not count as a change.
  // Returns the data as written, the checksum record left out.
  MetaStoreTest::KeySpace Write(const boost::filesystem::path& directory, bool orderlyClose) {
    std::shared_ptr<LMDBStore> store = MakeStore();
    store->Open(directory, Policy::Keep);
    std::vector<Finding> findings;
    MetaStoreTest::KeySpace written;
    {
      HashChain chain(store, MetaStoreHashTest::ParamsRecording(findings, true));
      chain.hash.Open();
      for (int first = 0; first < kKeys; first += 50) {
        MetaStoreUpdates set;
        for (int key = first; key < first + 50; ++key) {
          set.AddPut(MetaStoreTest::AppKey("k" + std::to_string(key)), BoxedValue(T(ValueOf(key, random_))));
        }
        chain.Commit(set);
      }
      written = Data(*store);
      MetaStoreUpdates last;
      last.AddPut(LastCommitKey(), BoxedValue(T(std::string("x"))));
      chain.Commit(last);
      if (orderlyClose) {
        chain.hash.Close();
      }
    }
    store->Close();
    EXPECT_TRUE(findings.empty());
    return written;
  }

  static MetaStoreTest::KeySpace Data(KeyStore& store) {
    MetaStoreTest::KeySpace space = MetaStoreTest::ReadKeySpace(store);
    space.erase(MetaStoreTest::BytesOf(MetaStoreHashTest::RecordKey().GetBoxedTuple()));
    space.erase(MetaStoreTest::BytesOf(LastCommitKey().GetBoxedTuple()));
    return space;
  }

  // Opens as a link does, with both checks; a store that opens must read
  // back what was written, by walking it and by looking up every key.
  Outcome Reopen(const boost::filesystem::path& directory, const MetaStoreTest::KeySpace& written) {
    std::vector<std::string> heard;
    std::shared_ptr<LMDBStore> store = MakeStore();
    store->SetStructureCheckOnOpen(true);
    store->SetCorruptionHandler([&heard](const std::string& text) { heard.push_back(text); });
    try {
      store->Open(directory, Policy::Keep);
    } catch (const DataCorruptedException&) {
      EXPECT_EQ(heard.size(), 1u);
      return Outcome::Refused;
    }
    MetaStoreHashParams params;
    params.verifyCleanRecord = true;
    params.creator.version = ExecutableVersion::SemVer(1, 25, 0);
    params.corruptionHandler = [&heard](KeyStoreCorruptionError, const std::string& text) {
      heard.push_back(text);
      throw Refused();
    };
    HashChain chain(store, std::move(params));
    try {
      chain.hash.Open();
    } catch (const Refused&) {
      return Outcome::Refused;
    }
    EXPECT_TRUE(heard.empty()) << heard.front();
    EXPECT_EQ(Data(*store), written);
    MutableBuffer buffer;
    for (const auto& [key, value] : written) {
      const MemRange got = store->Get(MemRange(key.data(), key.size()), &buffer, nullptr);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.Data()), got.Size()), value);
    }
    chain.hash.Close();
    return Outcome::OpenedUnchanged;
  }

  TempDir dir_;
  std::mt19937 random_{kSeed};
};

}  // namespace

TEST_F(DamagedMetadataFileTest, EachDamagedFileOpensUnchangedOrIsRefused) {
  struct Case {
    const char* name;
    Damage damage;
    bool orderlyClose;
    int trials;
  };
  const Case cases[] = {
      {"one byte flipped after an orderly close", Damage::Flip, true, 80},
      {"one byte flipped after a stop without close", Damage::Flip, false, 80},
      {"truncated after an orderly close", Damage::Truncate, true, 4},
      {"truncated after a stop without close", Damage::Truncate, false, 4},
      {"emptied", Damage::Empty, true, 1},
  };
  int refused = 0;
  int unchanged = 0;
  int trial = 0;
  for (const Case& c : cases) {
    for (int i = 0; i < c.trials; ++i, ++trial) {
      SCOPED_TRACE(std::string(c.name) + ", trial " + std::to_string(trial));
      const boost::filesystem::path directory = dir_.Path() / std::to_string(trial);
      const MetaStoreTest::KeySpace written = Write(directory, c.orderlyClose);
      const boost::filesystem::path file = directory / "data.mdb";
      const uint64_t used = UsedBytes(directory);
      switch (c.damage) {
        case Damage::Flip:
          XorByte(file, random_() % used, static_cast<uint8_t>(1 + random_() % 255));
          break;
        case Damage::Truncate:
          boost::filesystem::resize_file(file, used * (i + 1) / (c.trials + 1));
          break;
        case Damage::Empty:
          boost::filesystem::resize_file(file, 0);
          break;
      }
      const Outcome outcome = Reopen(directory, written);
      if (c.damage != Damage::Flip) {
        EXPECT_EQ(outcome, Outcome::Refused);
      }
      (outcome == Outcome::Refused ? refused : unchanged) += 1;
      boost::filesystem::remove_all(directory);
    }
  }
  // Flips land on live pages and on free ones alike: both outcomes occur.
  EXPECT_GT(refused, 40);
  EXPECT_GT(unchanged, 5);
  RecordProperty("refused", refused);
  RecordProperty("unchanged", unchanged);
}

TEST_F(DamagedMetadataFileTest, AnUndamagedFileOpensCleanlyAfterEitherStop) {
  for (const bool orderlyClose : {true, false}) {
    SCOPED_TRACE(orderlyClose ? "orderly close" : "stop without close");
    const boost::filesystem::path directory = dir_.Path() / (orderlyClose ? "orderly" : "killed");
    const MetaStoreTest::KeySpace written = Write(directory, orderlyClose);
    EXPECT_EQ(Reopen(directory, written), Outcome::OpenedUnchanged);
  }
}

TEST_F(DamagedMetadataFileTest, AValueChangedBehindAnOrderlyCloseIsRefusedOnlyWhenCleanRecordsAreChecked) {
  const boost::filesystem::path directory = dir_.Path() / "changed";
  Write(directory, true);
  {
    std::shared_ptr<LMDBStore> store = MakeStore();
    store->Open(directory, Policy::Keep);
    store->Put(MetaStoreTest::AppKey("k1").GetBoxedTuple().GetRange(),
               BoxedValue(T(std::string("changed"))).GetBoxedTuple().GetRange());
  }
  for (const bool verify : {false, true}) {
    SCOPED_TRACE(verify ? "checked" : "trusted");
    std::shared_ptr<LMDBStore> store = MakeStore();
    store->Open(directory, Policy::Keep);
    std::vector<Finding> findings;
    MetaStoreHashParams params = MetaStoreHashTest::ParamsRecording(findings, false);
    params.verifyCleanRecord = verify;
    HashChain chain(store, std::move(params));
    chain.hash.Open();
    // Trusted, the record stays clean until this open marks it dirty; the
    // checked open only then finds the change, so keep the file as it was.
    if (verify) {
      ASSERT_EQ(findings.size(), 1u);
      EXPECT_EQ(findings[0],
                Finding(KeyStoreCorruptionError::InvalidChecksum, "Mismatched database checksum detected!"));
    } else {
      EXPECT_TRUE(findings.empty());
      chain.hash.Close();
    }
  }
}
