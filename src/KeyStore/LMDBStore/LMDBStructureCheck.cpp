#include "KeyStore/LMDBStore/LMDBStructureCheck.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <lmdb.h>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Buffers/MemRange.h"
#include "KeyStore/LMDBStore/LMDBChecksumScan.h"

namespace {

// The child's verdict, the first byte it writes to the pipe; a child that
// writes none has crashed.
constexpr char kSound = 'S';
constexpr char kDamaged = 'D';
// LMDB could not open the file for a reason of the system's (rights,
// memory), not of its contents: the store's own open reports it.
constexpr char kUnchecked = 'U';

// Texts are built in a fixed buffer: the child allocates nothing of its own.
class Verdict {
 public:
  explicit Verdict(char kind) { Append(std::string_view(&kind, 1)); }
  Verdict& Append(std::string_view text) {
    const size_t room = sizeof(text_) - size_;
    const size_t taken = text.size() < room ? text.size() : room;
    std::memcpy(text_ + size_, text.data(), taken);
    size_ += taken;
    return *this;
  }
  Verdict& Append(uint64_t number) {
    char digits[24];
    size_t count = 0;
    do {
      digits[sizeof(digits) - 1 - count++] = static_cast<char>('0' + number % 10);
      number /= 10;
    } while (number != 0);
    return Append(std::string_view(digits + sizeof(digits) - count, count));
  }
  [[noreturn]] void SendAndExit(int fd) const {
    size_t sent = 0;
    while (sent < size_) {
      const ssize_t written = ::write(fd, text_ + sent, size_ - sent);
      if (written < 0 && errno == EINTR) {
        continue;
      }
      if (written <= 0) {
        break;
      }
      sent += static_cast<size_t>(written);
    }
    ::_exit(0);
  }

 private:
  char text_[512];
  size_t size_ = 0;
};

[[noreturn]] void Damaged(int fd, std::string_view what, int code) {
  Verdict(kDamaged).Append(what).Append(": ").Append(std::string_view(mdb_strerror(code))).SendAndExit(fd);
}

bool IsContentError(int code) {
  // LMDB's own codes lie below zero; positive codes are errno values.
  return code < 0;
}

// Reads every byte, so that a page outside the file faults here.
uint64_t Touch(const MDB_val& value) {
  uint64_t sum = 0;
  const auto* bytes = static_cast<const unsigned char*>(value.mv_data);
  for (size_t i = 0; i < value.mv_size; ++i) {
    sum += bytes[i];
  }
  return sum;
}

// The child's pipe and the caller's order: LMDB calls the order without a
// way to hand it either.
int childFd = -1;
LmdbKeyOrder childOrder = nullptr;

// The caller's order may throw on keys it cannot decode. An exception must
// not unwind through LMDB and out of the child: the child would carry on as
// a copy of the parent, holding the pipe the parent waits on.
int GuardedOrder(const MDB_val* a, const MDB_val* b) {
  try {
    return childOrder(a, b);
  } catch (...) {
    Verdict(kDamaged).Append("a key cannot be ordered").SendAndExit(childFd);
  }
}

// The child holds copies of every descriptor of the parent: sockets the
// parent closes would stay open to their peers while the child lives.
void CloseInheritedFiles(int keep, int alsoKeep) {
  const auto low = static_cast<unsigned int>(std::min(keep, alsoKeep));
  const auto high = static_cast<unsigned int>(std::max(keep, alsoKeep));
  if (low > 3) {
    ::close_range(3, low - 1, 0);
  }
  if (high > low + 1) {
    ::close_range(low + 1, high - 1, 0);
  }
  ::close_range(high + 1, ~0U, 0);
}

void RestoreDefaultSignals() {
  // The parent's crash handler must not run for the child's fault.
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (int number : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS, SIGTRAP}) {
    ::sigaction(number, &action, nullptr);
  }
  sigset_t all;
  sigfillset(&all);
  ::pthread_sigmask(SIG_UNBLOCK, &all, nullptr);
  // A fault is the expected outcome of a damaged file: no core file of it.
  struct rlimit noCore {};
  ::setrlimit(RLIMIT_CORE, &noCore);
}

// LMDB's on-disk layout (mdb.c, data version 1), which its readers trust
// and its writers act on: a page header whose bounds or a node whose size
// reach past the page makes the next write of the page copy or move bytes
// outside the page's buffer. The walk below checks every page both trees
// use before LMDB is asked to read any of them.
constexpr size_t kPageHeader = 16;  // page number, pad, flags, lower, upper
constexpr size_t kNodeHeader = 8;   // size (or child page) low, high, flags, key size
constexpr size_t kMetaDatabases = kPageHeader + 24;
constexpr size_t kDatabaseSize = 48;
constexpr size_t kMetaLastPage = kMetaDatabases + 2 * kDatabaseSize;
constexpr size_t kMetaTransaction = kMetaLastPage + 8;
constexpr uint16_t kBranchPage = 0x01;
constexpr uint16_t kLeafPage = 0x02;
constexpr uint16_t kOverflowPage = 0x04;
constexpr uint16_t kBigData = 0x01;
constexpr uint64_t kNoPage = ~uint64_t{0};
// LMDB's cursors go no deeper.
constexpr uint16_t kMaxDepth = 32;

