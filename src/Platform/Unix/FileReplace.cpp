#include "Platform/Unix/FileReplace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include "Common/Utils/OwnFiles.h"

namespace {

// A descriptor that is closed, and a temporary file that is deleted, unless
// the write got through to the rename.
class TemporaryFile {
 public:
  TemporaryFile(int folder, const std::string& target, mode_t createMode) : folder_(folder) {
    static std::atomic<uint64_t> counter{0};
    // O_EXCL with a name unique to this process and call: never opens a
    // file that someone else made. The umask narrows the mode further.
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
      name_ = target + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
      fd_ = ::openat(folder_, name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, createMode);
      if (fd_ < 0 && errno != EEXIST) {
        break;
      }
    }
    openError_ = fd_ < 0 ? errno : 0;
  }

  ~TemporaryFile() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    if (fd_ != kNeverOpened && !committed_) {
      ::unlinkat(folder_, name_.c_str(), 0);
    }
  }

  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  // Each returns 0 or the errno of the failure.

  int OpenError() const { return openError_; }

  int KeepModeOf(const std::string& target) {
    struct stat existing {};
    if (::fstatat(folder_, target.c_str(), &existing, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(existing.st_mode)) {
      return 0;
    }
    return SetMode(existing.st_mode & 07777);
  }

  int SetMode(mode_t mode) { return ::fchmod(fd_, mode) == 0 ? 0 : errno; }

  int Write(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t written = ::write(fd_, text.data() + done, text.size() - done);
      if (written < 0) {
        if (errno == EINTR) {
          continue;
        }
        return errno;
      }
      done += static_cast<size_t>(written);
    }
    return 0;
  }

  int SyncAndClose() {
    if (::fsync(fd_) != 0) {
      return errno;
    }
    const int fd = fd_;
    fd_ = kClosed;
    return ::close(fd) == 0 ? 0 : errno;
  }

  int RenameTo(const std::string& target) {
    if (::renameat(folder_, name_.c_str(), folder_, target.c_str()) != 0) {
      return errno;
    }
    committed_ = true;
    return 0;
  }

 private:
  static constexpr int kNeverOpened = -1;
  static constexpr int kClosed = -2;

  const int folder_;
  std::string name_;
  int fd_ = kNeverOpened;
  int openError_ = 0;
  bool committed_ = false;
};

}  // namespace

FileReplaceResult ReplaceFileContentsAt(int folder, const std::string& name, const std::string& text,
                                        FileReplaceMode mode) {
  constexpr mode_t kOwnerOnly = S_IRUSR | S_IWUSR;
  const bool ownerOnly = mode == FileReplaceMode::OwnerOnly;
  TemporaryFile temporary(folder, name, ownerOnly ? kOwnerOnly : 0666);
  if (const int error = temporary.OpenError(); error != 0) {
    return FileReplaceResult{error, true};
  }
  // Exactly 0600 also under a umask that takes the owner's bits.
  int error = ownerOnly ? temporary.SetMode(kOwnerOnly) : temporary.KeepModeOf(name);
  if (error == 0) {
    error = temporary.Write(text);
  }
  if (error == 0) {
    error = temporary.SyncAndClose();
  }
  if (error == 0) {
    error = temporary.RenameTo(name);
  }
  if (error == 0) {
    // Makes the rename itself durable. The new content is in place, so a
    // failure here is not reported as a failed write.
    ::fsync(folder);
  }
  return FileReplaceResult{error, false};
}

FileReplaceResult ReplaceFileContents(const boost::filesystem::path& target, const std::string& text,
                                      FileReplaceMode mode) {
  const auto [folder, name] = OwnFiles::SplitPath(target.string());
  OwnFiles::Descriptor opened;
  try {
    opened = OwnFiles::OpenFolder(folder, OwnFiles::Missing::Refused);
  } catch (const std::system_error& e) {
    return FileReplaceResult{e.code().value(), true};
  }
  return ReplaceFileContentsAt(opened.Get(), name, text, mode);
}
