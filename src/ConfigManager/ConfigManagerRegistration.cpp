// Registration of configurable components and observers, and of the manager
// itself as an observer of the metadata store.
#include <utility>

#include "Actors/ActorSystem.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Utils/ScopedAction.h"
#include "ConfigManager/ConfigManager.h"

namespace Config {

SettingList ConfigManager::RegisterActor(const std::string& name) {
  if (name.empty()) {
    ORVIK_THROW(InvalidArgumentException("Empty actor/target name"));
  }
  if (!configurables_.insert(name).second) {
    ORVIK_THROW(InvalidStateException("Configurable actor or target already registered: " + name));
  }
  return GetTargetSettings(name);
}

SettingList ConfigManager::RegisterActorForTargets(const std::string& actor,
                                                   const std::vector<std::string>& targets) {
  if (actor.empty()) {
    ORVIK_THROW(InvalidArgumentException("Empty actor name"));
  }
  SettingList result;
  for (const std::string& target : targets) {
    targetActors_.emplace(target, actor);
    SettingList settings = RegisterActor(target);
    result.insert(result.end(), std::make_move_iterator(settings.begin()), std::make_move_iterator(settings.end()));
  }
  return result;
}

SettingList ConfigManager::RegisterObserver(const std::string& observer, const std::string& target) {
  observers_[target].push_back(observer);
  return GetTargetSettings(target);
}

ConfigManager::ResolvedComponent ConfigManager::ResolveConfigurable(const std::string& name) const {
  ResolvedComponent component;
  const auto mapped = targetActors_.find(name);
  component.actorName = mapped != targetActors_.end() ? mapped->second : name;
  if (ActorSystem* system = GetActorSystem()) {
    component.actor = system->GetActorRef(component.actorName);
  }
  return component;
}

void ConfigManager::CollectConfigurables(std::map<std::string, ActorRef>* actors) const {
  for (const std::string& name : configurables_) {
    ResolvedComponent component = ResolveConfigurable(name);
    if (component.actor != nullptr) {
      actors->emplace(std::move(component.actorName), std::move(component.actor));
    }
  }
}

void ConfigManager::ObserveKeyRange(const MutableBufferPair& range) {
  // Counted while under way, so that the stop waits for the id and ends this
  // registration with the others.
  if (!registrations_.TryEnter()) {
    ORVIK_THROW(ActorStoppedException());
  }
  const ScopedAction leave([this] { registrations_.Leave(); });
  // The filter owns its copy of the range: it outlives this call in the
  // metadata store.
  auto first = std::make_shared<const Tuple>(ConstTuple(range.first.GetRange()));
  auto last = std::make_shared<const Tuple>(ConstTuple(range.second.GetRange()));
  MetaStoreObservable::KeyFilter filter = [first, last](const ConstTuple& key) {
    return ConstTuple::Compare(*first, key, true) <= 0 && ConstTuple::Compare(key, *last, true) <= 0;
  };
  const uint32_t id = Await(metaStore_, &MetaStoreObservable::RegisterObserver, filter, GetSelf().lock(),
                            MetaStoreObservable::Scope::AllKeys);
  observerIds_.push_back(id);
}

}  // namespace Config
