// The congestion window of one direction of the object-store scheduler:
// how many reads (or writes) may be at the store at once. It grows a little
// with every success and shrinks sharply with every failure, so that a
// struggling store sees fewer requests until it recovers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

/// The window arithmetic, replaceable at run time.
class CongestionControlStrategy {
 public:
  virtual ~CongestionControlStrategy() = default;
  virtual double GetInitialWindow(uint32_t minRequests, uint32_t maxRequests) = 0;
  virtual double IncreaseWindow(uint32_t maxRequests, double window) = 0;
  virtual double DecreaseWindow(uint32_t minRequests, double window) = 0;
};

/// Additive increase, multiplicative decrease. Starts at half the maximum.
class AIMDStrategy : public CongestionControlStrategy {
 public:
  AIMDStrategy(double increaseAddend, double decreaseFactor);

  /// The values from outside that the window can live with: an addend that
  /// is finite and above 0, a factor that is finite and above 1. Each
  /// returns its value, or throws InvalidArgumentException.
  static double CheckIncreaseAddend(double increaseAddend);
  static double CheckDecreaseFactor(double decreaseFactor);

  double GetInitialWindow(uint32_t minRequests, uint32_t maxRequests) override;
  double IncreaseWindow(uint32_t maxRequests, double window) override;
  double DecreaseWindow(uint32_t minRequests, double window) override;

 private:
  double increaseAddend_;
  double decreaseFactor_;
};

/// The window starts at the maximum and stays where it is.
class NoCongestionControl : public CongestionControlStrategy {
 public:
  double GetInitialWindow(uint32_t minRequests, uint32_t maxRequests) override;
  double IncreaseWindow(uint32_t maxRequests, double window) override;
  double DecreaseWindow(uint32_t minRequests, double window) override;
};

/// Used on the scheduler's actor only: no lock.
class CongestionControl {
 public:
  CongestionControl(uint32_t minRequests, uint32_t maxRequests, std::unique_ptr<CongestionControlStrategy> strategy);

  /// Each step leaves the window within [minRequests, maxRequests], and a
  /// step that gives no number leaves it where it was: whatever a strategy
  /// computes, the throttler's limit never falls to 0 nor passes the
  /// maximum.
  void IncreaseWindow();
  void DecreaseWindow();
  /// The window truncated toward zero; boost::numeric::negative_overflow or
  /// positive_overflow when it lies outside (-1, 2^32).
  uint32_t GetWindow() const;
  uint32_t GetMaxRequests() const { return maxRequests_; }
  /// Pulls the window down to a lower maximum; a higher one lets it climb.
  /// InvalidArgumentException below the minimum, nothing changed.
  void SetMaxRequests(uint32_t maxRequests);
  /// The window keeps its value; the next outcome uses the new arithmetic.
  void SetStrategy(std::unique_ptr<CongestionControlStrategy> strategy);

  /// The fractional window, for reports.
  double GetExactWindow() const { return window_; }

 private:
  void Step(double next);

  uint32_t minRequests_;
  uint32_t maxRequests_;
  double window_;
  std::unique_ptr<CongestionControlStrategy> strategy_;
};

/// A run-time change of one direction's limiter; only an addend and a
/// factor together replace the strategy.
struct ObjectStoreSchedulerConfig {
  std::optional<uint32_t> maxRequests;
  std::optional<double> increaseAddend;
  std::optional<double> decreaseFactor;
};
