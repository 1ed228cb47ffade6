// Arithmetic modulo the CRC-32 polynomial, usable at compile time: the
// kernels derive their constants from it, and the join of two CRCs uses it
// at run time.
//
// Polynomials are in the register's reflected form: bit 31 is x^0, bit 0 is
// x^31, and a right shift multiplies by x (with x^32 folded back as P).
#pragma once

#include <cstdint>

namespace crc32_poly {

// P without its x^32 term, reflected.
inline constexpr std::uint32_t P = 0xEDB88320u;

// a*b mod P.
constexpr std::uint32_t mulmod(std::uint32_t a, std::uint32_t b)
{
	std::uint32_t r = 0;
	for (std::uint32_t bit = 0x80000000; bit != 0; bit >>= 1) {
		if (a & bit) // a holds this power of x: add b times it
			r ^= b;
		b = (b & 1) ? (b >> 1) ^ P : b >> 1; // b *= x
	}
	return r;
}

// x^n mod P, by square-and-multiply over the bits of n.
constexpr std::uint32_t xpow(std::uint64_t n)
{
	std::uint32_t r = 0x80000000; // x^0
	for (std::uint32_t sq = 0x40000000; n != 0; n >>= 1, sq = mulmod(sq, sq))
		if (n & 1)
			r = mulmod(r, sq);
	return r;
}

static_assert(xpow(32) == P, "x^32 mod P is P without its x^32 term");
static_assert(mulmod(0x80000000, 0x12345678) == 0x12345678, "1 is the identity");

// Multiplication by a constant c mod P with four table lookups, one per
// byte of the other factor: row i holds each byte value, placed as byte i
// of the register, times c.
struct mul_table {
	std::uint32_t row[4][256];
};

constexpr mul_table make_mul_table(std::uint32_t c)
{
	mul_table t{};
	for (unsigned i = 0; i < 4; i++)
		for (std::uint32_t b = 0; b < 256; b++)
			t.row[i][b] = mulmod(b << (8 * i), c);
	return t;
}

inline std::uint32_t mul(const mul_table &t, std::uint32_t a)
{
	return t.row[0][a & 0xFF] ^ t.row[1][(a >> 8) & 0xFF] ^ t.row[2][(a >> 16) & 0xFF] ^ t.row[3][a >> 24];
}

} // namespace crc32_poly
