// CRC-32 over memory: the table, the portable kernels and the joining of two
// CRCs (crc32.cpp); the hardware kernels (crc32_x86.cpp, crc32_arm64.cpp);
// the one-time choice of kernel (crc32_dispatch.cpp). Each uses only the
// ones before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// Reflected CRC-32 remainders of the 256 byte values, polynomial 0xEDB88320.
extern std::uint32_t crc_tab[256];

// Fills crc_tab and the tables derived from it, once per process; later and
// concurrent calls wait for the first and return. Every function below that
// computes a CRC calls it first, so none can run on an empty table.
void crc32gentab();

// Carries the raw (not inverted) CRC register over n bytes at p; any length,
// any alignment.
using crc32_fn = std::uint32_t (*)(std::uint32_t reg, const unsigned char *p, std::size_t n);

// The update function of the fastest kernel this CPU runs, chosen once
// (crc32_dispatch.cpp).
crc32_fn crc32_update();

// The CRC-32 of A followed by B, from crc_a = CRC-32 of A, crc_b = CRC-32 of
// B and the length of B in bytes.
std::uint32_t crc32_combine(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t len_b);

// For tests and benchmarks.

// One crc_tab lookup per byte: the reference every other kernel must match.
std::uint32_t crc32_bytewise(std::uint32_t reg, const unsigned char *p, std::size_t n);
// Sixteen bytes per step through tables derived from crc_tab.
std::uint32_t crc32_slice16(std::uint32_t reg, const unsigned char *p, std::size_t n);

// For the hardware kernels' own tails: the table loop without the table
// check, so only for use after crc32gentab has run.
std::uint32_t crc32_tail(std::uint32_t reg, const unsigned char *p, std::size_t n);

struct crc32_kernel {
	const char *name;
	crc32_fn update;
	bool usable; // this CPU can run it
};

// The kernels built into this program, fastest first, crc32_bytewise last
// (crc32_dispatch.cpp).
std::span<const crc32_kernel> crc32_kernels();
