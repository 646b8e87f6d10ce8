// The ordered map behind the in-memory key store, built so that snapshots
// cost a constant amount of work. A map is a chain of layers: each layer
// holds the changes made over the layer below it (its parent). Freezing the
// current state moves the top layer's changes into a new frozen layer and
// starts an empty top layer; nothing is copied. When the last user of a
// frozen layer releases it, the layer is folded into the layer above it, so
// the chain stays as short as the snapshots in use. A delete over an older
// layer is written as a tombstone: an entry whose value is null.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <utility>

#include "Common/Buffers/Buffer.h"
#include "Common/Buffers/MemRange.h"
#include "Common/Tuple/KeyComparator.h"

class MutableBufferBase;

/// One layer. Its view is its own entries over its parent's view: a key the
/// layer holds decides (a value: present; a tombstone: absent), otherwise the
/// parent decides. Invariants: tombstones exist only in layers with a parent;
/// the sum of `count` down the chain is the number of live keys in the view;
/// only the store's live (top) layer is written, frozen layers change only by
/// folds that keep their views; keys are never empty; stored buffers are
/// never changed, so layers, batches and iterators share them.
///
/// Not synchronised: the in-memory store calls every operation under its
/// lock. Held by shared pointer (child layers, snapshots and iterators share
/// frozen layers).
class KeyMap {
 public:
  using BufferPtr = std::shared_ptr<BufferBase>;

  /// The result of a seek: shared key and value buffers. The end of
  /// iteration is EndEntry(), whose key is empty.
  struct Entry {
    BufferPtr key;
    BufferPtr value;

    bool IsEnd() const { return key->IsEmpty(); }
  };

  /// A stored key: the shared buffer and the range of its bytes, kept beside
  /// it so that a search compares bytes without going through the buffer
  /// object (stored buffers never change, so the range stays right).
  struct StoredKey {
    explicit StoredKey(BufferPtr keyBuffer) : buffer(std::move(keyBuffer)), range(buffer->GetRange()) {}

    BufferPtr buffer;
    MemRange range;
  };

  /// Orders keys with the layer's comparator, inline when it is the default
  /// byte order. Transparent, so lookups take the caller's bytes uncopied.
  /// The comparator must outlive the predicate.
  class KeyLess {
   public:
    using is_transparent = void;

    explicit KeyLess(const KeyComparator* comparator);

    int Compare(MemRange a, MemRange b) const;

    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      return Compare(RangeOf(a), RangeOf(b)) < 0;
    }

   private:
    static MemRange RangeOf(const StoredKey& key) { return key.range; }
    static MemRange RangeOf(MemRange range) { return range; }

    // Kept alive by the owner of the predicate (layer or batch).
    const KeyComparator* comparator_;
    bool bytewise_;
  };

  explicit KeyMap(std::shared_ptr<KeyComparator> comparator);
  ~KeyMap();

  KeyMap(const KeyMap&) = delete;
  KeyMap& operator=(const KeyMap&) = delete;

  /// The process-wide end entry: empty key and value buffers.
  static const Entry& EndEntry();

  /// Stores copies of key and value. An empty key throws
  /// std::invalid_argument "Key cannot be empty." and changes nothing.
  void Put(MemRange key, MemRange value);
  /// Stores the buffers themselves (batch commits and folds).
  void PutShared(BufferPtr key, BufferPtr value);
  /// Deletes the key; an absent key changes nothing.
  void Delete(MemRange key);
  void DeleteShared(BufferPtr key);

  /// The key's value in this layer's view; null when absent or tombstoned.
  const BufferBase* Find(MemRange key) const;
  bool Exists(MemRange key) const { return Find(key) != nullptr; }
  /// Copies the key's value into the buffer through its Copy and returns the
  /// copy's range. An absent key throws std::out_of_range "Key not found.".
  MemRange Get(MemRange key, MutableBufferBase* buffer) const;

  /// Live keys in this layer's view.
  int64_t GetTotalCount() const;

  /// A frozen layer whose view equals this layer's view now. Freezes this
  /// layer's changes into a new parent unless it has none and already has a
  /// parent, so calls with no change in between share one frozen layer.
  std::shared_ptr<KeyMap> GetSnapshotLayer();

  /// Drops the parent link and every entry: the view becomes empty.
  void Clear();

  /// Folds the parent into this layer, keeping this layer's view: this layer
  /// takes the parent's entries and parent, then replays its own entries.
  void FoldParent();

  /// Walks from `live` down the parent links to the layer whose parent is
  /// `released` and folds `released` into it; does nothing when no layer of
  /// the chain has that parent.
  static void ReleaseLayer(const std::shared_ptr<KeyMap>& live, const std::shared_ptr<KeyMap>& released);

  /// Seeks in this layer's view, skipping deleted keys; the end entry when
  /// nothing qualifies.
  Entry LowerBound(MemRange key) const;         ///< first key >= key
  Entry UpperBound(MemRange key) const;         ///< first key > key
  Entry ReverseLowerBound(MemRange key) const;  ///< last key <= key
  Entry ReverseUpperBound(MemRange key) const;  ///< last key < key
  Entry First() const;                          ///< smallest key
  Entry Last() const;                           ///< greatest key

  // Inspection, for tests and statistics.
  const std::shared_ptr<KeyMap>& GetParent() const { return parent_; }
  size_t GetLayerEntryCount() const { return map_.size(); }

 private:
  using Map = std::map<StoredKey, BufferPtr, KeyLess>;

  // A bound of a seek; null means unbounded (First / Last).
  Entry Forward(const MemRange* key, bool inclusive) const;
  Entry Reverse(const MemRange* key, bool inclusive) const;

  Map map_;
  int64_t count_ = 0;
  std::shared_ptr<KeyMap> parent_;
  std::shared_ptr<KeyComparator> comparator_;
};
