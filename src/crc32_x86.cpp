// CRC-32 by folding with carry-less multiplication, for x86-64.
//
// The method is that of Gopal, Ozturk, Guilford, Wolrich, Feghali, Dixon and
// Karakoyunlu, "Fast CRC Computation for Generic Polynomials Using PCLMULQDQ
// Instruction" (Intel, 2009), in its bit-reflected form. Every constant is
// derived below at compile time from the polynomial; none is pasted.
//
// Each function carries its own target attribute, so the rest of the program
// builds for baseline x86-64; crc32_dispatch.cpp checks the CPU before
// handing one out.
#include "crc32_kernels.hpp"

#if CRC32_X86

#include <cstring>
#include <immintrin.h>

namespace {

// Polynomials in the reflected form the CRC register uses: bit b of a 32-bit
// word is the coefficient of x^(31-b), so bit 31 is x^0 and multiplying by x
// is a right shift, with x^32 reduced to 0xEDB88320 (P without its x^32).
constexpr std::uint32_t xpow(unsigned n)
{
	std::uint32_t w = 0x80000000; // x^0
	while (n--)
		w = (w >> 1) ^ ((w & 1) ? 0xEDB88320u : 0);
	return w;
}

// Data loaded little-endian into 128 bits holds the coefficient of x^(127-k)
// in bit k: the low 64-bit lane is the high-degree half. A 64-bit lane alone
// holds x^(63-j) in bit j, and the carry-less product of two lanes A and K,
// read as 128 bits the same way, is A*K*x: the reflected form costs a factor
// x. So to multiply a lane by x^m (mod P) we multiply by k(m - 1), the lane
// holding x^(m-1) mod P: its 32 remainder bits sit in the lane's upper half.
constexpr std::uint64_t k(unsigned n)
{
	return std::uint64_t{xpow(n)} << 32;
}

// Moving a 128-bit block (H*x^64 + L) forward by d bits multiplies it by x^d:
// H by x^(d+64), L by x^d, so the lane constants are k(d+63) and k(d-1). The
// products have degree at most 95, so the sum fits in 128 bits again.
#define FOLD_PAIR(d) k((d) + 63), k((d)-1)

constexpr std::uint64_t fold128[2] = {FOLD_PAIR(128)}; // one 16-byte block
constexpr std::uint64_t fold256[2] = {FOLD_PAIR(256)}; // two (one 32-byte vector)
constexpr std::uint64_t fold384[2] = {FOLD_PAIR(384)}; // three
constexpr std::uint64_t fold512[2] = {FOLD_PAIR(512)}; // four

// Polynomials as plain bit strings, bit i the coefficient of x^i, for the
// Barrett step: the quotient floor(x^64 / P), and a string reversed.
constexpr std::uint64_t poly = 0x104C11DB7; // P with its x^32
constexpr std::uint64_t quotient64()
{
	// Long division of x^64 by P, the dividend's bits shifted in from the
	// top: where the part taken so far reaches x^32, P times x^i goes.
	std::uint64_t q = 0, r = 0;
	for (int i = 64; i >= 0; i--) {
		r = r << 1 | (i == 64 ? 1 : 0);
		if ((r >> 32) & 1) {
			r ^= poly;
			q |= std::uint64_t{1} << i;
		}
	}
	return q;
}
constexpr std::uint64_t reversed33(std::uint64_t v)
{
	std::uint64_t r = 0;
	for (int i = 0; i < 33; i++)
		r |= ((v >> i) & 1) << (32 - i);
	return r;
}
// In the register's reflected order: the quotient, and P itself.
constexpr std::uint64_t barrett[2] = {reversed33(quotient64()), reversed33(poly)};
static_assert(reversed33(poly) == (std::uint64_t{0xEDB88320} << 1 | 1));
static_assert(quotient64() == 0x104D101DF); // as a check of the division by hand

// pshufb masks for a block cut after its first r bytes, loaded at offset r:
// from to_end, the first r bytes moved to the block's end and zeros before
// them (also the blend mask: top bit set where those zeros are); from
// to_start, the other 16 - r bytes moved to its start.
alignas(16) constexpr unsigned char to_end[32] = {
	0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
	0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
alignas(16) constexpr unsigned char to_start[32] = {
	0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
	0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};

#define TARGET128 __attribute__((target("pclmul,sse4.1")))
#define TARGET256 __attribute__((target("pclmul,sse4.1,avx2,vpclmulqdq")))
#define TARGET512 __attribute__((target("pclmul,sse4.1,avx2,avx512f,vpclmulqdq")))

// x moved forward by the distance of the pair in kk, plus the next block.
TARGET128 inline __m128i fold(__m128i x, __m128i kk, __m128i next)
{
	__m128i h = _mm_clmulepi64_si128(x, kk, 0x00); // low lane * first constant
	__m128i l = _mm_clmulepi64_si128(x, kk, 0x11); // high lane * second
	return _mm_xor_si128(_mm_xor_si128(h, l), next);
}

TARGET128 inline __m128i load(const unsigned char *p)
{
	return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

// The CRC register after the 128 bits of x, the last of the message with
// everything before folded in: x*x^32 mod P.
TARGET128 inline std::uint32_t reduce(__m128i x)
{
	// 128 to 96 bits: H*x^96 (constant k(95)) plus L*x^32, which is L
	// moved to bits 32..95.
	const __m128i k95 = _mm_set_epi64x(0, static_cast<long long>(k(95)));
	__m128i g = _mm_clmulepi64_si128(x, k95, 0x00);
	g = _mm_xor_si128(g, _mm_slli_si128(_mm_srli_si128(x, 8), 4));
	// 96 to 64 bits: the top 32 (bits 32..63) times x^64 (constant k(63)).
	const __m128i k63 = _mm_set_epi64x(0, static_cast<long long>(k(63)));
	g = _mm_xor_si128(g, _mm_clmulepi64_si128(g, k63, 0x00));
	// 64 to 32 bits: the high lane holds Q1*x^32 + Q0, Q1 in its low half,
	// Q0 in its high half, both in register form. Q1*x^32 mod P by Barrett
	// reduction: the quotient's top from Q1 times floor(x^64 / P), then
	// the quotient times P, whose low half cancels Q1 and whose high half
	// is the remainder.
	const __m128i kb = load(reinterpret_cast<const unsigned char *>(barrett));
	const __m128i low32 = _mm_set_epi32(0, 0, 0, -1);
	const __m128i q = _mm_srli_si128(g, 8);
	__m128i t = _mm_clmulepi64_si128(_mm_and_si128(q, low32), kb, 0x00);
	t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), kb, 0x10);
	return static_cast<std::uint32_t>(_mm_extract_epi32(_mm_xor_si128(t, q), 1));
}

// Folds n bytes (n >= 16, a multiple of 16) into x, which already holds the
// 16 bytes before them; four blocks at a time while there are enough.
TARGET128 inline __m128i fold_blocks(__m128i x, const unsigned char *p, std::size_t n)
{
	const __m128i k1 = load(reinterpret_cast<const unsigned char *>(fold128));
	if (n >= 48) {
		const __m128i k4 = load(reinterpret_cast<const unsigned char *>(fold512));
		// Four accumulators, each 64 bytes apart, folded 512 bits at a time.
		__m128i x0 = x, x1 = load(p), x2 = load(p + 16), x3 = load(p + 32);
		p += 48;
		n -= 48;
		while (n >= 64) {
			x0 = fold(x0, k4, load(p));
			x1 = fold(x1, k4, load(p + 16));
			x2 = fold(x2, k4, load(p + 32));
			x3 = fold(x3, k4, load(p + 48));
			p += 64;
			n -= 64;
		}
		// Each moved onto the last at once, not one after another.
		const __m128i k3 = load(reinterpret_cast<const unsigned char *>(fold384));
		const __m128i k2 = load(reinterpret_cast<const unsigned char *>(fold256));
		x = _mm_xor_si128(fold(x0, k3, fold(x1, k2, x3)), fold(x2, k1, _mm_setzero_si128()));
	}
	for (; n >= 16; p += 16, n -= 16)
		x = fold(x, k1, load(p));
	return x;
}

// The CRC register at `end`, where x holds the message up to r bytes
// (r < 16) before it and at least 16 bytes of message lie before end: the
// last r bytes joined by moving x forward by r bytes, without a loop over
// them. The block at end - 16 overlaps x; x is cut in two, its first r
// bytes (the part now 16 bytes before the last block) folded onto the
// last block made of x's other bytes and the r new ones.
TARGET128 inline std::uint32_t finish(__m128i x, const unsigned char *end, std::size_t r)
{
	if (r) {
		const __m128i e = load(to_end + r), st = load(to_start + r);
		const __m128i head = _mm_shuffle_epi8(x, e);
		const __m128i last = _mm_blendv_epi8(load(end - 16), _mm_shuffle_epi8(x, st), e);
		x = fold(head, load(reinterpret_cast<const unsigned char *>(fold128)), last);
	}
	return reduce(x);
}

} // namespace

