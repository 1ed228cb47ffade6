// Writing a checksum file anew, safely: the whole new text or the old one
// stays, never a mix, never nothing.
#pragma once

#include "format.hpp"

#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

// The text the writer prints for these records, in this order, trailer
// included.
struct named_record {
	record r;
	const std::string *name;
};
std::string render(const std::vector<named_record> &records);

// Where replacing a file failed: the step, and errno's value.
struct replace_error {
	const char *step = nullptr; // nullptr: it did not fail
	int err = 0;
	explicit operator bool() const { return step != nullptr; }
};

// Puts `text` in the file `name` of the directory dirfd. The text goes to a
// temporary file beside it (created exclusively, with permission bits
// `mode` & 0777: never set-user-ID, set-group-ID or sticky), is flushed to
// storage, and takes the name in one rename; the directory is flushed
// after. With `old` (a descriptor of the file being replaced) the new file
// gets the old one's owner and group where the run may give them (as root),
// and, with `backup`, the previous version is kept as NAME~; without, the name must
// still be free (a file that appeared meanwhile is left alone: EEXIST). On
// any failure the temporary file is removed and the old file is untouched.
replace_error replace_file(int dirfd, const std::string &name, std::string_view text, int old, mode_t mode,
			   bool backup = true);

// The temporary files replace_file makes for `name` start with this.
std::string temporary_prefix(const std::string &name);

// True if `entry` (a name in the directory) is a temporary file that
// replace_file makes for `name`: the new file's or its backup's.
bool is_temporary(const std::string &name, std::string_view entry);

// Removes those of the temporary files `names` in dirfd that no run is
// writing: each is locked while it is written, and one that is a second
// name for `locked` (the file they were made for, whose lock the caller
// holds) is a backup that a killed run left unfinished. Only regular files
// are opened.
void remove_stale_temporaries(int dirfd, int locked, const std::vector<std::string> &names);
