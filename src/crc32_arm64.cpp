// CRC-32 with the arm64 CRC-32 instructions and with carry-less
// multiplication (PMULL), for little-endian arm64.
//
// The CRC-32 instructions take 8 bytes at a time, but each must wait for
// the result of the one before it, and on common cores that takes longer
// than the interval at which a new one could start. So the buffer is cut
// into three streams, each carried in a register of its own, and the three
// registers are joined by the rule crc32_combine uses: a register carried
// over L more bytes is the register times x^(8L) mod P, so each stream's
// register is moved forward over the streams after it and added in. For
// the stream lengths used, the multiplications by those constant powers of
// x are tables built at compile time (crc32_poly.hpp).
//
// The folding kernel is the x86 one's (crc32_x86.cpp), in the form arm64's
// 64-bit carry-less multiply gives, with the same constants derived from the
// polynomial; its last 16 bytes, and short inputs, go to the CRC-32
// instructions.
//
// Each function carries its own target attribute, so the rest of the program
// builds for baseline arm64; crc32_dispatch.cpp checks the CPU before
// handing one out.
#include "crc32_kernels.hpp"

#if CRC32_ARM64

#include "crc32_poly.hpp"

#include <arm_acle.h>
#include <arm_neon.h>
#include <cstring>

#define TARGET_CRC __attribute__((target("+crc")))
#define TARGET_PMULL __attribute__((target("+crc+crypto")))

namespace {

inline std::uint64_t ld64(const unsigned char *p)
{
	std::uint64_t v;
	std::memcpy(&v, p, 8);
	return v;
}

// One stream: eight bytes per instruction, then what is left.
TARGET_CRC inline std::uint32_t crc_one(std::uint32_t r, const unsigned char *p, std::size_t n)
{
	for (; n >= 8; p += 8, n -= 8)
		r = __crc32d(r, ld64(p));
	if (n & 4) {
		std::uint32_t v;
		std::memcpy(&v, p, 4);
		r = __crc32w(r, v);
		p += 4;
	}
	if (n & 2) {
		std::uint16_t v;
		std::memcpy(&v, p, 2);
		r = __crc32h(r, v);
		p += 2;
	}
	if (n & 1)
		r = __crc32b(r, *p);
	return r;
}

// Three streams of K bytes each (K a multiple of 8), for as many blocks of
// 3K bytes as there are; p and n move past them.
template <std::size_t K> struct streams {
	// Moving a register forward over K and over 2K bytes.
	static constexpr crc32_poly::mul_table over1 = crc32_poly::make_mul_table(crc32_poly::xpow(8 * K));
	static constexpr crc32_poly::mul_table over2 = crc32_poly::make_mul_table(crc32_poly::xpow(16 * K));

	TARGET_CRC static std::uint32_t run(std::uint32_t r, const unsigned char *&p, std::size_t &n)
	{
		for (; n >= 3 * K; p += 3 * K, n -= 3 * K) {
			std::uint32_t a = r, b = 0, c = 0;
			for (std::size_t i = 0; i < K; i += 8) {
				a = __crc32d(a, ld64(p + i));
				b = __crc32d(b, ld64(p + K + i));
				c = __crc32d(c, ld64(p + 2 * K + i));
			}
			// The registers of streams started at zero need no moving
			// of a start value; a's start is in a.
			r = crc32_poly::mul(over2, a) ^ crc32_poly::mul(over1, b) ^ c;
		}
		return r;
	}
};

// Large blocks for long buffers, then small ones for what is left, so a
// single stream carries at most 3 * 64 - 1 bytes.
TARGET_CRC inline std::uint32_t crc_streams(std::uint32_t r, const unsigned char *p, std::size_t n)
{
	r = streams<2048>::run(r, p, n);
	r = streams<64>::run(r, p, n);
	return crc_one(r, p, n);
}

// Polynomials in 64-bit lanes, as in crc32_x86.cpp: a 128-bit block loaded
// little-endian holds the coefficient of x^(127-k) in bit k, the low lane
// being the high-degree half; the carry-less product of two lanes costs a
// factor x, so multiplying a lane by x^m (mod P) is multiplying it by k(m-1),
// the lane with x^(m-1) mod P in its upper 32 bits.
constexpr std::uint64_t k(unsigned n)
{
	return std::uint64_t{crc32_poly::xpow(n)} << 32;
}

// Moving a 128-bit block forward by d bits: its high-degree (low) lane by
// x^(d+64), its low-degree (high) lane by x^d.
struct pair {
	std::uint64_t lo, hi;
};
constexpr pair fold_pair(unsigned d)
{
	return {k(d + 63), k(d - 1)};
}
constexpr pair fold128 = fold_pair(128); // one 16-byte block
constexpr pair fold512 = fold_pair(512); // four 16-byte blocks

TARGET_PMULL inline uint64x2_t load(const unsigned char *p)
{
	return vreinterpretq_u64_u8(vld1q_u8(p));
}

// x moved forward by the distance of kk, plus the next block.
TARGET_PMULL inline uint64x2_t fold(uint64x2_t x, pair kk, uint64x2_t next)
{
	poly128_t h = vmull_p64(vgetq_lane_u64(x, 0), kk.lo);
	poly128_t l = vmull_p64(vgetq_lane_u64(x, 1), kk.hi);
	return veorq_u64(veorq_u64(vreinterpretq_u64_p128(h), vreinterpretq_u64_p128(l)), next);
}

} // namespace

TARGET_CRC std::uint32_t crc32_armcrc(std::uint32_t reg, const unsigned char *p, std::size_t n)
{
	return crc_streams(reg, p, n);
}

TARGET_PMULL std::uint32_t crc32_pmull(std::uint32_t reg, const unsigned char *p, std::size_t n)
{
	if (n < 256) // below four rounds the streams of CRC instructions are as fast
		return crc_streams(reg, p, n);
	const std::size_t blocks = n & ~std::size_t{15};
	const unsigned char *end = p + blocks;

	// The register joins the message as its first 32 bits. Four
	// accumulators, each 64 bytes apart, folded 512 bits at a time.
	uint64x2_t x0 = veorq_u64(load(p), vsetq_lane_u64(reg, vdupq_n_u64(0), 0));
	uint64x2_t x1 = load(p + 16), x2 = load(p + 32), x3 = load(p + 48);
	for (p += 64; end - p >= 64; p += 64) {
		x0 = fold(x0, fold512, load(p));
		x1 = fold(x1, fold512, load(p + 16));
		x2 = fold(x2, fold512, load(p + 32));
		x3 = fold(x3, fold512, load(p + 48));
	}
	uint64x2_t x = fold(fold(fold(x0, fold128, x1), fold128, x2), fold128, x3);
	for (; p < end; p += 16)
		x = fold(x, fold128, load(p));

	// x is the last 16 bytes of the message with everything before them
	// folded in: the register after it is theirs from a register of zero.
	std::uint32_t r = __crc32d(0, vgetq_lane_u64(x, 0));
	r = __crc32d(r, vgetq_lane_u64(x, 1));
	return crc_one(r, p, n - blocks);
}

#endif
