#include "LogCapture.h"

#include <algorithm>
#include <atomic>
#include <map>

#include <Poco/Logger.h>
#include <Poco/Message.h>

#include "Common/Logging/LoggingSystem.h"

// ---- LoggedLine ---------------------------------------------------------------

std::string LoggedLine::Text() const {
  size_t pos = 0;
  for (int field = 0; field < 3; ++field) {
    pos = line.find(" | ", pos);
    if (pos == std::string::npos) {
      return line;
    }
    pos += 3;
  }
  pos = line.find(" |  ", pos - 1);
  return pos == std::string::npos ? line : line.substr(pos + 4);
}

// ---- LogRecorder --------------------------------------------------------------

void LogRecorder::log(const Poco::Message& message) {
  {
    ThreadMutexLock lock(mutex_);
    lines_.push_back(LoggedLine{message.getPriority(), message.getSource(), message.getText()});
  }
  changed_.notify_all();
}

std::vector<LoggedLine> LogRecorder::Lines() const {
  ThreadMutexLock lock(mutex_);
  return lines_;
}

void LogRecorder::Clear() {
  ThreadMutexLock lock(mutex_);
  lines_.clear();
}

bool LogRecorder::WaitUntil(const std::function<bool(const std::vector<LoggedLine>&)>& done,
                            std::chrono::milliseconds timeout) {
  ThreadMutexLock lock(mutex_);
  // The analysis does not follow the wait's release and retake of the lock.
  return changed_.wait_for(lock.Native(), timeout, [&]() NO_THREAD_SAFETY_ANALYSIS { return done(lines_); });
}

// ---- LogCapture ---------------------------------------------------------------

class LogCapture::Route : public Poco::Channel {
 public:
  // The route of the logger `name`, installed on first use and kept for the
  // life of the process.
  static Route& For(const std::string& name) {
    Registry& registry = TheRegistry();
    ThreadMutexLock lock(registry.mutex);
    Route*& route = registry.routes[name];
    if (route == nullptr) {
      LoggingSystem::Instance();
      Poco::Logger& logger = LoggerNamed(name);
      // A logger made after an ancestor was routed inherited that route as
      // its channel: forwarding there would hand its lines to the ancestor's
      // captures too, but only when the logger happened to be made after
      // the ancestor's first capture, so a capture's lines would depend on
      // which tests ran before it in the process.
      Poco::Channel::Ptr channel = logger.getChannel();
      if (const auto* inherited = dynamic_cast<const Route*>(channel.get())) {
        channel = inherited->original_;
      }
      route = new Route(name, std::move(channel), logger.getLevel());
      route->duplicate();  // never released
      logger.setChannel(route);
      logger.setLevel(Poco::Message::PRIO_TRACE);
    }
    return *route;
  }

  static SavedLoggerLevel Save(const std::string& name) {
    Registry& registry = TheRegistry();
    ThreadMutexLock lock(registry.mutex);
    const auto routed = registry.routes.find(name);
    return {LoggerNamed(name).getLevel(),
            routed == registry.routes.end() ? std::nullopt : std::optional<int>(routed->second->level_.load())};
  }
  // Under the registry's lock, so that no route is installed on the logger
  // between the test and the change.
  static void Set(const std::string& name, int level) {
    Registry& registry = TheRegistry();
    ThreadMutexLock lock(registry.mutex);
    LoggerNamed(name).setLevel(level);
    const auto routed = registry.routes.find(name);
    if (routed != registry.routes.end()) {
      routed->second->level_.store(level);
    }
  }
  // A route installed since the save raised the logger to every level for
  // its captures: the logger stays there and the route takes the level saved.
  static void Restore(const std::string& name, const SavedLoggerLevel& saved) {
    Registry& registry = TheRegistry();
    ThreadMutexLock lock(registry.mutex);
    const auto routed = registry.routes.find(name);
    if (routed == registry.routes.end()) {
      LoggerNamed(name).setLevel(saved.logger);
    } else if (saved.route) {
      LoggerNamed(name).setLevel(saved.logger);
      routed->second->level_.store(*saved.route);
    } else {
      LoggerNamed(name).setLevel(Poco::Message::PRIO_TRACE);
      routed->second->level_.store(saved.logger);
    }
  }

  void log(const Poco::Message& message) override {
    std::vector<Poco::AutoPtr<LogRecorder>> recorders;
    {
      ThreadMutexLock lock(mutex_);
      recorders = recorders_;
    }
    for (auto& recorder : recorders) {
      recorder->log(message);
    }
    // A logger made after this one was routed shares the route as its
    // channel, and its own level already chose its lines: the saved level
    // holds back only this logger's own, or a test that captured the root
    // once would silence every later logger's debug lines in the process.
    if (original_ &&
        (message.getSource() != name_ || message.getPriority() <= level_.load(std::memory_order_relaxed))) {
      original_->log(message);
    }
  }

  void Add(const Poco::AutoPtr<LogRecorder>& recorder) {
    ThreadMutexLock lock(mutex_);
    recorders_.push_back(recorder);
  }
  void Remove(const Poco::AutoPtr<LogRecorder>& recorder) {
    ThreadMutexLock lock(mutex_);
    std::erase(recorders_, recorder);
  }

 private:
  struct Registry {
    ThreadMutex mutex;
    std::map<std::string, Route*> routes GUARDED_BY(mutex);
  };
  static Registry& TheRegistry() {
    static auto* registry = new Registry();
    return *registry;
  }
  static Poco::Logger& LoggerNamed(const std::string& name) {
    return name.empty() ? Poco::Logger::root() : Poco::Logger::get(name);
  }

