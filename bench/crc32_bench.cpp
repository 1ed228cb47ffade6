// Throughput of each CRC kernel on buffers in memory, and of the peers this
// machine has (ISA-L's crc32_gzip_refl, zlib's crc32_z) on the same buffers,
// where CMake found them; the tools never link them. Every iteration's
// result is checked against the one-lookup-per-byte value, so a fast but
// wrong kernel (or peer) cannot report a figure.
//
// For ratios, run with repetitions in random order, so that every kernel
// sees the same machine:
//   crc32_bench --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true
//     --benchmark_report_aggregates_only=true
#include "crc32.hpp"

#include <benchmark/benchmark.h>
#include <random>
#include <string>
#include <vector>

#ifdef HAVE_ISAL
#include <isa-l/crc.h>
#endif
#ifdef HAVE_ZLIB
#include <zlib.h>
#endif

namespace {

const std::vector<unsigned char> &data(std::size_t n)
{
	static std::vector<unsigned char> v;
	if (v.size() < n) {
		std::mt19937 g(42);
		v.resize(n);
		for (auto &b : v)
			b = static_cast<unsigned char>(g());
	}
	return v;
}

// A whole CRC (register in, inverted out) the way each peer computes it.
using whole_fn = std::uint32_t (*)(const unsigned char *p, std::size_t n);

void run(benchmark::State &state, crc32_fn update, whole_fn whole, bool usable)
{
	if (!usable) {
		state.SkipWithError("this CPU cannot run this kernel");
		return;
	}
	const auto n = static_cast<std::size_t>(state.range(0));
	const unsigned char *p = data(n).data();
	const std::uint32_t want = crc32_bytewise(0xFFFFFFFF, p, n) ^ 0xFFFFFFFF;
	for (auto _ : state) {
		const std::uint32_t got = update ? update(0xFFFFFFFF, p, n) ^ 0xFFFFFFFF : whole(p, n);
		benchmark::DoNotOptimize(got);
		if (got != want) {
			state.SkipWithError("wrong CRC");
			return;
		}
	}
	state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void lengths(benchmark::internal::Benchmark *b)
{
	for (const std::int64_t n : {16, 64, 256, 1024, 4096, 32768, 1 << 20, 256 << 20})
		b->Arg(n);
}

} // namespace

int main(int argc, char **argv)
{
	crc32gentab();
	for (const auto &k : crc32_kernels())
		benchmark::RegisterBenchmark((std::string("crc32/") + k.name).c_str(), run, k.update, nullptr, k.usable)
			->Apply(lengths);
	benchmark::RegisterBenchmark("crc32/dispatched", run, crc32_update(), nullptr, true)->Apply(lengths);
#ifdef HAVE_ISAL
	benchmark::RegisterBenchmark(
		"peer/isal_gzip_refl", run, nullptr,
		[](const unsigned char *p, std::size_t n) { return crc32_gzip_refl(0, p, n); }, true)
		->Apply(lengths);
#endif
#ifdef HAVE_ZLIB
	benchmark::RegisterBenchmark(
		"peer/zlib_crc32_z", run, nullptr,
		[](const unsigned char *p, std::size_t n) {
			return static_cast<std::uint32_t>(crc32_z(0, p, static_cast<z_size_t>(n)));
		},
		true)
		->Apply(lengths);
#endif
	benchmark::Initialize(&argc, argv);
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	return 0;
}
