#include "Common/Utils/OwnFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <string>
#include <system_error>
#include <vector>

namespace OwnFiles {

namespace {

constexpr mode_t kFileMode = S_IRUSR | S_IWUSR;
constexpr mode_t kFolderMode = S_IRWXU;
constexpr mode_t kOthersWrite = S_IWGRP | S_IWOTH;
// As the kernel's own limit on the links one path may pass.
constexpr int kMostLinks = 40;

[[noreturn]] void Fail(int code, const std::string& text, const std::string& path) {
  throw std::system_error(code, std::generic_category(), text + " " + path);
}

bool Trusted(uid_t owner) { return owner == 0 || owner == ::geteuid(); }

std::string Joined(const std::vector<std::string>& names) {
  std::string path;
  for (const std::string& name : names) {
    path += "/" + name;
  }
  return path.empty() ? "/" : path;
}

std::deque<std::string> Components(const std::string& path) {
  std::deque<std::string> names;
  size_t begin = 0;
  while (begin <= path.size()) {
    size_t end = path.find('/', begin);
    if (end == std::string::npos) {
      end = path.size();
    }
    if (end > begin) {
      names.push_back(path.substr(begin, end - begin));
    }
    begin = end + 1;
  }
  return names;
}

// The walk of OpenFolder: the folders from "/" to where it stands, each
// open (O_PATH: a folder its owner may search but not read is still
// passed), with the names that reached them.
class Walk {
 public:
  Walk(std::string asked, Missing missing) : asked_(std::move(asked)), missing_(missing) { Restart(); }

  Descriptor Run(Found found) {
    std::deque<std::string> rest = Components(Absolute(asked_));
    int links = 0;
    while (!rest.empty()) {
      const std::string name = std::move(rest.front());
      rest.pop_front();
      if (name == ".") {
        continue;
      }
      if (name == "..") {
        if (folders_.size() > 1) {
          folders_.pop_back();
          names_.pop_back();
        }
        continue;
      }
      Step(name, rest, links);
    }
    return Finish(found);
  }

 private:
  static std::string Absolute(const std::string& path) {
    if (!path.empty() && path[0] == '/') {
      return path;
    }
    char current[PATH_MAX];
    if (::getcwd(current, sizeof current) == nullptr) {
      Fail(errno, "The current folder cannot be named for", path);
    }
    return std::string(current) + "/" + path;
  }

  void Restart() {
    folders_.clear();
    names_.clear();
    const int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      Fail(errno, "The folder cannot be opened:", "/");
    }
    folders_.emplace_back(fd);
    Judge(Here(), "/", false);
  }

  int Here() const { return folders_.back().Get(); }

  std::string Shown(const std::string& folder) const {
    std::string asked = asked_;
    while (asked.size() > 1 && asked.back() == '/') {
      asked.pop_back();
    }
    return folder == asked ? folder : folder + " (on the way to " + asked + ")";
  }

  // A folder on the way: its owner root or this user, writable by no one
  // else unless sticky; the folder the walk ends on: this user's, writable
  // by no one else.
  void Judge(int fd, const std::string& folder, bool last) const {
    struct stat found {};
    if (::fstat(fd, &found) != 0) {
      Fail(errno, "The folder cannot be looked at:", Shown(folder));
    }
    if (!S_ISDIR(found.st_mode)) {
      Fail(ENOTDIR, "A file stands where a folder is to be:", Shown(folder));
    }
    if (last ? found.st_uid != ::geteuid() : !Trusted(found.st_uid)) {
      Fail(EPERM, "The folder belongs to another user:", Shown(folder));
    }
    if ((found.st_mode & kOthersWrite) != 0 && (last || (found.st_mode & S_ISVTX) == 0)) {
      Fail(EPERM, "The folder can be written by other users:", Shown(folder));
    }
  }

