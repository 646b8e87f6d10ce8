#include "Common/Logging/LoggingSystem.h"

#include <unistd.h>

#include <Poco/AsyncChannel.h>
#include <Poco/AutoPtr.h>
#include <Poco/ConsoleChannel.h>
#include <Poco/FileChannel.h>
#include <Poco/FormattingChannel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <Poco/PatternFormatter.h>
#include <Poco/SplitterChannel.h>
#include <Poco/Thread.h>

#include "Common/BasicTypes/ExecutableVersion.h"

struct LoggingSystem::Channels {
  bool screen_log = false;
  Poco::AutoPtr<Poco::ColorConsoleChannel> console;
  Poco::AutoPtr<Poco::FileChannel> file;
  Poco::AutoPtr<Poco::SplitterChannel> splitter;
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
  const std::string title_line = "===" + std::string(29, ' ') + title + std::string(30, ' ') + "===";
  return {rule, frame, title_line, frame, rule};
}

}  // namespace

LoggingSystem& LoggingSystem::Instance() {
  static LoggingSystem instance;
  return instance;
}

LoggingSystem::LoggingSystem() : Logger(Poco::Logger::root()), channels_(std::make_unique<Channels>()) {
  channels_->splitter = new Poco::SplitterChannel;
  auto formatting = MakeFormattingChannel(std::string(kDefaultPattern), channels_->splitter);
  channels_->async = new Poco::AsyncChannel(formatting, Poco::Thread::PRIO_NORMAL);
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

void LoggingSystem::InitFileLog(const std::string& path, uint32_t purge_count,
                                uint64_t rotation_bytes) {
  channels_->file = new Poco::FileChannel(path);
  auto& file = *channels_->file;
  // A bare number counts bytes.
  file.setProperty(Poco::FileChannel::PROP_ROTATION, std::to_string(rotation_bytes));
  file.setProperty(Poco::FileChannel::PROP_ARCHIVE, "timestamp");
  file.setProperty(Poco::FileChannel::PROP_TIMES, "utc");
  file.setProperty(Poco::FileChannel::PROP_COMPRESS, "true");
  if (purge_count != 0) {
    file.setProperty(Poco::FileChannel::PROP_PURGECOUNT, std::to_string(purge_count));
  }
  file.setProperty(Poco::FileChannel::PROP_ROTATEONOPEN, "false");
  file.setProperty(Poco::FileChannel::PROP_FLUSH, "true");
  channels_->splitter->addChannel(channels_->file);

  auto lines = BannerLines("Process started");
  lines.push_back("PID: " + std::to_string(::getpid()) +
                  ", version: " + std::string(CurrentExecutableVersion.versionFull));
  lines.push_back("File log initialized to " + path);
  WriteInfoLines(*this, lines);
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
  ORVIK_LOG_WARNING(*this, "Logging async set to " << (async ? "1" : "0")
                                                   << ". This should only happen when debugging!");
}

void LoggingSystem::WriteDirect(const char* text) {
  const Poco::Message message("", text, Poco::Message::PRIO_FATAL);
  channels_->splitter->log(message);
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
