#include "Platform/Unix/FolderLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace {

[[noreturn]] void Fail(int code, const std::string& text) {
  throw std::system_error(code, std::generic_category(), text);
}

// The process id its holder wrote; empty when it has not written it yet.
std::string ReadHolder(int fd) {
  char buffer[32] = {};
  const ssize_t read = ::pread(fd, buffer, sizeof(buffer) - 1, 0);
  std::string holder(buffer, read > 0 ? static_cast<size_t>(read) : 0);
  while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' ')) {
    holder.pop_back();
  }
  return holder;
}

}  // namespace

FolderLock::FolderLock(const std::string& folder) : folder_(folder) {
  const std::string path = folder_ + (folder_.empty() || folder_.back() != '/' ? "/" : "") + kFileName;
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    Fail(errno, "The lock file of the folder " + folder_ + " cannot be opened");
  }
  struct stat found {};
  if (::stat(folder_.c_str(), &found) == 0) {
    device_ = found.st_dev;
    inode_ = found.st_ino;
  }
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    const std::string holder = error == EWOULDBLOCK ? ReadHolder(fd_) : std::string();
    ::close(fd_);
    fd_ = -1;
    if (error != EWOULDBLOCK) {
      Fail(error, "The folder " + folder_ + " cannot be locked");
    }
    Fail(EBUSY, "The folder " + folder_ + " is in use by another daemon (process " +
                    (holder.empty() ? std::string("id not known yet") : holder) +
                    "): one folder serves one daemon at a time");
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Only the text for the next one's refusal: the lock holds without it.
  if (::ftruncate(fd_, 0) == 0) {
    static_cast<void>(::pwrite(fd_, pid.data(), pid.size(), 0));
  }
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

bool FolderLock::Holds(const std::string& folder) const {
  struct stat found {};
  return ::stat(folder.c_str(), &found) == 0 && found.st_dev == device_ && found.st_ino == inode_;
}
