// The checker's command line: what each option means, how options go
// together, and the help text. Parsing reports; the program's main prints
// and decides the exit.
#pragma once

#include "check.hpp"
#include "report.hpp"
#include "walk.hpp"

#include <ctime>
#include <string>
#include <sys/types.h>
#include <vector>

constexpr char checker_name[] = "viredevedaza-check";
constexpr char checker_version[] = "1.0";

struct checker_options {
	check_options check;
	bool recursive = false, quiet = false, status = false, strict = false, ignore_missing = false;
	bool update = false, accept_changes = false, accept_damaged = false, create = false, resume = false;
	bool backup = true;
	const char *backup_option = nullptr; // --backup or --no-backup, as given
	bool json = false, zero = false;
	part share; // of the files, with --part
	enum { auto_, always, never } progress = auto_;
	std::vector<std::string> args; // checksum files, or with -r directories
	// Not an option: the permission bits of a checksum file created anew,
	// 0666 less the umask that main reads before any thread starts.
	mode_t new_file_mode = 0666;
	// Not an option: where the run is shared among processes, this one's share.
	walk_share shard;
	// More than one checksum file's lines: each counts line names its file,
	// and a total follows.
	bool several() const { return recursive || args.size() > 1; }
};

// What the command line asks for: a run with these options, the help or
// the version, or nothing (a usage error, said in `error`).
struct command_line {
	enum { run, help, version, usage_error } action = run;
	checker_options options;
	std::string error; // for usage_error, without the program's name
};

// Reads the command line (getopt's state, optind included, is reset first);
// `now` picks the part of --part=today/M.
command_line parse_command_line(int argc, char *argv[], std::time_t now);

// The help text.
std::string usage_text();
