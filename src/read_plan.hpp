// How a file is read, decided in one place from the opened file, what the
// read is for, the options and the storage probes:
// - Small files are read several at once whatever the storage: the I/O
//   scheduler orders their requests, and a cold cache is where one read in
//   flight at a time leaves the storage idle.
// - A large file on storage that says it is rotational, and whose pages are
//   not all in the page cache, is read by one reader at a time per disk
//   (files on two disks are read at once), start to end:
//   a disk head seeking between files, or between pieces of one, loses more
//   than parallel reads gain.
// - A file of at least split_min bytes whose pages are cached, or that lies
//   on storage that does not seek, is cut into pieces read with pread by
//   several readers; the pieces' CRCs are joined with crc32_combine.
// Pages in the cache never seek, so a cached file is split even on a disk
// that calls itself rotational (virtual disks often do).
// - A cached file of at least map_min bytes is read through mappings (each
//   piece of it, where split), unless the page cache holds it in pages of
//   the base size: those are read with pread.
#pragma once

#include "checklist.hpp"
#include "storage.hpp"

#include <cstdint>
#include <sys/types.h>

namespace check_impl {

constexpr std::uint64_t large = std::uint64_t{1} << 20;	    // where a rotational disk seeks
constexpr std::uint64_t min_piece = std::uint64_t{8} << 20; // pieces are never smaller
#ifndef CHECK_MAP_MIN
#define CHECK_MAP_MIN (std::uint64_t{1} << 20)
#endif
constexpr std::uint64_t map_min = CHECK_MAP_MIN; // a cached file this large is read through a mapping

// What happened to an opened file before its content is read.
struct opened {
	int fd = -1;
	std::uint32_t size = 0; // as its status says now
	file_time modified = no_time;
	bool regular = false;
	bool outcome_known = false; // o is the outcome; fd is closed
	outcome o;
	dev_t dev = 0;
	int hot = -1; // all its pages in the page cache: -1 not yet looked up
};

// Looks the file's pages up in the page cache once, whoever asks first.
bool in_cache(opened &f, const storage_probes &probes);

enum class read_how : std::uint8_t {
	empty,	// nothing to read: never read, as the writer never reads it
	window, // the sample window alone (a quick check)
	device, // not a regular file: the sample window, then the writer's own pass
	mapped, // where it lies, through a mapping; as a stream if it changes meanwhile
	stream, // start to end in one pass that keeps the sample window on the way
	split,	// in pieces, by several readers at once
};

struct read_plan {
	read_how how = read_how::stream;
	bool cold = false;	    // stream: from the storage (a larger read-ahead pays)
	bool one_per_disk = false;  // stream: cold on a rotational disk, one such read at a time
	unsigned pieces = 1;	    // split: how many
	bool mapped_pieces = false; // split: each piece through a mapping
};

// What a read is for: a check against the record (of the size recorded),
// or a measure of the file as the writer would record it now.
enum class read_for : std::uint8_t { check, measure };

// How the opened file f (not yet done with) is read. The probes are asked
// only of a file large enough for the answer to matter.
read_plan plan_read(opened &f, read_for purpose, const check_options &opt, const storage_probes &probes);

} // namespace check_impl
