// The iterator interfaces of the tuple-keyed stores. The stores of this area
// iterate over ConstTuple keys and values; the metadata store instantiates
// the same templates over its own key and value types.
#pragma once

/// What forward and reverse iterators have in common.
template <typename KeyType, typename ValueType = KeyType>
class IteratorCommonInterface {
 public:
  virtual ~IteratorCommonInterface() = default;

  /// True while the iterator stands on an entry.
  virtual bool IsValid() = 0;
  /// After the iterator has stopped: true when a limit stopped it while the
  /// range still held entries, false when the range was exhausted.
  virtual bool HasMore() = 0;
  /// True when the entries were read from local data without first fetching
  /// the range from the hub. An iterator that copies or adapts another passes
  /// the other's answer on.
  virtual bool IsOffline() = 0;
  /// Views of the current entry, valid until the iterator moves; only while
  /// IsValid.
  virtual KeyType GetKey() const = 0;
  virtual ValueType GetValue() const = 0;
};

/// Ascending iteration.
template <typename KeyType, typename ValueType = KeyType>
class IteratorBase : public virtual IteratorCommonInterface<KeyType, ValueType> {
 public:
  using KeyElementType = KeyType;
  using ValueElementType = ValueType;

  /// Back to the first entry.
  virtual void MoveFirst() = 0;
  virtual void MoveNext() = 0;
};

/// Descending iteration.
template <typename KeyType, typename ValueType = KeyType>
class ReverseIteratorBase : public virtual IteratorCommonInterface<KeyType, ValueType> {
 public:
  /// Back to the last entry.
  virtual void MoveLast() = 0;
  virtual void MovePrev() = 0;
};

template <typename KeyType, typename ValueType = KeyType>
class BidirectionalIteratorBase : public IteratorBase<KeyType, ValueType>,
                                  public ReverseIteratorBase<KeyType, ValueType> {};