  Route(std::string name, Poco::Channel::Ptr original, int level)
      : name_(std::move(name)), original_(std::move(original)), level_(level) {}

  ThreadMutex mutex_;
  std::vector<Poco::AutoPtr<LogRecorder>> recorders_ GUARDED_BY(mutex_);
  // Set in the constructor, then read-only.
  const std::string name_;
  Poco::Channel::Ptr original_;
  // The level the logger had for the sinks, which the route took over when
  // it raised the logger's own to every level for its captures, or the one
  // a scoped level set since.
  std::atomic<int> level_;
};

LogCapture::LogCapture(const std::string& name) : route_(Route::For(name)), recorder_(new LogRecorder) {
  route_.Add(recorder_);
}

LogCapture::~LogCapture() { route_.Remove(recorder_); }

std::vector<std::pair<int, std::string>> LogCapture::Lines() const {
  std::vector<std::pair<int, std::string>> lines;
  for (LoggedLine& line : recorder_->Lines()) {
    lines.emplace_back(line.priority, std::move(line.line));
  }
  return lines;
}

int LogCapture::Count(const std::string& part) const { return static_cast<int>(Matching(part).size()); }

int LogCapture::Count(int priority, const std::string& part) const {
  int count = 0;
  for (const auto& [linePriority, text] : Lines()) {
    if (linePriority == priority && text.find(part) != std::string::npos) {
      ++count;
    }
  }
  return count;
}

std::vector<std::string> LogCapture::Matching(const std::string& part) const {
  std::vector<std::string> found;
  for (auto& [priority, text] : Lines()) {
    if (text.find(part) != std::string::npos) {
      found.push_back(std::move(text));
    }
  }
  return found;
}

bool LogCapture::WaitFor(const std::string& part, std::chrono::milliseconds timeout) {
  return WaitForCount(part, 1, timeout);
}

bool LogCapture::WaitForCount(const std::string& part, int count, std::chrono::milliseconds timeout) {
  return recorder_->WaitUntil(
      [&](const std::vector<LoggedLine>& lines) {
        return std::count_if(lines.begin(), lines.end(), [&](const LoggedLine& line) {
                 return line.line.find(part) != std::string::npos;
               }) >= count;
      },
      timeout);
}

std::string LogCapture::Joined() const {
  std::string joined;
  for (const auto& [priority, text] : Lines()) {
    if (!joined.empty()) {
      joined += " | ";
    }
    joined += std::to_string(priority) + ":" + text;
  }
  return joined;
}

void LogCapture::Clear() { recorder_->Clear(); }

// ---- CapturedLog --------------------------------------------------------------

CapturedLog& CapturedLog::Instance() {
  static CapturedLog* instance = new CapturedLog();
  return *instance;
}

CapturedLog::CapturedLog() : recorder_(new LogRecorder) {
  LoggingSystem::AddChannel(Poco::AutoPtr<Poco::Channel>(recorder_.get(), true));
}

void CapturedLog::Clear() { recorder_->Clear(); }

std::vector<CapturedLog::Line> CapturedLog::Flush() {
  const std::string marker = "capture-marker-" + std::to_string(++markerCount_) + ".";
  const auto isMarker = [&](const Line& line) { return line.line.ends_with(marker); };
  // Straight to the root logger's channel, so the marker passes whatever the
  // root level is. Matched on the raw line, so that any pattern ending in the
  // text works.
  Poco::Logger::root().getChannel()->log(Poco::Message("", marker, Poco::Message::PRIO_FATAL));
  recorder_->WaitUntil(
      [&](const std::vector<Line>& lines) { return std::any_of(lines.begin(), lines.end(), isMarker); },
      std::chrono::seconds(10));
  std::vector<Line> result;
  for (Line& line : recorder_->Lines()) {
    if (isMarker(line)) {
      break;
    }
    result.push_back(std::move(line));
  }
  return result;
}

std::vector<CapturedLog::Line> CapturedLog::Take() {
  std::vector<Line> lines = Flush();
  Clear();
  return lines;
}

std::vector<CapturedLog::Line> CapturedLog::FlushMatching(const std::string& part) {
  std::vector<Line> matching;
  for (Line& line : Flush()) {
    if (line.Text().find(part) != std::string::npos) {
      matching.push_back(std::move(line));
    }
  }
  return matching;
}

std::optional<std::string> CapturedLog::WaitFor(const std::string& part, std::chrono::milliseconds timeout) {
  const auto matches = [&](const Line& line) { return line.Text().find(part) != std::string::npos; };
  recorder_->WaitUntil(
      [&](const std::vector<Line>& lines) { return std::any_of(lines.begin(), lines.end(), matches); }, timeout);
  for (const Line& line : recorder_->Lines()) {
    if (matches(line)) {
      return line.Text();
    }
  }
  return std::nullopt;
}

// ---- ScopedRootLevel ----------------------------------------------------------

ScopedRootLevel::ScopedRootLevel(int level) : saved_(LogCapture::Route::Save("")) {
  LogCapture::Route::Set("", level);
}

ScopedRootLevel::~ScopedRootLevel() { LogCapture::Route::Restore("", saved_); }

// ---- ScopedEveryLoggerLevel ---------------------------------------------------

ScopedEveryLoggerLevel::ScopedEveryLoggerLevel(int level) {
  std::vector<std::string> names;
  Poco::Logger::names(names);
  for (const std::string& name : names) {
    saved_.emplace_back(name, LogCapture::Route::Save(name));
    LogCapture::Route::Set(name, level);
  }
}

ScopedEveryLoggerLevel::~ScopedEveryLoggerLevel() {
  for (const auto& [name, saved] : saved_) {
    LogCapture::Route::Restore(name, saved);
  }
}
