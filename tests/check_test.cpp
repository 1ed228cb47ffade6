// End-to-end tests of the checker: checksum files written by the tool, files
// changed in every way, damaged checksum files, and the options.
#include "tool.hpp"

#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <sys/stat.h>

namespace {

const std::string nine = "123456789";

class check : public ::testing::Test {
protected:
	scratch s;

	// Writes checksum.zura in dir (relative to the scratch directory) with
	// the tool, over every name there, as a user would.
	void record(const std::string &dir = ".")
	{
		std::vector<std::string> names = {"-q"};
		for (const auto &e : std::filesystem::directory_iterator(s.path(dir)))
			names.push_back(e.path().filename().string());
		std::sort(names.begin() + 1, names.end());
		runopts o;
		o.stdout_path = s.path(dir + "/checksum.zura");
		o.wrapper = {"sh", "-c", "cd \"$0\" && exec \"$@\"", s.path(dir)};
		for (auto &w : env_wrapper())
			o.wrapper.push_back(w);
		const result r = s.run(names, o);
		ASSERT_EQ(r.status, 0) << r;
	}
};

// One line per listed file in checksum-file order, NEW after them in byte
// order, the counts on standard error.
TEST_F(check, every_kind_of_line)
{
	s.write("a.bin", nine);
	s.write("e", "");
	s.write("grown", nine);
	s.write("sample", "0123456789ABCDEF");
	s.write("crc", std::string(100, 'x'));
	s.write("gone", "x");
	s.write("same", "ABCDE");
	record();
	s.write("grown", nine + "0");
	s.write("sample", "01234567x9ABCDEF"); // the window is bytes 7 to 10
	std::string c(100, 'x');
	c[10] = 'y'; // outside the window at 83..86
	s.write("crc", c);
	std::filesystem::remove(s.path("gone"));
	s.write("zz new", "");
	s.write("b.new", "1");
	s.write(".hidden", "1");
	s.write("old~", "1");
	s.write("x.pat", "1");
	s.mkdir("subdir");
	const std::string listed = "a.bin: OK\n"
				   "crc: FAILED (crc)\n"
				   "e: OK\n"
				   "gone: MISSING\n"
				   "grown: FAILED (size)\n"
				   "same: OK\n"
				   "sample: FAILED (sample)\n";
	EXPECT_EQ(s.check({}), (result{listed + "b.new: NEW\nzz new: NEW\n",
				     "7 listed: 3 OK, 3 FAILED, 1 MISSING; 2 NEW\n", 1}));

	// Quick: size and sample only, so the change outside the window passes.
	EXPECT_EQ(s.check({"--quick"}), (result{"a.bin: OK\n"
						"crc: OK\n"
						"e: OK\n"
						"gone: MISSING\n"
						"grown: FAILED (size)\n"
						"same: OK\n"
						"sample: FAILED (sample)\n"
						"b.new: NEW\nzz new: NEW\n",
						"7 listed: 4 OK, 2 FAILED, 1 MISSING; 2 NEW\n", 1}));

	EXPECT_EQ(s.check({"--quiet"}), (result{"crc: FAILED (crc)\n"
						"gone: MISSING\n"
						"grown: FAILED (size)\n"
						"sample: FAILED (sample)\n"
						"b.new: NEW\nzz new: NEW\n",
						"7 listed: 3 OK, 3 FAILED, 1 MISSING; 2 NEW\n", 1}));
	EXPECT_EQ(s.check({"--status"}), (result{"", "", 1}));
}

// The intact case, and what NEW, --strict and --ignore-missing change.
TEST_F(check, new_strict_and_missing)
{
	s.write("a", nine);
	s.write("b", "ABCDE");
	record();
	EXPECT_EQ(s.check({}), (result{"a: OK\nb: OK\n", "2 listed: 2 OK, 0 FAILED, 0 MISSING; 0 NEW\n", 0}));
	EXPECT_EQ(s.check({"--strict"}), (result{"a: OK\nb: OK\n", "2 listed: 2 OK, 0 FAILED, 0 MISSING; 0 NEW\n", 0}));

	s.write("c", "x");
	const std::string err = "2 listed: 2 OK, 0 FAILED, 0 MISSING; 1 NEW\n";
	EXPECT_EQ(s.check({}), (result{"a: OK\nb: OK\nc: NEW\n", err, 0}));
	EXPECT_EQ(s.check({"--strict"}), (result{"a: OK\nb: OK\nc: NEW\n", err, 1}));

	std::filesystem::remove(s.path("b"));
	EXPECT_EQ(s.check({"--ignore-missing"}),
		  (result{"a: OK\nc: NEW\n", "2 listed: 1 OK, 0 FAILED, 1 MISSING (ignored); 1 NEW\n", 0}));
	std::filesystem::remove(s.path("a"));
	EXPECT_EQ(s.check({"--ignore-missing"}),
		  (result{"c: NEW\n",
			  "2 listed: 0 OK, 0 FAILED, 2 MISSING (ignored); 1 NEW\n"
			  "viredevedaza-check: no file verified: every listed file is missing\n",
			  1}));
}

// A directory with nothing to record gives a checksum file of a trailer
// alone: valid, and whatever appears later is NEW.
TEST_F(check, trailer_only)
{
	s.write("checksum.zura", "#Veruvezav 0 0 0\n");
	EXPECT_EQ(s.check({}), (result{"", "0 listed: 0 OK, 0 FAILED, 0 MISSING; 0 NEW\n", 0}));
	s.write("f", "x");
	EXPECT_EQ(s.check({}), (result{"f: NEW\n", "0 listed: 0 OK, 0 FAILED, 0 MISSING; 1 NEW\n", 0}));
}

// A damaged checksum file is named line by line and fails with status 2;
// the records that parse are still checked.
TEST_F(check, damaged_checksum_files)
{
	s.write("a", nine);
	const std::string ok = "3421780262 9 a 10 206\n";
	struct {
		std::string text;
		std::string out;
		std::string err;
	} cases[] = {
		{"", "a: NEW\n", "checksum.zura:1: no trailer line: the checksum file is incomplete\n"},
		{ok, "a: OK\n", "checksum.zura:2: no trailer line: the checksum file is incomplete\n"},
		{ok + "#Veruvezav 9 10 206", "a: OK\n", "checksum.zura:2: last line has no line feed\n"},
		{ok + "#Veruvezav 9 10 207\n", "a: OK\n", "checksum.zura:2: trailer totals do not match the records\n"},
		{ok + "#Veruvezav 9 10 206\nextra\n", "a: OK\n", "checksum.zura:3: line after the trailer line\n"},
		{"garbage\n" + ok + "#Veruvezav 9 10 206\n", "a: OK\n", "checksum.zura:1: not a record line\n"},
		{"3421780262 9 a 11 206\n#Veruvezav 9 11 206\n", "a: FAILED (sample)\n",
		 "checksum.zura:1: sample key does not match the size\n"},
		{"3421780262 9 a 10 2000\n#Veruvezav 9 10 2000\n", "a: FAILED (sample)\n",
		 "checksum.zura:1: sample sum out of range\n"},
		{"5 0 a 0 2767\n" + ok + "#Veruvezav 9 10 2973\n", "a: FAILED (size)\na: OK\n",
		 "checksum.zura:1: empty file with values other than 0 0 ... 0 2767\n"},
		{"1 2147483648 a -1 0\n#Veruvezav 2147483648 -1 0\n", "a: FAILED (size)\n",
		 "checksum.zura:1: size of 2 GiB or more, which is never recorded\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		s.write("checksum.zura", c.text);
		const result r = s.check({});
		EXPECT_EQ(r.status, 2);
		EXPECT_EQ(r.out, c.out);
		EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), "viredevedaza-check: " + c.err);
	}
	// A checksum file that is not there, or is a directory.
	std::filesystem::remove(s.path("checksum.zura"));
	EXPECT_EQ(s.check({}), (result{"", "viredevedaza-check: checksum.zura: No such file or directory\n", 2}));
	s.mkdir("d");
	EXPECT_EQ(s.check({"d"}), (result{"", "viredevedaza-check: d: Is a directory\n", 2}));
}

