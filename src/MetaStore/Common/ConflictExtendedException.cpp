#include "MetaStore/Common/ConflictExtendedException.h"

#include <utility>

ConflictExtendedException::ConflictExtendedException(std::vector<BoxedKeyValue>&& conflicts)
    : ConflictException(MakeMessage(conflicts)), conflicts_(std::move(conflicts)) {}

std::string ConflictExtendedException::MakeMessage(const std::vector<BoxedKeyValue>& conflicts) {
  std::string message;
  for (const BoxedKeyValue& entry : conflicts) {
    message += entry.ToString();
    message += "; ";
  }
  return message;
}
