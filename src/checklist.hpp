// What checking is made of, shared by every room of it: a checksum file's
// work (a checklist of entries), the outcome of one entry, the options and
// progress counts of a run, and the sink the outcomes go to in order.
#pragma once

#include "fileio.hpp"
#include "format.hpp"

#include <atomic>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

enum class verdict : std::uint8_t {
	ok,
	size,	 // the size differs
	sample,	 // size matches, the sample window differs
	crc,	 // size and sample match, the CRC differs
	error,	 // exists but cannot be opened, sized or read: err says why
	missing, // does not exist (ENOENT, or ENOTDIR on a path component)
	outside, // leaves the checksum file's directory (by its name or a link), and not allowed
};

// A modification time in nanoseconds since 1970, UTC.
using file_time = std::int64_t;
constexpr file_time no_time = INT64_MIN; // not known: the file was not opened

struct outcome {
	verdict v = verdict::ok;
	int err = 0;		// for verdict::error
	bool measured = false;	// found holds the file's record as the writer would write it now
	record found;
	// The file's modification time as its descriptor gave it: for a file
	// whose contents differ (size, sample, crc), taken after it was read,
	// so that a change made while it was read counts.
	file_time modified = no_time;
};

// The modification time of an open file, or no_time; the one a status gives.
file_time modified_time(int fd);
file_time time_of(const struct stat &st);

struct check_options {
	bool quick = false;	    // size and sample only
	unsigned jobs = 0;	    // files (or pieces of one) read at once; 0: chosen from the storage
	unsigned processes = 1;	    // that share the run, and the readers chosen for it
	bool allow_outside = false; // check names that leave the checksum file's directory
	bool measure_changed = false; // a file that fails size, sample or crc is measured afresh
	// A file at least this large may be read in pieces, where that pays.
	std::uint64_t split_min = std::uint64_t{32} << 20;
};

// Bytes read and files done so far, for a progress display on another thread.
struct check_progress {
	std::atomic<std::uint64_t> bytes{0};
	std::atomic<std::uint64_t> files{0};
	std::atomic<std::uint64_t> total{0}; // bytes (or files, for a quick check) of the checksum files read so far
};

// One checksum file's work: its records, each checked against the file it
// names below the directory dirfd, then the new names of that directory, to
// measure as the writer would (`first_new` says where these begin).
struct checklist {
	checklist() = default;
	virtual ~checklist();
	checklist(const checklist &) = delete;
	checklist &operator=(const checklist &) = delete;

	int dirfd = -1; // closed with the checklist
	std::vector<listing::entry> entries;
	name_block names; // of the entries read from a checksum file
	std::size_t first_new = SIZE_MAX; // entries from here on are new names, measured, not checked
	bool is_listed(std::size_t i) const { return i < first_new; }

	// Work on the checklist that its files need not wait for, such as listing
	// its directory: done once (whoever calls first), on any thread, while
	// the readers may already be reading its entries, and before its first
	// outcome is handed to the sink.
	void list_directory_once()
	{
		if (!directory_listed_) {
			directory_listed_ = true;
			list_directory();
		}
	}

protected:
	virtual void list_directory() {}

private:
	bool directory_listed_ = false;
};

// Where the outcomes go, on the caller's thread, in order.
class check_sink {
public:
	virtual ~check_sink() = default;
	// Entry i of b.
	virtual void result(checklist &b, std::size_t i, const outcome &o) = 0;
	// Every entry of b has been handed to result.
	virtual void finished(std::unique_ptr<checklist> b) = 0;
	// The caller's thread is about to wait for the readers; `long_wait`: it
	// has waited a while already.
	virtual void idle(bool long_wait) { (void)long_wait; }
};

// Gives the run's checksum files one at a time, in order, and nullptr after
// the last. Called on one thread at a time, not always the caller's.
using checklist_source = std::function<std::unique_ptr<checklist>()>;
