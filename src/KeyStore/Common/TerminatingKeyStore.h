// A key store that ends the process when a call of the store it wraps fails
// and the owner's policy says so, instead of letting the exception travel
// on: for stores whose failure the owner cannot survive in a consistent
// state (the data cache's transaction store).
#pragma once

#include <cxxabi.h>

#include <memory>
#include <utility>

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

/// What an exception escaping a guarded call does: when the policy answers
/// ShouldTerminate with true, writes "Terminating due to uncaught
/// exceptions." at the fatal level to the main logger (unless logging is
/// disabled) and ends the process with std::exit(GetExitCode()). With a null
/// policy, or a policy that answers false, it returns, and the caller lets
/// the exception go on unchanged.
void TerminateIfPolicySays(TerminationPolicy* policy);

/// Runs `call` once and returns what it returns. An exception that escapes
/// it goes to TerminateIfPolicySays first, then on unchanged. The unwinding
/// of a thread that is cancelled or exits is no failure of the call, and
/// passes untouched. A handler, so that a call that does not throw costs
/// nothing more: guarded calls lie on every cached read.
template <typename Call>
decltype(auto) RunGuarded(TerminationPolicy* policy, Call&& call) {
  try {
    return std::forward<Call>(call)();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    TerminateIfPolicySays(policy);
    throw;
  }
}

/// Forwards every operation to the wrapped store through RunGuarded and
/// returns its result unchanged. Batches, iterators and snapshot handles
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
  template <typename Call>
  decltype(auto) RunForwardedCall(Call&& call) const {
    return RunGuarded(policy_, std::forward<Call>(call));
  }

  TerminationPolicy* policy_;
  std::shared_ptr<KeyStore> store_;
};
