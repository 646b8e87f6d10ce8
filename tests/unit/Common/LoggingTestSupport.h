// A real sink on the splitter of the process-wide logging system, for the
// logging tests: it sees exactly what the log file receives, after the
// asynchronous channel and the formatter.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

#include "Common/Logging/LoggingSystem.h"

namespace LoggingTest {

class LogCapture {
 public:
  struct Line {
    int priority;
    std::string source;
    std::string line;  // as formatted for the sinks

    // The message text under a pattern ending in "%s |  %t" (so also for the
    // root logger's empty source); the whole line under other patterns.
    std::string Text() const {
      const std::string before_text = " " + source + " |  ";
      const auto pos = line.find(before_text);
      return pos == std::string::npos ? line : line.substr(pos + before_text.size());
    }
  };

  // Attached on first use, for the rest of the test process.
  static LogCapture& Instance() {
    static LogCapture* instance = new LogCapture();
    return *instance;
  }

  // Waits until every line queued so far has reached the sinks (lines leave the
  // asynchronous queue in order, so a marker queued last arrives last) and
  // returns the lines that arrived since the previous call, marker excluded.
  std::vector<Line> Take() {
    const std::string marker = "marker " + std::to_string(++markers_);
    // Straight into the root logger's channel, whatever the root level is.
    Poco::Logger::root().getChannel()->log(Poco::Message(kMarkerSource, marker, Poco::Message::PRIO_FATAL));
    std::unique_lock lock(sink_->mutex);
    auto is_marker = [&marker](const Line& line) {
      return line.source == kMarkerSource && line.line.ends_with(marker);
    };
    const bool arrived = sink_->arrived.wait_for(lock, std::chrono::seconds(10), [&] {
      for (const auto& line : sink_->lines) {
        if (is_marker(line)) {
          return true;
        }
      }
      return false;
    });
    std::vector<Line> taken;
    for (auto& line : sink_->lines) {
      if (is_marker(line)) {
        break;
      }
      if (line.source != kMarkerSource) {
        taken.push_back(std::move(line));
      }
    }
    sink_->lines.clear();
    if (!arrived) {
      taken.push_back(Line{0, "", "LogCapture: marker never arrived"});
    }
    return taken;
  }

 private:
  static constexpr const char* kMarkerSource = "LogCaptureMarker";

  class Sink : public Poco::Channel {
   public:
    void log(const Poco::Message& message) override {
      {
        std::lock_guard lock(mutex);
        lines.push_back(Line{message.getPriority(), message.getSource(), message.getText()});
      }
      arrived.notify_all();
    }

    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<Line> lines;  // guarded by mutex
  };

  LogCapture() : sink_(new Sink()) { LoggingSystem::AddChannel(Poco::AutoPtr<Poco::Channel>(sink_, true)); }

  Sink* sink_;  // kept alive by the splitter and by the extra reference
  int markers_ = 0;
};

// Sets the root logger's own level for one test and restores it afterwards.
class ScopedRootLevel {
 public:
  explicit ScopedRootLevel(int level) : saved_(Poco::Logger::root().getLevel()) {
    Poco::Logger::root().setLevel(level);
  }
  ~ScopedRootLevel() { Poco::Logger::root().setLevel(saved_); }

  ScopedRootLevel(const ScopedRootLevel&) = delete;
  ScopedRootLevel& operator=(const ScopedRootLevel&) = delete;

 private:
  int saved_;
};

}  // namespace LoggingTest
