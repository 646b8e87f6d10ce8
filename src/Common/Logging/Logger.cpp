#include "Common/Logging/Logger.h"

#include <exception>
#include <new>

#include <Poco/LogStream.h>
#include <Poco/Logger.h>

#include "Common/Logging/LoggingSystem.h"

namespace {

// The level check of every log line must stay an inline comparison, yet the
// library's own check lives in its heavy header. The library keeps the level
// as a plain int member and reads it unsynchronised itself, so a Logger keeps
// a pointer to that member. Its name is private; naming it in an explicit
// instantiation is exempt from access checking, which is how we reach it.
int Poco::Logger::*LibraryLevelMember();

template <int Poco::Logger::*Member>
struct LibraryLevelAccess {
  friend int Poco::Logger::*LibraryLevelMember() { return Member; }
};

template struct LibraryLevelAccess<&Poco::Logger::_level>;

const int* LevelOf(Poco::Logger& logger) { return &(logger.*LibraryLevelMember()); }

Poco::Logger& LibraryLogger(const std::string& fullName) {
  // The channel chain must exist before the first library logger, which
  // inherits the root logger's channel.
  LoggingSystem::Instance();
  return Poco::Logger::get(fullName);
}

}  // namespace

Logger::Logger(const std::string& name) : Logger(LibraryLogger(name)) {
  if (name.find('/') != std::string::npos) {
    ORVIK_LOG_WARNING(*this, "Logger with name '" << name << "' contains forbidden character: '/'");
  }
}

Logger::Logger(const Logger& parent, const std::string& name) : Logger(parent.GetLogger().name() + "." + name) {}

Logger::Logger(Poco::Logger& libraryLogger) noexcept : logger_(&libraryLogger), level_(LevelOf(libraryLogger)) {}

namespace CommonInternal {

LogLine::LogLine(const Logger& logger, LogLevel level) : uncaughtExceptions_(std::uncaught_exceptions()) {
  static_assert(sizeof(Poco::LogStream) <= kStreamSize && alignof(Poco::LogStream) <= 16);
  stream_ = new (storage_) Poco::LogStream(logger.GetLogger(), static_cast<Poco::Message::Priority>(level));
}

LogLine::~LogLine() {
  auto* stream = static_cast<Poco::LogStream*>(stream_);
  // A line whose pieces threw is incomplete: drop it rather than log half.
  if (std::uncaught_exceptions() == uncaughtExceptions_) {
    try {
      *stream << std::endl;
    } catch (...) {
      // A failing sink must not take the logging thread down with it.
    }
  }
  stream->~LogStream();
}

}  // namespace CommonInternal
