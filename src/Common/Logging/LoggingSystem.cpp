#include "Common/Logging/LoggingSystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <Poco/AsyncChannel.h>
#include <Poco/AutoPtr.h>
#include <Poco/ConsoleChannel.h>
#include <Poco/Exception.h>
#include <Poco/FileChannel.h>
#include <Poco/FormattingChannel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <Poco/PatternFormatter.h>
#include <Poco/SplitterChannel.h>
#include <Poco/Thread.h>

#include "Common/BasicTypes/ExecutableVersion.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/ThreadAnnotations.h"
#include "Common/Utils/CloseOnExecFiles.h"
#include "Common/Utils/OwnFiles.h"
#include "Common/Utils/OwnThreads.h"

namespace CommonInternal {

// Texts that a sink could not write, waiting to be handed to every sink.
class FailureReports {
 public:
  void Add(std::string text) {
    ThreadMutexLock lock(mutex_);
    texts_.push_back(std::move(text));
  }
  std::optional<std::string> Take() {
    ThreadMutexLock lock(mutex_);
    if (texts_.empty()) {
      return std::nullopt;
    }
    std::string text = std::move(texts_.front());
    texts_.pop_front();
    return text;
  }

 private:
  ThreadMutex mutex_;
  std::deque<std::string> texts_ GUARDED_BY(mutex_);
};

}  // namespace CommonInternal

namespace {

// The library's file channel opens its file inheritable, and shows no
// descriptor: a child process started while the file is open would keep it
// (and its disk space, after a rotation) for as long as it runs. Each time
// the channel has opened the file, the descriptors open on it are made
// close-on-exec; a child started in between the two steps may still hold
// it. The file is its owner's alone too: a file the channel made anew at a
// rotation has the umask's mode, and the log tells what the daemon did
// with which names.
void KeepFileFromChildren(const std::string& path) {
  struct stat file {};
  if (::lstat(path.c_str(), &file) != 0) {
    return;
  }
  for (const int fd : InheritableDescriptors()) {
    struct stat open {};
    if (::fstat(fd, &open) == 0 && open.st_dev == file.st_dev && open.st_ino == file.st_ino) {
      ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
      if ((open.st_mode & 07777) != (S_IRUSR | S_IWUSR)) {
        ::fchmod(fd, S_IRUSR | S_IWUSR);
      }
    }
  }
}

// The properties of the messages that attach and detach a file sink, naming
// its number. They travel the loggers' road, in order with the lines, and
// reach no sink: a sink takes exactly the lines logged while it is attached,
// also when the logging thread is still behind.
constexpr char kAttachSinkProperty[] = "orvik.attachFileSink";
constexpr char kDetachSinkProperty[] = "orvik.detachFileSink";

}  // namespace

namespace CommonInternal {

// The splitter, which also hands on what its sinks reported as failed. A
// sink runs under the splitter's lock, so it cannot write its report there
// itself; the report follows once the line has passed every sink, bare and
// at fatal priority like WriteDirect.
class ReportingSplitter : public Poco::SplitterChannel {
 public:
  explicit ReportingSplitter(std::shared_ptr<CommonInternal::FailureReports> reports)
      : reports_(std::move(reports)) {}

  /// Keeps `channel` as file sink number `sink`, to be attached by the
  /// message that names it.
  void AddFileSink(uint64_t sink, const Poco::AutoPtr<Poco::Channel>& channel) {
    ThreadMutexLock lock(sinksMutex_);
    sinks_.emplace_back(sink, channel);
  }

  /// Waits until file sink number `sink` has been detached and closed, at
  /// most `within`; false when it has not by then.
  bool AwaitDetached(uint64_t sink, std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    ThreadMutexLock lock(sinksMutex_);
    for (;;) {
      if (std::none_of(sinks_.begin(), sinks_.end(), [sink](const auto& entry) { return entry.first == sink; })) {
        return true;
      }
      if (detached_.wait_until(lock.Native(), deadline) == std::cv_status::timeout) {
        return false;
      }
    }
  }

