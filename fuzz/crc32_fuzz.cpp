// Every CRC kernel this CPU runs, against the one-lookup-per-byte loop, on
// arbitrary bytes at every alignment, whole and split in two.
#include "crc32.hpp"

#include <cstdint>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	crc32gentab();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	if (size < 2)
		return 0;
	const std::size_t off = data[0] & 63; // start offset: every vector alignment
	const std::size_t sel = data[1];      // where to split
	data += 2;
	size -= 2;
	// Exactly as large as needed, so a kernel reading past the end is caught.
	std::unique_ptr<unsigned char[]> buf(new unsigned char[off + size + 1]);
	std::memcpy(buf.get() + off, data, size);
	const unsigned char *p = buf.get() + off;

	const std::uint32_t want = crc32_bytewise(0xFFFFFFFF, p, size);
	const std::size_t cut = size ? sel * 257 % (size + 1) : 0;
	for (const auto &k : crc32_kernels()) {
		if (!k.usable)
			continue;
		if (k.update(0xFFFFFFFF, p, size) != want)
			__builtin_trap();
		if (k.update(k.update(0xFFFFFFFF, p, cut), p + cut, size - cut) != want)
			__builtin_trap();
	}
	return 0;
}
