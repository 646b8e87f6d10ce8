// What the client's tests share: the hub side of a link, the layered
// configuration a daemon hands over, an instance directory, and the stage
// reports a client makes.
#pragma once

#include <Poco/AutoPtr.h>
#include <Poco/Path.h>
#include <Poco/Util/LayeredConfiguration.h>
#include <Poco/Util/MapConfiguration.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Client/Root/Client.h"
#include "HubSide.h"
#include "TempDir.h"

namespace client_test {

/// 8-4-4-4-12 lower-case hexadecimal.
inline std::string UuidTextOf(const boost::uuids::uuid& uuid) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < uuid.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      text += '-';
    }
    text += kDigits[uuid.data[i] >> 4];
    text += kDigits[uuid.data[i] & 0xF];
  }
  return text;
}

/// The stage reports in the order made; any thread.
class StageLog {
 public:
  void Add(FileSystemClientBase::Stage stage, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    reports_.emplace_back(stage, text);
  }
  std::vector<std::pair<FileSystemClientBase::Stage, std::string>> Reports() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
  }
  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (const auto& report : Reports()) {
      texts.push_back(report.second);
    }
    return texts;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    reports_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<FileSystemClientBase::Stage, std::string>> reports_;
};

/// A daemon's surroundings of a client: configuration, instance directory
/// and stage log; the hub side when a test asks for it.
class ClientSurroundings {
 public:
  static constexpr char kKelsumId[] = "00010203-0405-0607-0809-0a0b0c0d0e0f";

  /// The hub serves `kelsumId`.
  explicit ClientSurroundings(std::string kelsumId = kKelsumId) : kelsumId_(std::move(kelsumId)) {
    settings_ = new Poco::Util::MapConfiguration();
    config_ = new Poco::Util::LayeredConfiguration();
    config_->add(settings_, 0);
    settings_->setString("fileSystemName", "fs");
  }

  /// Starts the hub (once) and, unless told not to, the actor
  /// "RendezvousProxy" of its side.
  HubSide& StartHub(bool withRendezvous = true, const HubSideOptions& options = {}) {
    if (!hub_) {
      hub_ = std::make_unique<HubSide>(dir_.Path() / "hub", kelsumId_, options);
      if (withRendezvous) {
        hub_->StartRendezvous();
      }
    }
    return *hub_;
  }

  Poco::Util::MapConfiguration& Settings() { return *settings_; }
  Poco::Util::LayeredConfiguration& Config() { return *config_; }
  StageLog& Stages() { return *stages_; }
  const boost::filesystem::path& Root() const { return dir_.Path(); }

  /// The daemon instance's directory below Root().
  RootedPath InstanceDirectory() const {
    RootedPath path;
    path.SetRoot(Poco::Path::forDirectory(dir_.Path().string()));
    path.AppendDirectory("instance_001");
    return path;
  }

  /// What the daemon hands a client, over `system` (the hub side's unless
  /// given) and `transport`; `rest` may be null.
  ClientParams Params(ActorSystem& system, TcpActorTransport* transport, RestfulServiceBase* rest = nullptr) {
    ClientParams params;
    params.actorSystem = &system;
    params.transport = transport;
    params.config = config_.get();
    params.restService = rest;
    params.instanceDirectory = InstanceDirectory();
    std::shared_ptr<StageLog> stages = stages_;
    params.stageReporter = [stages](FileSystemClientBase::Stage stage, const std::string& text) {
      stages->Add(stage, text);
    };
    return params;
  }
  ClientParams HubParams(RestfulServiceBase* rest = nullptr) {
    HubSide& hub = StartHub();
    return Params(hub.System(), &hub.Transport(), rest);
  }

 private:
  const std::string kelsumId_;
  TempDir dir_;
  std::unique_ptr<HubSide> hub_;
  Poco::AutoPtr<Poco::Util::LayeredConfiguration> config_;
  Poco::AutoPtr<Poco::Util::MapConfiguration> settings_;
  std::shared_ptr<StageLog> stages_ = std::make_shared<StageLog>();
};

}  // namespace client_test
