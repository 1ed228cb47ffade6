// CRC table, portable kernels, combination: the layer every other CRC file
// builds on, and which uses none of them.
#include "crc32.hpp"
#include "crc32_poly.hpp"

std::uint32_t crc_tab[256];

// slice_tab[k][i]: byte i followed by k zero bytes, so sixteen bytes can be
// looked up at once. Row 0 is crc_tab itself.
static std::uint32_t slice_tab[16][256];

static bool filltabs()
{
	for (std::uint32_t i = 0; i < 256; i++) {
		std::uint32_t v = i;
		for (int k = 0; k < 8; k++)
			v = (v & 1) ? (v >> 1) ^ 0xEDB88320u : v >> 1;
		crc_tab[i] = v;
	}
	for (std::uint32_t i = 0; i < 256; i++) {
		slice_tab[0][i] = crc_tab[i];
		for (int k = 1; k < 16; k++) {
			std::uint32_t v = slice_tab[k - 1][i];
			slice_tab[k][i] = (v >> 8) ^ crc_tab[v & 0xFF];
		}
	}
	return true;
}

void crc32gentab()
{
	// A function-local static is initialised exactly once, and every
	// thread that gets here meanwhile waits for it.
	static const bool filled = filltabs();
	(void)filled;
}

static inline std::uint32_t bytewise(std::uint32_t reg, const unsigned char *p, std::size_t n)
{
	while (n--)
		reg = (reg >> 8) ^ crc_tab[(reg ^ *p++) & 0xFF];
	return reg;
}

std::uint32_t crc32_bytewise(std::uint32_t reg, const unsigned char *p, std::size_t n)
{
	crc32gentab();
	return bytewise(reg, p, n);
}

std::uint32_t crc32_tail(std::uint32_t reg, const unsigned char *p, std::size_t n)
{
	return bytewise(reg, p, n);
}

static inline std::uint32_t le32(const unsigned char *p)
{
	return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
	       std::uint32_t{p[3]} << 24;
}

std::uint32_t crc32_slice16(std::uint32_t reg, const unsigned char *p, std::size_t n)
{
	crc32gentab();
	// Sixteen lookups a step, none waiting for another: only the first
	// word depends on the register. The words' lookups are summed apart,
	// so that the step's chain of dependent operations stays short.
	auto word = [](std::uint32_t w, int row) {
		const auto &t = slice_tab;
		return (t[row + 3][w & 0xFF] ^ t[row + 2][(w >> 8) & 0xFF]) ^
		       (t[row + 1][(w >> 16) & 0xFF] ^ t[row][w >> 24]);
	};
	for (; n >= 16; p += 16, n -= 16) {
		const std::uint32_t rest = (word(le32(p + 4), 8) ^ word(le32(p + 8), 4)) ^ word(le32(p + 12), 0);
		reg = word(reg ^ le32(p), 12) ^ rest;
	}
	return bytewise(reg, p, n);
}

// Joining two CRCs.
//
// Without its pre- and post-conditioning, the CRC of a message M is
// M(x)*x^32 mod P. With them (register starting at all ones, result
// inverted), crc(M) = (M*x^32 + I*x^(8|M|)) mod P + J for fixed I and J.
// Then for A followed by B:
//   crc(AB) = crc(A)*x^(8|B|) + crc(B)   (mod P),
// since the conditioning terms of A, carried over B, cancel against those
// B's own CRC brings (everything is mod 2). So the join is one
// multiplication by x^(8|B|) mod P, which is built from x^(2^k) mod P by
// square-and-multiply over the bits of 8|B| (the arithmetic is in
// crc32_poly.hpp). The powers x^(2^k) are kept in a table, so a join takes
// at most 67 multiplications.

using crc32_poly::mulmod;

// x^(2^k) mod P for k = 0..63: each the square of the one before.
static constexpr auto make_pow2()
{
	struct table {
		std::uint32_t v[64];
	} t{};
	t.v[0] = 0x40000000; // x^1
	for (int k = 1; k < 64; k++)
		t.v[k] = mulmod(t.v[k - 1], t.v[k - 1]);
	return t;
}
static constexpr auto pow2 = make_pow2();

// x^n mod P, for any n below 2^64.
static constexpr std::uint32_t xpow(std::uint64_t n)
{
	std::uint32_t r = 0x80000000; // x^0
	for (int k = 0; n != 0; k++, n >>= 1)
		if (n & 1)
			r = mulmod(r, pow2.v[k]);
	return r;
}

static_assert(xpow(1000) == crc32_poly::xpow(1000));

std::uint32_t crc32_combine(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t len_b)
{
	// x^(8n) = ((x^n)^2)^2)^2: three squarings, and no overflow of 8n.
	std::uint32_t m = xpow(len_b);
	for (int i = 0; i < 3; i++)
		m = mulmod(m, m);
	return mulmod(crc_a, m) ^ crc_b;
}