template <typename T>
T Read(const unsigned char* at) {
  T value;
  std::memcpy(&value, at, sizeof(value));
  return value;
}

// One tree's record in a meta page.
struct TreeRecord {
  uint16_t depth = 0;
  uint64_t branchPages = 0;
  uint64_t leafPages = 0;
  uint64_t overflowPages = 0;
  uint64_t entries = 0;
  uint64_t root = kNoPage;
};

TreeRecord ReadTree(const unsigned char* record) {
  TreeRecord tree;
  tree.depth = Read<uint16_t>(record + 6);
  tree.branchPages = Read<uint64_t>(record + 8);
  tree.leafPages = Read<uint64_t>(record + 16);
  tree.overflowPages = Read<uint64_t>(record + 24);
  tree.entries = Read<uint64_t>(record + 32);
  tree.root = Read<uint64_t>(record + 40);
  return tree;
}

class PageWalk {
 public:
  PageWalk(int fd, const unsigned char* file, uint64_t pageSize, uint64_t lastPage, unsigned char* seen,
           uint16_t* offsets)
      : fd_(fd), file_(file), pageSize_(pageSize), lastPage_(lastPage), seen_(seen), offsets_(offsets) {}

  // Every page of the tree once, from its root down, with the counts its
  // record names.
  void Tree(const TreeRecord& tree, const char* name) {
    counted_ = TreeRecord{};
    if (tree.root == kNoPage) {
      if (tree.depth != 0 || tree.entries != 0 || tree.branchPages + tree.leafPages + tree.overflowPages != 0) {
        Fail(name, "is empty and names pages", tree.root);
      }
      return;
    }
    if (tree.depth == 0 || tree.depth > kMaxDepth) {
      Fail(name, "has an impossible depth", tree.root);
    }
    depth_ = tree.depth;
    Page(tree.root, 1, name);
    if (counted_.entries != tree.entries || counted_.branchPages != tree.branchPages ||
        counted_.leafPages != tree.leafPages || counted_.overflowPages != tree.overflowPages) {
      Fail(name, "holds other counts than its record names", tree.root);
    }
  }

  // A page that a free-page list names: none that a tree uses, none twice.
  void FreePage(uint64_t page) { Claim(page, "the free-page lists", "names a page in use"); }

 private:
  [[noreturn]] void Fail(const char* name, const char* what, uint64_t page) const {
    Verdict(kDamaged).Append(name).Append(" ").Append(what).Append(" at page ").Append(page).SendAndExit(fd_);
  }

  void Claim(uint64_t page, const char* name, const char* twice) {
    if (page < 2 || page > lastPage_) {
      Fail(name, "leads outside the file", page);
    }
    const unsigned char bit = static_cast<unsigned char>(1u << (page % 8));
    if ((seen_[page / 8] & bit) != 0) {
      Fail(name, twice, page);
    }
    seen_[page / 8] |= bit;
  }

  const unsigned char* At(uint64_t page) const { return file_ + page * pageSize_; }

