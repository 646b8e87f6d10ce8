// The conflict error that carries the conflicting entries themselves, so a
// caller can see which keys collided: raised when a store refuses a
// transaction that no strategy settles, and from the hub's conflict reports.
#pragma once

#include <string>
#include <vector>

#include "Common/Exceptions.h"
#include "MetaStore/Common/BoxedKeyValue.h"

/// Its message is each pair's text (key " -> " value) followed by "; ", in
/// order; empty for no pairs. Copies are deep, so an exception pointer made
/// from a wrapped one carries the whole list.
class ConflictExtendedException : public ConflictException {
 public:
  explicit ConflictExtendedException(std::vector<BoxedKeyValue>&& conflicts);

  const std::vector<BoxedKeyValue>& GetConflicts() const noexcept { return conflicts_; }

 private:
  static std::string MakeMessage(const std::vector<BoxedKeyValue>& conflicts);

  std::vector<BoxedKeyValue> conflicts_;
};
