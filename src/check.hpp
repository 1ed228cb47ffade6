// Checking files against checksum files: the records of every checksum file
// of a run go to one pool of readers, which read several files (or pieces
// of one) at once; the outcomes come back on the caller's thread in order,
// checksum file after checksum file, record after record. And the names a
// directory holds that its checksum file does not list.
#pragma once

#include "checklist.hpp"
#include "name_store.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Checks every entry of every checklist. With jobs 1, or where no thread can be
// started, everything happens on the caller's thread, in order.
void check_run(const check_options &opt, check_progress *progress, const checklist_source &next, check_sink &sink);

// Where processes share a run: fd is this process's own open of a file they
// all opened, whose byte locks make one large cold read at a time on a
// rotational disk hold among all their readers. Before any reader starts.
void share_disk_turns(int fd);

// What the directory dirfd holds that the writer, run there over every
// name, would record and that its checksum file lacks, in byte order: not
// starting with ".", not left out by the name rules, not directories.
// Names that cannot be recorded go to `unrecordable` with the reason: a
// dangling symbolic link, a socket, a file of 2 GiB or more, a name a
// checksum file cannot hold, and (unless allow_outside) a symbolic link the
// check would not follow out of the directory. Gathered an entry at a time
// as the directory is read (add), then put in order (finish).
struct unlisted {
	std::vector<const char *> names; // in `block`
	std::vector<std::pair<std::string, const char *>> unrecordable;
	name_block block;

	// An entry of dirfd's directory (name and type as reading it tells)
	// that its checksum file does not list.
	void add(int dirfd, const char *name, unsigned char type, bool allow_outside);
	void finish();
};
// Whether a name not covered for this reason (one of unlisted_names') holds
// data that no checksum file protects: all but a dangling symbolic link and
// a socket.
bool holds_data(const char *why);