  void Step(const std::string& name, std::deque<std::string>& rest, int& links) {
    names_.push_back(name);
    const std::string here = Joined(names_);
    int fd = ::openat(Here(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && missing_ == Missing::Made) {
      if (::mkdirat(Here(), name.c_str(), kFolderMode) == 0) {
        // Exactly 0700: the umask could only have narrowed it further, also
        // below what its owner needs. By name, in a folder that only root
        // and this user can change.
        ::fchmodat(Here(), name.c_str(), kFolderMode, 0);
        made_ = here;
      } else if (errno != EEXIST) {
        Fail(errno, "The folder cannot be made:", Shown(here));
      }
      fd = ::openat(Here(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
      Fail(errno, "The folder cannot be opened:", Shown(here));
    }
    Descriptor opened(fd);
    struct stat found {};
    if (::fstat(fd, &found) != 0) {
      Fail(errno, "The folder cannot be looked at:", Shown(here));
    }
    if (S_ISLNK(found.st_mode)) {
      // The folder it stands in was judged: only root and this user can
      // replace what they made in it, so a link of theirs leads where they
      // chose.
      if (!Trusted(found.st_uid)) {
        Fail(EPERM, "The folder is reached through a link another user can change:", Shown(here));
      }
      if (++links > kMostLinks) {
        Fail(ELOOP, "The folder is reached through too many links:", Shown(here));
      }
      char target[PATH_MAX];
      const ssize_t size = ::readlinkat(fd, "", target, sizeof target);
      if (size < 0 || static_cast<size_t>(size) >= sizeof target) {
        Fail(size < 0 ? errno : ENAMETOOLONG, "The link cannot be read:", Shown(here));
      }
      names_.pop_back();
      const std::string text(target, static_cast<size_t>(size));
      std::deque<std::string> leads = Components(text);
      rest.insert(rest.begin(), leads.begin(), leads.end());
      if (!text.empty() && text[0] == '/') {
        Restart();
      }
      return;
    }
    folders_.push_back(std::move(opened));
    // Whether it is the last is known only once no link is left to follow;
    // the last is judged again, more strictly, by Finish.
    Judge(Here(), here, false);
  }

  Descriptor Finish(Found found) {
    const std::string folder = Joined(names_);
    // A descriptor that can be read, locked and narrowed, of the very
    // folder the walk ended on.
    const int fd = ::openat(Here(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      Fail(errno, "The folder cannot be opened:", Shown(folder));
    }
    Descriptor opened(fd);
    Judge(fd, folder, true);
    struct stat there {};
    if (found == Found::Narrowed && made_ != folder && ::fstat(fd, &there) == 0 &&
        (there.st_mode & 07777) != kFolderMode && ::fchmod(fd, kFolderMode) != 0) {
      Fail(errno, "The folder cannot be made its owner's alone:", Shown(folder));
    }
    return opened;
  }

  const std::string asked_;
  const Missing missing_;
  std::vector<Descriptor> folders_;
  std::vector<std::string> names_;
  // The last folder this walk made.
  std::string made_;
};

int ReplaceError(int folder, const char* name) {
  const int fd = ReplaceWithNewFileAt(folder, name);
  if (fd < 0) {
    return errno;
  }
  ::close(fd);
  return 0;
}

}  // namespace

Descriptor::~Descriptor() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = other.Release();
  }
  return *this;
}

Descriptor OpenFolder(const std::string& path, Missing missing, Found found) {
  return Walk(path, missing).Run(found);
}

Descriptor OwnFolderAt(int folder, const std::string& name, const std::string& shown) {
  struct stat found {};
  if (::fstatat(folder, name.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(found.st_mode)) {
      if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) {
        Fail(errno, "The link in the place of the folder cannot be removed:", shown);
      }
    } else if (!S_ISDIR(found.st_mode)) {
      Fail(ENOTDIR, "A file stands where the folder is to be:", shown);
    }
  } else if (errno != ENOENT) {
    Fail(errno, "The folder cannot be looked at:", shown);
  }
  bool made = false;
  if (::mkdirat(folder, name.c_str(), kFolderMode) == 0) {
    made = true;
  } else if (errno != EEXIST) {
    Fail(errno, "The folder cannot be made:", shown);
  }
  const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    Fail(errno == ELOOP ? ENOTDIR : errno, "The folder cannot be opened:", shown);
  }
  Descriptor opened(fd);
  if (::fstat(fd, &found) != 0) {
    Fail(errno, "The folder cannot be looked at:", shown);
  }
  if (found.st_uid != ::geteuid()) {
    Fail(EPERM, "The folder belongs to another user:", shown);
  }
  if (!made && (found.st_mode & kOthersWrite) != 0) {
    Fail(EPERM, "The folder can be written by other users:", shown);
  }
  if ((found.st_mode & 07777) != kFolderMode && ::fchmod(fd, kFolderMode) != 0) {
    Fail(errno, "The folder cannot be made its owner's alone:", shown);
  }
  return opened;
}

