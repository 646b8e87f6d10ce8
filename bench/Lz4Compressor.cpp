// Lz4Compressor against calling liblz4 directly on the same blocks: the
// wrapper's cost over the raw call should stay within a few per cent.
#include "Common/Utils/Lz4Compressor.h"

#include <benchmark/benchmark.h>
#include <lz4.h>

#include <cstdint>
#include <random>
#include <string>

namespace {

// Text-like data: words of a small vocabulary in seeded random order.
std::string TextLike(size_t size) {
  static const char* const kWords[] = {"file ", "block ", "the ",   "store ", "version ", "key ", "value ",
                                       "node ", "hub ",   "cache ", "\n",     "0x1F ",    "path/"};
  std::mt19937 random(42);
  std::string text;
  while (text.size() < size) {
    text += kWords[random() % std::size(kWords)];
  }
  text.resize(size);
  return text;
}

// One set of buffers per size, shared by the raw and the wrapped runs, so
// both work on the same memory (alignment and page placement move the
// numbers more than the wrapper does).
struct Block {
  explicit Block(size_t size)
      : plain(TextLike(size)),
        input(plain.data(), plain.size()),
        compressed(static_cast<uint64_t>(LZ4_compressBound(static_cast<int>(size)))),
        scratch(compressed.Size()),
        output(size) {
    const int length = LZ4_compress_fast(plain.data(), compressed.Data(), static_cast<int>(size),
                                         static_cast<int>(compressed.Size()), 1);
    compressed.SetBufferSize(static_cast<uint64_t>(length));
  }
  std::string plain;
  Buffer input;
  MutableBuffer compressed;  // exactly one block
  MutableBuffer scratch;     // room for any block of the input
  MutableBuffer output;      // exactly the input's size
};

Block& BlockOf(int64_t size) {
  static Block small(64 << 10);
  static Block large(1 << 20);
  return size == (64 << 10) ? small : large;
}

void RawCompress(benchmark::State& state) {
  Block& block = BlockOf(state.range(0));
  for (auto _ : state) {
    const int length =
        LZ4_compress_fast(block.input.Data(), block.scratch.Data(), static_cast<int>(block.input.Size()),
                          static_cast<int>(block.scratch.Size()), 1);
    benchmark::DoNotOptimize(length);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void WrapperCompress(benchmark::State& state) {
  Block& block = BlockOf(state.range(0));
  Lz4Compressor compressor;
  for (auto _ : state) {
    const MemRange compressed = compressor.Compress(block.input, &block.scratch);
    benchmark::DoNotOptimize(compressed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void RawDecompress(benchmark::State& state) {
  Block& block = BlockOf(state.range(0));
  for (auto _ : state) {
    const int length =
        LZ4_decompress_safe(block.compressed.Data(), block.output.Data(), static_cast<int>(block.compressed.Size()),
                            static_cast<int>(block.output.Size()));
    benchmark::DoNotOptimize(length);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void WrapperDecompress(benchmark::State& state) {
  Block& block = BlockOf(state.range(0));
  Lz4Compressor compressor;
  for (auto _ : state) {
    const MemRange plain = compressor.Decompress(block.compressed, &block.output);
    benchmark::DoNotOptimize(plain);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

BENCHMARK(RawCompress)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(WrapperCompress)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(RawDecompress)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(WrapperDecompress)->Arg(64 << 10)->Arg(1 << 20);

BENCHMARK_MAIN();
