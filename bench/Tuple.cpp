// Tuples on the key-store paths: building a typical key element by element
// (fixed-size and adaptive form), building it with one reservation, comparing
// keys with both comparators, names of other scripts too, searching record
// keys and directory entries as a tree does, and walking a tuple.
#include "Common/Tuple/Tuple.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Common/BasicTypes/Version.h"
#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/TupleComparator.h"
#include "Common/Tuple/TupleElement.h"
#include "Common/Tuple/TupleElementIterator.h"

namespace {

const std::string& Name() {
  static const std::string name = "Quarterly Report (final).docx";
  return name;
}

// A metadata-like key: a table number, a parent id, an entry name, a version.
std::vector<TupleElement> KeyElements() {
  return {TupleElement(uint8_t{3}), TupleElement(uint64_t{0x123456789}), TupleElement(Name()),
          TupleElement(Version(7, 1234567)), TupleElement(uint32_t{42})};
}

void BM_AppendFixed(benchmark::State& state) {
  const std::vector<TupleElement> elements = KeyElements();
  for (auto _ : state) {
    Tuple tuple;
    for (const TupleElement& element : elements) {
      tuple.Append(element);
    }
    benchmark::DoNotOptimize(tuple.Data());
  }
  state.SetItemsProcessed(state.iterations() * elements.size());
}
BENCHMARK(BM_AppendFixed);

void BM_AppendCompact(benchmark::State& state) {
  const std::vector<TupleElement> elements = KeyElements();
  for (auto _ : state) {
    Tuple tuple;
    for (const TupleElement& element : elements) {
      tuple.AppendCompact(element);
    }
    benchmark::DoNotOptimize(tuple.Data());
  }
  state.SetItemsProcessed(state.iterations() * elements.size());
}
BENCHMARK(BM_AppendCompact);

// What callers that know their elements do: size all, reserve once, encode.
void BM_BuildReservedOnce(benchmark::State& state) {
  const std::vector<TupleElement> elements = KeyElements();
  for (auto _ : state) {
    uint64_t total = 0;
    for (const TupleElement& element : elements) {
      total += element.GetSerializedSize();
    }
    Tuple tuple;
    tuple.Reserve(total);
    tuple.SetSize(total);
    char* out = tuple.GetBuffer().Data();
    for (const TupleElement& element : elements) {
      element.Encode(TupleElementProto::At(out));
      out += element.GetSerializedSize();
    }
    benchmark::DoNotOptimize(tuple.Data());
  }
  state.SetItemsProcessed(state.iterations() * elements.size());
}
BENCHMARK(BM_BuildReservedOnce);

Tuple KeyWithName(const std::string& name) {
  std::vector<TupleElement> elements = KeyElements();
  elements[2] = TupleElement(name);
  Tuple tuple;
  for (const TupleElement& element : elements) {
    tuple.Append(element);
  }
  return tuple;
}

// Two keys that differ only in the last character of the name (the common
// case of neighbouring keys in a directory), compared with each comparator.
template <typename Comparator>
void BM_Compare(benchmark::State& state) {
  static const std::string nameA = Name() + "a";
  static const std::string nameB = Name() + "B";
  const Tuple a = KeyWithName(nameA);
  const Tuple b = KeyWithName(nameB);
  const Comparator comparator;
  for (auto _ : state) {
    benchmark::DoNotOptimize(comparator.Compare(a.GetRange(), b.GetRange()));
  }
}
BENCHMARK(BM_Compare<TupleComparator>);
BENCHMARK(BM_Compare<TupleIComparator>);

// Names of a directory in other scripts, each with two last letters that
// differ in case too: a Latin name with diacritics, Greek, Cyrillic, CJK
// (which has no case). Ignoring case, each is compared against the same
// keys in byte order (the case-sensitive comparator), in the same run.
struct ScriptNames {
  std::string stem;
  std::string lastA;
  std::string lastB;
};

ScriptNames NamesOf(const std::string& script) {
  if (script == "latin") {
    return {
        "\xc3\x9c"
        "berpr\xc3\xbc"
        "fung der Qualit\xc3\xa4tsm\xc3\xa4ngel (endg\xc3\xbcltig).docx",
        "\xc3\xa9", "\xc3\x96"};  // Überprüfung der Qualitätsmängel (endgültig).docx é / Ö
  }
  if (script == "greek") {
    return {
        "\xce\xa4\xcf\x81\xce\xb9\xce\xbc\xce\xb7\xce\xbd\xce\xb9\xce\xb1\xce\xaf\xce\xb1 "
        "\xce\xb1\xce\xbd\xce\xb1\xcf\x86\xce\xbf\xcf\x81\xce\xac (\xcf\x84\xce\xb5\xce\xbb"
        "\xce\xb9\xce\xba\xce\xae).docx",
        "\xce\xb1", "\xce\x92"};  // Τριμηνιαία αναφορά (τελική).docx α / Β
  }
  if (script == "cyrillic") {
    return {
        "\xd0\x9a\xd0\xb2\xd0\xb0\xd1\x80\xd1\x82\xd0\xb0\xd0\xbb\xd1\x8c\xd0\xbd\xd1\x8b"
        "\xd0\xb9 \xd0\xbe\xd1\x82\xd1\x87\xd1\x91\xd1\x82 (\xd0\xb8\xd1\x82\xd0\xbe\xd0\xb3"
        "\xd0\xbe\xd0\xb2\xd1\x8b\xd0\xb9).docx",
        "\xd0\xb0", "\xd0\x91"};  // Квартальный отчёт (итоговый).docx а / Б
  }
  if (script == "cjk") {
    return {
        "\xe5\xad\xa3\xe5\xba\xa6\xe6\x8a\xa5\xe5\x91\x8a\xef\xbc\x88\xe6\x9c\x80\xe7\xbb"
        "\x88\xe7\x89\x88\xef\xbc\x89.docx",
        "\xe7\x94\xb2", "\xe4\xb9\x99"};  // 季度报告（最终版）.docx 甲 / 乙
  }
  return {Name(), "a", "B"};
}

// As BM_Compare: two keys whose names differ only in the last letter.
template <typename Comparator>
void CompareNamesOf(benchmark::State& state, const std::string& script) {
  const ScriptNames names = NamesOf(script);
  const Tuple a = KeyWithName(names.stem + names.lastA);
  const Tuple b = KeyWithName(names.stem + names.lastB);
  const Comparator comparator;
  for (auto _ : state) {
    benchmark::DoNotOptimize(comparator.Compare(a.GetRange(), b.GetRange()));
  }
}

void BM_CompareNameBytewise(benchmark::State& state, const std::string& script) {
  CompareNamesOf<TupleComparator>(state, script);
}
void BM_CompareNameIgnoringCase(benchmark::State& state, const std::string& script) {
  CompareNamesOf<TupleIComparator>(state, script);
}
BENCHMARK_CAPTURE(BM_CompareNameBytewise, ascii, std::string("ascii"));
BENCHMARK_CAPTURE(BM_CompareNameIgnoringCase, ascii, std::string("ascii"));
BENCHMARK_CAPTURE(BM_CompareNameBytewise, latin, std::string("latin"));
BENCHMARK_CAPTURE(BM_CompareNameIgnoringCase, latin, std::string("latin"));
BENCHMARK_CAPTURE(BM_CompareNameBytewise, greek, std::string("greek"));
BENCHMARK_CAPTURE(BM_CompareNameIgnoringCase, greek, std::string("greek"));
BENCHMARK_CAPTURE(BM_CompareNameBytewise, cyrillic, std::string("cyrillic"));
BENCHMARK_CAPTURE(BM_CompareNameIgnoringCase, cyrillic, std::string("cyrillic"));
BENCHMARK_CAPTURE(BM_CompareNameBytewise, cjk, std::string("cjk"));
BENCHMARK_CAPTURE(BM_CompareNameIgnoringCase, cjk, std::string("cjk"));

// A directory of 1,024 entries of one script, each name the stem, a
// number and one of the two last letters, looked up by binary search as the
// store's tree does: every comparison passes the stem, then meets names that
// differ in the number or only in the last letter. Sorted and probed with
// the comparator measured; byte order (the case-sensitive comparator) is the
// baseline.
template <typename Comparator>
void SearchDirectoryOf(benchmark::State& state, const std::string& script) {
  const ScriptNames names = NamesOf(script);
  std::vector<Tuple> keys;
  for (int n = 0; n < 1024; ++n) {
    const std::string& last = n % 2 == 0 ? names.lastA : names.lastB;
    keys.push_back(KeyWithName(names.stem + " " + std::to_string(n * 7919 % 512) + last));
  }
  const Comparator comparator;
  std::vector<MemRange> sorted;
  for (const Tuple& key : keys) {
    sorted.push_back(key.GetRange());
  }
  std::sort(sorted.begin(), sorted.end(), [&](MemRange a, MemRange b) { return comparator.Compare(a, b) < 0; });
  uint64_t compares = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < keys.size(); i += 5) {
      const auto found =
          std::lower_bound(sorted.begin(), sorted.end(), keys[i].GetRange(), [&](MemRange a, MemRange b) {
            ++compares;
            return comparator.Compare(a, b) < 0;
          });
      benchmark::DoNotOptimize(found);
    }
  }
  state.counters["ns_per_compare"] =
      benchmark::Counter(static_cast<double>(compares), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_SearchDirectoryBytewise(benchmark::State& state, const std::string& script) {
  SearchDirectoryOf<TupleComparator>(state, script);
}
void BM_SearchDirectoryIgnoringCase(benchmark::State& state, const std::string& script) {
  SearchDirectoryOf<TupleIComparator>(state, script);
}
BENCHMARK_CAPTURE(BM_SearchDirectoryBytewise, latin, std::string("latin"));
BENCHMARK_CAPTURE(BM_SearchDirectoryIgnoringCase, latin, std::string("latin"));
BENCHMARK_CAPTURE(BM_SearchDirectoryBytewise, greek, std::string("greek"));
BENCHMARK_CAPTURE(BM_SearchDirectoryIgnoringCase, greek, std::string("greek"));
BENCHMARK_CAPTURE(BM_SearchDirectoryBytewise, cyrillic, std::string("cyrillic"));
BENCHMARK_CAPTURE(BM_SearchDirectoryIgnoringCase, cyrillic, std::string("cyrillic"));
BENCHMARK_CAPTURE(BM_SearchDirectoryBytewise, cjk, std::string("cjk"));
BENCHMARK_CAPTURE(BM_SearchDirectoryIgnoringCase, cjk, std::string("cjk"));

// Keys laid out as the versioned store's records: a kind, the user key as a
// nested tuple, the commit and creation versions; and its index entries: a
// kind, the commit version, the user key, the creation version.
std::vector<Tuple> RecordKeys() {
  std::vector<Tuple> keys;
  for (uint64_t n = 0; n < 4096; ++n) {
    char name[32];
    std::snprintf(name, sizeof(name), "file-%012llu", static_cast<unsigned long long>(n * 7919 % 100000));
    Tuple user;
    user.Append(TupleElement(uint8_t{6})).Append(TupleElement(std::string(name)));
    const Version commit(5, 1000 + n / 100);
    const Version creation(5, n);
    Tuple data;
    data.Append(TupleElement(uint8_t{1}))
        .Append(TupleElement(user))
        .Append(TupleElement(commit))
        .Append(TupleElement(creation));
    Tuple index;
    index.Append(TupleElement(uint8_t{4}))
        .Append(TupleElement(commit))
        .Append(TupleElement(user))
        .Append(TupleElement(creation));
    keys.push_back(std::move(data));
    keys.push_back(std::move(index));
  }
  return keys;
}

// A tree's search: each probe key is looked up by binary search in the
// sorted keys, about 13 comparisons of keys that share more of their bytes
// the closer the search gets. Against the same searches in byte order
// (memcmp), the floor of any comparison.
template <typename Order>
void SearchRecordKeys(benchmark::State& state, const Order& order) {
  const std::vector<Tuple> keys = RecordKeys();
  std::vector<MemRange> sorted;
  for (const Tuple& key : keys) {
    sorted.push_back(key.GetRange());
  }
  std::sort(sorted.begin(), sorted.end(), [&](MemRange a, MemRange b) { return order(a, b) < 0; });
  uint64_t compares = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < keys.size(); i += 7) {
      const MemRange probe = keys[i].GetRange();
      const auto found = std::lower_bound(sorted.begin(), sorted.end(), probe, [&](MemRange a, MemRange b) {
        ++compares;
        return order(a, b) < 0;
      });
      benchmark::DoNotOptimize(found);
    }
  }
  state.counters["ns_per_compare"] =
      benchmark::Counter(static_cast<double>(compares), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_SearchRecordKeys(benchmark::State& state) {
  const TupleComparator comparator;
  SearchRecordKeys(state, [&](MemRange a, MemRange b) { return comparator.Compare(a, b); });
}
BENCHMARK(BM_SearchRecordKeys);

void BM_SearchRecordKeysBytewise(benchmark::State& state) {
  SearchRecordKeys(state, [](MemRange a, MemRange b) {
    const int result = std::memcmp(a.Data(), b.Data(), std::min(a.Size(), b.Size()));
    return result != 0 ? result : (a.Size() < b.Size() ? -1 : (a.Size() > b.Size() ? 1 : 0));
  });
}
BENCHMARK(BM_SearchRecordKeysBytewise);

void BM_Iterate(benchmark::State& state) {
  Tuple tuple;
  for (int64_t i = 0; i < state.range(0); ++i) {
    tuple.AppendCompact(i % 2 == 0 ? TupleElement(uint64_t(i)) : TupleElement(Name()));
  }
  for (auto _ : state) {
    uint64_t sum = 0;
    for (TupleElementIterator it(tuple); it.IsValid(); it.Next()) {
      sum += static_cast<uint64_t>(it.Get().GetType());
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Iterate)->Arg(5)->Arg(50);

void BM_IsValid(benchmark::State& state) {
  const Tuple tuple = KeyWithName(Name());
  for (auto _ : state) {
    benchmark::DoNotOptimize(tuple.IsValid());
  }
}
BENCHMARK(BM_IsValid);

}  // namespace

BENCHMARK_MAIN();
