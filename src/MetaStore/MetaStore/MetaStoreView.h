// The view stage: key ranges whose entries are computed when they are read
// instead of being read from storage. A forward read that begins inside a
// registered view is answered by the view's generator; every other read,
// and every reverse read, passes to the stages below unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "MetaStore/Common/BoxedKeyValue.h"
#include "MetaStore/Common/BoxedRange.h"
#include "MetaStore/Common/Iterators/StageIterator.h"
#include "MetaStore/Common/MetaStoreStage.h"
#include "MetaStore/Common/StageInterfaces.h"
#include "MetaStore/Interface/MetaStoreViewControl.h"

class TupleKeyStore;

/// Computes a view's entries in boxed form.
class StageKvGenerator {
 public:
  virtual ~StageKvGenerator() = default;
  /// With `first`, restarts and returns the first entry; else the entry
  /// after the last one returned. An entry whose key has an empty inner key
  /// marks the end.
  virtual BoxedKeyValue Generate(bool first) = 0;
  /// The tag that iterators over this generator report.
  virtual uint32_t GetTag() = 0;
};

/// Makes the generator of one read of a view: the store that owns the stage
/// and the read's whole range, which may reach past the view's end.
using StageViewGenerator = std::function<std::unique_ptr<StageKvGenerator>(TupleKeyStore*, const BoxedRange&)>;

/// Registers views at stage level; the view stage implements it.
class StageViewControl {
 public:
  virtual ~StageViewControl() = default;
  /// Reads beginning inside `range` (both ends included) are served by the
  /// generator from now on.
  virtual void RegisterView(const BoxedRange& range, StageViewGenerator generator) = 0;
};

/// A plain generator seen as a boxed one: its entries boxed into index 1
/// ("App") without times or state. Owns the plain generator.
class StageKvGeneratorAdaptor final : public StageKvGenerator {
 public:
  explicit StageKvGeneratorAdaptor(std::unique_ptr<MetaStoreKvGenerator> generator) noexcept;
  /// An empty plain key boxes into a key with an empty inner key, so the
  /// end mark passes through.
  BoxedKeyValue Generate(bool first) override;
  /// kNoIteratorTag: the entries belong to no fetch.
  uint32_t GetTag() override { return kNoIteratorTag; }

 private:
  std::unique_ptr<MetaStoreKvGenerator> generator_;
};

/// Reads a generator forwards. Owns it, and is independent of the stage
/// that made it. Built positioned on the generator's first entry, so that
/// a MoveFirst right away does not restart the generator; a MoveFirst after
/// MoveNext does. Never offline, never has more.
class MetaStoreViewIterator final : public StageIterator {
 public:
  /// Asks the generator for its first entry; its errors pass through.
  explicit MetaStoreViewIterator(std::unique_ptr<StageKvGenerator> generator);

  bool IsValid() override { return key_.HasInnerKey(); }
  bool HasMore() override { return false; }
  bool IsOffline() override { return false; }
  ConstBoxedKey GetKey() const override { return key_; }
  ConstBoxedValue GetValue() const override { return value_; }
  void MoveFirst() override;
  void MoveNext() override;
  uint32_t GetTag() override { return generator_->GetTag(); }
  /// Ignored: the entries are computed, never fetched.
  void SetMarked(bool /*marked*/) override {}

 private:
  void Take(BoxedKeyValue&& entry);

  std::unique_ptr<StageKvGenerator> generator_;
  BoxedKey key_;
  BoxedValue value_;
  bool atFirst_ = false;
};

/// The stage "View". Views are only ever added; they never overlap and live
/// as long as the stage. Needs an accessor below it, found when the chain
/// is connected (the adapter always is one).
///
/// Threading: the store's actor only; no locks.
class MetaStoreView final : public MetaStoreStage, public StageAccessor, public StageViewControl {
 public:
  explicit MetaStoreView(const Logger& parent);

  /// Connects the stages below, then finds the nearest accessor below.
  void ConnectStages() override;

  /// A query whose begin key lies inside a view (its ends included) gets an
  /// iterator over the view's generator, made for the query's whole range;
  /// the query's cursor and limits are not applied. Only the begin key
  /// selects: a query beginning below a view is answered below, without the
  /// view's entries. The generator's errors pass through.
  std::unique_ptr<StageIterator> GetIterator(const StageQuery& query) override;
  /// Always answered below: views are not read backwards.
  std::unique_ptr<StageReverseIterator> GetReverseIterator(const StageQuery& query) override;
  /// Throws InternalErrorException "Internal error." for a range sharing a
  /// key with a registered view (touching at one key counts), before
  /// anything changes.
  void RegisterView(const BoxedRange& range, StageViewGenerator generator) override;

 private:
  /// Orders closed ranges that never overlap: a range is before another
  /// when its end is below the other's begin.
  struct RangeBefore {
    bool operator()(const BoxedRange& a, const BoxedRange& b) const { return a.GetEnd() < b.GetBegin(); }
  };
  using Views = std::map<BoxedRange, StageViewGenerator, RangeBefore>;

  /// The first view whose end is not below `key`.
  Views::const_iterator FirstEndingAtOrAfter(const ConstBoxedKey& key) const;
  void EnsureNoOverlap(const BoxedRange& range) const;

  // Not owned; found by ConnectStages.
  StageAccessor* lowerAccessor_ = nullptr;
  Views views_;
};