// CR LF line ends, names with spaces, standard input, and a checksum file in
// another directory: names are looked up beside it and shown with its path.
TEST_F(check, where_names_are_found)
{
	s.mkdir("photos");
	s.write("photos/a b.jpg", nine);
	s.write("photos/ lead", "ABCDE");
	record("photos");
	const std::string want = "photos/ lead: OK\nphotos/a b.jpg: OK\n";
	EXPECT_EQ(s.check({"photos/checksum.zura"}), (result{want, "2 listed: 2 OK, 0 FAILED, 0 MISSING; 0 NEW\n", 0}));

	std::string text;
	{
		std::ifstream f(s.path("photos/checksum.zura"));
		for (std::string l; std::getline(f, l);)
			text += l + "\r\n";
	}
	s.write("photos/checksum.zura", text);
	EXPECT_EQ(s.check({"photos/checksum.zura"}), (result{want, "2 listed: 2 OK, 0 FAILED, 0 MISSING; 0 NEW\n", 0}));

	// From standard input, names are relative to the current directory.
	runopts o;
	o.stdin_path = s.path("photos/checksum.zura");
	EXPECT_EQ(s.check({"-"}, o),
		  (result{" lead: MISSING\na b.jpg: MISSING\n", "2 listed: 0 OK, 0 FAILED, 2 MISSING; 0 NEW\n", 1}));
	o.wrapper = {"sh", "-c", "cd \"$0\" && exec \"$@\"", s.path("photos")};
	for (auto &w : env_wrapper())
		o.wrapper.push_back(w);
	EXPECT_EQ(s.check({"-"}, o), (result{" lead: OK\na b.jpg: OK\n", "2 listed: 2 OK, 0 FAILED, 0 MISSING; 0 NEW\n", 0}));
}