TARGET128 std::uint32_t crc32_pclmul(std::uint32_t reg, const unsigned char *p, std::size_t n)
{
	// The register joins the message as its first 32 bits.
	const __m128i r = _mm_cvtsi32_si128(static_cast<int>(reg));
	if (n < 16) {
		if (n < 4) { // the register would not fit in the message
			crc32gentab();
			return crc32_tail(reg, p, n);
		}
		// One block: the message at its end, zeros before it, which a
		// register of zero carries through unchanged; the register joins
		// the message where it begins.
		alignas(16) unsigned char b[16] = {};
		std::memcpy(b + 16 - n, p, n);
		return reduce(_mm_xor_si128(load(b), _mm_shuffle_epi8(r, load(to_end + n))));
	}
	const std::size_t blocks = n & ~std::size_t{15};
	__m128i x = _mm_xor_si128(load(p), r);
	x = fold_blocks(x, p + 16, blocks - 16);
	return finish(x, p + n, n - blocks);
}

namespace {

constexpr std::uint64_t fold1024[2] = {FOLD_PAIR(1024)}; // four 32-byte vectors

TARGET256 inline __m256i fold(__m256i x, __m256i kk, __m256i next)
{
	__m256i h = _mm256_clmulepi64_epi128(x, kk, 0x00);
	__m256i l = _mm256_clmulepi64_epi128(x, kk, 0x11);
	return _mm256_xor_si256(_mm256_xor_si256(h, l), next);
}

TARGET256 inline __m256i load256(const unsigned char *p)
{
	return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

TARGET256 inline __m256i pair256(const std::uint64_t *pair)
{
	return _mm256_set_epi64x(static_cast<long long>(pair[1]), static_cast<long long>(pair[0]),
				 static_cast<long long>(pair[1]), static_cast<long long>(pair[0]));
}

} // namespace

TARGET256 std::uint32_t crc32_vpclmul256(std::uint32_t reg, const unsigned char *p, std::size_t n)
{
	if (n < 128) // less than one round
		return crc32_pclmul(reg, p, n);

	// Four accumulators of 32 bytes, each folded 1024 bits ahead per round.
	const __m256i k8 = pair256(fold1024);
	__m256i x0 = _mm256_xor_si256(load256(p), _mm256_castsi128_si256(_mm_cvtsi32_si128(static_cast<int>(reg))));
	__m256i x1 = load256(p + 32), x2 = load256(p + 64), x3 = load256(p + 96);
	p += 128;
	n -= 128;
	while (n >= 128) {
		x0 = fold(x0, k8, load256(p));
		x1 = fold(x1, k8, load256(p + 32));
		x2 = fold(x2, k8, load256(p + 64));
		x3 = fold(x3, k8, load256(p + 96));
		p += 128;
		n -= 128;
	}
	const __m256i k2 = pair256(fold256);
	__m256i x = fold(fold(fold(x0, k2, x1), k2, x2), k2, x3);
	for (; n >= 32; p += 32, n -= 32)
		x = fold(x, k2, load256(p));

	// Into one 128-bit lane: the first moved 128 bits onto the second.
	const __m128i k1 = load(reinterpret_cast<const unsigned char *>(fold128));
	__m128i y = fold(_mm256_castsi256_si128(x), k1, _mm256_extracti128_si256(x, 1));
	_mm256_zeroupper();

	std::size_t blocks = n & ~std::size_t{15};
	if (blocks)
		y = fold_blocks(y, p, blocks);
	return finish(y, p + n, n - blocks);
}

namespace {

constexpr std::uint64_t fold2048[2] = {FOLD_PAIR(2048)}; // four 64-byte vectors
// Each 128-bit lane of a 64-byte vector moved to the last lane: lane 0 by
// 384 bits, lane 1 by 256, lane 2 by 128; lane 3 stays (zero constants).
constexpr std::uint64_t lanes_to_last[8] = {FOLD_PAIR(384), FOLD_PAIR(256), FOLD_PAIR(128), 0, 0};

TARGET512 inline __m512i fold(__m512i x, __m512i kk, __m512i next)
{
	__m512i h = _mm512_clmulepi64_epi128(x, kk, 0x00);
	__m512i l = _mm512_clmulepi64_epi128(x, kk, 0x11);
	return _mm512_ternarylogic_epi64(h, l, next, 0x96); // h ^ l ^ next
}

TARGET512 inline __m512i load512(const unsigned char *p)
{
	return _mm512_loadu_si512(p);
}

// A pair of lane constants repeated in all four 128-bit lanes.
TARGET512 inline __m512i pair512(const std::uint64_t *pair)
{
	return _mm512_set_epi64(static_cast<long long>(pair[1]), static_cast<long long>(pair[0]),
				static_cast<long long>(pair[1]), static_cast<long long>(pair[0]),
				static_cast<long long>(pair[1]), static_cast<long long>(pair[0]),
				static_cast<long long>(pair[1]), static_cast<long long>(pair[0]));
}

// 128-bit lane i of x. (The mask form: gcc 12 warns about the plain one.)
template <int i> TARGET512 inline __m128i lane(__m512i x)
{
	return _mm512_mask_extracti32x4_epi32(_mm_setzero_si128(), 0xF, x, i);
}

} // namespace

TARGET512 std::uint32_t crc32_vpclmul512(std::uint32_t reg, const unsigned char *p, std::size_t n)
{
	if (n < 256) // less than one round
		return crc32_vpclmul256(reg, p, n);

	// Four accumulators of 64 bytes, each folded 2048 bits ahead per round.
	const __m512i k16 = pair512(fold2048);
	__m512i x0 = _mm512_xor_si512(load512(p), _mm512_castsi128_si512(_mm_cvtsi32_si128(static_cast<int>(reg))));
	__m512i x1 = load512(p + 64), x2 = load512(p + 128), x3 = load512(p + 192);
	p += 256;
	n -= 256;
	while (n >= 256) {
		x0 = fold(x0, k16, load512(p));
		x1 = fold(x1, k16, load512(p + 64));
		x2 = fold(x2, k16, load512(p + 128));
		x3 = fold(x3, k16, load512(p + 192));
		p += 256;
		n -= 256;
	}
	// Into one accumulator, then whole 64-byte vectors that remain.
	const __m512i k4 = pair512(fold512);
	__m512i x = fold(fold(fold(x0, k4, x1), k4, x2), k4, x3);
	for (; n >= 64; p += 64, n -= 64)
		x = fold(x, k4, load512(p));

	// Into one 128-bit lane: all four moved to the last lane's place.
	const __m512i kl = _mm512_loadu_si512(lanes_to_last);
	__m512i t = _mm512_xor_si512(_mm512_clmulepi64_epi128(x, kl, 0x00), _mm512_clmulepi64_epi128(x, kl, 0x11));
	__m128i y = _mm_xor_si128(_mm_xor_si128(lane<0>(t), lane<1>(t)), _mm_xor_si128(lane<2>(t), lane<3>(x)));
	// Leave no dirty upper vector state for the plain code that follows.
	_mm256_zeroupper();

	std::size_t blocks = n & ~std::size_t{15};
	if (blocks)
		y = fold_blocks(y, p, blocks);
	return finish(y, p + n, n - blocks);
}

#endif
