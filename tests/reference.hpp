// Test data and a reference CRC that share nothing with the code under test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

// Bit-at-a-time reflected CRC-32.
inline std::uint32_t bitwise_crc(const unsigned char *p, std::size_t n)
{
	std::uint32_t c = 0xFFFFFFFF;
	for (std::size_t i = 0; i < n; i++) {
		c ^= p[i];
		for (int k = 0; k < 8; k++)
			c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
	}
	return ~c;
}

// n pseudo-random bytes, the same for the same seed.
inline std::vector<unsigned char> noise(std::size_t n, unsigned seed)
{
	std::mt19937 g(seed);
	std::vector<unsigned char> v(n);
	for (auto &b : v)
		b = static_cast<unsigned char>(g());
	return v;
}
