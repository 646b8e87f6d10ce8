// Whether the metadata cache stage is still open, shared with the work it
// defers: fetch completions and yields between applied data sets come back
// on the actor after the call that started them has ended, maybe after the
// stage has closed and freed what they would touch.
#pragma once

/// One flag, set at construction. The cache stage makes a new one at every
/// Open and clears the current one at Close; holders keep theirs alive by a
/// shared reference and look at it before touching anything of the stage.
/// Once cleared it stays cleared.
///
/// Threading: the metadata store's actor only; no lock.
class LiveState {
 public:
  bool IsAlive() const noexcept { return alive_; }
  void SetClosed() noexcept { alive_ = false; }

 private:
  bool alive_ = true;
};
