// The remote cache's location for one kelsum client: the actor holds the
// setting "Trevane.Location", hands it out as the configuration the object
// stores work with, and passes every settings change on to the subscribed
// stores (the object-store chain). It also tells whether the current user may
// use the remote cache's administrative routes.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Actors/CallableActor.h"
#include "Actors/MethodCallMessage.h"
#include "ConfigManager/Configurable.h"
#include "FileSystem/Auth/Interface/UserStateObserver.h"
#include "ObjectStore/Interface/ObjectStore.h"

class RemoteCacheBase {
 public:
  virtual ~RemoteCacheBase() = default;
  /// A location is configured and the current user is an administrator.
  virtual bool IsEnabledForAdmin() const = 0;
  /// Empty while no location is configured.
  virtual std::optional<RemoteCacheConfiguration> GetConfiguration() const = 0;
};

class RemoteCacheConfigObservableBase {
 public:
  using ConfigurationHandler = std::shared_ptr<EventHandlerBase<const std::optional<RemoteCacheConfiguration>&>>;

  virtual ~RemoteCacheConfigObservableBase() = default;
  /// Adds the handler unless an equal one is subscribed; it is not called now.
  virtual void Subscribe(const ConfigurationHandler& handler) = 0;
  /// Removes the first subscribed handler equal to the given one, if any.
  virtual void Unsubscribe(const ConfigurationHandler& handler) = 0;
};

/// The actor name under which the kelsum client creates and finds it.
inline constexpr char kRemoteCacheActorName[] = "RemoteCacheActor";

/// One resumable actor; its state is touched only in its own calls. It logs
/// nothing and raises nothing of its own.
class RemoteCacheActor : public CallableActor<RemoteCacheBase, RemoteCacheConfigObservableBase, Config::Configurable,
                                              Auth::UserStateObserver> {
 public:
  /// `configManager` serves ConfigManagerBase; `userIsAdmin` is the current
  /// user's status when the client creates the actor.
  RemoteCacheActor(ActorRef configManager, bool userIsAdmin);
  ~RemoteCacheActor() override;

  /// Registers with the configuration manager for the group "Trevane" under
  /// the actor's name and takes over its current settings; an error of the
  /// manager fails the start. No subscriber is told.
  void OnStart() override;

  // RemoteCacheBase
  bool IsEnabledForAdmin() const override;
  /// A copy of the location as stored; HTTPS exactly when it begins
  /// "https://".
  std::optional<RemoteCacheConfiguration> GetConfiguration() const override;

  // RemoteCacheConfigObservableBase
  void Subscribe(const ConfigurationHandler& handler) override;
  void Unsubscribe(const ConfigurationHandler& handler) override;

  // Config::Configurable
  /// Takes "Location" (the later one when it comes twice; other names are
  /// ignored), then tells every subscriber the configuration, changed or not.
  void ApplySettings(const Config::SettingList& settings) override;
  Config::EffectiveConfigMap GetSettings() override;
  std::vector<std::pair<std::string, Config::ConfigApplyStatus>> GetExtraSettings() override;

  // Auth::UserStateObserver
  /// Nothing: the location does not follow the user.
  void OnUserDeleted() override;
  void OnAdminStatusChanged(bool isAdmin) override;

 private:
  void TakeSettings(const Config::SettingList& settings);
  void NotifyObservers() const;

  std::string location_;
  std::deque<ConfigurationHandler> observers_;  // subscription order, no two equal
  const ActorRef configManager_;
  bool userIsAdmin_;
};
