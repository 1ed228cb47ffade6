// CRC table, CRC pass and sample check.
#include "checksums.hpp"

#include <cerrno>
#include <unistd.h>

std::uint32_t crc_tab[256];

// slice_tab[k][i]: byte i followed by k zero bytes, so eight bytes can be
// looked up at once. Row 0 is crc_tab itself.
static std::uint32_t slice_tab[8][256];

void crc32gentab()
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
}

std::uint32_t crc32_bytewise(std::uint32_t reg, const unsigned char *p, std::size_t n)
{
	while (n--)
		reg = (reg >> 8) ^ crc_tab[(reg ^ *p++) & 0xFF];
	return reg;
}

static inline std::uint32_t le32(const unsigned char *p)
{
	return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
	       std::uint32_t{p[3]} << 24;
}

std::uint32_t crc32_slice8(std::uint32_t reg, const unsigned char *p, std::size_t n)
{
	const auto &t = slice_tab;
	for (; n >= 8; p += 8, n -= 8) {
		std::uint32_t a = reg ^ le32(p), b = le32(p + 4);
		reg = t[7][a & 0xFF] ^ t[6][(a >> 8) & 0xFF] ^ t[5][(a >> 16) & 0xFF] ^ t[4][a >> 24] ^
		      t[3][b & 0xFF] ^ t[2][(b >> 8) & 0xFF] ^ t[1][(b >> 16) & 0xFF] ^ t[0][b >> 24];
	}
	return crc32_bytewise(reg, p, n);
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

crc32_fn crc32_update()
{
	for (const auto &k : crc32_kernels())
		if (k.usable)
			return k.update;
	return crc32_bytewise;
}

std::optional<std::uint32_t> crc32(int fd)
{
	static const crc32_fn update = crc32_update();
	// Reads ask for 0x7FFF bytes, as they always have; how the reads split
	// the file does not change the CRC.
	alignas(64) unsigned char buf[0x7FFF];
	std::uint32_t reg = 0xFFFFFFFF;
	for (;;) {
		ssize_t n = read(fd, buf, sizeof buf);
		if (n == 0)
			break;
		if (n < 0)
			return std::nullopt;
		reg = update(reg, buf, static_cast<std::size_t>(n));
	}
	return reg ^ 0xFFFFFFFF;
}

// The window's position depends on the size alone. The pick number is the
// first value glibc's random() gives after srand(1); stored checksum files
// depend on exactly this value, so it is held as a constant on every platform.
constexpr std::uint32_t pick = 1804289383;

bool dadiza(int fd, std::uint32_t size, std::int32_t &key, std::int32_t &sum)
{
	// Keep the window inside the file: the last four bytes, or the whole
	// file from its start when it is shorter than four.
	std::uint32_t offset = pick % size;
	if (size < 4)
		offset = 0;
	else if (offset > size - 4)
		offset = size - 4;
	// size < 2^31, so size + offset fits in 32 bits unsigned; it prints
	// signed, and keys of files above the pick number come out negative.
	key = static_cast<std::int32_t>(size + offset);

	unsigned char win[4] = {0, 0, 0, 0};
	std::size_t want = size < 4 ? size : 4;
	// One positioned read stands for seek-then-read. Where the file cannot
	// seek, the seek's failure is ignored and the read happens at the current
	// position, which is what the fallback does.
	ssize_t n = pread(fd, win, want, static_cast<off_t>(offset));
	if (n < 0 && errno == ESPIPE)
		n = read(fd, win, want);
	if (n < 0)
		return false;
	// Bytes the file did not deliver stay 0.
	sum = win[0] + win[1] + win[2] + win[3];
	return true;
}
