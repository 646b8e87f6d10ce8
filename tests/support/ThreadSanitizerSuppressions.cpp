// Reports the thread sanitizer must not make in any test executable.
//
// Exceptions ride the answers of calls from one thread to another: the
// callee's thread makes the exception object, the caller's thread rethrows
// and reads it, and whichever thread drops the last reference destroys it.
// That reference count lives in the C++ runtime library, which is not built
// with the sanitizer, so the sanitizer does not see the ordering it gives and
// takes the destruction for a race with the reads. Only the destruction of
// exception objects is exempted.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
  return "race:std::__exception_ptr::exception_ptr::_M_release\n"
         "race:__cxa_end_catch\n"
         "race:__gxx_exception_cleanup\n"
         // A std::promise's stored outcome releases its exception with tail
         // calls, which leave none of the frames above on the stack.
         "race:std::__future_base::_Result_base::_Deleter\n"
         // The same holds for log messages: Poco is not built with the
         // sanitizer either, and its asynchronous channel hands each copied
         // message to its thread and frees it through Poco's own reference
         // counts; the reports pair the channel thread's read of such a copy
         // with a later, unrelated free of the same memory.
         "race:Poco::AsyncChannel::log\n"
         "race:Poco::PatternFormatter::format\n";
}
#endif
