// The checker's command line.
#include "checker/options.hpp"

#include "checker/text.hpp"
#include "names.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string_view>
#include <utility>

namespace {

// A usage error, said in words; parse_command_line catches it.
struct bad_usage {
	// The message, formatted in full; parse_command_line copies it into the command line's error.
	std::string what;
};

// The format attribute has the arguments checked against fmt as for printf, so each usage_error
// call below must match its format.
[[noreturn]] void usage_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void usage_error(const char *fmt, ...)
{
	va_list ap;
	// The message is formatted and va_end called before the throw, so the argument list is closed
	// before the stack unwinds.
	va_start(ap, fmt);
	bad_usage e{vprintf_string(fmt, ap)};
	va_end(ap);
	throw e;
}

// Says in words what getopt_long turned down (`missing`: an argument is
// missing), and ends the run. optopt tells the cases apart, as every long
// option has a value of its own above any character: a character, a short
// option; a long option's value, one that takes no argument and was given
// one, or needs one and has none; 0, a long option word (argv[optind - 1])
// that fits several long options or none.
[[noreturn]] void option_error(char *argv[], const option *longopts, bool missing)
{
	// A short option character is in 1..255. Every long option's value starts at 256, so for "-x"
	// optopt is 'x' and the short form is named.
	if (optopt > 0 && optopt < 256)
		usage_error(missing ? "option '-%c' needs an argument" : "unknown option '-%c'", optopt);
	// Any other nonzero optopt is a long option's own value; the loop finds the entry with it,
	// stopping at the null entry that ends longopts.
	if (optopt != 0) {
		const option *l = longopts;
		while (l->name && l->val != optopt)
			l++;
		usage_error(missing ? "option '--%s' needs an argument" : "option '--%s' takes no argument", l->name);
	}
	// argv[optind - 1] is the word just read, and the +2 skips its "--". For "--pro=x", word is
	// "pro=x" and given is "pro", cut at the first '='.
	const char *word = argv[optind - 1] + 2;
	const std::string_view given(word, std::strcspn(word, "="));
	std::string fits;
	// Every long option that begins with the word is collected. For "--accept" both
	// --accept-changes and --accept-damaged fit, so the message lists both.
	for (const option *l = longopts; l->name; l++)
		if (std::string_view(l->name).starts_with(given))
			fits.append(" --").append(l->name);
	if (!fits.empty())
		usage_error("option '--%.*s' is ambiguous:%s", static_cast<int>(given.size()), given.data(),
			    fits.c_str());
	// Nothing begins with the word: it names no option at all.
	usage_error("unknown option '--%.*s'", static_cast<int>(given.size()), given.data());
}


// Whether a --backup=CONTROL keeps a backup: none or off, no; simple or
// never, yes (a single kind of backup, so "never numbered" is simple). As
// elsewhere, an abbreviation will do where it names one answer.
bool backup_control(const char *arg)
{
	static const struct {
		const char *word;
		bool keep;
	} words[] = {{"none", false}, {"off", false}, {"simple", true}, {"never", true}};
	const std::string_view a(arg);
	// found holds the answer that the prefix matches agree on. Matches that disagree make 2, which
	// is kept once reached.
	int found = -1; // -1: none; 0, 1: that answer; 2: both
	for (const auto &w : words) {
		// An exact word wins at once, before any prefix is weighed.
		if (a == w.word)
			return w.keep;
		// For "n", "none" gives 0 and then "never" gives 2, so it is ambiguous; "s" fits only
		// "simple" and gives 1. An empty argument fits nothing.
		if (!a.empty() && std::string_view(w.word).starts_with(a))
			found = found < 0 || found == int{w.keep} ? int{w.keep} : 2;
	}
	// Both "no match" and "ambiguous" end the run; the message tells them apart.
	if (found < 0 || found == 2)
		usage_error("%s argument '%s' for '--backup' (none, off, simple or never)",
			    found < 0 ? "invalid" : "ambiguous", arg);
	return found == 1;
}

// The options, one after another, then how they go together.
void parse(command_line &cl, int argc, char *argv[], std::time_t now)
{
	checker_options &o = cl.options;
	enum {
		// Values from 256 up never collide with a character, which option_error relies on to tell
		// short options from long ones.
		opt_quick = 256,
		opt_quiet,
		opt_status,
		opt_strict,
		opt_ignore_missing,
		opt_allow_outside,
		opt_progress,
		opt_version,
		opt_accept_changes,
		opt_accept_damaged,
		opt_create,
		opt_part,
		opt_json,
		opt_resume,
		opt_backup,
		opt_no_backup,
		// Long forms of short options: a value of their own (option_error).
		opt_recursive,
		opt_jobs,
		opt_update,
		opt_help,
		opt_zero,
	};
	// The closing null entry ends the table for getopt_long and for both loops in option_error.
	static const option longopts[] = {
		{"quick", no_argument, nullptr, opt_quick},
		{"recursive", no_argument, nullptr, opt_recursive},
		{"jobs", required_argument, nullptr, opt_jobs},
		{"quiet", no_argument, nullptr, opt_quiet},
		{"status", no_argument, nullptr, opt_status},
		{"strict", no_argument, nullptr, opt_strict},
		{"ignore-missing", no_argument, nullptr, opt_ignore_missing},
		{"allow-outside", no_argument, nullptr, opt_allow_outside},
		{"progress", optional_argument, nullptr, opt_progress},
		{"update", no_argument, nullptr, opt_update},
		{"accept-changes", no_argument, nullptr, opt_accept_changes},
		{"accept-damaged", no_argument, nullptr, opt_accept_damaged},
		{"part", required_argument, nullptr, opt_part},
		{"json", no_argument, nullptr, opt_json},
		{"zero", no_argument, nullptr, opt_zero},
		{"create", no_argument, nullptr, opt_create},
		{"resume", no_argument, nullptr, opt_resume},
		{"backup", optional_argument, nullptr, opt_backup},
		{"no-backup", no_argument, nullptr, opt_no_backup},
		{"help", no_argument, nullptr, opt_help},
		{"version", no_argument, nullptr, opt_version},
		{nullptr, 0, nullptr, 0},
	};
	// The options that turn something on, and nothing more.
	const std::pair<int, bool *> switches[] = {
		{opt_quick, &o.check.quick}, {'r', &o.recursive}, {opt_recursive, &o.recursive},
		{opt_quiet, &o.quiet}, {opt_status, &o.status}, {opt_strict, &o.strict},
		{opt_ignore_missing, &o.ignore_missing}, {opt_allow_outside, &o.check.allow_outside},
		{'u', &o.update}, {opt_update, &o.update}, {opt_accept_changes, &o.accept_changes},
		{opt_accept_damaged, &o.accept_damaged}, {opt_json, &o.json}, {'z', &o.zero},
		{opt_zero, &o.zero}, {opt_create, &o.create}, {opt_resume, &o.resume},
	};
	// getopt prints nothing itself; every refusal is worded by option_error instead.
	opterr = 0;
	optind = 0; // getopt starts afresh
	// The leading ':' makes getopt_long return ':' rather than '?' for a missing argument, which
	// is how option_error learns `missing`.
	for (int c; (c = getopt_long(argc, argv, ":rj:huz", longopts, nullptr)) != -1;) {
		const auto on =
			std::find_if(std::begin(switches), std::end(switches), [c](const auto &f) { return f.first == c; });
		if (on != std::end(switches)) {
			*on->second = true;
			continue;
		}
		switch (c) {
		case 'j':
		case opt_jobs: {
			char *end = nullptr;
			errno = 0;
			// errno catches overflow, end == optarg catches no digits, and *end catches trailing
			// text. So "8x", "" and "0" are all refused, and only 1..1024 passes.
			const long n = std::strtol(optarg, &end, 10);
			if (errno || end == optarg || *end || n < 1 || n > 1024)
				usage_error("invalid number of jobs: '%s' (1 to 1024)", optarg);
			o.check.jobs = static_cast<unsigned>(n);
			break;
		}
		case opt_part:
			// parse_part fills o.share; on false the message gives the accepted forms.
			if (!parse_part(optarg, now, o.share))
				usage_error("invalid argument '%s' for '--part' (N/M or today/M, 1 <= N <= M <= 1000)",
					    optarg);
			break;
		case opt_backup:
			// A bare --backup keeps a backup. The last of --backup and --no-backup given wins, and
			// backup_option records which one for the check below.
			o.backup = !optarg || backup_control(optarg);
			o.backup_option = "--backup";
			break;
		case opt_no_backup:
			o.backup = false;
			o.backup_option = "--no-backup";
			break;
		// A bare --progress means always; any argument other than the three words is refused.
		case opt_progress:
			if (!optarg)
				o.progress = checker_options::always;
			else if (std::strcmp(optarg, "auto") == 0)
				o.progress = checker_options::auto_;
			else if (std::strcmp(optarg, "always") == 0)
				o.progress = checker_options::always;
			else if (std::strcmp(optarg, "never") == 0)
				o.progress = checker_options::never;
			else
				usage_error("invalid argument '%s' for '--progress' (auto, always or never)", optarg);
			break;
		case 'h':
		case opt_help:
			// Returns at once: options after --help are neither parsed nor checked, and args is
			// left empty.
			cl.action = command_line::help;
			return;
		case opt_version:
			cl.action = command_line::version;
			return;
		// Reached for '?' and ':', the two refusals that getopt_long reports.
		default:
			option_error(argv, longopts, c == ':');
		}
	}
	// The check runs after all options are read, so the order they come in does not matter. When
	// several are given without -u, only the first in this chain is named.
	if ((o.accept_changes || o.accept_damaged || o.create || o.resume || o.backup_option) && !o.update)
		usage_error("'%s' goes with '--update'",
			    o.create	       ? "--create"
			    : o.accept_changes ? "--accept-changes"
			    : o.accept_damaged ? "--accept-damaged"
			    : o.resume	       ? "--resume"
					       : o.backup_option);
	if (!o.share.all() && o.update)
		usage_error("'--part' cannot go with '--update': an update must see every file");
	if (o.json && o.zero)
		usage_error("'--json' and '--zero' cannot go together");
	// Changed files need measuring whenever either accept option may record their new contents.
	o.check.measure_changed = o.accept_changes || o.accept_damaged;
	// getopt_long moves operands after the options, so everything from optind on is a checksum
	// file or directory name.
	o.args.assign(argv + optind, argv + argc);
	// With no names, -r checks the current directory's tree; otherwise the checksum file in the
	// current directory is checked.
	if (o.args.empty())
		o.args.push_back(o.recursive ? "." : checksum_name);
}

} // namespace

