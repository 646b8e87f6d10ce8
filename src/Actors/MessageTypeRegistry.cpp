#include "Actors/MessageTypeRegistry.h"

#include "Common/Logging/Logger.h"
#include "Common/Logging/LoggingSystem.h"

MessageTypeRegistry& MessageTypeRegistry::Instance() {
  static MessageTypeRegistry instance;
  return instance;
}

Message* MessageTypeRegistry::Create(TypeId typeId) const {
  const auto found = factories_.find(typeId);
  if (found == factories_.end()) {
    ORVIK_LOG_ERROR(LoggingSystem::Instance(), "TypeID " << typeId << " is not registered.");
    return nullptr;
  }
  return found->second();
}

bool MessageTypeRegistry::IsRegistered(TypeId typeId) const { return factories_.contains(typeId); }
