// CRC table, portable kernels, choice of kernel, combination.
#include "crc32.hpp"

std::uint32_t crc_tab[256];

// slice_tab[k][i]: byte i followed by k zero bytes, so eight bytes can be
// looked up at once. Row 0 is crc_tab itself.
static std::uint32_t slice_tab[8][256];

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
		for (int k = 1; k < 8; k++) {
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

#if CRC32_X86
std::uint32_t crc32_tail(std::uint32_t reg, const unsigned char *p, std::size_t n)
{
	return bytewise(reg, p, n);
}
#endif

static inline std::uint32_t le32(const unsigned char *p)
{
	return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
	       std::uint32_t{p[3]} << 24;
}

std::uint32_t crc32_slice8(std::uint32_t reg, const unsigned char *p, std::size_t n)
{
	crc32gentab();
	const auto &t = slice_tab;
	for (; n >= 8; p += 8, n -= 8) {
		std::uint32_t a = reg ^ le32(p), b = le32(p + 4);
		reg = t[7][a & 0xFF] ^ t[6][(a >> 8) & 0xFF] ^ t[5][(a >> 16) & 0xFF] ^ t[4][a >> 24] ^
		      t[3][b & 0xFF] ^ t[2][(b >> 8) & 0xFF] ^ t[1][(b >> 16) & 0xFF] ^ t[0][b >> 24];
	}
	return bytewise(reg, p, n);
}

std::span<const crc32_kernel> crc32_kernels()
{
	static const crc32_kernel kernels[] = {
#if CRC32_X86
		{"vpclmul512", crc32_vpclmul512, crc32_vpclmul512_usable()},
		{"vpclmul256", crc32_vpclmul256, crc32_vpclmul256_usable()},
		{"pclmul", crc32_pclmul, crc32_pclmul_usable()},
#endif
		{"slice8", crc32_slice8, true},
		{"bytewise", crc32_bytewise, true},
	};
	return kernels;
}

static crc32_fn choose()
{
	crc32gentab();
	for (const auto &k : crc32_kernels())
		if (k.usable)
			return k.update;
	return crc32_bytewise;
}

crc32_fn crc32_update()
{
	static const crc32_fn chosen = choose();
	return chosen;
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
// square-and-multiply over the bits of 8|B|.
//
// Polynomials are in the register's reflected form: bit 31 is x^0, bit 0 is
// x^31, and a right shift multiplies by x (with x^32 folded back as P).

// a*b mod P.
static constexpr std::uint32_t mulmod(std::uint32_t a, std::uint32_t b)
{
	std::uint32_t r = 0;
	for (std::uint32_t bit = 0x80000000; bit != 0; bit >>= 1) {
		if (a & bit) // a holds this power of x: add b times it
			r ^= b;
		b = (b & 1) ? (b >> 1) ^ 0xEDB88320u : b >> 1; // b *= x
	}
	return r;
}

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

static_assert(xpow(32) == 0xEDB88320u, "x^32 mod P is P without its x^32 term");
static_assert(mulmod(0x80000000, 0x12345678) == 0x12345678, "1 is the identity");

std::uint32_t crc32_combine(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t len_b)
{
	// x^(8n) = ((x^n)^2)^2)^2: three squarings, and no overflow of 8n.
	std::uint32_t m = xpow(len_b);
	for (int i = 0; i < 3; i++)
		m = mulmod(m, m);
	return mulmod(crc_a, m) ^ crc_b;
}
