// The hardware kernels, each in a file of its own that builds only for its
// architecture. They use the portable layer (crc32.cpp) and nothing above
// it; the choice between them is made in crc32_dispatch.cpp, which the
// kernels know nothing of.
#pragma once

#include "crc32.hpp"

// The x86-64 kernels, unless a build asks for the portable code alone (as
// architectures without kernels of their own get it).
#if defined(__x86_64__) && !defined(CRC32_PORTABLE_ONLY)
#define CRC32_X86 1
#else
#define CRC32_X86 0
#endif

// The arm64 kernels (little-endian, as Debian's arm64 is), on the same terms.
#if defined(__aarch64__) && !defined(__AARCH64EB__) && !defined(CRC32_PORTABLE_ONLY)
#define CRC32_ARM64 1
#else
#define CRC32_ARM64 0
#endif

// All carry the raw register over n bytes at p, any length and alignment,
// as crc32_fn says; a CPU without the features named must not call them.
#if CRC32_X86
// Folding with 128-bit carry-less multiplication (PCLMULQDQ, SSE4.1).
std::uint32_t crc32_pclmul(std::uint32_t reg, const unsigned char *p, std::size_t n);
// Folding with 256-bit carry-less multiplication (VPCLMULQDQ, AVX2, and
// what crc32_pclmul needs).
std::uint32_t crc32_vpclmul256(std::uint32_t reg, const unsigned char *p, std::size_t n);
// Folding with 512-bit carry-less multiplication (VPCLMULQDQ, AVX-512F, and
// what crc32_vpclmul256 needs).
std::uint32_t crc32_vpclmul512(std::uint32_t reg, const unsigned char *p, std::size_t n);
#endif

#if CRC32_ARM64
// The CRC-32 instructions (crc32x and smaller) over three streams of the
// buffer at once (CRC32).
std::uint32_t crc32_armcrc(std::uint32_t reg, const unsigned char *p, std::size_t n);
// Folding with 64-bit carry-less multiplication (PMULL), the last block and
// short inputs by the CRC-32 instructions (PMULL and CRC32).
std::uint32_t crc32_pmull(std::uint32_t reg, const unsigned char *p, std::size_t n);
#endif
