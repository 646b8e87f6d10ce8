/*
 * Keeps a fractional request window that a replaceable strategy moves after each outcome, while
 * the owning object enforces the bounds. Every increase or decrease asks the strategy for a
 * proposal and passes it through one clamping step, so a strategy may return any number. Callers
 * read the window as a whole number, yet the fraction is kept between steps.
 */
#include "ObjectStore/ObjectStoreScheduler/CongestionControl.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <boost/numeric/conversion/cast.hpp>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

AIMDStrategy::AIMDStrategy(double increaseAddend, double decreaseFactor)
    : increaseAddend_(increaseAddend), decreaseFactor_(decreaseFactor) {}

double AIMDStrategy::CheckIncreaseAddend(double increaseAddend) {
  if (!std::isfinite(increaseAddend) || increaseAddend <= 0) {
    ORVIK_THROW(InvalidArgumentException("The congestion increase addend must be a finite number above 0."),
                increaseAddend);
  }
  return increaseAddend;
}

double AIMDStrategy::CheckDecreaseFactor(double decreaseFactor) {
  if (!std::isfinite(decreaseFactor) || decreaseFactor <= 1) {
    ORVIK_THROW(InvalidArgumentException("The congestion decrease factor must be a finite number above 1."),
                decreaseFactor);
  }
  return decreaseFactor;
}

double AIMDStrategy::GetInitialWindow(uint32_t /*minRequests*/, uint32_t maxRequests) {
  // Integer halving: 64 gives 32 and 5 gives 2. A maximum of 1 would halve to 0, so values below 2
  // are returned unchanged.
  return maxRequests >= 2 ? static_cast<double>(maxRequests / 2) : static_cast<double>(maxRequests);
}

double AIMDStrategy::IncreaseWindow(uint32_t maxRequests, double window) {
  return std::min(window + increaseAddend_, static_cast<double>(maxRequests));
}

double AIMDStrategy::DecreaseWindow(uint32_t minRequests, double window) {
  // With a factor of 2 and a minimum of 2, a window of 10 drops to 5, then 2.5, then 2, where it
  // stays.
  return std::max(window / decreaseFactor_, static_cast<double>(minRequests));
}

double NoCongestionControl::GetInitialWindow(uint32_t /*minRequests*/, uint32_t maxRequests) { return maxRequests; }

double NoCongestionControl::IncreaseWindow(uint32_t /*maxRequests*/, double window) { return window; }

double NoCongestionControl::DecreaseWindow(uint32_t /*minRequests*/, double window) { return window; }

// The window is computed before the strategy pointer is moved from, because window_ is declared
// ahead of strategy_; swapping those two members would dereference a null pointer here.
CongestionControl::CongestionControl(uint32_t minRequests, uint32_t maxRequests,
                                     std::unique_ptr<CongestionControlStrategy> strategy)
    : minRequests_(minRequests),
      maxRequests_(maxRequests),
      window_(strategy->GetInitialWindow(minRequests, maxRequests)),
      strategy_(std::move(strategy)) {}

void CongestionControl::IncreaseWindow() { Step(strategy_->IncreaseWindow(maxRequests_, window_)); }

void CongestionControl::DecreaseWindow() { Step(strategy_->DecreaseWindow(minRequests_, window_)); }

void CongestionControl::Step(double next) {
  // NaN has to be caught before the clamp, whose comparisons with it are all false and would not
  // reject it reliably. Infinities need no such check, since they clamp to a bound.
  if (std::isnan(next)) {
    return;
  }
  window_ = std::max(std::min(next, static_cast<double>(maxRequests_)), static_cast<double>(minRequests_));
}

// Small addends add up below the whole number: with an addend of 0.25, a window of 32 reports 32
// for three successes and 33 after the fourth.
uint32_t CongestionControl::GetWindow() const { return boost::numeric_cast<uint32_t>(window_); }

void CongestionControl::SetMaxRequests(uint32_t maxRequests) {
  if (maxRequests < minRequests_) {
    ORVIK_THROW(InvalidArgumentException("Max requests cannot be smaller than min requests."), minRequests_,
                maxRequests_);
  }
  maxRequests_ = maxRequests;
  // Lowering the maximum to 10 cuts a window of 32 to 10 at once; raising it to 100 leaves 32.
  window_ = std::min(window_, static_cast<double>(maxRequests));
}

// The strategy must not be null, as the next window step dereferences it. The previous one is
// destroyed here.
void CongestionControl::SetStrategy(std::unique_ptr<CongestionControlStrategy> strategy) {
  strategy_ = std::move(strategy);
}
