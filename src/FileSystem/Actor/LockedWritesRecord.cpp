#include "FileSystem/Actor/LockedWritesRecord.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <sstream>
#include <string>
#include <string_view>
#include <algorithm>
#include <utility>

#include "Actors/ActorSystem.h"
#include "Actors/CallAsync.h"
#include "Actors/ResumableActor.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Platform/Unix/FileReplace.h"

namespace {

// The log's lines:
//   F <file>                                    a file changed under a lock
//   -F <file>                                   its changes at the hub, or dropped
//   M <number> <kind> <node|-> <lock> <link>/<hex of name> ...
//                                               a make, a move or a delete
//   -M <number>                                 at the hub, or dropped
// A line of a file's id alone is a file changed under a lock, as the record
// of earlier runs named them.
constexpr std::string_view kKinds[] = {"make", "move", "delete"};

/// Written afresh once it holds this many lines more than twice its live
/// changes: a log kept open for a long run never grows past a few times
/// what is live.
constexpr uint64_t kSlackLines = 256;

/// The zero bytes the file gains at a time ahead of its lines: the room of
/// the lines between two rewrites of a busy log (a make's line and its
/// removal take 40 to 600 bytes), so that the sync after an extension,
/// which commits the file's new size, comes once in hundreds of lines.
constexpr uint64_t kChunk = 32 * 1024;

/// 0, or the errno of the write that failed.
int WriteAt(int fd, std::string_view bytes, uint64_t offset) {
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n =
        ::pwrite(fd, bytes.data() + written, bytes.size() - written, static_cast<off_t>(offset + written));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    written += static_cast<size_t>(n);
  }
  return 0;
}

/// The file's bytes from its start. 0, or the errno. Read into the string
/// itself: the calls run on an actor's stack, which has no room for a
/// buffer of a read's size.
int ReadAll(int fd, std::string* bytes) {
  constexpr size_t kRead = 16 * 1024;
  bytes->clear();
  for (;;) {
    const size_t had = bytes->size();
    bytes->resize(had + kRead);
    const ssize_t n = ::read(fd, bytes->data() + had, kRead);
    const int error = n < 0 ? errno : 0;
    bytes->resize(had + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    if (error == EINTR) {
      continue;
    }
    if (error != 0) {
      return error;
    }
    if (n == 0) {
      return 0;
    }
  }
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const char byte : bytes) {
    const auto value = static_cast<unsigned char>(byte);
    text.push_back(kDigits[value >> 4]);
    text.push_back(kDigits[value & 0xf]);
  }
  return text;
}

int HexDigit(char digit) {
  if (digit >= '0' && digit <= '9') {
    return digit - '0';
  }
  if (digit >= 'a' && digit <= 'f') {
    return digit - 'a' + 10;
  }
  return -1;
}

std::string Unhex(std::string_view text) {
  if (text.size() % 2 != 0) {
    ORVIK_THROW(InvalidArgumentException("A name of odd length"));
  }
  std::string bytes;
  bytes.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = HexDigit(text[i]);
    const int low = HexDigit(text[i + 1]);
    if (high < 0 || low < 0) {
      ORVIK_THROW(InvalidArgumentException("A name that is not hexadecimal"));
    }
    bytes.push_back(static_cast<char>((high << 4) | low));
  }
  return bytes;
}

std::string MakeLine(uint64_t number, const LockedWritesRecord::Made& made) {
  std::ostringstream line;
  line << "M " << number << ' ' << kKinds[static_cast<size_t>(made.entry.kind)] << ' '
       << (made.entry.node.IsNil() ? std::string("-") : made.entry.node.ToString()) << ' ' << made.lock.ToString();
  for (const auto& [directory, name] : made.entry.names) {
    line << ' ' << directory.ToString() << '/' << Hex(name);
  }
  return line.str();
}