  void log(const Poco::Message& message) override {
    if (message.has(kAttachSinkProperty)) {
      if (Poco::AutoPtr<Poco::Channel> channel = FindFileSink(message.get(kAttachSinkProperty), false)) {
        addChannel(channel);
      }
      return;
    }
    if (message.has(kDetachSinkProperty)) {
      const std::string number = message.get(kDetachSinkProperty);
      if (Poco::AutoPtr<Poco::Channel> channel = FindFileSink(number, false)) {
        removeChannel(channel);
        channel->close();
        // Forgotten once closed: a wait for the detach ends with the file
        // holding every line it took.
        static_cast<void>(FindFileSink(number, true));
        detached_.notify_all();
      }
      return;
    }
    Poco::SplitterChannel::log(message);
    while (std::optional<std::string> text = reports_->Take()) {
      Poco::SplitterChannel::log(Poco::Message("", *text, Poco::Message::PRIO_FATAL));
    }
  }

 private:
  // The sink of that number, forgotten when `forget` is set.
  Poco::AutoPtr<Poco::Channel> FindFileSink(const std::string& number, bool forget) {
    const uint64_t sink = std::stoull(number);
    ThreadMutexLock lock(sinksMutex_);
    const auto found =
        std::find_if(sinks_.begin(), sinks_.end(), [sink](const auto& entry) { return entry.first == sink; });
    if (found == sinks_.end()) {
      return {};
    }
    Poco::AutoPtr<Poco::Channel> channel = found->second;
    if (forget) {
      sinks_.erase(found);
    }
    return channel;
  }

  const std::shared_ptr<CommonInternal::FailureReports> reports_;
  ThreadMutex sinksMutex_;
  std::condition_variable detached_;
  std::vector<std::pair<uint64_t, Poco::AutoPtr<Poco::Channel>>> sinks_ GUARDED_BY(sinksMutex_);
};

}  // namespace CommonInternal

namespace {

// The file sink as the splitter sees it. A line the file cannot take (a
// full disk, a file removed under a read-only remount) is lost and the
// first such failure reported; the exception must not reach the
// asynchronous channel's thread, whose death would leave the queue
// undrained and the process waiting for it at exit.
//
// The library's channel cannot be trusted after some of its failures:
// - A failed write leaves its stream failed for good, and the next line
//   would take the failed stream's size for a full file and archive it.
//   The stream is dropped instead, and each later line opens the file
//   afresh, so the sink writes again once the disk has room.
// - A failed archive (the file's directory removed or made read-only) has
//   already freed the file the channel still points at: touching or closing
//   the channel again would use it after its free. Such a channel is never
//   called again and never released; the lines for its file are lost.
// Every call comes through the splitter, under its lock, one at a time.
class GuardedFileChannel : public Poco::Channel {
 public:
  GuardedFileChannel(Poco::AutoPtr<Poco::FileChannel> file, std::shared_ptr<CommonInternal::FailureReports> reports)
      : file_(std::move(file)), reports_(std::move(reports)) {}

  void open() override {
    if (!broken_) {
      file_->open();
      KeepFileFromChildren(file_->path());
    }
  }
  void close() override {
    if (!broken_) {
      file_->close();
    }
  }
  void setProperty(const std::string& name, const std::string& value) override { file_->setProperty(name, value); }
  std::string getProperty(const std::string& name) const override { return file_->getProperty(name); }

  void log(const Poco::Message& message) override {
    if (broken_) {
      return;
    }
    errno = 0;
    try {
      bool opened = false;
      if (dropped_) {
        // Fails while the place is unusable, holding nothing then.
        file_->open();
        dropped_ = false;
        opened = true;
      }
      const uint64_t before = file_->size();
      file_->log(message);
      // A file that shrank was rotated: the channel opened a new one.
      if (opened || file_->size() < before) {
        KeepFileFromChildren(file_->path());
      }
    } catch (const Poco::WriteFileException& e) {
      Report(e.displayText(), errno);
      DropStream();
    } catch (const Poco::Exception& e) {
      Report(e.displayText(), errno);
      Abandon();
    } catch (const std::exception& e) {
      Report(e.what(), errno);
      Abandon();
    }
  }

 private:
  void DropStream() {
    try {
      file_->close();
    } catch (...) {
      // Closing a failed stream reports nothing new.
    }
    dropped_ = true;
  }

