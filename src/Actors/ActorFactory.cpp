#include "Actors/ActorFactory.h"

#include <functional>

#include "Actors/Actor.h"
#include "Actors/ActorHost.h"
#include "Actors/ActorSystem.h"
#include "Actors/CallableActorBase.h"
#include "Actors/CallableActorHost.h"
#include "Actors/LocalActorRef.h"
#include "Actors/Message.h"
#include "Actors/ResumableActor.h"
#include "Actors/ResumableActorHost.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

ActorHostFactory::~ActorHostFactory() = default;

std::shared_ptr<ActorHost> ActorHostFactory::CreateHost(const ActorBuilder& builder, Dispatcher* dispatcher,
                                                        const std::string& name, ActorRefWeak parent) {
  if (!builder) {
    throw std::bad_function_call();
  }
  std::unique_ptr<Actor> actor(builder());
  if (actor == nullptr) {
    ORVIK_THROW(InvalidArgumentException("The actor builder made no actor"), name);
  }
  if (dynamic_cast<CallableActorBase*>(actor.get()) != nullptr) {
    return std::make_shared<CallableActorHost>(std::move(actor), dispatcher, name, std::move(parent));
  }
  if (dynamic_cast<ResumableActor*>(actor.get()) != nullptr) {
    return std::make_shared<ResumableActorHost>(std::move(actor), dispatcher, name, std::move(parent));
  }
  return std::make_shared<ActorHost>(std::move(actor), dispatcher, name, std::move(parent));
}

ActorFactory::ActorFactory(ActorSystem* system) : system_(system) {}

ActorRef ActorFactory::CreateActor(ActorBuilder builder, Dispatcher* dispatcher, const std::string& name,
                                   ActorRefWeak parent) {
  ORVIK_LOG_DEBUG(*system_, "Creating actor " << name << " ...");
  ActorRef reference;
  try {
    std::shared_ptr<ActorHost> host = hostFactory_.CreateHost(builder, dispatcher, name, std::move(parent));
    reference = std::make_shared<LocalActorRef>(host);
    host->factory_ = this;
    host->actor_->factory_ = this;
    host->self_ = reference;
    host->actor_->self_ = reference;
    ORVIK_LOG_DEBUG(*system_, "Actor " << name << " created.");
  } catch (...) {
    ORVIK_LOG_WARNING(*system_, "Create actor " << name << " failed: "
                                                << CurrentExceptionToString("", ExceptionDetails::Level::Detailed));
    throw;
  }
  reference->Tell(std::make_unique<StartMessage>(), nullptr);
  return reference;
}

ActorRef ActorFactory::CreateActor(ActorBuilder builder, const std::string& name, ActorRefWeak parent) {
  return CreateActor(std::move(builder), system_->GetDispatcher(), name, std::move(parent));
}
