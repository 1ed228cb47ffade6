// The loader: finds the checksum files of a run, one at a time, in order;
// reads each one's records and the notes its problems make; lists its
// directory for the names it lacks; and, for an update, takes its ticket:
// the checksum file open and locked, its mode, whether a writer run left it
// cut off, and why it cannot be updated. It runs on the readers' threads,
// so it says nothing itself: what it has to say goes into the notes, which
// the driver says when the checksum file's turn comes.
#pragma once

#include "check.hpp"
#include "checker/options.hpp"
#include "walk.hpp"

#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <utility>
#include <vector>

// With --update, what the loader leaves for the update of a checksum file.
struct update_ticket {
	update_ticket() = default;
	update_ticket(const update_ticket &) = delete;
	update_ticket &operator=(const update_ticket &) = delete;
	~update_ticket()
	{
		if (locked >= 0)
			(void)close(locked);
	}

	int locked = -1;		// the checksum file, open and locked; -1 where there is none yet
	mode_t mode = 0666;		// its permission bits, or a new file's
	bool cut_off = false;		// left cut off by a writer run: finished with --resume, not damage
	std::string refusal;		// why it cannot be updated, found while loading
	std::vector<std::string> stale; // temporary files of its name in its directory
};

// One checksum file's checklist, with what the loader found of it and, as
// its outcomes come in on the caller's thread, what the driver found.
// Messages found while it is loaded (by whichever reader loads it) are
// said when its turn comes.
struct file_checklist : checklist {
	std::string path;   // as named on the command line, or found under a directory
	std::string name;   // the checksum file's name in its directory; empty for one read from a pipe
	std::string prefix; // put before each name in its output lines
	// No checksum file: only a note, for a problem met on the way (a
	// directory of a tree that cannot be read, a loop, a root without any).
	bool only_note = false;
	bool usable = false; // read, and its directory opened and listed
	bool damaged = false;
	bool walked = false; // found by a walk of a tree
	bool listed_regular = false; // the walk's listing of its directory said it is a regular file
	bool not_checksum = false; // plainly not a checksum file: not read to its end
	bool absent = false; // a directory of a tree without a checksum file, not to be created
	std::size_t unit = 0; // in a run shared among processes, the stretch of the walk it is in
	std::vector<std::string> notes;
	// Its damaged lines (the first shown_problems of them), and how many
	// more there were, for reports a program reads.
	std::vector<std::pair<std::uint64_t, std::string>> problems;
	std::uint64_t more_problems = 0;
	unlisted extra; // names in its directory it does not list
	std::size_t listed = 0;
	// When its records were written: its modification time; no_time for
	// one read from a pipe or FIFO, which has no time of its own.
	file_time written = no_time;
	// With --part: the names it lists in other parts, not checked.
	std::vector<std::string> other_names;
	// The checksum file itself, never NEW where its names are looked up.
	dev_t self_dev = 0;
	ino_t self_ino = 0;
	bool self_known = false;
	update_ticket ticket;

	// Found by the driver.
	bool notes_said = false;
	std::size_t order = 0; // its place among the checksum files of the run
	std::size_t ok = 0, failed = 0, damaged_files = 0, missing = 0;
	std::size_t new_failed = 0; // new files the storage could not read to be recorded (with -u)
	std::size_t linked_out = 0; // listed names that lead out of the directory through a link, not checked
	std::vector<outcome> outcomes; // with --update, each listed entry's
	// With --update, what became of each new entry: a record measured is
	// its entry's record now.
	struct new_outcome {
		verdict v = verdict::ok;
		bool measured = false;
		int err = 0;
	};
	std::vector<new_outcome> new_outcomes;
	// With --update, for reports a program reads: what became of it.
	const char *update_result = nullptr;
	std::string update_reason;

	// Its directory, to be listed by list_directory_once(): its entries,
	// where they were read already, and the run's options.
	std::optional<std::vector<dir_entry>> dir_entries;
	const checker_options *opts = nullptr;

	void note(std::string s) { notes.push_back(std::move(s)); }

protected:
	void list_directory() override;

public:
	// A file whose contents differ from its record although it was not
	// modified after the records were written: nothing wrote to it as a
	// program would, so the storage (or a copy) changed it.
	bool is_damage(const outcome &r) const
	{
		return (r.v == verdict::size || r.v == verdict::sample || r.v == verdict::crc) && written != no_time &&
		       r.modified != no_time && r.modified <= written;
	}
	// New file i (with --update), read to be recorded, failed for a reason
	// other than its permissions (EIO and the like).
	bool new_unreadable(std::size_t i) const
	{
		if (is_listed(i))
			return false;
		const new_outcome &r = new_outcomes[i - first_new];
		return r.v == verdict::error && r.err != EACCES && r.err != EPERM;
	}
	bool verified(const checker_options &o) const
	{
		return usable && !damaged && failed == 0 && damaged_files == 0 && (missing == 0 || o.ignore_missing) &&
		       !(o.strict && !extra.names.empty());
	}
};

// Finds the checksum files of the run, one at a time, in order: the files
// named (a directory standing for the checksum file in it), or every
// checksum file under the directories named.
class finder {
public:
	// `before_wait` is called before the wait for a FIFO's writer, which may
	// be long, on whichever thread reads it.
	finder(const checker_options &o, check_progress &pr, std::function<void()> before_wait)
		: finder(o, pr, std::move(before_wait), walk_for(o))
	{
	}
	// With the walk of the run's trees, begun already (primed).
	finder(const checker_options &o, check_progress &pr, std::function<void()> before_wait, tree_walk walk)
		: o_(o), pr_(pr), before_wait_(std::move(before_wait)), walk_(std::move(walk))
	{
		walk_.share(o.shard);
	}
	// The walk of the run's trees (with -r): every directory where a
	// checksum file may be created or where --strict looks for one.
	static tree_walk walk_for(const checker_options &o)
	{
		return tree_walk(o.args, (o.update && o.create) || o.strict);
	}

	std::unique_ptr<checklist> next();
	// In a shared walk: whether this process found a checksum file.
	bool found() const { return walk_.found(); }
	// What is said of a tree without a checksum file.
	static std::unique_ptr<checklist> nothing_found(const std::string &root);

private:
	const checker_options &o_;
	check_progress &pr_;
	const std::function<void()> before_wait_;
	tree_walk walk_;
	std::size_t arg_ = 0;
};

