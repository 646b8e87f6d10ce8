// Capture of what the system logs, for the tests of every area. One channel
// records the lines; it is attached in one of two places:
//   - LogCapture: at one logger (by name, "" the root), before any queue or
//     formatter, at every level, for tests of what a component logs;
//   - CapturedLog: at the sinks of the process-wide logging system, after its
//     asynchronous channel and formatter, for tests of the logging itself.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Message.h>

#include "Common/ThreadAnnotations.h"

/// One line as a capture received it.
struct LoggedLine {
  int priority;
  std::string source;  // the logger's name
  std::string line;    // the message as received; at the sinks, the formatted line

  // The message text of a formatted line: under the system's line patterns
  // ("time | letter | pid | source |  text") what follows the source, else
  // the whole line.
  std::string Text() const;
};

/// The recording channel: keeps every line it is given and wakes waiters.
/// Safe to log into from any thread.
class LogRecorder : public Poco::Channel {
 public:
  void log(const Poco::Message& message) override;

  std::vector<LoggedLine> Lines() const;
  void Clear();
  /// Waits until `done` holds for the lines; false after `timeout`.
  bool WaitUntil(const std::function<bool(const std::vector<LoggedLine>&)>& done, std::chrono::milliseconds timeout);

 private:
  mutable ThreadMutex mutex_;
  std::condition_variable changed_;
  std::vector<LoggedLine> lines_ GUARDED_BY(mutex_);
};

/// Records the lines of one logger ("" is the root) at every level while it
/// lives. The logger gets a permanent route the first time it is captured:
/// the route forwards to the logger's former channel at its former level (or
/// the one ScopedRootLevel and ScopedEveryLoggerLevel set since) and hands
/// every line to the captures that are active, so that threads still logging
/// after a capture ends never race with a channel or level change. The first
/// capture of a logger must begin while no other thread logs through it: the
/// library reads a logger's channel unsynchronised, so a thread logging as the
/// route is installed may reach it before its construction. A capture is made
/// before the component that logs is started (an actor logs from its own
/// thread as it starts), or while it only answers the test's calls.
class LogCapture {
 public:
  explicit LogCapture(const std::string& name = "");
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  /// (priority, text) of every line so far.
  std::vector<std::pair<int, std::string>> Lines() const;
  /// How many lines contain `part`.
  int Count(const std::string& part) const;
  /// How many lines at `priority` contain `part`.
  int Count(int priority, const std::string& part) const;
  /// The texts of the lines that contain `part`.
  std::vector<std::string> Matching(const std::string& part) const;
  /// Waits until a line contains `part`; false after `timeout`.
  bool WaitFor(const std::string& part, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  /// Waits until `count` lines contain `part`; false after `timeout`.
  bool WaitForCount(const std::string& part, int count,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));
  /// Every line as "priority:text", joined by " | ", for failure output.
  std::string Joined() const;
  void Clear();

  class Route;

 private:
  Route& route_;
  Poco::AutoPtr<LogRecorder> recorder_;
};

/// The lines that reach the sinks of the process-wide logging system, through
/// a real sink attached to its splitter: exactly what the log file receives.
class CapturedLog {
 public:
  using Line = LoggedLine;

  /// The capture of this test process, attached on first use.
  static CapturedLog& Instance();

  void Clear();
  /// Waits until every line queued so far by this thread has reached the
  /// sinks (lines leave the asynchronous queue in order, so a marker written
  /// last arrives last) and returns the lines captured since Clear, marker
  /// excluded.
  std::vector<Line> Flush();
  /// Flush, then Clear: every line that reached the sinks since the
  /// previous Take (or Clear).
  std::vector<Line> Take();
  /// Lines of Flush whose text contains `part`.
  std::vector<Line> FlushMatching(const std::string& part);
  /// Waits until a line captured since Clear has a text that contains
  /// `part`; the text of the first such line, nothing after `timeout`.
  std::optional<std::string> WaitFor(const std::string& part, std::chrono::milliseconds timeout);

 private:
  CapturedLog();

  Poco::AutoPtr<LogRecorder> recorder_;
  int markerCount_ = 0;
};

/// A logger's level as ScopedRootLevel and ScopedEveryLoggerLevel keep it:
/// its own, and, once a capture routes the logger, the level its route
/// forwards to the sinks at.
struct SavedLoggerLevel {
  int logger;
  std::optional<int> route;
};

/// Sets the root logger's level for one test and restores it afterwards. A
/// logger that a capture routes gets the level at its route too, so that its
/// lines reach the sinks at the level the test set.
class ScopedRootLevel {
 public:
  explicit ScopedRootLevel(int level);
  ~ScopedRootLevel();
  ScopedRootLevel(const ScopedRootLevel&) = delete;
  ScopedRootLevel& operator=(const ScopedRootLevel&) = delete;

 private:
  SavedLoggerLevel saved_;
};

/// The same for every logger the process has at the start, each restored to
/// its own level afterwards.
class ScopedEveryLoggerLevel {
 public:
  explicit ScopedEveryLoggerLevel(int level);
  ~ScopedEveryLoggerLevel();
  ScopedEveryLoggerLevel(const ScopedEveryLoggerLevel&) = delete;
  ScopedEveryLoggerLevel& operator=(const ScopedEveryLoggerLevel&) = delete;

 private:
  std::vector<std::pair<std::string, SavedLoggerLevel>> saved_;
};