// Names that leave the checksum file's directory are not opened unless
// allowed.
TEST_F(check, names_outside_the_directory)
{
	s.mkdir("d");
	s.write("a", nine);
	s.write("d/checksum.zura", "3421780262 9 ../a 10 206\n3421780262 9 " + s.path("a") +
					   " 10 206\n#Veruvezav 18 20 412\n");
	const std::string out = "d/../a: FAILED (outside the checksum file's directory)\n"
				"d/" + s.path("a") + ": FAILED (outside the checksum file's directory)\n";
	EXPECT_EQ(s.check({"d/checksum.zura"}), (result{out, "2 listed: 0 OK, 2 FAILED, 0 MISSING; 0 NEW\n", 1}));
	EXPECT_EQ(s.check({"--allow-outside", "d/checksum.zura"}),
		  (result{"d/../a: OK\nd/" + s.path("a") + ": OK\n", "2 listed: 2 OK, 0 FAILED, 0 MISSING; 0 NEW\n", 0}));
}

// Every checksum.zura under the arguments, in byte order, each against its
// own directory; links to directories are not followed.
TEST_F(check, recursive)
{
	for (const char *d : {"t/b", "t/a", "t/a/deep"}) {
		s.mkdir(d);
		s.write(std::string(d) + "/f", d);
		record(d);
	}
	s.write("t/b/f", "changed");
	std::filesystem::create_directory_symlink("a", s.path("t/link"));
	EXPECT_EQ(s.check({"-r", "t"}), (result{"t/a/f: OK\n"
						"t/a/deep/f: OK\n"
						"t/b/f: FAILED (size)\n",
						"t/a/checksum.zura: 1 listed: 1 OK, 0 FAILED, 0 MISSING; 0 NEW\n"
						"t/a/deep/checksum.zura: 1 listed: 1 OK, 0 FAILED, 0 MISSING; 0 NEW\n"
						"t/b/checksum.zura: 1 listed: 0 OK, 1 FAILED, 0 MISSING; 0 NEW\n"
						"total: 3 listed: 2 OK, 1 FAILED, 0 MISSING; 0 NEW\n"
						"viredevedaza-check: t/b/checksum.zura: did not verify\n",
						1}));
	s.mkdir("empty");
	EXPECT_EQ(s.check({"-r", "empty"}),
		  (result{"", "viredevedaza-check: empty: no checksum.zura found\n", 2}));
}

// Files that are not plain data: a FIFO never hangs the run (a timeout keeps
// a hang from CI), a directory where a file was is named, a read error is
// reported for its file.
TEST_F(check, odd_files)
{
	s.write("a", nine);
	s.write("p", "");
	s.write("d", nine);
	record();
	std::filesystem::remove(s.path("p"));
	if (mkfifo(s.path("p").c_str(), 0644) != 0)
		GTEST_SKIP() << "cannot make a FIFO here: " << std::strerror(errno);
	std::filesystem::remove(s.path("d"));
	s.mkdir("d");
	runopts o;
	o.wrapper = {"timeout", "20"};
	if (auto w = env_wrapper(); !w.empty())
		o.wrapper.insert(o.wrapper.end(), w.begin(), w.end());
	EXPECT_EQ(s.check({}, o), (result{"a: OK\nd: FAILED (Is a directory)\np: OK\n",
					  "3 listed: 2 OK, 1 FAILED, 0 MISSING; 0 NEW\n", 1}));

	for (const char *mode : {"eio", "eio-pread"}) {
		SCOPED_TRACE(mode);
		EXPECT_EQ(s.check({"-j", "1"}, faulty("a", mode)),
			  (result{"a: FAILED (Input/output error)\nd: FAILED (Is a directory)\np: OK\n",
				  "3 listed: 1 OK, 2 FAILED, 0 MISSING; 0 NEW\n", 1}));
	}
	// A file whose size differs is never read: the read error never comes.
	s.write("a", nine + "0");
	EXPECT_EQ(s.check({"-j", "1"}, faulty("a", "eio")).out.substr(0, 18), "a: FAILED (size)\nd");
	// An interrupted read is retried.
	s.write("a", nine);
	EXPECT_EQ(s.check({"-j", "1"}, faulty("a", "eintr")).out.substr(0, 6), "a: OK\n");
}