LockedWritesRecord::Made ParseMake(std::istringstream& fields) {
  std::string kind;
  std::string node;
  std::string lock;
  fields >> kind >> node >> lock;
  LockedWritesRecord::Made made;
  size_t index = 0;
  while (index < std::size(kKinds) && kKinds[index] != kind) {
    ++index;
  }
  if (index == std::size(kKinds) || lock.empty()) {
    ORVIK_THROW(InvalidArgumentException("A make of no known kind"));
  }
  made.entry.kind = static_cast<MadeEntry::Kind>(index);
  if (node != "-") {
    made.entry.node = FileId::FromString(node);
  }
  made.lock = FileId::FromString(lock);
  std::string name;
  while (fields >> name) {
    const size_t slash = name.find('/');
    if (slash == std::string::npos) {
      ORVIK_THROW(InvalidArgumentException("A name without its directory"));
    }
    made.entry.names.emplace_back(LinkId(FileId::FromString(std::string_view(name).substr(0, slash))),
                                  Unhex(std::string_view(name).substr(slash + 1)));
  }
  return made;
}

}  // namespace

LockedWritesRecord::LockedWritesRecord(boost::filesystem::path path, ResumableActor* owner)
    : path_(std::move(path)), owner_(owner), syncing_(owner != nullptr ? std::make_unique<Mutex>(owner) : nullptr) {}

LockedWritesRecord::~LockedWritesRecord() { CloseLog(); }

LockedWritesRecord::LockedWritesRecord(LockedWritesRecord&& other) noexcept
    : path_(std::move(other.path_)),
      files_(std::move(other.files_)),
      makes_(std::move(other.makes_)),
      nextMake_(other.nextMake_),
      log_(std::exchange(other.log_, -1)),
      lines_(other.lines_),
      placed_(other.placed_),
      end_(other.end_),
      size_(other.size_),
      dirtyTail_(other.dirtyTail_),
      owner_(other.owner_),
      appended_(other.appended_),
      synced_(other.synced_),
      syncing_(std::move(other.syncing_)),
      pending_(std::move(other.pending_)),
      pendingUpTo_(other.pendingUpTo_) {}

void LockedWritesRecord::Load() {
  files_.clear();
  makes_.clear();
  lines_ = 0;
  if (path_.empty()) {
    return;
  }
  std::string bytes;
  // A link planted where the log goes is not followed.
  const int file = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  const int error = file < 0 ? errno : ReadAll(file, &bytes);
  if (file >= 0) {
    ::close(file);
  }
  if (error != 0) {
    if (error != ENOENT) {
      ORVIK_LOG_ERROR(logger_, "Could not read the record of changes made under a lock " << path_.string() << ": "
                                                                                         << std::strerror(error));
    }
    // Read as empty; the first line written finds where the file ends.
    placed_ = false;
    return;
  }
  Place(bytes, false);
  if (dirtyTail_) {
    ORVIK_LOG_WARNING(logger_, "The record of changes made under a lock "
                                   << path_.string() << " ends in a line cut off by a crash: it names nothing");
  }
  std::string_view lines(bytes.data(), end_);
  while (!lines.empty()) {
    const size_t newline = lines.find('\n');
    const std::string line(lines.substr(0, newline));
    lines.remove_prefix(newline + 1);
    if (line.empty()) {
      continue;
    }
    ++lines_;
    try {
      std::istringstream fields(line);
      std::string tag;
      fields >> tag;
      if (tag == "F") {
        fields >> tag;
        files_.insert(FileId::FromString(tag));
      } else if (tag == "-F") {
        fields >> tag;
        files_.erase(FileId::FromString(tag));
      } else if (tag == "M") {
        uint64_t number = 0;
        if (!(fields >> number)) {
          ORVIK_THROW(InvalidArgumentException("A make without its number"));
        }
        makes_.insert_or_assign(number, ParseMake(fields));
        nextMake_ = std::max(nextMake_, number + 1);
      } else if (tag == "-M") {
        uint64_t number = 0;
        if (!(fields >> number)) {
          ORVIK_THROW(InvalidArgumentException("A removal without its number"));
        }
        makes_.erase(number);
      } else {
        files_.insert(FileId::FromString(line));
      }
    } catch (const std::exception& e) {
      ORVIK_LOG_WARNING(logger_, "The record of changes made under a lock "
                                     << path_.string() << " names nothing in \"" << line << "\": " << e.what());
    }
  }
}

