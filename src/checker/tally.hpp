// What a checksum file, or a whole run, came to, and the exit status that
// follows from it: counted as the run goes, decided once at its end.
#pragma once

#include "checker/options.hpp"

#include <cstddef>

struct tally {
	// Listed files by what they were found to be; new files (those an
	// update could not read excepted); listed names in other parts (--part).
	std::size_t listed = 0, ok = 0, failed = 0, damaged = 0, missing = 0, added = 0, other_parts = 0;
	std::size_t checksum_files = 0; // checked, each with its counts line
	// Checksum files damaged, unreadable or absent, and directories of a
	// tree that could not be read.
	std::size_t broken = 0;
	// Under --strict: names not covered that hold data, directories with
	// files and without a checksum file, names led out through a link.
	std::size_t unprotected = 0;
	// With -u: new files the storage would not let be read to be recorded;
	// checksum files not updated because files changed (--accept-changes
	// or --accept-damaged would record them); checksum files that could not
	// be updated.
	std::size_t unreadable_new = 0, refused_changed = 0, not_updated = 0;

	void add(const tally &t);
};

// Listed files there were, and every one of them missing: under
// --ignore-missing, nothing was verified.
bool none_verified(const tally &t, const checker_options &o);

// 0, 1 or 2, as the help text says.
int exit_status(const tally &t, const checker_options &o);