  void Page(uint64_t page, uint16_t level, const char* name) {
    Claim(page, name, "uses a page twice");
    const unsigned char* bytes = At(page);
    const uint16_t flags = Read<uint16_t>(bytes + 10);
    const uint16_t lower = Read<uint16_t>(bytes + 12);
    const uint16_t upper = Read<uint16_t>(bytes + 14);
    const uint16_t kind = level == depth_ ? kLeafPage : kBranchPage;
    // A page on disk carries its kind alone: LMDB's writer takes a page
    // flagged dirty for one of its own transaction and changes it in place,
    // and leaves one flagged loose or kept out of its next commit.
    if (Read<uint64_t>(bytes) != page || flags != kind) {
      Fail(name, "has a page of another kind or number", page);
    }
    if (lower < kPageHeader || (lower - kPageHeader) % 2 != 0 || lower > upper || upper > pageSize_ ||
        lower == kPageHeader) {
      Fail(name, "has a page header out of bounds", page);
    }
    (kind == kLeafPage ? counted_.leafPages : counted_.branchPages) += 1;
    const size_t nodes = (lower - kPageHeader) / 2;
    // Every node inside the page and apart from the others, before any is
    // followed: the children's walks reuse the room the offsets are sorted in.
    for (size_t i = 0; i < nodes; ++i) {
      const uint16_t offset = Read<uint16_t>(bytes + kPageHeader + 2 * i);
      if (offset < upper || offset % 2 != 0 || offset + kNodeHeader > pageSize_) {
        Fail(name, "has a node outside its page", page);
      }
      const unsigned char* node = bytes + offset;
      const uint16_t nodeFlags = Read<uint16_t>(node + 4);
      if (kind == kLeafPage && nodeFlags != 0 &&
          (nodeFlags != kBigData || NodeEnd(bytes, offset, kind) > pageSize_)) {
        Fail(name, "has a node of an unknown kind", page);
      }
      if (NodeEnd(bytes, offset, kind) > pageSize_) {
        Fail(name, "has a node outside its page", page);
      }
      offsets_[i] = offset;
    }
    // LMDB's writer moves, copies and replaces a page's nodes by the sizes
    // their headers name, trusting that no two of them share a byte: a node
    // that reaches into the next would have it write a node of another's
    // size and, at the next split, copy far past the page.
    std::sort(offsets_, offsets_ + nodes);
    for (size_t i = 0; i + 1 < nodes; ++i) {
      if (NodeEnd(bytes, offsets_[i], kind) > offsets_[i + 1]) {
        Fail(name, "has nodes that overlap", page);
      }
    }
    for (size_t i = 0; i < nodes; ++i) {
      const unsigned char* node = bytes + Read<uint16_t>(bytes + kPageHeader + 2 * i);
      const uint64_t low = Read<uint16_t>(node);
      const uint64_t high = Read<uint16_t>(node + 2);
      const uint16_t nodeFlags = Read<uint16_t>(node + 4);
      const uint64_t keySize = Read<uint16_t>(node + 6);
      if (kind == kBranchPage) {
        Page(low | high << 16 | static_cast<uint64_t>(nodeFlags) << 32, level + 1, name);
        continue;
      }
      ++counted_.entries;
      if (nodeFlags == kBigData) {
        Overflow(Read<uint64_t>(node + kNodeHeader + keySize), low | high << 16, name);
      }
    }
  }

  // The end of the node at `offset` within its page: its header, its key
  // and, on a leaf, its value or the number of the value's first overflow
  // page.
  static uint64_t NodeEnd(const unsigned char* bytes, uint16_t offset, uint16_t kind) {
    const unsigned char* node = bytes + offset;
    const uint64_t end = uint64_t{offset} + kNodeHeader + Read<uint16_t>(node + 6);
    if (kind == kBranchPage) {
      return end;
    }
    if (Read<uint16_t>(node + 4) == kBigData) {
      return end + sizeof(uint64_t);
    }
    return end + (Read<uint16_t>(node) | uint64_t{Read<uint16_t>(node + 2)} << 16);
  }

  void Overflow(uint64_t first, uint64_t dataSize, const char* name) {
    if (first < 2 || first > lastPage_) {
      Fail(name, "leads outside the file", first);
    }
    const unsigned char* bytes = At(first);
    const uint32_t pages = Read<uint32_t>(bytes + 12);
    if (Read<uint64_t>(bytes) != first || Read<uint16_t>(bytes + 10) != kOverflowPage || pages == 0 ||
        pages > lastPage_ - first + 1 || pages * pageSize_ - kPageHeader < dataSize) {
      Fail(name, "has an overflow page out of bounds", first);
    }
    for (uint64_t page = first; page < first + pages; ++page) {
      Claim(page, name, "uses a page twice");
    }
    counted_.overflowPages += pages;
  }

  int fd_;
  const unsigned char* file_;
  uint64_t pageSize_;
  uint64_t lastPage_;
  unsigned char* seen_;
  // Room for the node offsets of one page.
  uint16_t* offsets_;
  uint16_t depth_ = 0;
  TreeRecord counted_;
};

// Maps the pages in use read-only, a bitmap of them and room for the node
// offsets of one page; outside the parent's heap, which the child leaves
// alone.
void MapPages(int fd, const char* dataFile, uint64_t lastPage, uint64_t pageSize, const unsigned char** pages,
              unsigned char** seen, uint16_t** offsets) {
  const int file = ::open(dataFile, O_RDONLY | O_CLOEXEC);
  if (file < 0) {
    Verdict(kUnchecked).SendAndExit(fd);
  }
  void* mapped = ::mmap(nullptr, (lastPage + 1) * pageSize, PROT_READ, MAP_SHARED, file, 0);
  const uint64_t bitBytes = (lastPage / 8 + 2) & ~uint64_t{1};
  void* room = ::mmap(nullptr, bitBytes + pageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED || room == MAP_FAILED) {
    Verdict(kUnchecked).SendAndExit(fd);
  }
  *pages = static_cast<const unsigned char*>(mapped);
  *seen = static_cast<unsigned char*>(room);
  *offsets = reinterpret_cast<uint16_t*>(static_cast<unsigned char*>(room) + bitBytes);
}