  void Abandon() {
    if (dropped_) {
      // The file could not be opened again: the channel holds no file.
      return;
    }
    broken_ = true;
    // One reference that is never given back: the channel's destructor would
    // free its file a second time.
    file_->duplicate();
  }

 private:
  void Report(const std::string& what, int error) {
    if (reported_.exchange(true)) {
      return;
    }
    // The library's write error names the file but not the reason, and a
    // short write (the usual end of a full disk) leaves no errno: the file
    // system's state tells the two common reasons apart.
    if (error == 0) {
      error = FileSystemError();
    }
    std::string text = "Unable to write the log file " + file_->path() + ": " + what;
    if (error != 0) {
      text += ": " + std::string(std::strerror(error));
    }
    text += ". Lines for this file are lost.";
    reports_->Add(std::move(text));
  }

  int FileSystemError() const {
    struct statvfs status {};
    if (::statvfs(file_->path().c_str(), &status) != 0) {
      return errno;
    }
    if ((status.f_flag & ST_RDONLY) != 0) {
      return EROFS;
    }
    return status.f_bavail == 0 ? ENOSPC : 0;
  }

  Poco::AutoPtr<Poco::FileChannel> file_;  // set in the constructor
  const std::shared_ptr<CommonInternal::FailureReports> reports_;
  std::atomic<bool> reported_{false};
  /// The stream was dropped after a failed write; the next line reopens it.
  std::atomic<bool> dropped_{false};
  /// The channel may not be called again.
  std::atomic<bool> broken_{false};
};

// The paths of the attached file logs, for the signal-safe writer: fixed
// storage, each slot published once its text is complete and never changed
// afterwards.
constexpr std::size_t kSignalSafePaths = 8;
constexpr std::size_t kSignalSafePathSize = 4096;
char g_file_log_paths[kSignalSafePaths][kSignalSafePathSize];
std::atomic<std::size_t> g_file_log_path_count{0};

void RememberFileLogPath(const std::string& path) {
  const std::size_t slot = g_file_log_path_count.load(std::memory_order_relaxed);
  if (slot >= kSignalSafePaths || path.size() >= kSignalSafePathSize) {
    return;
  }
  std::memcpy(g_file_log_paths[slot], path.c_str(), path.size() + 1);
  g_file_log_path_count.store(slot + 1, std::memory_order_release);
}

}  // namespace

struct LoggingSystem::Channels {
  std::shared_ptr<CommonInternal::FailureReports> reports = std::make_shared<CommonInternal::FailureReports>();
  bool screen_log = false;
  Poco::AutoPtr<Poco::ColorConsoleChannel> console;
  Poco::AutoPtr<Poco::FileChannel> file;
  // Every file attached, each once, with its sink's number: a daemon
  // started again in the process sets up the log it already has.
  std::vector<std::pair<std::string, uint64_t>> filePaths;
  uint64_t lastSink = 0;
  Poco::AutoPtr<CommonInternal::ReportingSplitter> splitter;
  Poco::AutoPtr<Poco::AsyncChannel> async;
};

namespace {

constexpr std::size_t kBannerWidth = 80;

Poco::AutoPtr<Poco::FormattingChannel> MakeFormattingChannel(const std::string& pattern,
                                                             const Poco::AutoPtr<Poco::SplitterChannel>& splitter) {
  Poco::AutoPtr<Poco::PatternFormatter> formatter = new Poco::PatternFormatter(pattern);
  return new Poco::FormattingChannel(formatter, splitter);
}

// Writes `lines` at info level through `logger`, stopping at the first line
// the logger would not write.
void WriteInfoLines(const Logger& logger, const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    if (!logger.IsEnabled(LogLevel::kInfo)) {
      return;
    }
    ORVIK_LOG_INFO(logger, line);
  }
}

std::vector<std::string> BannerLines(const std::string& title) {
  const std::string rule(kBannerWidth, '=');
  const std::string frame = "===" + std::string(kBannerWidth - 6, ' ') + "===";
  // 29 blanks before the title and 30 after it.
  const std::string titleLine = "===" + std::string(29, ' ') + title + std::string(30, ' ') + "===";
  return {rule, frame, titleLine, frame, rule};
}

