// Reports the thread sanitizer must not make for the configuration manager
// tests.
//
// Failures of the manager's operations travel from the actor's thread to the
// test thread inside the answer: one thread makes the exception object, the
// other rethrows and reads it, and whichever drops the last reference
// destroys it. That reference count lives in the C++ runtime library, which
// is not built with the sanitizer, so the sanitizer misses the ordering it
// gives and takes the destruction for a race with the reads. Only the
// destruction of exception objects is exempted.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
  return "race:std::__exception_ptr::exception_ptr::_M_release\n"
         "race:__cxa_end_catch\n"
         "race:__gxx_exception_cleanup\n"
         "race:std::__future_base::_Result_base::_Deleter\n";
}
#endif
