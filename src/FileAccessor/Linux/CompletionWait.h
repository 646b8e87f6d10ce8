// What the two asynchronous I/O processors (POSIX AIO and io_uring) do the
// same way on the worker that waits for the kernel: the wait for a
// completion and the pause before requests the kernel refused are handed
// again. Both run on a worker inside a BlockingScope, so that the hosts that
// worker holds run on other workers meanwhile.
#pragma once

#include <functional>

namespace FileAccessorInternal {

/// Calls `wait` until it returns 0; `wait` returns the error number of a
/// failed wait. EINTR and EAGAIN wait again. Any other error would fail the
/// same way without end: it is logged and thrown, as "AsyncAwaitOne failed:
/// <system text>.", and the processor fails the requests that were waited
/// for.
void AwaitCompletion(const std::function<int()>& wait);

/// The short pause before looking again at requests no completion will
/// report: those the kernel refused while nothing else is in flight, or one
/// that failed while the kernel still ran it.
void PauseBeforeReissue();

}  // namespace FileAccessorInternal
