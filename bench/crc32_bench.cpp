// Throughput of each CRC kernel on buffers in memory. Every iteration's
// result is checked against the one-lookup-per-byte value, so a fast but
// wrong kernel cannot report a figure.
#include "crc32.hpp"

#include <benchmark/benchmark.h>
#include <random>
#include <vector>

namespace {

std::vector<unsigned char> data(std::size_t n)
{
	std::mt19937 g(42);
	std::vector<unsigned char> v(n);
	for (auto &b : v)
		b = static_cast<unsigned char>(g());
	return v;
}

void run(benchmark::State &state, crc32_kernel k)
{
	if (!k.usable) {
		state.SkipWithError("this CPU cannot run this kernel");
		return;
	}
	const auto n = static_cast<std::size_t>(state.range(0));
	const auto v = data(n);
	const std::uint32_t want = crc32_bytewise(0xFFFFFFFF, v.data(), n);
	for (auto _ : state) {
		std::uint32_t got = k.update(0xFFFFFFFF, v.data(), n);
		benchmark::DoNotOptimize(got);
		if (got != want) {
			state.SkipWithError("wrong CRC");
			return;
		}
	}
	state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

} // namespace

int main(int argc, char **argv)
{
	crc32gentab();
	for (const auto &k : crc32_kernels())
		benchmark::RegisterBenchmark((std::string("crc32/") + k.name).c_str(), run, k)
			->Arg(16)->Arg(64)->Arg(256)->Arg(1024)->Arg(4096)->Arg(32767)->Arg(1 << 20);
	benchmark::Initialize(&argc, argv);
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	return 0;
}