// A file the user may not read is named with the system's reason.
TEST_F(check, unreadable_file)
{
	s.write("a", nine);
	s.write("secret", nine);
	record();
	chmod(s.path("secret").c_str(), 0);
	chmod(s.dir().c_str(), 0755);
	const result r = s.check({}, unprivileged(CHECKER, s.dir(), "checker"));
	if (r.status == 125 || r.status == 127)
		GTEST_SKIP() << "cannot run the checker as an unprivileged user here";
	if (r.status == 0)
		GTEST_SKIP() << "this user reads files whatever their mode";
	const bool copied = geteuid() == 0; // the copy shows as a new file
	EXPECT_EQ(r, (result{std::string("a: OK\nsecret: FAILED (Permission denied)\n") + (copied ? "checker: NEW\n" : ""),
			     std::string("2 listed: 1 OK, 1 FAILED, 0 MISSING; ") + (copied ? "1" : "0") + " NEW\n", 1}));
}

// Standard output that cannot be written ends the run with status 2.
TEST_F(check, write_errors)
{
	s.write("a", nine);
	record();
	runopts full;
	full.stdout_path = "/dev/full";
	EXPECT_EQ(s.check({}, full), (result{"", "viredevedaza-check: write error: No space left on device\n", 2}));
	runopts closed;
	closed.close_stdout = true;
	EXPECT_EQ(s.check({}, closed), (result{"", "viredevedaza-check: write error: Bad file descriptor\n", 2}));
}

// The progress line is drawn on standard error only when asked for (or on
// a terminal), and erased before the counts.
TEST_F(check, progress_line)
{
	s.write("big", std::string(8 << 20, 'b'));
	record();
	const std::string counts = "1 listed: 1 OK, 0 FAILED, 0 MISSING; 0 NEW\n";
	EXPECT_EQ(s.check({"--progress=never"}), (result{"big: OK\n", counts, 0}));
	EXPECT_EQ(s.check({"--progress=auto"}), (result{"big: OK\n", counts, 0})); // not a terminal here

	// Slowed down so that the line is drawn at least once: every read waits.
	const result r = s.check({"--progress=always", "-j", "1"}, faulty("big", "slow"));
	EXPECT_EQ(r.out, "big: OK\n");
	EXPECT_EQ(r.status, 0);
	const std::string erase = "\r\033[K";
	const auto last = r.err.rfind(erase);
	ASSERT_NE(last, std::string::npos) << r.err;
	EXPECT_EQ(r.err.substr(last + erase.size()), counts);
	EXPECT_NE(r.err.find(" of 8.0 MiB ("), std::string::npos) << r.err;
}