void PrepareFileAt(int folder, const std::string& name, const std::string& shown) {
  // Opened without following a link and without blocking on a pipe: what
  // is looked at is what is kept.
  const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    const Descriptor opened(fd);
    struct stat found {};
    const bool looked = ::fstat(fd, &found) == 0;
    if (looked && S_ISDIR(found.st_mode)) {
      Fail(EISDIR, "A folder stands where the file is to be:", shown);
    }
    const bool own = looked && S_ISREG(found.st_mode) && found.st_uid == ::geteuid() && found.st_nlink == 1;
    if (own && (found.st_mode & 07777) != kFileMode && ::fchmod(fd, kFileMode) != 0) {
      Fail(errno, "The file cannot be made its owner's alone:", shown);
    }
    if (own) {
      return;
    }
  } else if (errno != ENOENT && errno != ELOOP && errno != ENXIO && errno != EACCES) {
    // Nothing there, a link, a socket, another user's file it may not read:
    // each is replaced below; anything else is told.
    Fail(errno, "The file cannot be looked at:", shown);
  }
  if (const int error = ReplaceError(folder, name.c_str()); error != 0) {
    Fail(error, "The file cannot be made:", shown);
  }
}

Descriptor OpenOwnFileAt(int folder, const std::string& name, int flags, const std::string& shown) {
  // Not blocking on a pipe planted at the name; a regular file is not
  // changed by the flag.
  const int fd = ::openat(folder, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kFileMode);
  if (fd < 0) {
    if (errno == ENOENT && (flags & O_CREAT) == 0) {
      return Descriptor();
    }
    if (errno == ELOOP) {
      Fail(ELOOP, "A link stands where the file is to be:", shown);
    }
    Fail(errno, "The file cannot be opened:", shown);
  }
  Descriptor opened(fd);
  struct stat found {};
  if (::fstat(fd, &found) != 0) {
    Fail(errno, "The file cannot be looked at:", shown);
  }
  if (S_ISDIR(found.st_mode)) {
    Fail(EISDIR, "A folder stands where the file is to be:", shown);
  }
  if (!S_ISREG(found.st_mode)) {
    Fail(EPERM, "The file is no regular file:", shown);
  }
  if (found.st_uid != ::geteuid()) {
    Fail(EPERM, "The file belongs to another user:", shown);
  }
  if ((flags & O_ACCMODE) != O_RDONLY && found.st_nlink != 1) {
    Fail(EPERM, "The file has another name (a hard link):", shown);
  }
  // A file on a read-only mount is read as it is.
  if ((found.st_mode & 07777) != kFileMode && ::fchmod(fd, kFileMode) != 0 && errno != EROFS) {
    Fail(errno, "The file cannot be made its owner's alone:", shown);
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return opened;
}

std::optional<std::string> ReadOwnFileAt(int folder, const std::string& name, std::size_t limit,
                                         const std::string& shown) {
  const Descriptor file = OpenOwnFileAt(folder, name, O_RDONLY, shown);
  if (!file) {
    return std::nullopt;
  }
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t read = ::read(file.Get(), buffer, sizeof buffer);
    if (read < 0 && errno == EINTR) {
      continue;
    }
    if (read < 0) {
      Fail(errno, "The file cannot be read:", shown);
    }
    if (read == 0) {
      return text;
    }
    if (text.size() + static_cast<size_t>(read) > limit) {
      Fail(EFBIG, "The file holds more than " + std::to_string(limit) + " bytes:", shown);
    }
    text.append(buffer, static_cast<size_t>(read));
  }
}

std::optional<std::string> ReadOwnFile(const std::string& path, std::size_t limit) {
  const auto [folder, name] = SplitPath(path);
  Descriptor opened;
  try {
    opened = OpenFolder(folder, Missing::Refused);
  } catch (const std::system_error& e) {
    if (e.code().value() == ENOENT) {
      return std::nullopt;
    }
    throw;
  }
  return ReadOwnFileAt(opened.Get(), name, limit, path);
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

std::pair<std::string, std::string> SplitPath(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') {
    trimmed.pop_back();
  }
  const size_t slash = trimmed.rfind('/');
  if (slash == std::string::npos) {
    return {".", trimmed};
  }
  return {slash == 0 ? "/" : trimmed.substr(0, slash), trimmed.substr(slash + 1)};
}

}  // namespace OwnFiles
