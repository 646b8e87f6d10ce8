// The process-wide logging set-up: the chain of channels behind every logger.
//
//   logger -> AsyncChannel (one background thread, queue order)
//          -> FormattingChannel with the line pattern
//          -> SplitterChannel -> every attached sink, in order of attachment
//
// The sinks are the rotating log file and, on request, the terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Common/Logging/LogLevel.h"
#include "Common/Logging/Logger.h"

namespace Poco {
class Channel;
template <class C>
class AutoPtr;
}  // namespace Poco

/// Created on first use (Instance, the first Logger, or a static operation),
/// safely against concurrent first uses, and destroyed at process exit, when
/// it writes the stop banner and releases every logger and channel.
/// Itself the Logger of the root logger (whose name is empty).
///
/// The set-up operations hold no lock of their own: the daemon calls them while
/// it starts and from its control routes under its own mutex. A file sink that
/// cannot be opened fails InitFileLog; one that fails later (a full disk) costs
/// only its own lines and never stops the logging thread: its first failure is
/// handed, bare and at fatal priority, to every sink once the line has passed.
class LoggingSystem : public Logger {
 public:
  /// Line patterns: %Y-%m-%dT%H:%M:%S date and time in UTC, %i milliseconds,
  /// %F microseconds, %q level letter, %P process id, %s logger name, %t text.
  static constexpr std::string_view kDefaultPattern = "%Y-%m-%dT%H:%M:%S.%iZ | %q | %P | %s |  %t";
  static constexpr std::string_view kDetailedPattern = "%Y-%m-%dT%H:%M:%S.%FZ | %q | %P | %s |  %t";

  static LoggingSystem& Instance();

  LoggingSystem(const LoggingSystem&) = delete;
  LoggingSystem& operator=(const LoggingSystem&) = delete;

  /// The size at which a file sink starts a new file: 50 MB.
  static constexpr uint64_t kFileLogRotationBytes = 50ull * 1024 * 1024;

  /// Attaches one more rotating file sink on `path` (a new file once the
  /// current one holds `rotation_bytes`, compressed time-stamped archives, at
  /// most `purge_count` kept unless it is 0) and writes the start banner
  /// through the root logger at info level. The file is opened (created when
  /// missing, 0600) before it is attached, in a folder that must be there
  /// and that no other user can change (OwnFiles::OpenFolder); whatever
  /// else is at `path` (a link, a file with another name) is replaced
  /// first, never written through (OwnFiles::PrepareFileAt). A failure
  /// throws IoException "Unable to open the log file: <system reason>" with
  /// the path and attaches nothing.
  /// A path already attached is left as it is: each line reaches each file
  /// once, however often the daemons of the process set up their logs.
  void InitFileLog(const std::string& path, uint32_t purgeCount, uint64_t rotationBytes = kFileLogRotationBytes);

  /// Detaches the file sink on `path` that InitFileLog attached, if any:
  /// every line logged before the call still reaches the file, none after.
  /// Returns at once; the logging thread lets go of the file once it has
  /// written what came before. A later InitFileLog on the path attaches it
  /// again.
  void CloseFileLog(const std::string& path);

  /// The paths of the file logs attached, in order of attachment.
  std::vector<std::string> FileLogPaths() const;

  /// Attaches the console sink (standard error) once; later calls do nothing.
  void InitScreenLog();

  /// Replaces the line formatter: "default", "detailed" or any pattern text.
  /// Only the asynchronous channel's target changes, so after SetAsync(false)
  /// loggers keep the formatter in force at that switch.
  void SetFormat(const std::string& format);

  /// Routes every logger through the asynchronous channel (true) or straight
  /// to the formatter on the writing thread (false, for debugging).
  void SetAsync(bool async);

  /// Hands `text` bare (no time stamp, no pattern, no queue) to every sink at
  /// once, on the calling thread. Used by the crash report.
  void WriteDirect(const char* text);

  /// Appends `size` bytes of `text` to every file that InitFileLog attached,
  /// by path, with nothing but open, write and close: the one way a signal
  /// handler may reach the log files. Any thread, any time, also while the
  /// instance is being destroyed; never allocates or takes a lock.
  static void WriteToFileLogsSignalSafe(const char* text, std::size_t size) noexcept;

  /// (name, level) of every logger the library knows, sorted by name; the root
  /// logger's empty name comes first.
  std::vector<std::pair<std::string, int>> GetLoggers() const;

  /// Attaches a further sink to the splitter of the process-wide instance.
  static void AddChannel(const Poco::AutoPtr<Poco::Channel>& channel);

  /// Closes the splitter of the process-wide instance, detaching every sink.
  static void CloseChannels();

 private:
  struct Channels;

  LoggingSystem();
  ~LoggingSystem();

  std::unique_ptr<Channels> channels_;
};