void LockedWritesRecord::Place(const std::string& bytes, bool count) {
  // The log ends at its first zero byte: what a crash left past it was
  // never covered by a sync that returned, since a sync covers every line
  // written before it.
  const std::string_view text = std::string_view(bytes).substr(0, bytes.find('\0'));
  const size_t lastNewline = text.rfind('\n');
  end_ = lastNewline == std::string_view::npos ? 0 : lastNewline + 1;
  size_ = bytes.size();
  dirtyTail_ = std::any_of(bytes.begin() + static_cast<std::ptrdiff_t>(end_), bytes.end(),
                           [](char byte) { return byte != '\0'; });
  placed_ = true;
  if (count) {
    lines_ = 0;
    for (size_t start = 0; start < end_;) {
      const size_t newline = text.find('\n', start);
      lines_ += newline > start ? 1 : 0;
      start = newline + 1;
    }
  }
}

uint64_t LockedWritesRecord::NextMakeNumber() const { return nextMake_; }

int LockedWritesRecord::OpenLog() {
  if (log_ >= 0) {
    return 0;
  }
  // Owner only whatever the umask; a link planted where the log goes is not
  // followed.
  log_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (log_ < 0) {
    return errno;
  }
  if (!placed_) {
    // Not read by this run, or read before it was written afresh: its lines
    // are found in it.
    std::string bytes;
    if (const int error = ReadAll(log_, &bytes); error != 0) {
      CloseLog();
      return error;
    }
    Place(bytes, true);
  }
  return 0;
}

void LockedWritesRecord::CloseLog() {
  if (log_ >= 0) {
    ::close(log_);
    log_ = -1;
  }
}

int LockedWritesRecord::Append(const std::string& line, bool synced) {
  if (path_.empty()) {
    return 0;
  }
  if (const int error = OpenLog(); error != 0) {
    return error;
  }
  // What a crash left past the last whole line must not stand after this
  // one, where the next start would read on into it.
  if (dirtyTail_) {
    if (const int error = Rewrite(); error != 0) {
      return error;
    }
    if (const int error = OpenLog(); error != 0) {
      return error;
    }
  }
  const std::string text = line + '\n';
  if (const int error = Extend(end_ + text.size()); error != 0) {
    return error;
  }
  // A write that fails part-way leaves the part of the line before zeros,
  // where the next line is written over it: it never ends in a newline, and
  // what stays of it past a shorter next line is read as a cut-off line.
  if (const int error = WriteAt(log_, text, end_); error != 0) {
    return error;
  }
  end_ += text.size();
  ++lines_;
  ++appended_;
  return synced ? SyncUpTo(appended_) : 0;
}

int LockedWritesRecord::Extend(uint64_t size) {
  if (size <= size_) {
    return 0;
  }
  static const std::string kZeros(kChunk, '\0');
  const uint64_t target = size_ + std::max(kChunk, size - size_);
  for (uint64_t offset = size_; offset < target; offset += kChunk) {
    const uint64_t length = std::min(kChunk, target - offset);
    if (const int error = WriteAt(log_, std::string_view(kZeros).substr(0, length), offset); error != 0) {
      return error;
    }
  }
  size_ = target;
  return 0;
}

int LockedWritesRecord::SyncUpTo(uint64_t lines) {
  if (synced_ >= lines) {
    return 0;
  }
  if (owner_ == nullptr) {
    if (::fdatasync(log_) != 0) {
      return errno;
    }
    synced_ = appended_;
    return 0;
  }
  // One sync at a time, each for every line appended when it began: the
  // calls that appended meanwhile share the next.
  const MutexLock one(*syncing_);
  while (synced_ < lines) {
    BeginSync();
    const std::shared_ptr<Future<int>> sync = pending_;
    const uint64_t upTo = pendingUpTo_;
    int error = 0;
    try {
      error = sync->Get(*owner_);
    } catch (...) {
      pending_.reset();
      throw;
    }
    pending_.reset();
    if (error != 0) {
      return error;
    }
    synced_ = std::max(synced_, upTo);
  }
  return 0;
}