// Behind the lines logged so far, on the road the loggers take (the
// asynchronous channel's queue, or the formatter at once).
void SendSinkChange(const char* property, uint64_t sink) {
  Poco::Message change("", "", Poco::Message::PRIO_FATAL);
  change.set(property, std::to_string(sink));
  Poco::Logger::root().getChannel()->log(change);
}

using FilePaths = std::vector<std::pair<std::string, uint64_t>>;

FilePaths::iterator FindFilePath(FilePaths& paths, const std::string& path) {
  return std::find_if(paths.begin(), paths.end(), [&path](const auto& entry) { return entry.first == path; });
}

}  // namespace

LoggingSystem& LoggingSystem::Instance() {
  static LoggingSystem instance;
  return instance;
}

LoggingSystem::LoggingSystem() : Logger(Poco::Logger::root()), channels_(std::make_unique<Channels>()) {
  channels_->splitter = new CommonInternal::ReportingSplitter(channels_->reports);
  auto formatting = MakeFormattingChannel(std::string(kDefaultPattern), channels_->splitter);
  channels_->async = new Poco::AsyncChannel(formatting, Poco::Thread::PRIO_NORMAL);
  {
    // Its thread starts at the first message otherwise, on whichever thread
    // logs first, a program's among them.
    const ProgramSignalsBlocked blocked;
    channels_->async->open();
  }
  // Loggers created afterwards inherit this from their nearest ancestor.
  GetLogger().setChannel(channels_->async);
}

LoggingSystem::~LoggingSystem() {
  try {
    WriteInfoLines(*this, BannerLines("Process stopped"));
  } catch (...) {
    // A failing sink must not keep the channels from being released.
  }
  try {
    Poco::Logger::shutdown();
    // Releasing the asynchronous channel writes what is still queued before
    // its thread ends.
    channels_->async.reset();
    channels_->splitter.reset();
    channels_->file.reset();
    channels_->console.reset();
  } catch (...) {
    // Nothing is left to report to at process exit.
  }
}

void LoggingSystem::InitFileLog(const std::string& path, uint32_t purgeCount, uint64_t rotationBytes) {
  if (FindFilePath(channels_->filePaths, path) != channels_->filePaths.end()) {
    return;
  }
  // The channel opens the file by its name: its folder must be one that no
  // other user can change, and what is at the name the process's own file,
  // not a link planted there for it to write through.
  try {
    const auto [folder, name] = OwnFiles::SplitPath(path);
    const OwnFiles::Descriptor opened = OwnFiles::OpenFolder(folder, OwnFiles::Missing::Refused);
    OwnFiles::PrepareFileAt(opened.Get(), name, path);
  } catch (const std::system_error& e) {
    ORVIK_THROW(IoException("Unable to open the log file: " + std::string(std::strerror(e.code().value()))), path);
  }
  Poco::AutoPtr<Poco::FileChannel> channel = new Poco::FileChannel(path);
  auto& file = *channel;
  // A bare number counts bytes.
  file.setProperty(Poco::FileChannel::PROP_ROTATION, std::to_string(rotationBytes));
  file.setProperty(Poco::FileChannel::PROP_ARCHIVE, "timestamp");
  file.setProperty(Poco::FileChannel::PROP_TIMES, "utc");
  file.setProperty(Poco::FileChannel::PROP_COMPRESS, "true");
  if (purgeCount != 0) {
    file.setProperty(Poco::FileChannel::PROP_PURGECOUNT, std::to_string(purgeCount));
  }
  file.setProperty(Poco::FileChannel::PROP_ROTATEONOPEN, "false");
  file.setProperty(Poco::FileChannel::PROP_FLUSH, "true");
  // Opened here, not at the first line: on the logging thread the failure
  // would reach nobody, while the caller can still choose another path.
  errno = 0;
  try {
    file.open();
    KeepFileFromChildren(path);
  } catch (const Poco::Exception& e) {
    const int error = errno;
    ORVIK_THROW(IoException("Unable to open the log file: " +
                            (error != 0 ? std::string(std::strerror(error)) : e.displayText())),
                path);
  }
  channels_->file = channel;
  const uint64_t sink = ++channels_->lastSink;
  channels_->splitter->AddFileSink(sink, new GuardedFileChannel(channel, channels_->reports));
  SendSinkChange(kAttachSinkProperty, sink);
  channels_->filePaths.emplace_back(path, sink);
  RememberFileLogPath(path);

  auto lines = BannerLines("Process started");
  lines.push_back("PID: " + std::to_string(::getpid()) +
                  ", version: " + std::string(CurrentExecutableVersion.versionFull));
  lines.push_back("File log initialized to " + path);
  WriteInfoLines(*this, lines);
}

