// How the names of one kelsum are made, looked up and compared, one component
// at a time: the one place every road to an entry takes its names from (the
// path resolver's walks and makes, and through them every actor, the
// module, the REST routes, snapshots, moves, pinning and preload walks).
//
// A kelsum is shared by clients of other systems, and holds names in either
// Unicode normal form: this client makes its own in NFD where the kelsum
// keeps names so (a hub's kelsum of the current formats, or one set to
// force it), other clients store theirs as they typed them. A component is
// looked up by its own spelling first, so that every listed name reaches the
// entry it was listed for, also beside a twin of the other form; only where
// no entry has that spelling is it looked up in the other normal forms, so
// that a path typed in either form reaches the one entry there is, and a
// make of either spelling meets it. A byte that starts no UTF-8 sequence is
// never replaced: a name holding one is refused for a make and reached by
// its own bytes alone.
//
// Plain object; any thread may use a const one.
#pragma once

#include <string>
#include <vector>

#include "Common/Unicode/UnicodeNormalizer.h"

class EntryNames {
 public:
  /// `nfd`: the names this client makes are kept in NFD, and a component
  /// is also looked up in its other normal forms.
  explicit EntryNames(bool nfd);

  bool KeepsNfd() const { return nfd_; }

  /// The name a make of `name` stores: `name`, in NFD where the kelsum keeps
  /// names so. Throws InvalidArgumentException "A name must be UTF-8." for
  /// a name holding a byte that starts no UTF-8 sequence: every client
  /// reads names as UTF-8, and one that is not would be a name no other
  /// could list or spell.
  std::string Made(const std::string& name) const;

  /// The stored names a look-up of the name `name` tries after `name`
  /// itself, where no entry has that: where the kelsum keeps names in NFD
  /// and `name` is UTF-8 beyond ASCII, its NFD and its NFC, each where it
  /// differs from those before; none otherwise (costing no allocation).
  std::vector<std::string> OtherSpellings(const std::string& name) const;

  /// Whether the stored name `stored`, found under the hash of `wanted`, is
  /// the name `wanted`: the same text but for letter case, byte for byte
  /// where a byte starts no UTF-8 sequence. The hash takes all such bytes
  /// (and "?") for one, so a name found by it is compared here.
  static bool Same(const std::string& stored, const std::string& wanted);

 private:
  bool nfd_;
  UnicodeNormalizer normalizer_;
};