void LockedWritesRecord::BeginSync() {
  if (owner_ == nullptr || pending_ != nullptr || synced_ >= appended_) {
    return;
  }
  // A descriptor of its own: a rewrite may replace the log and close its
  // descriptor while the sync runs. The sync then covers the old file's
  // lines, which the rewrite has written afresh and synced.
  const int log = ::fcntl(log_, F_DUPFD_CLOEXEC, 0);
  const int duplicated = log < 0 ? errno : 0;
  pendingUpTo_ = appended_;
  pending_ = PostAsyncFunction<int>(*owner_->GetActorSystem(), [log, duplicated] {
    if (log < 0) {
      return duplicated;
    }
    const int error = ::fdatasync(log) == 0 ? 0 : errno;
    ::close(log);
    return error;
  });
}

int LockedWritesRecord::Rewrite() {
  if (path_.empty()) {
    return 0;
  }
  std::ostringstream text;
  uint64_t lines = 0;
  for (const FileId& file : files_) {
    text << "F " << file.ToString() << '\n';
    ++lines;
  }
  for (const auto& [number, made] : makes_) {
    text << MakeLine(number, made) << '\n';
    ++lines;
  }
  const uint64_t end = static_cast<uint64_t>(text.tellp());
  // With its first chunk of zeros: the next lines' syncs change no size.
  text << std::string(kChunk, '\0');
  const FileReplaceResult written = ReplaceFileContents(path_, text.str(), FileReplaceMode::OwnerOnly);
  if (!written) {
    ORVIK_LOG_ERROR(logger_, "Could not write the record of changes made under a lock "
                                 << path_.string() << ": " << std::strerror(written.error));
    return written.error;
  }
  // The file appended to before is replaced: later lines go to the new one,
  // and every line it holds is synced.
  CloseLog();
  lines_ = lines;
  placed_ = true;
  end_ = end;
  size_ = end + kChunk;
  dirtyTail_ = false;
  synced_ = appended_;
  return 0;
}

void LockedWritesRecord::CompactIfWorthIt() {
  if (lines_ > 2 * (files_.size() + makes_.size()) + kSlackLines) {
    static_cast<void>(Rewrite());
  }
}

void LockedWritesRecord::AddFile(const FileId& file) {
  if (files_.contains(file)) {
    return;
  }
  if (const int error = Append("F " + file.ToString(), true); error != 0) {
    ORVIK_THROW(SystemException(error), "Could not record the file changed under its lock", file);
  }
  files_.insert(file);
}

void LockedWritesRecord::AddMake(uint64_t number, const Made& made) { RecordMake(number, made, true); }

uint64_t LockedWritesRecord::AddMakeWritten(uint64_t number, const Made& made) {
  RecordMake(number, made, false);
  BeginSync();
  return appended_;
}

void LockedWritesRecord::RecordMake(uint64_t number, const Made& made, bool synced) {
  if (const int error = Append(MakeLine(number, made), synced); error != 0) {
    ORVIK_THROW(SystemException(error), "Could not record the change made under a lock", made.lock);
  }
  makes_.insert_or_assign(number, made);
  nextMake_ = std::max(nextMake_, number + 1);
}

void LockedWritesRecord::AwaitDurable(uint64_t line) {
  if (path_.empty()) {
    return;
  }
  if (const int error = SyncUpTo(line); error != 0) {
    ORVIK_THROW(SystemException(error), "Could not record the change made under a lock durably");
  }
}

void LockedWritesRecord::RemoveFile(const FileId& file) {
  if (files_.erase(file) == 0) {
    return;
  }
  if (const int error = Append("-F " + file.ToString(), false); error != 0) {
    ORVIK_LOG_ERROR(logger_, "Could not note in " << path_.string() << " that " << file
                                                  << " holds no change made under a lock: " << std::strerror(error));
  }
  CompactIfWorthIt();
}

void LockedWritesRecord::RemoveMake(uint64_t number) {
  if (makes_.erase(number) == 0) {
    return;
  }
  if (const int error = Append("-M " + std::to_string(number), false); error != 0) {
    ORVIK_LOG_ERROR(logger_, "Could not note in " << path_.string() << " that the change " << number
                                                  << " made under a lock is settled: " << std::strerror(error));
  }
  CompactIfWorthIt();
}

void LockedWritesRecord::Clear() {
  if (Empty()) {
    return;
  }
  files_.clear();
  makes_.clear();
  static_cast<void>(Rewrite());
}
