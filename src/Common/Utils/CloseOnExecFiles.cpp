#include "Common/Utils/CloseOnExecFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <ext/stdio_filebuf.h>

namespace {

// A stream that owns its buffer, and through it the descriptor.
class FileOutputStream : public std::ostream {
 public:
  explicit FileOutputStream(int fd) : std::ostream(nullptr), buffer_(fd, std::ios::out | std::ios::binary) {
    rdbuf(&buffer_);
  }
  ~FileOutputStream() override { buffer_.close(); }

 private:
  __gnu_cxx::stdio_filebuf<char> buffer_;
};

}  // namespace

std::optional<std::string> ReadFileCloseOnExec(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    return std::nullopt;
  }
  std::string text;
  char chunk[8192];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      errno = error;
      return std::nullopt;
    }
    if (n == 0) {
      break;
    }
    text.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

std::unique_ptr<std::ostream> CreateFileCloseOnExec(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) {
    return nullptr;
  }
  return std::make_unique<FileOutputStream>(fd);
}

std::vector<int> InheritableDescriptors() {
  std::vector<int> found;
  DIR* directory = ::opendir("/proc/self/fd");
  if (directory == nullptr) {
    return found;
  }
  const int own = ::dirfd(directory);
  while (const dirent* entry = ::readdir(directory)) {
    char* end = nullptr;
    const long number = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || number == own) {
      continue;
    }
    const int fd = static_cast<int>(number);
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) {
      found.push_back(fd);
    }
  }
  ::closedir(directory);
  return found;
}
