// Which names the writer leaves out of a checksum file, and how it opens and
// sizes the ones it records.
#pragma once

#include <cstdint>
#include <string_view>

// Where the checksum file conventionally goes.
constexpr char checksum_name[] = "checksum.zura";

// The rules on the name alone: the checksum file's own name, and names ending
// in "~" or ".pat" (case-sensitive). True if the name is left out.
bool skipped_by_name(std::string_view name);

// Says why an argument stays out of the checksum file: 0 keep it, 1 by its
// name, 2 it is a directory (symbolic links followed).
int filter(const char *name);

// Opens a file to be checksummed: read-only, and non-blocking, so a FIFO
// without a writer cannot hold the run. Returns the descriptor, or -1 with
// errno set.
int open_for_reading(const char *name);

// The size of an open file from its status, without moving the file position.
enum class size_result {
	ok,
	no_status, // fstat failed; errno says why
	too_large, // 2^31 bytes or more: sizes are 32-bit; errno is EOVERFLOW
};
size_result filesize(int fd, std::uint32_t &size);
