// CRC-32 and sample check over an open descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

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

// Carries the raw (not inverted) CRC register over n bytes at p.
using crc32_fn = std::uint32_t (*)(std::uint32_t reg, const unsigned char *p, std::size_t n);

// One table lookup per byte: the reference every other kernel must match.
std::uint32_t crc32_bytewise(std::uint32_t reg, const unsigned char *p, std::size_t n);

// The update function crc32() uses on this machine.
crc32_fn crc32_update();
