// The checker's pure parts: the command line read without printing or
// exiting, and the exit status decided from a run's tally.
#include "checker/options.hpp"
#include "checker/tally.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

command_line parse(std::vector<std::string> words)
{
	words.insert(words.begin(), "viredevedaza-check");
	std::vector<char *> argv;
	for (auto &w : words)
		argv.push_back(w.data());
	argv.push_back(nullptr);
	return parse_command_line(static_cast<int>(words.size()), argv.data(), 0);
}

TEST(command_line, actions_and_errors)
{
	const struct {
		std::vector<std::string> args;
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
		SCOPED_TRACE(::testing::PrintToString(c.args));
		const command_line cl = parse(c.args);
		EXPECT_EQ(cl.action, c.action);
		EXPECT_EQ(cl.error, c.error);
	}
}

TEST(command_line, options)
{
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
	cl = parse({"-r"});
	EXPECT_EQ(cl.options.args, std::vector<std::string>{"."});
	EXPECT_TRUE(cl.options.several());
}

TEST(exit_status, from_the_tally)
{
	checker_options check, update, strict, ignore, tree, create;
	update.update = true;
	strict.strict = true;
	ignore.ignore_missing = true;
	tree.recursive = true;
	create.recursive = create.update = create.create = true;
	auto with = [](auto set) {
		tally t;
		t.listed = 2;
		t.ok = 2;
		t.checksum_files = 1;
		set(t);
		return t;
	};
	const tally clean = with([](tally &) {});
	const tally failed = with([](tally &t) { t.ok = 1, t.failed = 1; });
	const tally damaged = with([](tally &t) { t.ok = 1, t.damaged = 1; });
	const tally missing = with([](tally &t) { t.ok = 1, t.missing = 1; });
	const tally all_missing = with([](tally &t) { t.ok = 0, t.missing = 2; });
	const tally added = with([](tally &t) { t.added = 3; });
	const tally unprotected = with([](tally &t) { t.unprotected = 1; });
	const tally broken = with([](tally &t) { t.broken = 1; });
	const tally broken_failed = with([](tally &t) { t.broken = 1, t.failed = 1; });
	const tally none = with([](tally &t) { t = {}; });
	const tally changed = with([](tally &t) { t.ok = 1, t.failed = 1, t.refused_changed = 1; });
	const tally unreadable_new = with([](tally &t) { t.failed = 1, t.unreadable_new = 1; });
	const tally not_updated = with([](tally &t) { t.not_updated = 1, t.refused_changed = 1; });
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

} // namespace
