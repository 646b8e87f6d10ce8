// Captures the lines that reach the sinks of the process-wide logging system,
// through a real sink attached to its splitter, so tests see exactly what the
// log file would receive (after the asynchronous channel and the formatter).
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

class CapturedLog {
 public:
  struct Line {
    int priority;
    std::string source;
    std::string line;  // as formatted for the sinks

    // The message text: under the system's line patterns ("time | letter |
    // pid | source |  text") what follows the source, else the whole line.
    std::string Text() const {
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
  };

  // The capture of this test process, attached on first use.
  static CapturedLog& Instance() {
    static CapturedLog* instance = new CapturedLog();
    return *instance;
  }

  void Clear() {
    std::lock_guard<std::mutex> lock(channel_->mutex);
    channel_->lines.clear();
  }

  // Waits until every line queued so far by this thread has reached the sinks
  // (lines leave the asynchronous queue in order, so a marker written last
  // arrives last) and returns the lines captured since Clear, marker excluded.
  std::vector<Line> Flush() {
    const std::string marker = "capture-marker-" + std::to_string(++marker_count_) + ".";
    // Straight to the root logger's channel, so the marker passes whatever the
    // root level is.
    Poco::Logger::root().getChannel()->log(Poco::Message("", marker, Poco::Message::PRIO_FATAL));
    std::unique_lock<std::mutex> lock(channel_->mutex);
    std::vector<Line> result;
    channel_->arrived.wait_for(lock, std::chrono::seconds(10), [&] {
      for (const Line& line : channel_->lines) {
        if (line.line.ends_with(marker)) {
          return true;
        }
      }
      return false;
    });
    for (const Line& line : channel_->lines) {
      // Matched on the raw line, so that any pattern ending in %t works.
      if (line.line.ends_with(marker)) {
        break;
      }
      result.push_back(line);
    }
    return result;
  }

  // Lines of Flush whose text contains `part`.
  std::vector<Line> FlushMatching(const std::string& part) {
    std::vector<Line> matching;
    for (Line& line : Flush()) {
      if (line.Text().find(part) != std::string::npos) {
        matching.push_back(std::move(line));
      }
    }
    return matching;
  }

 private:
  class Sink : public Poco::Channel {
   public:
    void log(const Poco::Message& message) override {
      {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(Line{message.getPriority(), message.getSource(), message.getText()});
      }
      arrived.notify_all();
    }

    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<Line> lines;  // guarded by mutex
  };

  CapturedLog() : channel_(new Sink()) {
    LoggingSystem::AddChannel(Poco::AutoPtr<Poco::Channel>(channel_, true));
  }

  Sink* channel_;  // kept alive by the splitter and by the extra reference
  int marker_count_ = 0;
};

// Sets the root logger's level for one test and restores it afterwards.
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
