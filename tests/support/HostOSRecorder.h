// A host operating-system layer for tests: it records every call the
// file system makes on it as one line, in the order the calls came,
// and lets a test thread read or wait for them. The actor calls it on its
// own turns; the lines are guarded, since the test reads them from another
// thread. Header-only: it compiles in the tests that include it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "FileSystem/Client/HostOS.h"

namespace host_test {

class HostOSRecorder : public HostOS {
 public:
  void Mount(const Path& mountPoint) override { Record("mount " + mountPoint.generic_string()); }
  void NotifyClientAction() override { Record("client action"); }
  void Unmount() override { Record("unmount"); }
  void NotifyEntryChanged(const Path& path, const FileId& id) override {
    Record("changed " + path.generic_string() + " " + id.ToString());
  }
  void NotifyEntryRemoved(const Path& path, const FileId& id) override {
    Record("removed " + path.generic_string() + " " + id.ToString());
  }
  void NotifyMetadataChanged(const Path& path) override { Record("metadata " + path.generic_string()); }
  void NotifyAttributeChanged(const Path& path, const FileId& id, const std::string& attribute) override {
    Record("attribute " + path.generic_string() + " " + id.ToString() + " " + attribute);
  }
  void NotifyTreeChanged(const std::vector<std::string>& first, const std::vector<std::string>& second) override {
    Record("tree [" + Joined(first) + "] [" + Joined(second) + "]");
  }
  void UpdateShares(const std::vector<ShareAccess>& shares, bool flag) override {
    std::vector<std::string> roots;
    roots.reserve(shares.size());
    for (const ShareAccess& share : shares) {
      roots.push_back(share.rootId.ToString());
    }
    Record("shares [" + Joined(roots) + "] " + (flag ? "on" : "off"));
  }
  void OnCacheStateChanged(bool flag) override { Record(flag ? "cache on" : "cache off"); }
  void NotifyEntryEvicted(const FileId& id) override { Record("evicted " + id.ToString()); }
  void OnHeartbeatStateChanged(bool flag) override { Record(flag ? "heartbeat on" : "heartbeat off"); }
  void OnObjectStoreStateChanged(bool flag) override { Record(flag ? "object store on" : "object store off"); }
  void NotifyAllInvalidated() override { Record("all invalidated"); }

  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return calls_;
  }

  void Clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    calls_.clear();
  }

  /// Waits until `done` holds for the lines recorded so far; the test that
  /// calls it has made the actor deliver first (a probe behind the calls),
  /// so a wait that does not end is the fault the test looks for.
  std::vector<std::string> WaitFor(const std::function<bool(const std::vector<std::string>&)>& done) const {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return done(calls_); });
    return calls_;
  }

 private:
  static std::string Joined(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) {
      text += (text.empty() ? "" : ",") + item;
    }
    return text;
  }

  void Record(std::string line) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      calls_.push_back(std::move(line));
    }
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> calls_;
};

}  // namespace host_test
