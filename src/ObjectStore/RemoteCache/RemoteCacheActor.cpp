#include "ObjectStore/RemoteCache/RemoteCacheActor.h"

#include "Actors/ActorCall.h"
#include "ConfigManager/ConfigManagerBase.h"
#include "ObjectStore/RemoteCache/RemoteCacheSettings.h"

namespace {

constexpr char kHttpsPrefix[] = "https://";

}  // namespace

RemoteCacheActor::RemoteCacheActor(ActorRef configManager, bool userIsAdmin)
    : configManager_(std::move(configManager)), userIsAdmin_(userIsAdmin) {}

RemoteCacheActor::~RemoteCacheActor() = default;

void RemoteCacheActor::OnStart() {
  const Config::SettingList settings =
      AwaitCall(*this, GetCurrentPriority(), configManager_, &ConfigManagerBase::RegisterActorForTargets,
                GetHost()->GetName(), std::vector<std::string>{Config::kRemoteCacheGroup});
  TakeSettings(settings);
}

bool RemoteCacheActor::IsEnabledForAdmin() const { return !location_.empty() && userIsAdmin_; }

std::optional<RemoteCacheConfiguration> RemoteCacheActor::GetConfiguration() const {
  if (location_.empty()) {
    return std::nullopt;
  }
  return RemoteCacheConfiguration{location_, location_.starts_with(kHttpsPrefix)};
}

void RemoteCacheActor::Subscribe(const ConfigurationHandler& handler) {
  for (const ConfigurationHandler& registered : observers_) {
    if (handler->IsSame(registered.get())) {
      return;
    }
  }
  observers_.push_back(handler);
}

void RemoteCacheActor::Unsubscribe(const ConfigurationHandler& handler) {
  for (auto registered = observers_.begin(); registered != observers_.end(); ++registered) {
    if (handler->IsSame(registered->get())) {
      observers_.erase(registered);
      return;
    }
  }
}

void RemoteCacheActor::ApplySettings(const Config::SettingList& settings) {
  TakeSettings(settings);
  NotifyObservers();
}

Config::EffectiveConfigMap RemoteCacheActor::GetSettings() {
  Config::EffectiveConfigMap map;
  Config::AddSettingEntry(map, Config::kRemoteCacheGroup, Config::kRemoteCacheLocation, TupleElement(location_),
                          std::nullopt);
  return map;
}

std::vector<std::pair<std::string, Config::ConfigApplyStatus>> RemoteCacheActor::GetExtraSettings() { return {}; }

void RemoteCacheActor::OnUserDeleted() {}

void RemoteCacheActor::OnAdminStatusChanged(bool isAdmin) { userIsAdmin_ = isAdmin; }

void RemoteCacheActor::TakeSettings(const Config::SettingList& settings) {
  for (const Config::Setting& setting : settings) {
    if (setting.name == Config::kRemoteCacheLocation) {
      location_ = setting.GetStringValue();
    }
  }
}

void RemoteCacheActor::NotifyObservers() const {
  const std::optional<RemoteCacheConfiguration> configuration = GetConfiguration();
  // A copy: a handler that posts to an actor cannot reach back, but a plain
  // one may subscribe or unsubscribe while it is told.
  const std::deque<ConfigurationHandler> observers = observers_;
  for (const ConfigurationHandler& observer : observers) {
    observer->Handle(configuration);
  }
}
