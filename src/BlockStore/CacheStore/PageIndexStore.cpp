#include "BlockStore/CacheStore/PageIndexStore.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include <boost/filesystem/operations.hpp>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/Logger.h"
#include "Common/Tuple/TupleComparator.h"
#include "KeyStore/LMDBStore/LMDBStore.h"

namespace BlockStore {

namespace {

// The fixed head of LMDB's two meta pages (a 64-bit build's layout): the
// page header (page number u64, pad u16, flags u16, lower and upper u16),
// then the meta's magic u32 and data version u32; the page size is the
// u32 at byte 40. Every byte of the head is the same for every
// environment; what follows (roots, last page, transaction) is not.
constexpr size_t kMetaHeadSize = 24;
constexpr uint16_t kMetaPageFlag = 0x08;
constexpr uint32_t kMetaMagic = 0xBEEFC0DE;
constexpr uint32_t kDataVersion = 1;
constexpr size_t kPageSizeOffset = 40;

std::array<char, kMetaHeadSize> MetaHead(uint64_t page) {
  std::array<char, kMetaHeadSize> head{};
  std::memcpy(head.data(), &page, sizeof(page));
  std::memcpy(head.data() + 10, &kMetaPageFlag, sizeof(kMetaPageFlag));
  std::memcpy(head.data() + 16, &kMetaMagic, sizeof(kMetaMagic));
  std::memcpy(head.data() + 20, &kDataVersion, sizeof(kDataVersion));
  return head;
}

bool IsPageSize(uint32_t size) { return size >= 512 && size <= 65536 && (size & (size - 1)) == 0; }

// Damage confined to the heads of the meta pages costs the index nothing:
// they are written back as they must read, and the structure check of the
// next open judges the rest. Answers whether a head was rewritten.
bool RewriteDamagedMetaHeads(const boost::filesystem::path& dataFile, const Logger& logger) {
  const int fd = ::open(dataFile.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  bool rewritten = false;
  std::array<char, kPageSizeOffset + sizeof(uint32_t)> first{};
  if (::pread(fd, first.data(), first.size(), 0) == static_cast<ssize_t>(first.size())) {
    uint32_t pageSize = 0;
    std::memcpy(&pageSize, first.data() + kPageSizeOffset, sizeof(pageSize));
    if (!IsPageSize(pageSize)) {
      pageSize = static_cast<uint32_t>(::sysconf(_SC_PAGESIZE));
    }
    for (uint64_t page = 0; page < 2; ++page) {
      const std::array<char, kMetaHeadSize> expected = MetaHead(page);
      std::array<char, kPageSizeOffset + sizeof(uint32_t)> found{};
      const auto at = static_cast<off_t>(page * pageSize);
      if (::pread(fd, found.data(), found.size(), at) != static_cast<ssize_t>(found.size()) ||
          std::memcmp(found.data(), expected.data(), expected.size()) == 0) {
        continue;
      }
      // A page whose own page size is gone lost more than its head.
      uint32_t ownPageSize = 0;
      std::memcpy(&ownPageSize, found.data() + kPageSizeOffset, sizeof(ownPageSize));
      if (ownPageSize != pageSize) {
        continue;
      }
      if (::pwrite(fd, expected.data(), expected.size(), at) == static_cast<ssize_t>(expected.size())) {
        ORVIK_LOG_WARNING(logger, "The head of the page index's meta page " << page << " in " << dataFile
                                                                            << " is damaged: it is written anew.");
        rewritten = true;
      }
    }
    if (rewritten && ::fsync(fd) != 0) {
      rewritten = false;
    }
  }
  ::close(fd);
  return rewritten;
}

// A page index kept as a damaged file left it, unopened: every read and
// write of it fails with the damage, so the cache's open fails and changes
// nothing; only an explicit reset replaces it.
class DamagedPageIndex : public KeyStore {
 public:
  explicit DamagedPageIndex(std::string damage)
      : damage_(std::move(damage)), comparator_(std::make_shared<TupleComparator>()) {}

  MemRange Get(MemRange /*key*/, MutableBufferBase* /*buffer*/, const SnapshotHandle* /*snapshot*/) const override {
    Refuse();
  }
  bool Exists(MemRange /*key*/, const SnapshotHandle* /*snapshot*/) const override { Refuse(); }
  void Put(MemRange /*key*/, MemRange /*value*/) override { Refuse(); }
  void Delete(MemRange /*key*/) override { Refuse(); }
  std::shared_ptr<WriteBatch> CreateWriteBatch() override { Refuse(); }
  void CommitWrites(std::shared_ptr<WriteBatch> /*batch*/) override { Refuse(); }
  std::unique_ptr<KeyStoreIterator> GetIterator(const KeyRange& /*range*/,
                                                const SnapshotHandle* /*snapshot*/) override {
    Refuse();
  }
  std::unique_ptr<KeyStoreReverseIterator> GetReverseIterator(const KeyRange& /*range*/,
                                                              const SnapshotHandle* /*snapshot*/) override {
    Refuse();
  }
  std::unique_ptr<SnapshotHandle> CreateSnapshot() override { Refuse(); }
  KeyStoreSummaryStats GetStats() override { return {}; }
  void ReleaseSnapshot(std::unique_ptr<SnapshotHandle> /*handle*/) override {}
  // Nothing was written that could be made durable.
  void Flush() override {}
  std::shared_ptr<KeyComparator> GetComparator() override { return comparator_; }
  KeyStoreStats GetCounters() override { return {}; }
  void DeleteAll() override { Refuse(); }
  void Backup(const boost::filesystem::path& /*destination*/) override { Refuse(); }
  void Quiesce() override {}
  void Reconfigure(const Config::SettingList& /*settings*/) override {}

 private:
  [[noreturn]] void Refuse() const {
    ORVIK_THROW(DataCorruptedException("The data cache's page index is damaged and kept unopened: " + damage_));
  }

  const std::string damage_;
  const std::shared_ptr<KeyComparator> comparator_;
};

// An index file that is gone or empty names no page any more: nothing it
// held can be saved, so keeping it would save nothing.
bool HoldsNothing(const boost::filesystem::path& dataFile) {
  boost::system::error_code error;
  const uintmax_t size = boost::filesystem::file_size(dataFile, error);
  return error || size == 0;
}

}  // namespace

std::shared_ptr<LMDBStore> MakePageIndexStore() {
  return std::make_shared<LMDBStore>(std::make_shared<TupleComparator>(), LMDBStore::kDefaultEnvironmentFlags,
                                     LMDBStore::GrowthPolicy());
}

std::shared_ptr<KeyStore> OpenPageIndexStore(const PageIndexStoreMaker& make,
                                             const boost::filesystem::path& directory,
                                             PersistentKeyStore::ResourcePolicy policy,
                                             const KeyStoreFatalErrorHandler& corruptionHandler) {
  const auto open = [&](PersistentKeyStore::ResourcePolicy how) -> std::shared_ptr<KeyStore> {
    std::shared_ptr<LMDBStore> store = make();
    store->SetStructureCheckOnOpen(true);
    // The handler hears of damage met once the cache runs; what the open
    // finds is this function's to handle.
    store->Open(directory, how);
    store->SetCorruptionHandler(corruptionHandler);
    return store;
  };
  std::string damage;
  try {
    return open(policy);
  } catch (const DataCorruptedException&) {
    if (policy == PersistentKeyStore::ResourcePolicy::Recreate) {
      throw;
    }
    damage = CurrentExceptionToString("", ExceptionDetails::Level::Detailed);
  }
  const Logger logger("DataCache.PageIndex");
  // The dirty pages the index lists hold writes the object store has not
  // seen: before it is given up, damage it can survive is mended.
  if (RewriteDamagedMetaHeads(directory / "data.mdb", logger)) {
    try {
      return open(policy);
    } catch (const DataCorruptedException&) {
      damage = CurrentExceptionToString("", ExceptionDetails::Level::Detailed);
    }
  }
  if (!HoldsNothing(directory / "data.mdb")) {
    // The dirty pages it lists hold writes the object store has not seen,
    // and none of them can be named: the index is kept for a mend, the data
    // file with it, and only an explicit reset gives them up.
    ORVIK_LOG_ERROR(
        logger,
        "The data cache's page index in "
            << directory
            << " is damaged and cannot be read: it is kept as it is, with the data file, "
               "and the cache does not open, since the writes not yet uploaded that it lists, "
               "if any, cannot be told. A reset of the cache (its \"on\" command) starts it over without them. The "
               "damage: "
            << damage);
    return std::make_shared<DamagedPageIndex>(damage);
  }
  ORVIK_LOG_WARNING(logger, "The data cache's page index in "
                                << directory
                                << " is gone or empty and is reset: every block comes again from the object "
                                   "store. The damage: "
                                << damage);
  try {
    return open(PersistentKeyStore::ResourcePolicy::Recreate);
  } catch (...) {
    ORVIK_LOG_ERROR(logger, CurrentExceptionToString("The damaged page index could not be reset: ",
                                                     ExceptionDetails::Level::Detailed));
    throw;
  }
}

}  // namespace BlockStore
