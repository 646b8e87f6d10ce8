// The user sessions' lists of state handlers: a handler equal to one already
// held (EventHandlerBase::IsSame) counts as that one, so it is neither added
// twice nor left behind by a removal through another copy.
#pragma once

#include <deque>
#include <memory>

namespace Auth {

template <typename Handler>
bool HoldsSame(const std::deque<std::shared_ptr<Handler>>& handlers, const std::shared_ptr<Handler>& handler) {
  for (const std::shared_ptr<Handler>& held : handlers) {
    if (handler->IsSame(held.get())) {
      return true;
    }
  }
  return false;
}

/// Removes the first held handler equal to `handler`; none removed when none is.
template <typename Handler>
void RemoveFirstSame(std::deque<std::shared_ptr<Handler>>& handlers, const std::shared_ptr<Handler>& handler) {
  for (auto it = handlers.begin(); it != handlers.end(); ++it) {
    if (handler->IsSame(it->get())) {
      handlers.erase(it);
      return;
    }
  }
}

}  // namespace Auth