// Both trees of the meta page LMDB reads: the one of the later transaction,
// the first on a tie.
void CheckTrees(int fd, const unsigned char* pages, uint64_t pageSize, const MDB_envinfo& info, PageWalk& walk) {
  const bool second = Read<uint64_t>(pages + kMetaTransaction) < Read<uint64_t>(pages + pageSize + kMetaTransaction);
  const unsigned char* meta = pages + (second ? pageSize : 0);
  if (Read<uint64_t>(meta + kMetaLastPage) != info.me_last_pgno ||
      Read<uint64_t>(meta + kMetaTransaction) != info.me_last_txnid) {
    Verdict(kDamaged).Append("the meta pages disagree with what LMDB reads").SendAndExit(fd);
  }
  // LMDB writes transaction t to meta page t % 2, and a store opened with
  // its lock file reads the trees of the meta page that the newest
  // transaction's number names, not of the one found newest: a number of
  // the other parity would send it to the trees this walk leaves unread.
  if ((Read<uint64_t>(meta + kMetaTransaction) % 2 == 1) != second) {
    Verdict(kDamaged).Append("the newest meta page names a transaction of the other meta page").SendAndExit(fd);
  }
  walk.Tree(ReadTree(meta + kMetaDatabases), "the free-page tree");
  walk.Tree(ReadTree(meta + kMetaDatabases + kDatabaseSize), "the database");
}

void CheckFreeLists(int fd, MDB_txn* transaction, size_t lastPage, PageWalk& walk) {
  MDB_cursor* cursor = nullptr;
  if (const int rc = mdb_cursor_open(transaction, 0, &cursor); rc != 0) {
    Damaged(fd, "the free-page lists cannot be read", rc);
  }
  MDB_val previous{};
  MDB_val key{};
  MDB_val value{};
  bool first = true;
  int rc = mdb_cursor_get(cursor, &key, &value, MDB_FIRST);
  for (; rc == 0; rc = mdb_cursor_get(cursor, &key, &value, MDB_NEXT)) {
    // A damaged branch page can lead the walk back to pages it has read;
    // the lists are kept by rising transaction, so a revisit shows at once
    // instead of repeating the walk without end.
    if (key.mv_size != sizeof(size_t) || (!first && mdb_cmp(transaction, 0, &previous, &key) >= 0)) {
      Verdict(kDamaged).Append("the free-page lists are out of order").SendAndExit(fd);
    }
    previous = key;
    first = false;
    // A list is its length followed by that many page numbers.
    size_t count = 0;
    if (value.mv_size < sizeof(count)) {
      Verdict(kDamaged).Append("a free-page list is shorter than its length").SendAndExit(fd);
    }
    std::memcpy(&count, value.mv_data, sizeof(count));
    if (count > value.mv_size / sizeof(size_t) || (count + 1) * sizeof(size_t) != value.mv_size) {
      Verdict(kDamaged)
          .Append("a free-page list names ")
          .Append(count)
          .Append(" pages in ")
          .Append(value.mv_size)
          .Append(" bytes")
          .SendAndExit(fd);
    }
    const auto* pages = static_cast<const unsigned char*>(value.mv_data) + sizeof(size_t);
    for (size_t i = 0; i < count; ++i) {
      size_t page = 0;
      std::memcpy(&page, pages + i * sizeof(size_t), sizeof(page));
      if (page < 2 || page > lastPage) {
        Verdict(kDamaged)
            .Append("a free-page list names page ")
            .Append(page)
            .Append(" outside the file's ")
            .Append(lastPage + 1)
            .SendAndExit(fd);
      }
      walk.FreePage(page);
    }
  }
  if (rc != MDB_NOTFOUND) {
    Damaged(fd, "the free-page lists cannot be walked", rc);
  }
  mdb_cursor_close(cursor);
}

