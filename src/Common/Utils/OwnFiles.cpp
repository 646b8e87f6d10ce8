#include "Common/Utils/OwnFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace OwnFiles {

namespace {

constexpr mode_t kFileMode = S_IRUSR | S_IWUSR;
constexpr mode_t kFolderMode = S_IRWXU;

[[noreturn]] void Fail(int code, const std::string& text, const std::string& path) {
  throw std::system_error(code, std::generic_category(), text + " " + path);
}

// A folder made here is exactly 0700: the umask could only have narrowed
// it further, also below what its owner needs.
int MakeFolder(const std::string& folder) {
  if (::mkdir(folder.c_str(), kFolderMode) != 0) {
    return errno;
  }
  return ::chmod(folder.c_str(), kFolderMode) == 0 ? 0 : errno;
}

std::string WithoutTrailingSeparators(std::string path) {
  while (path.size() > 1 && path.back() == '/') {
    path.pop_back();
  }
  return path;
}

}  // namespace

void MakeFolders(const std::string& folder, Found found) {
  struct stat there {};
  for (size_t end = folder.find('/', 1);; end = folder.find('/', end + 1)) {
    const std::string part = folder.substr(0, end);
    if (!part.empty() && part.back() != '/') {
      if (::stat(part.c_str(), &there) == 0) {
        if (!S_ISDIR(there.st_mode)) {
          Fail(ENOTDIR, "A file stands where a folder is to be made:", part);
        }
      } else if (const int error = MakeFolder(part); error != 0 && error != EEXIST) {
        Fail(error, "The folder cannot be made:", part);
      } else if (error == EEXIST && (::stat(part.c_str(), &there) != 0 || !S_ISDIR(there.st_mode))) {
        Fail(ENOTDIR, "A file stands where a folder is to be made:", part);
      }
    }
    if (end == std::string::npos) {
      break;
    }
  }
  if (found == Found::Narrowed && ::stat(folder.c_str(), &there) == 0 && there.st_uid == ::geteuid() &&
      (there.st_mode & 07777) != kFolderMode && ::chmod(folder.c_str(), kFolderMode) != 0) {
    Fail(errno, "The folder cannot be made its owner's alone:", folder);
  }
}

void PrepareFolder(const std::string& path) {
  // "log/" would reach through a link at "log" to what it names.
  const std::string folder = WithoutTrailingSeparators(path);
  struct stat found {};
  if (::lstat(folder.c_str(), &found) == 0) {
    if (S_ISLNK(found.st_mode)) {
      if (::unlink(folder.c_str()) != 0 && errno != ENOENT) {
        Fail(errno, "The link in the place of the folder cannot be removed:", folder);
      }
    } else if (!S_ISDIR(found.st_mode)) {
      Fail(ENOTDIR, "A file stands where the folder is to be:", folder);
    } else if (found.st_uid != ::geteuid()) {
      Fail(EPERM, "The folder belongs to another user:", folder);
    } else {
      if ((found.st_mode & 07777) != kFolderMode && ::chmod(folder.c_str(), kFolderMode) != 0) {
        Fail(errno, "The folder cannot be made its owner's alone:", folder);
      }
      return;
    }
  } else if (errno != ENOENT) {
    Fail(errno, "The folder cannot be looked at:", folder);
  }
  if (const int error = MakeFolder(folder); error != 0) {
    Fail(error, "The folder cannot be made:", folder);
  }
}

void PrepareFile(const std::string& path) {
  // Opened without following a link and without blocking on a pipe: what
  // is looked at is what is kept.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    struct stat found {};
    const bool looked = ::fstat(fd, &found) == 0;
    if (looked && S_ISDIR(found.st_mode)) {
      ::close(fd);
      Fail(EISDIR, "A folder stands where the file is to be:", path);
    }
    const bool own = looked && S_ISREG(found.st_mode) && found.st_uid == ::geteuid() && found.st_nlink == 1;
    const int narrowed = own && (found.st_mode & 07777) != kFileMode && ::fchmod(fd, kFileMode) != 0 ? errno : 0;
    ::close(fd);
    if (narrowed != 0) {
      Fail(narrowed, "The file cannot be made its owner's alone:", path);
    }
    if (own) {
      return;
    }
  } else if (errno != ENOENT && errno != ELOOP && errno != ENXIO && errno != EACCES) {
    // Nothing there, a link, a socket, another user's file it may not read:
    // each is replaced below; anything else is told.
    Fail(errno, "The file cannot be looked at:", path);
  }
  const int made = ReplaceWithNewFileAt(AT_FDCWD, path.c_str());
  if (made < 0) {
    Fail(errno, "The file cannot be made:", path);
  }
  ::close(made);
}

int ReplaceWithNewFileAt(int folder, const char* name) {
  if (::unlinkat(folder, name, 0) != 0 && errno != ENOENT) {
    return -1;
  }
  const int fd = ::openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  if (fd < 0) {
    return -1;
  }
  // Exactly 0600 also under a umask that takes the owner's bits.
  if (::fchmod(fd, kFileMode) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

bool IsOwnFile(const std::string& path) {
  struct stat link {};
  if (::lstat(path.c_str(), &link) != 0) {
    return false;
  }
  if (S_ISLNK(link.st_mode) && link.st_uid != ::geteuid()) {
    return false;
  }
  struct stat file {};
  return ::stat(path.c_str(), &file) == 0 && S_ISREG(file.st_mode) && file.st_uid == ::geteuid();
}

}  // namespace OwnFiles
