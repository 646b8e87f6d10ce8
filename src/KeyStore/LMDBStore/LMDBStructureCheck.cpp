#include "KeyStore/LMDBStore/LMDBStructureCheck.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <lmdb.h>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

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

void CheckFreeLists(int fd, MDB_txn* transaction, size_t lastPage) {
  MDB_cursor* cursor = nullptr;
  if (const int rc = mdb_cursor_open(transaction, 0, &cursor); rc != 0) {
    Damaged(fd, "the free-page lists cannot be read", rc);
  }
  MDB_val key{};
  MDB_val value{};
  int rc = mdb_cursor_get(cursor, &key, &value, MDB_FIRST);
  for (; rc == 0; rc = mdb_cursor_get(cursor, &key, &value, MDB_NEXT)) {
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

[[noreturn]] void RunChild(int fd, const char* dataFile, LmdbKeyOrder order) {
  RestoreDefaultSignals();
  MDB_env* environment = nullptr;
  if (const int rc = mdb_env_create(&environment); rc != 0) {
    Verdict(kUnchecked).SendAndExit(fd);
  }
  constexpr unsigned int kFlags = MDB_RDONLY | MDB_NOLOCK | MDB_NOSUBDIR | MDB_NORDAHEAD | MDB_NOTLS;
  if (const int rc = mdb_env_open(environment, dataFile, kFlags, 0); rc != 0) {
    if (IsContentError(rc)) {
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
    mdb_set_compare(transaction, database, order);
  }
  CheckFreeLists(fd, transaction, info.me_last_pgno);
  CheckEntries(fd, transaction, database);
  Verdict(kSound).SendAndExit(fd);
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
    RunChild(ends[1], file.c_str(), order);
  }
  ::close(ends[1]);
  std::string reply;
  char buffer[512];
  for (;;) {
    const ssize_t got = ::read(ends[0], buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    reply.append(buffer, static_cast<size_t>(got));
  }
  ::close(ends[0]);
  int status = 0;
  pid_t waited = 0;
  do {
    waited = ::waitpid(child, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (reply.empty()) {
    // Someone else reaped the child: its crash is all that is known.
    return waited == child ? SignalText(status) : std::string("the checking process ended with no verdict");
  }
  if (reply[0] == kDamaged) {
    return reply.substr(1);
  }
  return std::nullopt;
}
