// Reading files: the CRC pass over a descriptor, the sample check (a pure
// rule from size to window, and the read of the window), and positioned
// reads of one range of a file.
#pragma once

#include "crc32.hpp"

#include <atomic>
#include <cstdint>
#include <optional>
#include <sys/types.h>

// CRC-32 of everything readable from fd, from its current position to end of
// file; never seeks. Returns nothing, with errno set, when a read fails.
// Reads interrupted by a signal are retried. crc32gentab need not run first.
std::optional<std::uint32_t> crc32(int fd);

// Where the sample window of a file of `size` bytes (size > 0) lies, and the
// sample key it gives: the size alone decides.
struct window {
	std::uint32_t offset; // first byte of the window
	std::uint32_t length; // 4, or the whole file when it is shorter
	std::int32_t key;     // size + offset, printed signed
};
window sample_window(std::uint32_t size);

// Sum of the four window bytes, each 0..255; bytes a file did not deliver
// are 0.
std::int32_t sample_sum(const unsigned char (&win)[4]);

// Sample check of a file of `size` bytes (size > 0): key and sum as above.
// Moves the file position. Returns false, with errno set, when the window's
// read fails; key is stored all the same.
bool dadiza(int fd, std::uint32_t size, std::int32_t &key, std::int32_t &sum);

// Keeps the window bytes among n bytes at p, which lie at offset `at` of
// the file: called for each stretch of the file as it is read, it leaves in
// win the window of w, bytes that never came by staying as they were.
void keep_window(const window &w, std::uint64_t at, const unsigned char *p, std::size_t n, unsigned char (&win)[4]);

// The CRC-32 of the bytes of fd in [at, at + n), read with pread through buf
// (bufsize bytes), stopping early at end of file. `got` receives the number
// of bytes read. Returns nothing, with errno set, when a read fails. With
// `count`, the bytes are also added there as each read delivers them (for a
// progress display on another thread).
std::optional<std::uint32_t> crc32_range(int fd, off_t at, std::uint64_t n, unsigned char *buf,
					 std::size_t bufsize, std::uint64_t &got,
					 std::atomic<std::uint64_t> *count = nullptr);

// The same from offset 0 to end of file, keeping the sample window of a
// file of `size` bytes as the bytes go by (bytes not delivered stay 0): the
// sample check without a read of its own. With `size_ends`, the size is the
// one the file's status gave just before, and a read that comes back short
// exactly there is taken for the end, as a read of nothing would be: the
// file was that long when it was read.
std::optional<std::uint32_t> crc32_with_window(int fd, std::uint32_t size, unsigned char *buf, std::size_t bufsize,
					       std::uint64_t &got, unsigned char (&win)[4],
					       std::atomic<std::uint64_t> *count = nullptr, bool size_ends = false);

// How a pass over mapped pages ended.
enum class mapped { ok, failed, fault };

// The CRC of the bytes of fd in [at, at + n) read through read-only mappings
// of the file, a window of it at a time, the CRC kernels running straight
// over the page cache; with w, keeping the window bytes that lie there (w's
// offsets from the start of the file). A file that is shorter than at + n
// by now raises SIGBUS in the pages beyond its end: that is caught, and the
// pass ends with mapped::fault. mapped::failed, with errno set, where the
// file cannot be mapped. Memory use: address space for one window.
mapped crc32_mapped(int fd, std::uint64_t at, std::uint64_t n, std::uint32_t &crc, const window *w,
		    unsigned char (&win)[4]);
