// Normalisation of typical file names, next to the bare ICU calls on the same
// input as the baseline: "Raw" converts, normalises and converts back without
// the NFD test; "RawIsNormalized" is the NFD test alone, the floor of the path
// taken by names that are already in NFD.
#include "Common/Unicode/UnicodeNormalizer.h"

#include <string>

#include <benchmark/benchmark.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace {

struct Name {
  const char* label;
  const char* text;
};

// Written as bytes so that the source file's own normalisation cannot change
// what is measured.
constexpr Name kNames[] = {
    {"ascii", "Quarterly report 2024 - final (v3).xlsx"},
    {"latin_composed",
     "R\xC3\xA9sum\xC3\xA9 fran\xC3\xA7"
     "ais \xC3\xA0 l'\xC3\xA9t\xC3\xA9.docx"},
    {"latin_decomposed",
     "Re\xCC\x81sume\xCC\x81 franc\xCC\xA7"
     "ais a\xCC\x80 l'e\xCC\x81te\xCC\x81.docx"},
    {"cjk",
     "\xE5\xB9\xB4\xE5\xBA\xA6\xE5\xA0\xB1\xE5\x91\x8A\xE6\x9B\xB8\xE3\x81\xAE"
     "\xE8\xB3\x87\xE6\x96\x99.pdf"},
    {"hangul", "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4 \xEB\xB3\xB4\xEA\xB3\xA0\xEC\x84\x9C.hwp"},
};

const std::string& NameText(const benchmark::State& state) {
  static const std::string* texts = [] {
    auto* all = new std::string[std::size(kNames)];
    for (size_t i = 0; i < std::size(kNames); ++i) {
      all[i] = kNames[i].text;
    }
    return all;
  }();
  return texts[state.range(0)];
}

void Label(benchmark::State& state) {
  state.SetLabel(kNames[state.range(0)].label);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(NameText(state).size()));
}

void BM_ToNfd(benchmark::State& state) {
  const UnicodeNormalizer normalizer;
  const std::string& text = NameText(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(normalizer.ToNfd(text));
  }
  Label(state);
}

void BM_RawIcuNormalize(benchmark::State& state) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  const std::string& text = NameText(state);
  for (auto _ : state) {
    UErrorCode error = U_ZERO_ERROR;
    std::string out;
    nfd->normalize(icu::UnicodeString::fromUTF8(text), error).toUTF8String(out);
    benchmark::DoNotOptimize(out);
  }
  Label(state);
}

void BM_RawIcuIsNormalized(benchmark::State& state) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  const std::string& text = NameText(state);
  for (auto _ : state) {
    UErrorCode error = U_ZERO_ERROR;
    benchmark::DoNotOptimize(nfd->isNormalized(icu::UnicodeString::fromUTF8(text), error));
  }
  Label(state);
}

BENCHMARK(BM_ToNfd)->DenseRange(0, std::size(kNames) - 1);
BENCHMARK(BM_RawIcuNormalize)->DenseRange(0, std::size(kNames) - 1);
BENCHMARK(BM_RawIcuIsNormalized)->DenseRange(0, std::size(kNames) - 1);

}  // namespace

BENCHMARK_MAIN();
