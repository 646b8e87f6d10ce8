// Reports the thread sanitizer must not make in any test executable.
//
// Exceptions ride the answers of calls from one thread to another: the
// callee's thread makes the exception object, the caller's thread rethrows
// and reads it, and whichever thread drops the last reference destroys it.
// That reference count lives in the C++ runtime library, which is not built
// with the sanitizer, so the sanitizer does not see the ordering it gives and
// takes the destruction for a race with the reads. Only the destruction of
// exception objects is exempted.
//
// The runtime finds the hook among the program's exported symbols: it stays
// visible in programs built with hidden visibility, which would otherwise
// keep it to themselves and run with no suppressions at all.
#if defined(__SANITIZE_THREAD__)
#define ORVIK_TSAN_SUPPRESSIONS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ORVIK_TSAN_SUPPRESSIONS 1
#endif
#endif

#if defined(ORVIK_TSAN_SUPPRESSIONS)
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
  return "race:std::__exception_ptr::exception_ptr::_M_release\n"
         "race:__cxa_end_catch\n"
         "race:__gxx_exception_cleanup\n"
         // Clang's runtime names the frame of the runtime library that
         // frees a standard exception's shared message.
         "race:std::runtime_error::~runtime_error\n"
         // A std::promise's stored outcome releases its exception with tail
         // calls, which leave none of the frames above on the stack.
         "race:std::__future_base::_Result_base::_Deleter\n"
         // The same holds for log messages: Poco is not built with the
         // sanitizer either, and its asynchronous channel hands each copied
         // message to its thread and frees it through Poco's own reference
         // counts; the reports pair the channel thread's read of such a copy
         // with a later, unrelated free of the same memory.
         "race:Poco::AsyncChannel::log\n"
         "race:Poco::PatternFormatter::format\n"
         "race:Poco::MessageNotification::~MessageNotification\n"
         // Under clang's runtime the channel thread's frames are not on
         // the stack of its read, only the free of the message copy.
         "race:Poco::Message::~Message\n"
         // The connections the HTTP servers accept are Poco's reference
         // counted sockets: the acceptor thread and the connection's worker
         // each hold one reference and drop it in Poco's code, and whichever
         // drops the last deletes the socket. The sanitizer does not see that
         // count either, and takes the deletion for a race with the worker's
         // last wait on the socket. Only the deletion of such a socket is
         // exempted.
         "race:~CloseOnExec\n"
         // The REST gate's stop tells the connections being served through
         // a Poco event, which calls a copy of its delegates outside its
         // lock; a connection that ends meanwhile takes its delegate out
         // (which waits for a call under way) and drops its reference in
         // Poco's code, which the sanitizer does not see, so it takes the
         // delegate's deletion for a race with the stop's own release.
         "race:Poco::Net::HTTPServerConnection::~HTTPServerConnection\n"
         // The C library's tzset guards its zone with a lock of its own,
         // which the sanitizer does not see: two requests that read the
         // local offset at once (the REST service's workers) are no race.
         "race:tzset_internal\n"
         // Two scans of the process's descriptors make close-on-exec what
         // a library opened inheritable (the log file; libcurl's wake-up
         // sockets): they look at every descriptor, while other threads
         // open and close theirs (Poco opens an epoll instance for each
         // wait). The sanitizer counts a look at a descriptor another
         // thread has just opened as a race; each scan only reads what
         // kind of file a descriptor is and marks its own.
         "race:KeepFileFromChildren\n"
         "race:InheritableUnixSockets\n"
         // OpenSSL is not built with the sanitizer: a TLS connection's
         // buffers, read on the thread that accepts it and freed on the one
         // that serves it, are handed over by code the sanitizer does not
         // see. Such reports name no frame but OpenSSL's own.
         "race:libssl.so\n"
         // The same for its cipher contexts, freed and reused by libcrypto
         // on the threads of the HTTPS peers of the tests.
         "race:libcrypto.so\n"
         // Two of LMDB's own unlocked accesses, in Debian's LMDB source. It
         // reuses one preallocated write transaction per environment: a
         // writer's mdb_txn_begin reads that transaction's flags for the
         // read-only bit before it takes the writer lock, while the writer
         // holding the lock rewrites them; the bit it tests is never set on
         // that transaction, so the unlocked read cannot mislead it. And
         // its reader table, in the shared lock file, is lock-free by
         // design: each reader publishes the transaction it reads in its
         // slot, which a writer scans for the oldest one still read.
         "race:mdb_txn_renew0\n"
         "race:mdb_find_oldest\n";
}
#endif