command_line parse_command_line(int argc, char *argv[], std::time_t now)
{
	command_line cl;
	try {
		parse(cl, argc, argv, now);
	} catch (const bad_usage &e) {
		// The command line is reset, so no option set before the error survives beside it.
		cl = {};
		cl.action = command_line::usage_error;
		cl.error = e.what;
	}
	return cl;
}

std::string usage_text()
{
	// The %s is filled with checker_name, the program's name, at its one place in the first line.
	return printf_string(
		"Usage: %s [OPTION]... [CHECKSUM-FILE]...\n"
		"Check files against checksum files written by viredevedaza.\n"
		"\n"
		"With no CHECKSUM-FILE, check checksum.zura in the current directory;\n"
		"with -, read a checksum file from standard input. The names in a\n"
		"checksum file are relative to the directory that holds it.\n"
		"\n"
		"      --quick            compare size and sample only, without reading files whole\n"
		"  -r, --recursive        the arguments are directories: check every checksum.zura\n"
		"                         under them, each against its own directory\n"
		"  -j, --jobs=N           read N files, or pieces of one, at once\n"
		"                         (default: chosen from the storage)\n"
		"      --quiet            problems only: no OK lines, and no counts (or\n"
		"                         'up to date') line for a checksum file that verified\n"
		"      --status           print nothing on standard output; the exit status tells\n"
		"      --strict           files that the checksum file does not list fail the run\n"
		"      --ignore-missing   neither report nor fail on missing files\n"
		"      --allow-outside    check names that are absolute, contain .. or lead\n"
		"                         out of the directory through a symbolic link\n"
		"  -u, --update           then bring each checksum file up to date: add new files,\n"
		"                         drop gone ones\n"
		"      --accept-changes   with -u, record the new contents of changed files\n"
		"      --accept-damaged   with -u, record damaged files as they are now too\n"
		"      --resume           with -u, finish a checksum file that a writer run\n"
		"                         left cut off (no trailer line)\n"
		"      --create           with -u, create checksum files where there are none\n"
		"      --part=N/M         check part N of M of the files (by the CRC-32 of their\n"
		"                         names); --part=today/M picks N from the date\n"
		"      --json             one JSON object per line on standard output\n"
		"  -z, --zero             end result lines with NUL, names unescaped\n"
		"      --backup[=CONTROL] with -u, keep the previous version as NAME~ (simple,\n"
		"                         or never: the default) or not (none, or off)\n"
		"      --no-backup        with -u, keep no previous version\n"
		"      --progress[=WHEN]  show progress on standard error: auto (the default:\n"
		"                         when it is a terminal), always (without WHEN) or never\n"
		"  -h, --help             print this help and exit\n"
		"      --version          print the version and exit\n"
		"\n"
		"Each listed file gets a line: OK, FAILED (size), FAILED (sample),\n"
		"FAILED (crc), FAILED (reason), or MISSING; then each file the checksum\n"
		"file does not list gets NEW. A file whose contents differ although it\n"
		"was not modified after the checksum file was written is DAMAGED, not\n"
		"FAILED.\n"
		"\n"
		"Exit status: 0 if every listed file is OK and every checksum file is\n"
		"intact; 1 if a file FAILED, is DAMAGED or MISSING (or NEW, with --strict); 2 if a\n"
		"checksum file is damaged, unreadable or absent, on a usage error, or when\n"
		"standard output cannot be written. With -u: 0 if every checksum file was\n"
		"updated, created or up to date; 1 if one was not updated because files\n"
		"changed; 2 if one could not be updated.\n",
		checker_name);
}