// The command line: help and version on standard output, usage errors.
TEST_F(check, command_line)
{
	for (const char *h : {"-h", "--help"}) {
		const result r = s.check({h});
		EXPECT_EQ(r.status, 0);
		EXPECT_TRUE(r.out.starts_with("Usage: viredevedaza-check [OPTION]... [CHECKSUM-FILE]...\n")) << r.out;
		EXPECT_EQ(r.err, "");
	}
	EXPECT_EQ(s.check({"--version"}), (result{"viredevedaza-check 1.0\n", "", 0}));
	const std::string tryhelp = "Try 'viredevedaza-check --help'.\n";
	struct {
		std::vector<std::string> args;
		std::string err;
	} cases[] = {
		{{"--bogus"}, "unknown option '--bogus'"},
		{{"-x"}, "unknown option '-x'"},
		{{"-j", "0"}, "invalid number of jobs: '0' (1 to 1024)"},
		{{"--jobs=many"}, "invalid number of jobs: 'many' (1 to 1024)"},
		{{"-j"}, "option '-j' needs an argument"},
		{{"--progress=sometimes"}, "invalid argument 'sometimes' for '--progress' (auto, always or never)"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(s.check(c.args), (result{"", "viredevedaza-check: " + c.err + "\n" + tryhelp, 2}));
}

// A tree of varied files written by the tool verifies, with any number of
// readers, and flipping any one byte of a file fails the full check.
TEST_F(check, round_trip_and_jobs)
{
	std::mt19937 g(7);
	std::vector<std::string> names;
	for (int i = 0; i < 300; i++) {
		const std::size_t size = i % 50 == 0 ? 0 : std::uniform_int_distribution<std::size_t>(1, i % 7 ? 3000 : 300000)(g);
		std::string bytes(size, '\0');
		for (auto &b : bytes)
			b = static_cast<char>(g());
		std::string name = "f";
		name += std::to_string(i);
		if (i % 3 == 0)
			name += " x";
		s.write(name, bytes);
		names.push_back(name);
	}
	record();
	const result base = s.check({"-j", "1"});
	ASSERT_EQ(base.status, 0) << base;
	EXPECT_EQ(base.err, "300 listed: 300 OK, 0 FAILED, 0 MISSING; 0 NEW\n");

	// Change some files, each in one byte; remove one; add one.
	for (int i : {1, 7, 99, 298}) {
		const std::string p = s.path(names[static_cast<std::size_t>(i)]);
		std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
		const auto size = std::filesystem::file_size(p);
		const auto at = static_cast<std::streamoff>(size * static_cast<unsigned>(i) / 300);
		f.seekg(at);
		char c = 0;
		f.get(c);
		f.seekp(at);
		f.put(static_cast<char>(c ^ 0x10));
	}
	std::filesystem::remove(s.path(names[150]));
	s.write("zzz", "new");
	const result one = s.check({"-j", "1"});
	EXPECT_EQ(one.status, 1);
	EXPECT_EQ(one.err, "300 listed: 295 OK, 4 FAILED, 1 MISSING; 1 NEW\n");
	for (const char *j : {"2", "7", "64"}) {
		SCOPED_TRACE(j);
		EXPECT_EQ(s.check({"-j", j}), one);
		EXPECT_EQ(s.check({"--quick", "-j", j}), s.check({"--quick", "-j", "1"}));
	}
	// Each flipped byte, alone, fails the full check: one copy of a file
	// per byte position, each with that one byte changed.
	s.mkdir("flip");
	std::string want;
	for (std::size_t at = 0; at < 5000; at += 97) {
		const std::string n = "flip/" + std::to_string(100000 + at);
		s.write(n, std::string(5000, 'q'));
		want += n + ": FAILED (crc)\n";
	}
	record("flip");
	for (std::size_t at = 0; at < 5000; at += 97) {
		std::string bytes(5000, 'q');
		bytes[at] = 'p';
		s.write("flip/" + std::to_string(100000 + at), bytes);
	}
	// (No position lands in the window, bytes 4383 to 4386.)
	const result r = s.check({"flip/checksum.zura"});
	EXPECT_EQ(r.out, want);
	EXPECT_EQ(r.status, 1);
}

// A large file read in pieces gives the verdict it gets read whole, and a
// read error in one piece is reported once, for that file.
TEST_F(check, split_files)
{
	if (auto w = env_wrapper(); !w.empty() && !w.front().starts_with("qemu-"))
		GTEST_SKIP() << "40 MiB under a wrapper would take minutes; the plain and sanitizer builds run this";
	std::string big(40 << 20, '\0');
	std::mt19937 g(3);
	for (std::size_t i = 0; i < big.size(); i += 4096)
		big[i] = static_cast<char>(g());
	s.write("big", big);
	s.write("small", nine);
	record();
	const result ok{"big: OK\nsmall: OK\n", "2 listed: 2 OK, 0 FAILED, 0 MISSING; 0 NEW\n", 0};
	for (const char *j : {"1", "4", "16"}) {
		SCOPED_TRACE(j);
		EXPECT_EQ(s.check({"-j", j}), ok);
		EXPECT_EQ(s.check({"-j", j}, faulty("big", "eio-at:" + std::to_string(25 << 20))),
			  (result{"big: FAILED (Input/output error)\nsmall: OK\n",
				  "2 listed: 1 OK, 1 FAILED, 0 MISSING; 0 NEW\n", 1}));
	}
	big[(30 << 20) + 1] ^= 1;
	s.write("big", big);
	for (const char *j : {"1", "4"})
		EXPECT_EQ(s.check({"-j", j}), (result{"big: FAILED (crc)\nsmall: OK\n",
						     "2 listed: 1 OK, 1 FAILED, 0 MISSING; 0 NEW\n", 1}));
}

} // namespace
