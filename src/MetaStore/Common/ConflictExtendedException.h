// A conflict error that names what conflicted: raised by the hub's proxy
// from a conflict report and by the version stage when no strategy resolves
// a conflict. Thrown inside ExceptionWrapper like every system exception.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "Common/Exceptions.h"
#include "MetaStore/Common/BoxedKeyValue.h"

class ConflictExtendedException : public ConflictException {
 public:
  /// The text is each pair's text followed by "; ", in order (empty for no
  /// pairs).
  explicit ConflictExtendedException(std::vector<BoxedKeyValue> conflicts)
      : ConflictException(Describe(conflicts)), conflicts_(std::move(conflicts)) {}

  const std::vector<BoxedKeyValue>& GetConflicts() const noexcept { return conflicts_; }

 private:
  static std::string Describe(const std::vector<BoxedKeyValue>& conflicts) {
    std::string text;
    for (const BoxedKeyValue& conflict : conflicts) {
      text += conflict.ToString();
      text += "; ";
    }
    return text;
  }

  std::vector<BoxedKeyValue> conflicts_;
};
