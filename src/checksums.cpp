// CRC table, CRC pass and sample check.
#include "checksums.hpp"

#include <cerrno>
#include <unistd.h>

std::uint32_t crc_tab[256];

void crc32gentab()
{
	for (std::uint32_t i = 0; i < 256; i++) {
		std::uint32_t v = i;
		for (int k = 0; k < 8; k++)
			v = (v & 1) ? (v >> 1) ^ 0xEDB88320u : v >> 1;
		crc_tab[i] = v;
	}
}

std::uint32_t crc32_bytewise(std::uint32_t reg, const unsigned char *p, std::size_t n)
{
	while (n--)
		reg = (reg >> 8) ^ crc_tab[(reg ^ *p++) & 0xFF];
	return reg;
}

crc32_fn crc32_update()
{
	return crc32_bytewise;
}

std::optional<std::uint32_t> crc32(int fd)
{
	static const crc32_fn update = crc32_update();
	// Reads ask for 0x7FFF bytes, as they always have; how the reads split
	// the file does not change the CRC.
	unsigned char buf[0x7FFF];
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
