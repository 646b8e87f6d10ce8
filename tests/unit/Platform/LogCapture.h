// Records what is logged through the root logger while the object lives:
// the root logger writes straight into it (no queue), at every level.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

#include "Common/Logging/LoggingSystem.h"

class LogCapture {
 public:
  LogCapture() {
    LoggingSystem::Instance();
    Poco::Logger& root = Poco::Logger::root();
    previous_channel_ = root.getChannel();
    previous_level_ = root.getLevel();
    root.setChannel(channel_);
    root.setLevel(Poco::Message::PRIO_TRACE);
  }
  ~LogCapture() {
    Poco::Logger& root = Poco::Logger::root();
    root.setChannel(previous_channel_);
    root.setLevel(previous_level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // (priority, text) of every message so far.
  std::vector<std::pair<int, std::string>> Messages() const { return channel_->Messages(); }

  // How many messages at `priority` contain `text`.
  int Count(int priority, const std::string& text) const {
    int count = 0;
    for (const auto& [message_priority, message] : Messages()) {
      if (message_priority == priority && message.find(text) != std::string::npos) {
        ++count;
      }
    }
    return count;
  }

  // All texts joined by " | ", for failure output and child-process reports.
  std::string Joined() const {
    std::string joined;
    for (const auto& message : Messages()) {
      if (!joined.empty()) joined += " | ";
      joined += std::to_string(message.first) + ":" + message.second;
    }
    return joined;
  }

 private:
  class Channel : public Poco::Channel {
   public:
    void log(const Poco::Message& message) override {
      std::lock_guard<std::mutex> lock(mutex_);
      messages_.emplace_back(message.getPriority(), message.getText());
    }
    std::vector<std::pair<int, std::string>> Messages() const {
      std::lock_guard<std::mutex> lock(mutex_);
      return messages_;
    }

   private:
    mutable std::mutex mutex_;
    std::vector<std::pair<int, std::string>> messages_;
  };

  Poco::AutoPtr<Channel> channel_ = new Channel;
  Poco::Channel::Ptr previous_channel_;
  int previous_level_ = 0;
};