void LoggingSystem::CloseFileLog(const std::string& path) {
  const auto found = FindFilePath(channels_->filePaths, path);
  if (found == channels_->filePaths.end()) {
    return;
  }
  const uint64_t sink = found->second;
  SendSinkChange(kDetachSinkProperty, sink);
  channels_->filePaths.erase(found);
  // The caller (a daemon's stop) counts on the file holding every line
  // logged before: the logging thread writes them, then detaches the file.
  // A thread held up longer (a disk that does not answer) is not waited for.
  if (!channels_->splitter->AwaitDetached(sink, std::chrono::seconds(10))) {
    ORVIK_LOG_WARNING(*this, "The file log " << path << " was not closed within 10 s of its stop");
  }
}

std::vector<std::string> LoggingSystem::FileLogPaths() const {
  std::vector<std::string> paths;
  for (const auto& [path, sink] : channels_->filePaths) {
    paths.push_back(path);
  }
  return paths;
}

void LoggingSystem::InitScreenLog() {
  if (channels_->screen_log) {
    return;
  }
  channels_->console = new Poco::ColorConsoleChannel;
  auto& console = *channels_->console;
  if (::isatty(STDERR_FILENO) != 0) {
    // Critical keeps the library's own colour.
    console.setProperty("traceColor", "darkgray");
    console.setProperty("debugColor", "gray");
    console.setProperty("informationColor", "gray");
    console.setProperty("noticeColor", "white");
    console.setProperty("warningColor", "yellow");
    console.setProperty("errorColor", "lightred");
    console.setProperty("fatalColor", "lightmagenta");
  } else {
    console.setProperty("enableColors", "false");
  }
  channels_->splitter->addChannel(channels_->console);
  channels_->screen_log = true;
  ORVIK_LOG_INFO(*this, "Screen log initialized.");
}

void LoggingSystem::SetFormat(const std::string& format) {
  std::string pattern = format;
  if (format == "default") {
    pattern = kDefaultPattern;
  } else if (format == "detailed") {
    pattern = kDetailedPattern;
  }
  channels_->async->setChannel(MakeFormattingChannel(pattern, channels_->splitter));
}

void LoggingSystem::SetAsync(bool async) {
  Poco::Channel::Ptr channel = async ? Poco::Channel::Ptr(channels_->async) : channels_->async->getChannel();
  // The empty name reaches the root logger and every logger below it.
  Poco::Logger::setChannel(Poco::Logger::ROOT, channel);
  ORVIK_LOG_WARNING(*this,
                    "Logging async set to " << (async ? "1" : "0") << ". This should only happen when debugging!");
}

void LoggingSystem::WriteDirect(const char* text) {
  const Poco::Message message("", text, Poco::Message::PRIO_FATAL);
  channels_->splitter->log(message);
}

void LoggingSystem::WriteToFileLogsSignalSafe(const char* text, std::size_t size) noexcept {
  const std::size_t count = g_file_log_path_count.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < count; ++i) {
    const int fd = ::open(g_file_log_paths[i], O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      continue;
    }
    std::size_t written = 0;
    while (written < size) {
      const ssize_t n = ::write(fd, text + written, size - written);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        break;
      }
      written += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
}

std::vector<std::pair<std::string, int>> LoggingSystem::GetLoggers() const {
  std::vector<std::string> names;
  Poco::Logger::names(names);
  std::vector<std::pair<std::string, int>> loggers;
  loggers.reserve(names.size());
  for (auto& name : names) {
    const int level = Poco::Logger::get(name).getLevel();
    loggers.emplace_back(std::move(name), level);
  }
  return loggers;
}

void LoggingSystem::AddChannel(const Poco::AutoPtr<Poco::Channel>& channel) {
  Instance().channels_->splitter->addChannel(channel);
}

void LoggingSystem::CloseChannels() { Instance().channels_->splitter->close(); }