void CheckEntries(int fd, MDB_txn* transaction, MDB_dbi database) {
  MDB_cursor* cursor = nullptr;
  if (const int rc = mdb_cursor_open(transaction, database, &cursor); rc != 0) {
    Damaged(fd, "the database cannot be read", rc);
  }
  uint64_t count = 0;
  uint64_t touched = 0;
  MDB_val previous{};
  MDB_val key{};
  MDB_val value{};
  int rc = mdb_cursor_get(cursor, &key, &value, MDB_FIRST);
  for (; rc == 0; rc = mdb_cursor_get(cursor, &key, &value, MDB_NEXT)) {
    touched += Touch(key) + Touch(value);
    if (key.mv_size == 0) {
      Verdict(kDamaged).Append("entry ").Append(count).Append(" has an empty key").SendAndExit(fd);
    }
    if (count > 0 && mdb_cmp(transaction, database, &previous, &key) >= 0) {
      Verdict(kDamaged).Append("entry ").Append(count).Append(" is out of order").SendAndExit(fd);
    }
    // The walk follows sibling links; a lookup descends from the root, so a
    // damaged branch page that routes a key elsewhere shows here.
    MDB_val lookup = key;
    MDB_val found{};
    const int got = mdb_get(transaction, database, &lookup, &found);
    if (got != 0 || found.mv_data != value.mv_data || found.mv_size != value.mv_size) {
      Verdict(kDamaged).Append("entry ").Append(count).Append(" is not found again by its key").SendAndExit(fd);
    }
    previous = key;
    ++count;
  }
  if (rc != MDB_NOTFOUND) {
    Damaged(fd, "the database cannot be walked", rc);
  }
  MDB_stat stat{};
  if (const int got = mdb_stat(transaction, database, &stat); got != 0) {
    Damaged(fd, "the database's statistics cannot be read", got);
  }
  if (stat.ms_entries != count) {
    Verdict(kDamaged)
        .Append("the database names ")
        .Append(stat.ms_entries)
        .Append(" entries and holds ")
        .Append(count)
        .SendAndExit(fd);
  }
  // Keeps the reads of Touch from being left out.
  __asm__ volatile("" : : "r"(touched) : "memory");
  mdb_cursor_close(cursor);
}

// What LMDB's open takes from the meta pages without a check of its own:
// the page size, which every offset is computed with, and the size of the
// map it makes. Damage there would fail the open with a code of the
// system's (EINVAL, ENOMEM), or map a page size the file was not written
// with.
//
// Returns whether the meta page LMDB reads names more pages than the file
// holds: a file cut short, or a page count that is itself damaged.
bool CheckMetaPages(int fd, const char* dataFile) {
  const int file = ::open(dataFile, O_RDONLY | O_CLOEXEC);
  struct stat status {};
  if (file < 0 || ::fstat(file, &status) != 0) {
    Verdict(kUnchecked).SendAndExit(fd);
  }
  unsigned char metas[2][kMetaTransaction + 8];
  uint64_t pageSize = 0;
  for (int i = 0; i < 2; ++i) {
    const ssize_t got = ::pread(file, metas[i], sizeof(metas[i]), static_cast<off_t>(i * pageSize));
    if (got != static_cast<ssize_t>(sizeof(metas[i]))) {
      // Too short for LMDB as well, which names that itself.
      ::close(file);
      return false;
    }
    // The free-page tree's record keeps the page size.
    const uint32_t size = Read<uint32_t>(metas[i] + kMetaDatabases);
    if (i == 0) {
      pageSize = size;
    }
    if (size != pageSize || size < 512 || size > 0x8000 || (size & (size - 1)) != 0) {
      Verdict(kDamaged).Append("a meta page names the page size ").Append(size).SendAndExit(fd);
    }
  }
  ::close(file);
  // LMDB reads the meta page of the later transaction, the first on a tie.
  const unsigned char* meta =
      metas[Read<uint64_t>(metas[0] + kMetaTransaction) < Read<uint64_t>(metas[1] + kMetaTransaction) ? 1 : 0];
  // The store keeps blocks of the file for the whole map. A file shorter
  // than the pages the meta page names is left to the store's own open,
  // which calls it truncated.
  const uint64_t mapSize = Read<uint64_t>(meta + kPageHeader + 16);
  const uint64_t lastPage = Read<uint64_t>(meta + kMetaLastPage);
  const auto fileSize = static_cast<uint64_t>(status.st_size);
  if (lastPage < fileSize / pageSize && mapSize > fileSize) {
    Verdict(kDamaged)
        .Append("the meta page names a map of ")
        .Append(mapSize)
        .Append(" bytes in a file of ")
        .Append(static_cast<uint64_t>(status.st_size))
        .SendAndExit(fd);
  }
  // Both trees of a store as LMDBStore makes them: the free pages by
  // transaction number, the main database of plain keys. Other flags send
  // LMDB's writer down the paths of duplicate keys, which this file has no
  // pages for.
  constexpr uint16_t kIntegerKeys = 0x08;
  if (Read<uint16_t>(meta + kMetaDatabases + 4) != kIntegerKeys ||
      Read<uint16_t>(meta + kMetaDatabases + kDatabaseSize + 4) != 0) {
    Verdict(kDamaged).Append("a tree of the meta page has unknown flags").SendAndExit(fd);
  }
  return lastPage >= fileSize / pageSize;
}

