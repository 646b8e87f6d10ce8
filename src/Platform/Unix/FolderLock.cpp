#include "Platform/Unix/FolderLock.h"

#include <fcntl.h>
#include <signal.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "Common/ThreadAnnotations.h"
#include "Common/Utils/OwnFiles.h"

namespace {

[[noreturn]] void Fail(int code, const std::string& text) {
  throw std::system_error(code, std::generic_category(), text);
}

// The locks this process holds. A child made by fork() gets a copy of each
// one's descriptor, and a copy keeps the folder locked (the lock belongs to
// the open directory they share) after this process lets go or ends; the
// child closes its copies before it runs anything else. A program that
// execs loses them by O_CLOEXEC.
ThreadMutex heldMutex;
std::vector<FolderLock*> held GUARDED_BY(heldMutex);

// The process id its holder wrote; empty when it has not written it (yet),
// or when what is there is no file of a holder's.
std::string ReadHolder(int directory) {
  const int fd = ::openat(directory, FolderLock::kFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return {};
  }
  struct stat found {};
  char buffer[32] = {};
  ssize_t read = -1;
  if (::fstat(fd, &found) == 0 && S_ISREG(found.st_mode)) {
    read = ::pread(fd, buffer, sizeof(buffer) - 1, 0);
  }
  ::close(fd);
  std::string holder(buffer, read > 0 ? static_cast<size_t>(read) : 0);
  while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' ')) {
    holder.pop_back();
  }
  const bool number =
      !holder.empty() && std::all_of(holder.begin(), holder.end(), [](char c) { return c >= '0' && c <= '9'; });
  return number ? holder : std::string();
}

// Whether the process id names no process of this machine: its holder is
// gone. An id not known names none that could be asked.
bool IsNoProcess(const std::string& holder) {
  if (holder.empty() || holder.size() > 9) {
    return false;
  }
  return ::kill(static_cast<pid_t>(std::stol(holder)), 0) != 0 && errno == ESRCH;
}

// A holder that died lets go of the lock once the kernel has closed its
// last descriptor of the folder, which may come a moment after its parent
// reaped it: the close's last step can be left to a kernel worker. A start
// right after a SIGKILL met the folder locked with no process holding it,
// free a tenth of a second later. While the holder the file names is no
// process, the lock is tried again for a while before the refusal.
constexpr std::chrono::seconds kDeadHolderGrace{2};
constexpr std::chrono::milliseconds kDeadHolderPause{10};

}  // namespace

FolderLock::FolderLock(const std::string& folder) : folder_(folder) {
  static std::once_flag registered;
  std::call_once(registered, [] {
    ::pthread_atfork([]() NO_THREAD_SAFETY_ANALYSIS { heldMutex.lock(); },
                     []() NO_THREAD_SAFETY_ANALYSIS { heldMutex.unlock(); }, &FolderLock::ForgetInChild);
  });
  const auto began = std::chrono::steady_clock::now();
  for (;;) {
    const std::optional<std::string> holder = TryLock();
    if (!holder) {
      return;
    }
    if (!IsNoProcess(*holder) || std::chrono::steady_clock::now() - began >= kDeadHolderGrace) {
      Fail(EBUSY, "The folder " + folder_ + " is in use by another daemon (process " +
                      (holder->empty() ? std::string("id not known yet") : *holder) +
                      "): one folder serves one daemon at a time");
    }
    std::this_thread::sleep_for(kDeadHolderPause);
  }
}

std::optional<std::string> FolderLock::TryLock() {
  // Held from the open to the registration, so that a fork meanwhile (the
  // handler takes the mutex) leaves the child no unregistered copy of the
  // locked descriptor, which would keep the folder locked after this
  // process ends.
  ThreadMutexLock registering(heldMutex);
  // Made where missing, and refused where another user could change it or
  // what it holds: a lock of such a folder would keep its holder's files in
  // another's reach.
  fd_ = OwnFiles::OpenFolder(folder_).Release();
  struct stat found {};
  if (::fstat(fd_, &found) == 0) {
    device_ = found.st_dev;
    inode_ = found.st_ino;
  }
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    std::string holder = error == EWOULDBLOCK ? ReadHolder(fd_) : std::string();
    ::close(fd_);
    fd_ = -1;
    if (error != EWOULDBLOCK) {
      Fail(error, "The folder " + folder_ + " cannot be locked");
    }
    return holder;
  }
  held.push_back(this);
  NoteHolder();
  return std::nullopt;
}

FolderLock::~FolderLock() {
  ThreadMutexLock lock(heldMutex);
  held.erase(std::remove(held.begin(), held.end(), this), held.end());
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

void FolderLock::ForgetInChild() {
  for (FolderLock* lock : held) {
    ::close(lock->fd_);
    lock->fd_ = -1;
  }
  held.clear();
  heldMutex.unlock();
}

void FolderLock::NoteHolder() const {
  // Only the text for the next one's refusal: the lock holds without it.
  // Whatever is at the name goes, and a new file takes its place, so no
  // file the holder did not make is ever written, and no link is followed.
  const int fd = OwnFiles::ReplaceWithNewFileAt(fd_, kFileName);
  if (fd < 0) {
    return;
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  static_cast<void>(::write(fd, pid.data(), pid.size()));
  ::close(fd);
}

bool FolderLock::Holds(const std::string& folder) const {
  struct stat found {};
  return ::stat(folder.c_str(), &found) == 0 && found.st_dev == device_ && found.st_ino == inode_;
}
