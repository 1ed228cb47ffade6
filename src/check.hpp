// Checking files against checksum files: the records of every checksum file
// of a run go to one pool of readers, which read several files (or pieces
// of one) at once; the outcomes come back on the caller's thread in order,
// checksum file after checksum file, record after record. And the names a
// directory holds that its checksum file does not list.
#pragma once

#include "checklist.hpp"

#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

// Checks every entry of every checklist. With jobs 1, or where no thread can be
// started, everything happens on the caller's thread, in order.
void check_run(const check_options &opt, check_progress *progress, const checklist_source &next, check_sink &sink);

// What the directory dirfd holds (its entries as read) that the writer,
// run there over every name, would record and that `listed` (names as
// directory entries have them) lacks, in byte order: not starting with ".",
// not left out by the name rules, not directories. Names that cannot be
// recorded go to `unrecordable` with the reason: a dangling symbolic link, a
// socket, a file of 2 GiB or more, a name a checksum file cannot hold, and
// (unless allow_outside) a symbolic link the check would not follow out of
// the directory.
struct unlisted {
	std::vector<std::string> names;
	std::vector<std::pair<std::string, const char *>> unrecordable;
};
unlisted unlisted_names(int dirfd, const std::vector<dir_entry> &entries,
			const std::unordered_set<std::string_view> &listed, bool allow_outside);
// Whether a name not covered for this reason (one of unlisted_names') holds
// data that no checksum file protects: all but a dangling symbolic link and
// a socket.
bool holds_data(const char *why);
