// A host's mount for tests: the mount factory a host would supply, over a
// mount object that mounts nothing and does what the test scripts.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Client/Root/Client.h"
#include "Client/Root/FileSystemMount.h"
#include "Client/Root/MountParams.h"

namespace client_test {

/// What the mounts of one factory did, and what they are to do.
struct MountScript {
  /// The next factory call throws this text instead of building a mount.
  std::string factoryFails;
  /// Start or Stop throws this text while set.
  std::string startFails;
  std::string stopFails;

  // What happened, in order: "made <mount point>", "start", "stop",
  // "destroyed".
  std::vector<std::string> events;
  // What the factory was handed last: the caller's request, which lives
  // only as long as the caller keeps it (the daemon's, for the link's
  // length), and a copy of it to read afterwards.
  const MountParams* params = nullptr;
  std::optional<MountParams> paramsCopy;
  ActorSystem* system = nullptr;
  FileSystemClientBase* kelsumClient = nullptr;
  // Called at the factory's call (on the calling thread) when set.
  std::function<void()> onFactoryCall;
};

class TestMount : public FileSystemMount {
 public:
  TestMount(std::shared_ptr<MountScript> script, const std::string& mountPoint) : script_(std::move(script)) {
    mountPoint_ = mountPoint;
  }
  ~TestMount() override { script_->events.push_back("destroyed"); }

  void Start() override {
    script_->events.push_back("start");
    if (!script_->startFails.empty()) {
      throw std::runtime_error(script_->startFails);
    }
    mounted_ = true;
  }
  void Stop() override {
    script_->events.push_back("stop");
    if (!script_->stopFails.empty()) {
      throw std::runtime_error(script_->stopFails);
    }
    mounted_ = false;
  }
  bool IsMounted() const override { return mounted_; }
  std::string GetMountPointAlias() const override { return "alias of " + mountPoint_; }

 private:
  std::shared_ptr<MountScript> script_;
  bool mounted_ = false;
};

/// The mount factory over `script`: its mounts take the request's mount
/// point.
inline MountFactory TestMountFactory(std::shared_ptr<MountScript> script) {
  return [script](const MountParams* params, ActorSystem* system,
                  FileSystemClientBase* kelsumClient) -> std::unique_ptr<FileSystemMount> {
    script->params = params;
    script->paramsCopy = *params;
    script->system = system;
    script->kelsumClient = kelsumClient;
    if (script->onFactoryCall) {
      script->onFactoryCall();
    }
    if (!script->factoryFails.empty()) {
      throw std::runtime_error(std::exchange(script->factoryFails, std::string()));
    }
    script->events.push_back("made " + params->mountPoint);
    return std::make_unique<TestMount>(script, params->mountPoint);
  };
}

}  // namespace client_test
