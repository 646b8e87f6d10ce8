// A key store that ends the process when a call of the store it wraps fails
// and the owner's policy says so, instead of letting the exception travel
// on: for stores whose failure the owner cannot survive in a consistent
// state (the data cache's transaction store).
#pragma once

#include <memory>

#include "KeyStore/Common/ForwardingKeyStore.h"
#include "KeyStore/Common/KeyStore.h"

/// The owner's decision for an exception that escapes a guarded call. Read
/// at the moment a call fails; the answer may change over time.
class TerminationPolicy {
 public:
  virtual ~TerminationPolicy() = default;

  /// Whether an exception escaping a guarded call ends the process now.
  virtual bool ShouldTerminate() = 0;
  /// The exit status of the process when it is ended.
  virtual int GetExitCode() = 0;
};

/// A scope object made at the start of a guarded call. When the scope is left
/// by an exception of its own (the number of exceptions in flight on the
/// calling thread differs from the one at construction) and the policy
/// answers ShouldTerminate with true, it writes "Terminating due to uncaught
/// exceptions." at the fatal level to the main logger (unless logging is
/// disabled) and ends the process with std::exit(GetExitCode()). With a null
/// policy, or a policy that answers false, it does nothing and the exception
/// goes on unchanged.
class TerminationGuard {
 public:
  explicit TerminationGuard(TerminationPolicy* policy) noexcept;
  ~TerminationGuard();

  TerminationGuard(const TerminationGuard&) = delete;
  TerminationGuard& operator=(const TerminationGuard&) = delete;

 private:
  TerminationPolicy* policy_;
  int uncaughtExceptions_;
};

/// Forwards every operation to the wrapped store under a TerminationGuard
/// and returns its result unchanged. Batches, iterators and snapshot handles
/// come back as the wrapped store made them: their own operations are not
/// guarded. As safe to call from several threads as the wrapped store; the
/// policy (not owned, may be null) must outlive the wrapper.
class TerminatingKeyStore : public ForwardingKeyStore<TerminatingKeyStore> {
 public:
  TerminatingKeyStore(TerminationPolicy* policy, std::shared_ptr<KeyStore> store);
  ~TerminatingKeyStore() override;

  /// Replaces the policy (null allowed) for every later call. Takes no lock:
  /// the owner calls it before the store is used from other threads.
  void SetPolicy(TerminationPolicy* policy) { policy_ = policy; }

 private:
  friend class ForwardingKeyStore<TerminatingKeyStore>;

  KeyStore& ForwardTarget() const { return *store_; }
  TerminationGuard EnterForwardedCall() const { return TerminationGuard(policy_); }

  TerminationPolicy* policy_;
  std::shared_ptr<KeyStore> store_;
};
