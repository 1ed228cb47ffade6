// Checking files against a parsed checksum file: one file at a time, or
// several at once by a small pool of threads, with results handed back in
// checksum-file order; and the names a checksum file lacks.
#pragma once

#include "format.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

enum class verdict : std::uint8_t {
	ok,
	size,	 // the size differs
	sample,	 // size matches, the sample window differs
	crc,	 // size and sample match, the CRC differs
	error,	 // exists but cannot be opened, sized or read: err says why
	missing, // does not exist (ENOENT, or ENOTDIR on a path component)
	outside, // absolute or with a ".." component, and not allowed
};

struct outcome {
	verdict v = verdict::ok;
	int err = 0; // for verdict::error
};

struct check_options {
	bool quick = false;	    // size and sample only
	unsigned jobs = 1;	    // files (or pieces of one) read at once; 1 reads in order, on the caller's thread
	bool allow_outside = false; // check names that leave the checksum file's directory
	// A file at least this large may be read in pieces, where that pays.
	std::uint64_t split_min = std::uint64_t{32} << 20;
};

// Bytes read and files done so far, for a progress display on another thread.
struct check_progress {
	std::atomic<std::uint64_t> bytes{0};
	std::atomic<std::uint64_t> files{0};
	std::atomic<std::uint64_t> total{0}; // bytes (or files) of the checksum files read so far
};

// Called for entry i once entries 0..i-1 have been; returns false to stop.
using check_emit = std::function<bool(std::size_t i, const outcome &o)>;

// Checks each entry against the file it names, relative to the directory
// dirfd. Returns false if emit asked to stop.
bool check_entries(int dirfd, const std::vector<listing::entry> &entries, const check_options &opt,
		   check_progress *progress, const check_emit &emit);

// The names in the directory dirfd that the writer, run there over every
// name, would record now (not starting with ".", not left out by the name
// rules, not directories) and that `listed` lacks, in byte order. Nothing,
// with errno set, when the directory cannot be listed.
std::optional<std::vector<std::string>> unlisted_names(int dirfd, const std::unordered_set<std::string_view> &listed);

// Readers to run at once when the user does not say, for checking these
// entries in dirfd: one per processor where the data is already in memory
// (a few files spread over the listing are looked at without waiting for
// the storage), else enough to keep the storage busy with small files.
// Large files are still read one at a time where the storage would seek
// (see check.cpp).
unsigned default_jobs(int dirfd, const std::vector<listing::entry> &entries, bool quick);