[[noreturn]] void RunChild(int fd, const char* dataFile, LmdbKeyOrder order) {
  RestoreDefaultSignals();
  MDB_env* environment = nullptr;
  if (const int rc = mdb_env_create(&environment); rc != 0) {
    Verdict(kUnchecked).SendAndExit(fd);
  }
  const bool cutShort = CheckMetaPages(fd, dataFile);
  constexpr unsigned int kFlags = MDB_RDONLY | MDB_NOLOCK | MDB_NOSUBDIR | MDB_NORDAHEAD | MDB_NOTLS;
  if (const int rc = mdb_env_open(environment, dataFile, kFlags, 0); rc != 0) {
    // A page count too large to map fails the open with a code of the
    // system's (ENOMEM); the store's own open would fail alike, before it
    // could call the file truncated.
    if (IsContentError(rc) || cutShort) {
      Damaged(fd, "LMDB refuses to open it", rc);
    }
    Verdict(kUnchecked).SendAndExit(fd);
  }
  MDB_envinfo info{};
  MDB_stat environmentStat{};
  mdb_env_info(environment, &info);
  mdb_env_stat(environment, &environmentStat);
  struct stat status {};
  if (::stat(dataFile, &status) != 0) {
    Verdict(kUnchecked).SendAndExit(fd);
  }
  const uint64_t needed = (static_cast<uint64_t>(info.me_last_pgno) + 1) * environmentStat.ms_psize;
  if (static_cast<uint64_t>(status.st_size) < needed) {
    // The store's open names this itself, before it reads a page.
    Verdict(kSound).SendAndExit(fd);
  }
  MDB_txn* transaction = nullptr;
  if (const int rc = mdb_txn_begin(environment, nullptr, MDB_RDONLY, &transaction); rc != 0) {
    Damaged(fd, "no read transaction", rc);
  }
  MDB_dbi database = 0;
  if (const int rc = mdb_dbi_open(transaction, nullptr, 0, &database); rc != 0) {
    Damaged(fd, "the main database cannot be opened", rc);
  }
  if (order != nullptr) {
    childFd = fd;
    childOrder = order;
    mdb_set_compare(transaction, database, &GuardedOrder);
  }
  const unsigned char* pages = nullptr;
  unsigned char* seen = nullptr;
  uint16_t* offsets = nullptr;
  MapPages(fd, dataFile, info.me_last_pgno, environmentStat.ms_psize, &pages, &seen, &offsets);
  PageWalk walk(fd, pages, environmentStat.ms_psize, info.me_last_pgno, seen, offsets);
  CheckTrees(fd, pages, environmentStat.ms_psize, info, walk);
  CheckFreeLists(fd, transaction, info.me_last_pgno, walk);
  CheckEntries(fd, transaction, database);
  Verdict(kSound).SendAndExit(fd);
}

// The scan's child reports, besides kDamaged, that its snapshot is taken,
// that it was asked to stop, and its result.
constexpr char kSnapshotTaken = 'R';
constexpr char kStopped = 'X';
constexpr char kScanned = 'C';
// A longer record is damaged: it is reported without its bytes.
constexpr size_t kMaxRecord = 256;
// How often the child looks for a request to stop.
constexpr uint64_t kStopCheckInterval = 4096;

void WriteAll(int fd, const char* data, size_t size) {
  size_t sent = 0;
  while (sent < size) {
    const ssize_t written = ::write(fd, data + sent, size - sent);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return;
    }
    sent += static_cast<size_t>(written);
  }
}

bool StopRequested(int stop) {
  // A byte, or the end of a parent that is gone.
  pollfd readable{stop, POLLIN, 0};
  return ::poll(&readable, 1, 0) > 0;
}

struct ScanRequest {
  const char* directory;
  LmdbKeyOrder order;
  MDB_val first;
  MDB_val last;
  MDB_val record;
};

