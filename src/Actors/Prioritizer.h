// The three-band send queue of a TCP host.
#pragma once

#include <cstdint>
#include <deque>

#include "Actors/Fwd.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

/// Queues items in three bands by message priority (low: below -4; middle: -4
/// to 0; high: 1 and above) and takes them out by weighted round robin with
/// credits: with every band busy the order is five high, one middle, five
/// high, one middle ..., and after five middle items taken that way the next
/// middle turn goes to one low item. First in, first out within a band,
/// except for items put back with PushFront. The credits persist for the
/// queue's life.
///
/// Holds T by value (the TCP host keeps owning raw pointers). Not thread
/// safe: its owner locks around it.
template <typename T>
class MessagePriorityQueue {
 public:
  MessagePriorityQueue() = default;
  MessagePriorityQueue(const MessagePriorityQueue&) = delete;
  MessagePriorityQueue& operator=(const MessagePriorityQueue&) = delete;

  void PushBack(T item, MessagePriority priority) { BandOf(priority).push_back(item); }
  /// Puts `item` first in its band: it is the next one taken from that band.
  void PushFront(T item, MessagePriority priority) { BandOf(priority).push_front(item); }

  bool IsEmpty() const { return low.empty() && middle.empty() && high.empty(); }

  /// Takes the next item. Throws InternalErrorException when all bands are
  /// empty.
  T PopFront() {
    if (!high.empty()) {
      if (highCredit > 0) {
        --highCredit;
        return Take(high);
      }
      if (!middle.empty()) {
        if (middleCredit > 0) {
          --middleCredit;
          highCredit = creditLimit;
          return Take(middle);
        }
        middleCredit = creditLimit;
        if (!low.empty()) {
          highCredit = creditLimit;
          return Take(low);
        }
        highCredit = creditLimit - 1;
        return Take(high);
      }
      if (!low.empty()) {
        highCredit = creditLimit;
        return Take(low);
      }
      highCredit = creditLimit - 1;
      return Take(high);
    }
    if (!middle.empty()) {
      if (middleCredit > 0) {
        --middleCredit;
        return Take(middle);
      }
      middleCredit = creditLimit;
      if (!low.empty()) {
        return Take(low);
      }
      middleCredit = creditLimit - 1;
      return Take(middle);
    }
    if (!low.empty()) {
      return Take(low);
    }
    ORVIK_THROW(InternalErrorException("MessagePriorityQueue<T>::PopFront called on an empty queue"));
  }

 private:
  std::deque<T>& BandOf(MessagePriority priority) {
    if (priority < -4) {
      return low;
    }
    if (priority <= 0) {
      return middle;
    }
    return high;
  }

  static T Take(std::deque<T>& band) {
    T item = band.front();
    band.pop_front();
    return item;
  }

  const uint32_t creditLimit = 5;
  uint32_t highCredit = 5;
  uint32_t middleCredit = 5;
  std::deque<T> low;
  std::deque<T> middle;
  std::deque<T> high;
};
