// CRC-32 and sample check over an open descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

// The x86-64 kernels, unless a build asks for the portable code alone (as
// every other architecture gets it).
#if defined(__x86_64__) && !defined(CRC32_PORTABLE_ONLY)
#define CRC32_X86 1
#endif

// Reflected CRC-32 remainders of the 256 byte values, polynomial 0xEDB88320.
extern std::uint32_t crc_tab[256];

// Fills crc_tab. Must run once before any other function here.
void crc32gentab();

// CRC-32 of everything readable from fd, from its current position to end of
// file; never seeks. Returns nothing, with errno set, when a read fails.
std::optional<std::uint32_t> crc32(int fd);

// Sample check of a file of `size` bytes (size > 0): key is size plus the
// window offset, sum the sum of the at most four window bytes (missing bytes
// count as 0). Moves the file position. Returns false, with errno set, when
// the window's read fails; key is stored all the same.
bool dadiza(int fd, std::uint32_t size, std::int32_t &key, std::int32_t &sum);

// For tests and benchmarks.

// Carries the raw (not inverted) CRC register over n bytes at p; any length,
// any alignment.
using crc32_fn = std::uint32_t (*)(std::uint32_t reg, const unsigned char *p, std::size_t n);

// One crc_tab lookup per byte: the reference every other kernel must match.
std::uint32_t crc32_bytewise(std::uint32_t reg, const unsigned char *p, std::size_t n);
// Eight bytes per step through tables derived from crc_tab.
std::uint32_t crc32_slice8(std::uint32_t reg, const unsigned char *p, std::size_t n);
#if CRC32_X86
// Folding with 128-bit carry-less multiplication (PCLMULQDQ, SSE4.1).
bool crc32_pclmul_usable();
std::uint32_t crc32_pclmul(std::uint32_t reg, const unsigned char *p, std::size_t n);
// Folding with 256-bit carry-less multiplication (VPCLMULQDQ, AVX2).
bool crc32_vpclmul256_usable();
std::uint32_t crc32_vpclmul256(std::uint32_t reg, const unsigned char *p, std::size_t n);
// Folding with 512-bit carry-less multiplication (VPCLMULQDQ, AVX-512F).
bool crc32_vpclmul512_usable();
std::uint32_t crc32_vpclmul512(std::uint32_t reg, const unsigned char *p, std::size_t n);
#endif

struct crc32_kernel {
	const char *name;
	crc32_fn update;
	bool usable; // this CPU can run it
};

// The kernels built into this program, fastest first, crc32_bytewise last.
std::span<const crc32_kernel> crc32_kernels();

// The update function crc32() uses: the first usable kernel, chosen once.
crc32_fn crc32_update();
