// Writing a checksum file anew, safely: the whole new text or the old one
// stays, never a mix, never nothing.
#pragma once

#include "format.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <csignal>
#include <sys/types.h>
#include <vector>

// Writes a checksum file's text to fd as the writer prints it, through a
// buffer: the records in the order added, then the trailer line.
class record_writer {
public:
	explicit record_writer(int fd);
	void add(const record &r, const char *name);
	// The trailer line, and all that waits in the buffer. False, with errno
	// set, where a write failed (the records added after it are dropped).
	bool finish();

private:
	void put(const char *text, std::size_t n);
	static constexpr std::size_t size = 65536;
	int fd_;
	std::unique_ptr<char[]> buf_;
	std::size_t used_ = 0;
	totals t_;
	int err_ = 0; // of the first write that failed
};

// Writes a new file's whole text to the descriptor given; false, with errno
// set, where a write failed.
using text_writer = std::function<bool(int fd)>;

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
// The same with the text written by `text`, a piece at a time.
replace_error replace_file(int dirfd, const std::string &name, const text_writer &text, int old, mode_t mode,
			   bool backup = true);

// Files replaced as replace_file does, many together: each new text is
// written to its temporary file when it is added; commit() then makes them
// all durable at once (the file system flushed once, where they are
// several, instead of one wait per file), gives each its name, and makes
// the directories durable the same way. Until then the old files stand,
// and the signals that end a run are held on the calling thread, so that no
// temporary file is left behind. Files and directories are given as
// descriptors the caller keeps open until commit() returns.
class replace_group {
public:
	replace_group() = default;
	~replace_group();
	replace_group(const replace_group &) = delete;
	replace_group &operator=(const replace_group &) = delete;

	// Writes the new text of `name` (see replace_file). Where that fails,
	// nothing is left of it and the error is returned; else it waits for
	// commit().
	replace_error add(int dirfd, const std::string &name, const text_writer &text, int old, mode_t mode,
			  bool backup = true);
	std::size_t size() const { return files_.size(); }
	// Puts every added file in its place, or removes its temporary file
	// where a step fails; what became of each, in the order they were
	// added. The group is empty after.
	std::vector<replace_error> commit();

private:
	struct staged {
		int dirfd;
		std::string name, tmp;
		int fd; // the temporary file, locked while open
		int old;
		mode_t mode;
		bool backup;
		replace_error error;
	};
	void flush(bool directories);
	std::vector<staged> files_;
	sigset_t before_;
};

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
