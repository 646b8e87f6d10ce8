// Ending the whole process on request. Any component that meets a condition
// it cannot recover from calls RequestTermination with a reason; the first
// request stores and logs the reason and sends the process SIGTERM, which a
// waiting termination handler (PlatformUnix::CreateTerminationHandler)
// consumes on the host's main thread. Every function may be called from any
// thread, except ResetTermination (see there).
#pragma once

#include <string>

// The first call (or the first after ResetTermination) stores the reason,
// logs "Terminating on <reason>" at info level when the reason is not empty
// and sends SIGTERM to the process; later calls return at once. Concurrent
// callers wait until the first has finished. When sending fails the
// SystemException reaches the caller and the next call tries again.
void RequestTermination(const std::string& reason);

// Marks the termination as caused by an error, then RequestTermination.
void RequestTerminationOnError(const std::string& reason);

// Throws InvalidStateException with the stored reason when termination was
// requested because of an error; returns otherwise.
void CheckTerminationState();

// The stored reason; empty before the first request.
std::string GetTerminationReason();

// Clears the error mark and lets the next request act again; the stored
// reason stays until that request replaces it. Must not run while another
// thread is inside RequestTermination.
void ResetTermination();
