// A call of the initialisation code made from inside a resumable actor, as
// the client's actors make it, with the caller's thread waiting for it.
#pragma once

#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

#include "ResumableTestSupport.h"

namespace config_test {

/// Runs `call` inside the resumable actor `caller` and returns what it
/// returned, or rethrows what it threw.
template <typename Result>
Result CallInResumable(const ActorRef& caller, std::function<Result()> call) {
  auto done = std::make_shared<std::promise<Result>>();
  std::future<Result> result = done->get_future();
  resumable_test::RunIn(caller, [call = std::move(call), done](resumable_test::ResumableTestActor&) {
    try {
      if constexpr (std::is_void_v<Result>) {
        call();
        done->set_value();
      } else {
        done->set_value(call());
      }
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  return result.get();
}

}  // namespace config_test
