// The checker's pure parts: the command line read without printing or
// exiting, the exit status decided from a run's tally, and the update of a
// checksum file decided from its outcomes.
#include "checker/options.hpp"
#include "checker/tally.hpp"
#include "checker/update_plan.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <set>
#include <string>
#include <vector>

namespace {

// Takes the words by value so the program name can be inserted as argv[0] without touching the
// caller's vector, and returns only after parse_command_line has finished with the pointers.
command_line parse(std::vector<std::string> words)
{
	words.insert(words.begin(), "viredevedaza-check");
	// The pointers go into the strings' own buffers, so words must not change size after this
	// point; the insert above comes first for that reason.
	std::vector<char *> argv;
	for (auto &w : words)
		argv.push_back(w.data());
	// The terminator follows the C convention that argv[argc] is null, and it is not counted in
	// argc.
	argv.push_back(nullptr);
	// argc counts the program name plus the arguments, so {"-j", "0"} gives 3.
	return parse_command_line(static_cast<int>(words.size()), argv.data(), 0);
}

// Each row gives the arguments, the expected action and the exact error text. An empty error is
// expected whenever the action is not usage_error.
TEST(command_line, actions_and_errors)
{
	const struct {
		std::vector<std::string> args;
		// decltype ties the table to whatever type command_line::action has, so the enumerators
		// can be written as command_line::run and so on.
		decltype(command_line::action) action;
		const char *error;
	} cases[] = {
		{{}, command_line::run, ""},
		// Taken in order: what comes first decides.
		{{"-h", "--bogus"}, command_line::help, ""},
		{{"--bogus", "-h"}, command_line::usage_error, "unknown option '--bogus'"},
		{{"--vers"}, command_line::version, ""},
		{{"--re"}, command_line::usage_error, "option '--re' is ambiguous: --recursive --resume"},
		{{"-x"}, command_line::usage_error, "unknown option '-x'"},
		{{"-j"}, command_line::usage_error, "option '-j' needs an argument"},
		{{"--quick=1"}, command_line::usage_error, "option '--quick' takes no argument"},
		{{"-j", "0"}, command_line::usage_error, "invalid number of jobs: '0' (1 to 1024)"},
		{{"--create"}, command_line::usage_error, "'--create' goes with '--update'"},
		{{"--no-backup"}, command_line::usage_error, "'--no-backup' goes with '--update'"},
		{{"-u", "--part=1/2"}, command_line::usage_error,
		 "'--part' cannot go with '--update': an update must see every file"},
		{{"--json", "-z"}, command_line::usage_error, "'--json' and '--zero' cannot go together"},
		{{"-u", "--backup=n"}, command_line::usage_error,
		 "ambiguous argument 'n' for '--backup' (none, off, simple or never)"},
		{{"--progress=sometimes"}, command_line::usage_error,
		 "invalid argument 'sometimes' for '--progress' (auto, always or never)"},
	};
	for (const auto &c : cases) {
		// Labels any failing expectation with the arguments of that row.
		SCOPED_TRACE(::testing::PrintToString(c.args));
		const command_line cl = parse(c.args);
		EXPECT_EQ(cl.action, c.action);
		EXPECT_EQ(cl.error, c.error);
	}
}

TEST(command_line, options)
{
	// "--backup=of" is accepted as the only choice beginning with "of", which is off. The table
	// above shows "n" refused because it begins both none and never. "-j4" gives the job count
	// attached to the option.
	command_line cl = parse({"-u", "--backup=of", "--accept-changes", "-j4", "a", "b"});
	ASSERT_EQ(cl.action, command_line::run) << cl.error;
	EXPECT_TRUE(cl.options.update);
	EXPECT_FALSE(cl.options.backup);
	EXPECT_TRUE(cl.options.check.measure_changed);
	EXPECT_EQ(cl.options.check.jobs, 4u);
	EXPECT_EQ(cl.options.args, (std::vector<std::string>{"a", "b"}));
	EXPECT_TRUE(cl.options.several());
	// Without arguments: the checksum file here, or with -r this directory.
	EXPECT_EQ(parse({}).options.args, std::vector<std::string>{"checksum.zura"});
	// With -r and no paths, the single argument defaults to ".", and several() still reports true,
	// as it does for two explicit paths.
	cl = parse({"-r"});
	EXPECT_EQ(cl.options.args, std::vector<std::string>{"."});
	EXPECT_TRUE(cl.options.several());
}

TEST(exit_status, from_the_tally)
{
	// Each options object starts from defaults and sets one flag, except create, which also needs
	// recursive and update.
	checker_options check, update, strict, ignore, tree, create;
	update.update = true;
	strict.strict = true;
	ignore.ignore_missing = true;
	tree.recursive = true;
	create.recursive = create.update = create.create = true;
	// Builds a tally for one checksum file listing two files, both ok, then lets the lambda adjust
	// it. The generic parameter accepts any callable taking a tally&.
	auto with = [](auto set) {
		tally t;
		t.listed = 2;
		t.ok = 2;
		t.checksum_files = 1;
		set(t);
		return t;
	};
	const tally clean = with([](tally &) {});
	// The comma operator lets one expression statement set both counters.
	const tally failed = with([](tally &t) { t.ok = 1, t.failed = 1; });
	const tally damaged = with([](tally &t) { t.ok = 1, t.damaged = 1; });
	const tally missing = with([](tally &t) { t.ok = 1, t.missing = 1; });
	// No file was verified here, so ignoring the missing ones still gives status 1 in the table
	// below.
	const tally all_missing = with([](tally &t) { t.ok = 0, t.missing = 2; });
	const tally added = with([](tally &t) { t.added = 3; });
	const tally unprotected = with([](tally &t) { t.unprotected = 1; });
	const tally broken = with([](tally &t) { t.broken = 1; });
	const tally broken_failed = with([](tally &t) { t.broken = 1, t.failed = 1; });
	// Zeroes everything, including checksum_files, so this models a run that found no checksum
	// file at all.
	const tally none = with([](tally &t) { t = {}; });
	const tally changed = with([](tally &t) { t.ok = 1, t.failed = 1, t.refused_changed = 1; });
	const tally unreadable_new = with([](tally &t) { t.failed = 1, t.unreadable_new = 1; });
	const tally not_updated = with([](tally &t) { t.not_updated = 1, t.refused_changed = 1; });
	// The rows hold references, so the tallies and options declared above must outlive the loop.
	const struct {
		const char *what;
		const tally &t;
		const checker_options &o;
		int status;
	} cases[] = {
		{"clean", clean, check, 0},
		{"failed", failed, check, 1},
		{"damaged", damaged, check, 1},
		{"missing", missing, check, 1},
		{"missing, ignored", missing, ignore, 0},
		{"all missing, ignored: nothing verified", all_missing, ignore, 1},
		{"new", added, check, 0},
		{"new, strict", added, strict, 1},
		{"unprotected", unprotected, strict, 1},
		{"a broken checksum file outweighs failures", broken_failed, check, 2},
		{"broken", broken, update, 2},
		{"a tree without checksum files", none, tree, 2},
		{"a tree without checksum files, creating", none, create, 0},
		{"update: failures are the update's to judge", failed, update, 0},
		{"update: missing", all_missing, update, 0},
		{"update: refused for changed files", changed, update, 1},
		{"update: a new file unreadable", unreadable_new, update, 1},
		{"update: unprotected", unprotected, update, 1},
		{"update: could not be updated", not_updated, update, 2},
	};
	for (const auto &c : cases)
		EXPECT_EQ(exit_status(c.t, c.o), c.status) << c.what;
}

// A checked checksum file, written at time 100: its listed files and its
// new ones, each with its outcome.
struct file {
	// Fields in aggregate order: name, verdict, modification time, whether it was measured, then
	// errno. The cases below fill them positionally.
	const char *name;
	verdict v = verdict::ok;
	file_time modified = 200; // after the checksum file: an edit
	bool measured = true;
	// An errno value such as EIO or EACCES. It is 0 when there was no read error.
	int err = 0;
};

// Builds a file_checklist written at time 100. Listed files get an entry and an outcome, and new
// files get an entry and a new_outcome.
std::unique_ptr<file_checklist> checked(std::vector<file> listed, std::vector<file> added = {}, bool exists = true)
{
	auto s = std::make_unique<file_checklist>();
	s->written = 100;
	// An open descriptor in ticket.locked marks the checksum file as existing. With exists false
	// it is left unset, modelling a file still to be created.
	if (exists)
		s->ticket.locked = open("/dev/null", O_RDONLY | O_CLOEXEC);
	// n numbers every entry across both groups, starting at 1.
	std::uint32_t n = 0;
	for (auto *group : {&listed, &added}) {
		// On reaching the new files, listed and first_new both become the count of listed entries.
		// With four listed files, new ones start at index 4.
		if (group == &added)
			s->listed = s->first_new = s->entries.size();
		for (const file &f : *group) {
			// A braced list initializes its elements left to right, so both fields get the newly
			// incremented n. The first field is what new_records later reports as crc.
			s->entries.push_back({record{++n, n, 0, 0}, f.name});
			outcome r;
			r.v = f.v;
			r.err = f.err;
			// A missing file is never treated as measured, whatever the caller passed.
			r.measured = f.measured && f.v != verdict::missing;
			// Offsetting the found record by 1000 lets a test tell a re-measured record from a
			// kept one: the second entry reads 1002 when replaced and 2 when kept.
			r.found = record{1000 + n, n, 0, 0};
			r.modified = f.modified;
			if (group == &listed)
				s->outcomes.push_back(r);
			else {
				// As the driver keeps a new file's outcome.
				s->new_outcomes.push_back({r.v, r.measured, r.err});
				// Only a measured new file gets its entry's record replaced by the measured one.
				// "n" as the fifth entry therefore records crc 1005.
				if (r.measured)
					s->entries.back().r = r.found;
			}
		}
	}
	return s;
}

TEST(decide_update, table)
{
	checker_options plain, changes, damaged, resume;
	plain.update = changes.update = damaged.update = resume.update = true;
	changes.accept_changes = true;
	damaged.accept_damaged = true;
	resume.resume = true;
	const std::set<std::string> dirs = {"here"};
	// Only "here" counts as an existing directory. In dir_gone, "gone/x" and "gone/y" point at a
	// directory that is not there, while "here/z" is merely a missing file.
	const auto is_directory = [&](const std::string &d) { return dirs.contains(d); };

	const auto refused_lock = checked({{"a"}});
	refused_lock->ticket.refusal = "another run is updating it";
	const auto damaged_list = checked({{"a"}});
	damaged_list->damaged = true;
	const auto cut_off = checked({{"a"}}, {{"b"}});
	cut_off->ticket.cut_off = true;
	const auto changed = checked({{"a"}, {"b", verdict::crc}});
	// Modified at 50, before the checksum file was written at 100, so the sample mismatch is not
	// explained by an edit.
	const auto damage = checked({{"a"}, {"b", verdict::sample, 50}});
	const auto big = checked({{"a"}, {"b", verdict::size, 200, false}});
	const auto error = checked({{"a"}, {"b", verdict::error, 200, false, EIO}});
	const auto outside = checked({{"a"}, {"../b", verdict::outside}, {"link/c", verdict::outside}});
	const auto linked = checked({{"a"}, {"link/c", verdict::outside}});
	const auto all_gone = checked({{"a", verdict::missing}, {"b", verdict::missing}});
	const auto dir_gone = checked({{"a"}, {"gone/x", verdict::missing}, {"gone/y", verdict::missing}, {"here/z", verdict::missing}});
	const auto dir_there = checked({{"a"}, {"here/z", verdict::missing}});
	const auto same = checked({{"a"}, {"b"}});
	// Of these new files only "n" is recorded. "out" and "locked" are reported as not covered,
	// "eio" is left to the run's failure reporting, and "went" is dropped silently.
	const auto added = checked({{"a"}}, {{"n"}, {"out", verdict::outside}, {"eio", verdict::error, 0, false, EIO},
					     {"locked", verdict::error, 0, false, EACCES}, {"went", verdict::missing}});
	// There is no checksum file, and its only candidate leads outside the directory, so nothing
	// would be written.
	const auto nothing = checked({}, {{"out", verdict::outside}}, false);
	const auto created = checked({}, {{"n"}}, false);

	// status and reason are compared only for refuse rows, and the four counts only for write_new
	// rows. Rows of other kinds leave them at their defaults.
	const struct {
		const char *what;
		const file_checklist &s;
		const checker_options &o;
		update_plan::kind_t kind;
		int status = 0;		 // refused
		const char *reason = ""; // refused
		std::size_t kept = 0, added = 0, removed = 0, replaced = 0;
	} cases[] = {
		{"refused by the loader", *refused_lock, plain, update_plan::refuse, 2, "another run is updating it"},
		{"damaged", *damaged_list, changes, update_plan::refuse, 2, "it is damaged"},
		{"cut off", *cut_off, plain, update_plan::refuse, 2, "it is cut off (no trailer line); --resume finishes it"},
		{"cut off, resumed", *cut_off, resume, update_plan::write_new, 0, "", 1, 1, 0, 0},
		{"changed", *changed, plain, update_plan::refuse, 1, "1 file changed; --accept-changes records the new contents"},
		{"changed, accepted", *changed, changes, update_plan::write_new, 0, "", 1, 0, 0, 1},
		{"changed, damage accepted", *changed, damaged, update_plan::refuse, 1,
		 "1 file changed; --accept-changes records the new contents"},
		{"damage", *damage, changes, update_plan::refuse, 1,
		 "1 file damaged; restore it from a copy, or --accept-damaged records it as it is now"},
		{"damage, accepted", *damage, damaged, update_plan::write_new, 0, "", 1, 0, 0, 1},
		{"changed and not measured", *big, changes, update_plan::refuse, 2, "1 listed file cannot be read"},
		{"unreadable", *error, changes, update_plan::refuse, 2, "1 listed file cannot be read"},
		{"outside", *outside, plain, update_plan::refuse, 2, "it names files outside its directory"},
		{"led out through a link: kept", *linked, plain, update_plan::up_to_date},
		{"every file gone", *all_gone, plain, update_plan::refuse, 2, "none of the files it lists exists any more"},
		{"a directory gone", *dir_gone, plain, update_plan::refuse, 2,
		 "2 listed files are in a missing directory: gone"},
		{"gone from a directory there", *dir_there, plain, update_plan::write_new, 0, "", 1, 0, 1, 0},
		{"up to date", *same, plain, update_plan::up_to_date},
		{"new files", *added, plain, update_plan::write_new, 0, "", 1, 1, 0, 0},
		{"nothing to create", *nothing, plain, update_plan::nothing_to_create},
		{"created", *created, plain, update_plan::write_new, 0, "", 0, 1, 0, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		const update_plan p = decide_update(c.s, c.o, is_directory);
		EXPECT_EQ(p.kind, c.kind);
		if (c.kind == update_plan::refuse) {
			EXPECT_EQ(p.status, c.status);
			EXPECT_EQ(p.reason, c.reason);
		} else if (c.kind == update_plan::write_new) {
			EXPECT_EQ((std::vector<std::size_t>{p.kept, p.added, p.removed, p.replaced}),
				  (std::vector<std::size_t>{c.kept, c.added, c.removed, c.replaced}));
		}
	}

	// The records: listed files in their places, a changed one anew, a gone
	// one dropped, a link's kept as it was; then the new ones.
	const auto mixed = checked({{"a"}, {"b", verdict::crc}, {"c", verdict::missing}, {"link/d", verdict::outside}},
				   {{"n"}, {"out", verdict::outside}});
	// Expected records: "a" kept (crc 1), "b" replaced (1002), "c" dropped, "link/d" kept (4),
	// then the new "n" (1005). "out" is left out, giving 4.
	const update_plan p = decide_update(*mixed, changes, is_directory);
	ASSERT_EQ(p.kind, update_plan::write_new);
	std::vector<std::pair<std::string, std::uint32_t>> records;
	// new_records calls back once per record in output order, with its name. Only the crc is
	// collected for comparison.
	new_records(*mixed, [&](const record &r, const char *name) { records.emplace_back(name, r.crc); });
	EXPECT_EQ(p.records, 4u);
	EXPECT_EQ(records, (std::vector<std::pair<std::string, std::uint32_t>>{{"a", 1}, {"b", 1002}, {"link/d", 4}, {"n", 1005}}));
	// What could not be recorded is said; a new file the storage failed is
	// a failure said elsewhere, one gone meanwhile nothing.
	const update_plan q = decide_update(*added, plain, is_directory);
	std::vector<std::pair<std::string, std::string>> not_covered;
	for (const auto &[name, why] : q.not_covered)
		not_covered.emplace_back(name, why);
	EXPECT_EQ(not_covered, (std::vector<std::pair<std::string, std::string>>{
				       {"out", "symbolic link leading out of the directory"}, {"locked", std::strerror(EACCES)}}));
}

} // namespace
