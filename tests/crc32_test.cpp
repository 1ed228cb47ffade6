// CRC-32 over memory: every kernel against the one-lookup-per-byte loop, the
// join of two CRCs, and which kernel this CPU gets.
#include "crc32.hpp"
#include "crc32_kernels.hpp"
#include "reference.hpp"

#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>
#if CRC32_ARM64
#include <asm/hwcap.h>
#include <elf.h>
#endif

// Failures name the kernel rather than dump its bytes.
void PrintTo(const crc32_kernel &k, std::ostream *os)
{
	*os << k.name;
}

namespace {

// n bytes copied to the end of a fresh allocation of exactly off + n bytes:
// a kernel that reads one byte past its input reads past the allocation.
struct exact {
	exact(const unsigned char *src, std::size_t off, std::size_t n) : mem(new unsigned char[off + n]), p(mem.get() + off)
	{
		if (n)
			std::memcpy(p, src, n);
	}
	std::unique_ptr<unsigned char[]> mem;
	unsigned char *p;
};

TEST(crc32, check_value)
{
	const char *s = "123456789";
	const auto *p = reinterpret_cast<const unsigned char *>(s);
	EXPECT_EQ(crc32_update()(0xFFFFFFFF, p, 9) ^ 0xFFFFFFFF, 0xCBF43926u);
	EXPECT_EQ(bitwise_crc(p, 9), 0xCBF43926u);
}

// Joining the CRCs of two parts gives the CRC of the whole, at every split
// point of a table of lengths, 0 and 1 included.
TEST(crc32, combine_at_every_split)
{
	for (std::size_t n : {0u, 1u, 2u, 3u, 7u, 16u, 63u, 64u, 65u, 300u, 1031u}) {
		const auto v = noise(n, static_cast<unsigned>(n) + 1);
		const std::uint32_t whole = bitwise_crc(v.data(), n);
		for (std::size_t i = 0; i <= n; i++) {
			const std::uint32_t a = bitwise_crc(v.data(), i), b = bitwise_crc(v.data() + i, n - i);
			ASSERT_EQ(crc32_combine(a, b, n - i), whole) << "length " << n << " split at " << i;
		}
	}
	// Long second parts: x^(8n) for n with high bits set.
	const auto v = noise(3 << 20, 4);
	const std::uint32_t whole = bitwise_crc(v.data(), v.size());
	for (std::size_t i : {std::size_t{1}, std::size_t{1} << 20, std::size_t{3} << 19}) {
		const std::uint32_t a = bitwise_crc(v.data(), i), b = bitwise_crc(v.data() + i, v.size() - i);
		EXPECT_EQ(crc32_combine(a, b, v.size() - i), whole) << "split at " << i;
	}
}

// Every kernel against the one-lookup-per-byte loop, on the CPUs that can run
// it; the others show as skipped.
class kernel : public ::testing::TestWithParam<crc32_kernel> {
protected:
	void SetUp() override
	{
		if (!GetParam().usable)
			GTEST_SKIP() << "this CPU cannot run " << GetParam().name;
	}
};

// Lengths that cross every block size and threshold of every kernel, at every
// alignment a 64-byte vector load can meet, in buffers of exactly that size.
TEST_P(kernel, matches_bytewise)
{
	const auto update = GetParam().update;
	const auto v = noise(1100, 1);
	for (std::size_t off = 0; off < 64; off++) {
		for (std::size_t n = 0; n <= 1100; n++) {
			const exact b(v.data(), off, n);
			const std::uint32_t seed = static_cast<std::uint32_t>(n * 2654435761u);
			ASSERT_EQ(update(seed, b.p, n), crc32_bytewise(seed, b.p, n)) << "length " << n << " at offset " << off;
		}
	}
	std::mt19937 g(5);
	std::vector<std::size_t> sizes = {32767, 32768, 65535, 1 << 20};
	for (int i = 0; i < 4; i++)
		sizes.push_back(std::uniform_int_distribution<std::size_t>(2000, 3 << 20)(g));
	for (std::size_t n : sizes) {
		const auto big = noise(n, static_cast<unsigned>(n));
		for (std::size_t off : {0u, 3u}) {
			SCOPED_TRACE(n);
			const exact b(big.data(), off, n);
			ASSERT_EQ(update(0xFFFFFFFF, b.p, n), bitwise_crc(big.data(), n) ^ 0xFFFFFFFF);
		}
	}
}

// The register carries over any split of the input into two updates.
TEST_P(kernel, split_anywhere)
{
	const auto update = GetParam().update;
	auto v = noise(1500, 3);
	const std::uint32_t whole = bitwise_crc(v.data(), v.size());
	for (std::size_t i = 0; i <= v.size(); i++) {
		const exact a(v.data(), 0, i), b(v.data() + i, 0, v.size() - i);
		std::uint32_t r = update(0xFFFFFFFF, a.p, i);
		r = update(r, b.p, v.size() - i);
		ASSERT_EQ(r ^ 0xFFFFFFFF, whole) << "split at " << i;
	}
}

INSTANTIATE_TEST_SUITE_P(all, kernel, ::testing::ValuesIn(crc32_kernels().begin(), crc32_kernels().end()),
			 [](const auto &p) { return std::string(p.param.name); });

// The CPU's features as the kernel (or an emulator) reports them to this
// process: the x86 flags of /proc/cpuinfo, the arm64 hardware capability
// bits of /proc/self/auxv (an emulator reports the features of the CPU it
// emulates there, while /proc/cpuinfo is the host's).
std::set<std::string> cpu_features()
{
	std::set<std::string> features;
#if CRC32_ARM64
	std::ifstream f("/proc/self/auxv", std::ios::binary);
	unsigned long kv[2];
	while (f.read(reinterpret_cast<char *>(kv), sizeof kv) && kv[0] != AT_NULL)
		if (kv[0] == AT_HWCAP) {
			if (kv[1] & HWCAP_CRC32)
				features.insert("crc32");
			if (kv[1] & HWCAP_PMULL)
				features.insert("pmull");
			features.insert("hwcap"); // the entry was there
		}
#else
	std::ifstream f("/proc/cpuinfo");
	for (std::string line; std::getline(f, line);)
		if (line.starts_with("flags")) {
			std::istringstream words(line.substr(line.find(':') + 1));
			for (std::string w; words >> w;)
				features.insert(w);
			break;
		}
#endif
	return features;
}

// The kernel this machine gets: the fastest the reported features allow,
// else the table loop.
TEST(kernel_choice, fastest_the_cpu_has)
{
	const auto flags = cpu_features();
	if (flags.empty())
		GTEST_SKIP() << "no CPU features reported to this process";
	auto has = [&](std::initializer_list<const char *> names) {
		for (const char *n : names)
			if (!flags.count(n))
				return false;
		return true;
	};
	std::string want = "slice16";
#if CRC32_X86
	if (has({"pclmulqdq", "sse4_1", "avx2", "avx512f", "vpclmulqdq"}))
		want = "vpclmul512";
	else if (has({"pclmulqdq", "sse4_1", "avx2", "vpclmulqdq"}))
		want = "vpclmul256";
	else if (has({"pclmulqdq", "sse4_1"}))
		want = "pclmul";
#elif CRC32_ARM64
	if (has({"crc32", "pmull"}))
		want = "pmull";
	else if (has({"crc32"}))
		want = "armcrc";
#else
	(void)has;
#endif
	std::string got = "?";
	for (const auto &k : crc32_kernels())
		if (k.update == crc32_update())
			got = k.name;
	EXPECT_EQ(got, want);
	std::printf("crc32 kernel on this machine: %s\n", got.c_str());
	RecordProperty("kernel", got);
}

} // namespace
