// A traced call: its entry event when the scope opens and its exit event,
// with the elapsed microseconds, however the scope ends. The entry and the
// exit carry one number, drawn for the process, so that an exit names the
// entry it closes among the calls of every component that traces.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <new>
#include <string>

#include "Common/BasicTypes/Version.h"
#include "Common/FileId/FileId.h"
#include "Common/Profile/EventTracer.h"
#include "Common/Tuple/TupleElement.h"

/// Records the call `name` on the file `id`, with `details` after the file in
/// the entry event; nothing while the tracer does not record (it may be
/// null). A lost exit event (memory ran out) never fails the call it
/// describes.
class TracedCall {
 public:
  template <typename... Details>
  TracedCall(EventTracer* tracer, const char* name, const FileId& id, const Details&... details)
      : tracer_(tracer != nullptr && tracer->IsTracing() ? tracer : nullptr), name_(name) {
    if (tracer_ != nullptr) {
      // The clock only for a recorded call: an untraced one reads none.
      start_ = std::chrono::steady_clock::now();
      sequence_ = NextSequence();
      tracer_->Trace(sequence_, std::string(name_), TupleElement(static_cast<const Version&>(id)), details...);
    }
  }
  ~TracedCall() {
    if (tracer_ == nullptr) {
      return;
    }
    const auto elapsed = std::chrono::steady_clock::now() - start_;
    const auto microseconds =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
    try {
      tracer_->Trace(sequence_, std::string(name_) + " exited", microseconds);
    } catch (const std::bad_alloc&) {
      // A lost trace event never fails the call it describes.
    }
  }
  TracedCall(const TracedCall&) = delete;
  TracedCall& operator=(const TracedCall&) = delete;

 private:
  static uint64_t NextSequence() {
    static std::atomic<uint64_t> sequence{0};
    return sequence.fetch_add(1, std::memory_order_relaxed) + 1;
  }

  EventTracer* tracer_;
  const char* name_;
  uint64_t sequence_ = 0;
  std::chrono::steady_clock::time_point start_;
};