[[noreturn]] void RunScan(int fd, int stop, const ScanRequest& request) {
  RestoreDefaultSignals();
  MDB_env* environment = nullptr;
  if (const int rc = mdb_env_create(&environment); rc != 0) {
    Damaged(fd, "no environment", rc);
  }
  // With the lock file: the snapshot is then a reader that every writer
  // sees and leaves alone.
  constexpr unsigned int kFlags = MDB_RDONLY | MDB_NORDAHEAD | MDB_NOTLS;
  if (const int rc = mdb_env_open(environment, request.directory, kFlags, 0); rc != 0) {
    Damaged(fd, "LMDB refuses to open it", rc);
  }
  MDB_txn* transaction = nullptr;
  if (const int rc = mdb_txn_begin(environment, nullptr, MDB_RDONLY, &transaction); rc != 0) {
    Damaged(fd, "no read transaction", rc);
  }
  const char taken = kSnapshotTaken;
  WriteAll(fd, &taken, 1);
  MDB_dbi database = 0;
  if (const int rc = mdb_dbi_open(transaction, nullptr, 0, &database); rc != 0) {
    Damaged(fd, "the main database cannot be opened", rc);
  }
  if (request.order != nullptr) {
    childFd = fd;
    childOrder = request.order;
    mdb_set_compare(transaction, database, &GuardedOrder);
  }
  Verdict result(kScanned);
  MDB_val recordKey = request.record;
  MDB_val recordValue{};
  const int found = mdb_get(transaction, database, &recordKey, &recordValue);
  if (found != 0 && found != MDB_NOTFOUND) {
    Damaged(fd, "the record cannot be read", found);
  }
  Digest checksum{};
  uint64_t entries = 0;
  MDB_cursor* cursor = nullptr;
  if (const int rc = mdb_cursor_open(transaction, database, &cursor); rc != 0) {
    Damaged(fd, "the database cannot be read", rc);
  }
  MDB_val key = request.first;
  MDB_val value{};
  // LMDB keeps no empty keys: an empty bound is the end of the database.
  int rc = mdb_cursor_get(cursor, &key, &value, request.first.mv_size == 0 ? MDB_FIRST : MDB_SET_RANGE);
  bool recordMet = found != 0;
  for (; rc == 0; rc = mdb_cursor_get(cursor, &key, &value, MDB_NEXT)) {
    MDB_val last = request.last;
    if (last.mv_size != 0 && mdb_cmp(transaction, database, &key, &last) > 0) {
      break;
    }
    MDB_val wanted = request.record;
    if (!recordMet && mdb_cmp(transaction, database, &key, &wanted) == 0) {
      // The record is the checksum's, not part of what it covers.
      recordMet = true;
      continue;
    }
    XorDigestInto(MemRange(key.mv_data, key.mv_size), checksum);
    XorDigestInto(MemRange(value.mv_data, value.mv_size), checksum);
    if (++entries % kStopCheckInterval == 0 && StopRequested(stop)) {
      mdb_txn_abort(transaction);
      mdb_env_close(environment);
      Verdict(kStopped).SendAndExit(fd);
    }
  }
  if (rc != 0 && rc != MDB_NOTFOUND) {
    Damaged(fd, "the database cannot be walked", rc);
  }
  result.Append(std::string_view(reinterpret_cast<const char*>(checksum.data()), checksum.size()));
  result.Append(std::string_view(reinterpret_cast<const char*>(&entries), sizeof(entries)));
  if (found == MDB_NOTFOUND) {
    result.Append("N");
  } else if (recordValue.mv_size > kMaxRecord) {
    result.Append("L");
  } else {
    result.Append("Y").Append(std::string_view(static_cast<const char*>(recordValue.mv_data), recordValue.mv_size));
  }
  // The reader's slot is given back: a slot left behind would keep the
  // writers off the snapshot's pages for as long as this process's parent
  // lives.
  mdb_cursor_close(cursor);
  mdb_txn_abort(transaction);
  mdb_env_close(environment);
  result.SendAndExit(fd);
}

// Reads what a child that has ended (or that someone else reaped) wrote.
std::string ReadToEnd(int fd, bool ended) {
  if (ended) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  std::string reply;
  char buffer[512];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return reply;
    }
    reply.append(buffer, static_cast<size_t>(got));
  }
}

// Waits for the child; whether it was reaped here, with its status.
bool Reap(pid_t child, int* status) {
  pid_t waited = 0;
  do {
    waited = ::waitpid(child, status, 0);
  } while (waited < 0 && errno == EINTR);
  return waited == child;
}

std::string SignalText(int status) {
  if (WIFSIGNALED(status)) {
    return "reading it ended the checking process with signal " + std::to_string(WTERMSIG(status));
  }
  if (WIFEXITED(status)) {
    return "the checking process ended with status " + std::to_string(WEXITSTATUS(status)) + " and no verdict";
  }
  return "the checking process ended with no verdict";
}

}  // namespace

std::optional<std::string> FindLmdbStructureDamage(const boost::filesystem::path& dataFile, LmdbKeyOrder order) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    ORVIK_THROW(SystemException(std::string("Unable to check the LMDB data file: ") + std::strerror(errno)),
                dataFile);
  }
  // Built before the fork: the child must not allocate for it.
  const std::string file = dataFile.string();
  const pid_t child = ::fork();
  if (child < 0) {
    const int error = errno;
    ::close(ends[0]);
    ::close(ends[1]);
    ORVIK_THROW(SystemException(std::string("Unable to check the LMDB data file: ") + std::strerror(error)),
                dataFile);
  }
  if (child == 0) {
    ::close(ends[0]);
    CloseInheritedFiles(ends[1], ends[1]);
    // Whatever goes wrong, the child ends here and never returns into the
    // parent's code.
    try {
      RunChild(ends[1], file.c_str(), order);
    } catch (...) {
    }
    Verdict(kDamaged).Append("reading it raised an error").SendAndExit(ends[1]);
  }
  ::close(ends[1]);
  // The wait is on the child itself, not on the end of its pipe: a process
  // forked meanwhile by another thread holds the pipe open as long as it
  // lives. The verdict is far smaller than the pipe's buffer, so the child
  // never blocks on writing it.
  int status = 0;
  const bool reaped = Reap(child, &status);
  // When someone else reaped the child, the end of its pipe is the only
  // sign that it is done.
  const std::string reply = ReadToEnd(ends[0], reaped);
  ::close(ends[0]);
  if (reply.empty()) {
    // Someone else reaped the child: its crash is all that is known.
    return reaped ? SignalText(status) : std::string("the checking process ended with no verdict");
  }
  if (reply[0] == kDamaged) {
    return reply.substr(1);
  }
  return std::nullopt;
}

