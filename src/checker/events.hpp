// The events of a run, as the driver tells them to the sink that says
// them: a file's outcome, a new name, a name not covered, a checksum
// file's notes, counts and summary, an update's result, the run's summary.
// The driver decides and counts; a sink owns every string and decides what
// --quiet, --status, --json and --zero show of them.
#pragma once

#include "checker/loader.hpp"
#include "checker/tally.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// What a file is found to be, as its line says.
enum class file_word : std::uint8_t { ok, failed, damaged, missing, is_new };

struct file_event {
	const file_checklist &list;
	const char *name; // relative to the checksum file's directory
	file_word word;
	// Why it failed: the verdict (error: err says why); for a new name, verdict::ok.
	verdict v = verdict::ok;
	int err = 0;
	std::optional<std::uint32_t> size; // recorded, or measured
	file_time modified = no_time;
};

// A checksum file brought up to date.
struct update_done {
	bool created = false;  // there was none
	bool finished = false; // it was cut off
	std::size_t records = 0, kept = 0, added = 0, removed = 0, replaced = 0;
};

class event_sink {
public:
	virtual ~event_sink() = default;
	// What loading the checksum file found to say, before anything else of it.
	virtual void notes(const file_checklist &s) = 0;
	virtual void file(const file_event &e) = 0;
	// A name in the directory no checksum file can cover, and why;
	// `fails`: it fails the run (--strict); `always`: said under --quiet too.
	virtual void not_covered(const file_checklist &s, const char *name, const char *why, bool fails,
				 bool always) = 0;
	// Under --strict: a directory of a tree with files and no checksum file.
	virtual void no_checksum_file(const file_checklist &s) = 0;
	// With -u --create and no file to record: none is created.
	virtual void not_created(const file_checklist &s) = 0;
	// Listed names led out of the directory through a link, not checked.
	virtual void linked_out(const file_checklist &s, std::size_t n) = 0;
	// The counts of a checksum file's check; `verified`: nothing wrong.
	virtual void counts(const file_checklist &s, const tally &t, bool verified) = 0;
	virtual void not_updated(const file_checklist &s, const std::string &why) = 0;
	virtual void up_to_date(const file_checklist &s) = 0;
	virtual void updated(const file_checklist &s, const update_done &u) = 0;
	// All that is to be said of a checksum file has been.
	virtual void summary(const file_checklist &s, const tally &t, bool verified) = 0;
	// The run's end: its counts, the checksum files of a tree that did not
	// verify, its status.
	virtual void run_summary(const tally &t, const std::vector<std::string> &unverified, int status) = 0;
	// Results may be waiting to go out: the readers keep the run waiting.
	virtual void idle(bool long_wait) = 0;
};
