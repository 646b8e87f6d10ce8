// The requests of the data path record an entry event and an exit event with
// the elapsed time in the cache's event tracer, numbered so that an exit
// names the entry it closes. Nothing is built and no clock read while the
// tracer does not record, so the data path pays one test for it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "Common/Profile/EventTracer.h"

namespace BlockStore {

/// Lives on the stack of the traced call; its counter is the trace point's
/// own, process-wide.
class RequestTrace {
 public:
  template <typename... Details>
  RequestTrace(EventTracer* tracer, std::atomic<uint64_t>& counter, const char* signature, const Details&... details)
      : tracer_(tracer != nullptr && tracer->IsTracing() ? tracer : nullptr), signature_(signature) {
    if (tracer_ != nullptr) {
      start_ = std::chrono::steady_clock::now();
      sequence_ = counter.fetch_add(1, std::memory_order_relaxed) + 1;
      tracer_->Trace(sequence_, std::string(signature_), details...);
    }
  }
  ~RequestTrace() {
    if (tracer_ == nullptr || !tracer_->IsTracing()) {
      return;
    }
    const auto elapsed = std::chrono::steady_clock::now() - start_;
    const auto microseconds =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
    try {
      tracer_->Trace(sequence_, std::string(signature_) + " exited", microseconds);
    } catch (...) {
      // A lost trace event never fails the request it describes.
    }
  }
  RequestTrace(const RequestTrace&) = delete;
  RequestTrace& operator=(const RequestTrace&) = delete;

 private:
  EventTracer* tracer_;
  const char* signature_;
  uint64_t sequence_ = 0;
  // Read only for a traced request: the clock costs an untraced one more
  // than the test.
  std::chrono::steady_clock::time_point start_;
};

}  // namespace BlockStore