LmdbChecksumScan::LmdbChecksumScan(const boost::filesystem::path& directory, LmdbKeyOrder order, std::string first,
                                   std::string last, std::string recordKey) {
  int results[2];
  int stop[2];
  if (::pipe2(results, O_CLOEXEC) != 0) {
    ORVIK_THROW(SystemException(std::string("Unable to scan the LMDB store: ") + std::strerror(errno)), directory);
  }
  if (::pipe2(stop, O_CLOEXEC) != 0) {
    const int error = errno;
    ::close(results[0]);
    ::close(results[1]);
    ORVIK_THROW(SystemException(std::string("Unable to scan the LMDB store: ") + std::strerror(error)), directory);
  }
  // Built before the fork: the child must not allocate for it.
  const std::string path = directory.string();
  const ScanRequest request{path.c_str(), order, MDB_val{first.size(), first.data()},
                            MDB_val{last.size(), last.data()}, MDB_val{recordKey.size(), recordKey.data()}};
  const pid_t child = ::fork();
  if (child < 0) {
    const int error = errno;
    for (int fd : {results[0], results[1], stop[0], stop[1]}) {
      ::close(fd);
    }
    ORVIK_THROW(SystemException(std::string("Unable to scan the LMDB store: ") + std::strerror(error)), directory);
  }
  if (child == 0) {
    ::close(results[0]);
    ::close(stop[1]);
    CloseInheritedFiles(results[1], stop[0]);
    try {
      RunScan(results[1], stop[0], request);
    } catch (...) {
    }
    Verdict(kDamaged).Append("reading it raised an error").SendAndExit(results[1]);
  }
  ::close(results[1]);
  child_ = child;
  results_ = results[0];
  stop_ = stop[1];
  // Kept open here as well: a request to stop that comes after the child
  // has ended must find a reader, or it would raise SIGPIPE.
  stopReader_ = stop[0];
  char first_byte = 0;
  ssize_t got = 0;
  do {
    got = ::read(results_, &first_byte, 1);
  } while (got < 0 && errno == EINTR);
  if (got != 1 || first_byte != kSnapshotTaken) {
    int status = 0;
    const bool reaped = Reap(child_, &status);
    std::string reply = got == 1 ? std::string(1, first_byte) : std::string();
    reply += ReadToEnd(results_, reaped);
    waited_ = true;
    ::close(results_);
    ::close(stop_);
    ::close(stopReader_);
    const std::string what = reply.size() > 1 ? reply.substr(1) : reaped ? SignalText(status) : std::string();
    ORVIK_THROW(SystemException("Unable to scan the LMDB store: " + what), directory);
  }
}

LmdbChecksumScan::~LmdbChecksumScan() {
  if (!waited_) {
    Cancel();
    try {
      static_cast<void>(Wait());
    } catch (...) {
      // Nobody is left to hear what the scan found.
    }
  }
  ::close(results_);
  ::close(stop_);
  ::close(stopReader_);
}

void LmdbChecksumScan::Cancel() {
  const char byte = kStopped;
  static_cast<void>(::write(stop_, &byte, 1));
}

std::optional<LmdbChecksumScanResult> LmdbChecksumScan::Wait() {
  int status = 0;
  const bool reaped = Reap(child_, &status);
  const std::string reply = ReadToEnd(results_, reaped);
  waited_ = true;
  if (reply.empty()) {
    ORVIK_THROW(DataCorruptedException("The LMDB store cannot be scanned."),
                reaped ? SignalText(status) : std::string("the scanning process ended with no result"));
  }
  if (reply[0] == kStopped) {
    return std::nullopt;
  }
  constexpr size_t kFixed = 1 + sizeof(Digest) + sizeof(uint64_t) + 1;
  if (reply[0] != kScanned || reply.size() < kFixed) {
    ORVIK_THROW(DataCorruptedException("The LMDB store cannot be scanned."), reply.substr(1));
  }
  LmdbChecksumScanResult result;
  std::memcpy(result.checksum.data(), reply.data() + 1, sizeof(Digest));
  std::memcpy(&result.entries, reply.data() + 1 + sizeof(Digest), sizeof(uint64_t));
  const char record = reply[kFixed - 1];
  if (record == 'Y') {
    result.record = reply.substr(kFixed);
  } else if (record == 'L') {
    // Too long to be a record: what stands there is not one.
    result.record = std::string(kMaxRecord + 1, '\0');
  }
  return result;
}
