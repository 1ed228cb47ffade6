// End-to-end tests of the checker: checksum files written by the tool, files
// changed in every way, damaged checksum files, and the options.
#include "tool.hpp"

#include <csignal>
#include <fcntl.h>
#include <cstring>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <random>
#include <sched.h>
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
		const result r = s.record(dir);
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
	std::filesystem::create_directory_symlink("subdir", s.path("tosubdir")); // a directory too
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

// What a run concludes from its counts: under -r --quiet, a checksum file
// with NEW files does not verify with --strict (its counts are shown and it
// is named); "no file verified" is said only where no listed file was
// there to verify, not where all that were there failed.
TEST_F(check, what_the_run_concludes)
{
	s.mkdir("t/d");
	s.write("t/d/a", nine);
	s.write("t/d/b", "ABCDE");
	record("t/d");
	s.write("t/d/n", "new");
	const std::string total = "total: 2 listed: 2 OK, 0 FAILED, 0 MISSING; 1 NEW\n";
	EXPECT_EQ(s.check({"-r", "--quiet", "t"}), (result{"t/d/n: NEW\n", total, 0}));
	EXPECT_EQ(s.check({"-r", "--quiet", "--strict", "t"}),
		  (result{"t/d/n: NEW\n",
			  "t/d/checksum.zura: 2 listed: 2 OK, 0 FAILED, 0 MISSING; 1 NEW\n" + total +
				  "viredevedaza-check: t/d/checksum.zura: did not verify\n",
			  1}));

	s.write("t/d/a", "changed");
	std::filesystem::remove(s.path("t/d/b"));
	EXPECT_EQ(s.check({"--ignore-missing", "t/d"}),
		  (result{"t/d/a: FAILED (size)\nt/d/n: NEW\n", "2 listed: 0 OK, 1 FAILED, 1 MISSING (ignored); 1 NEW\n", 1}));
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
		// Plainly no checksum file: not read on, nothing checked.
		{"garbage\n" + ok + "#Veruvezav 9 10 206\n", "", "checksum.zura: not a checksum file (line 1: not a record line)\n"},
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
	// A checksum file that is not there; a directory stands for the
	// checksum file in it; a device is refused at once, never read.
	std::filesystem::remove(s.path("checksum.zura"));
	EXPECT_EQ(s.check({}), (result{"", "viredevedaza-check: checksum.zura: No such file or directory\n", 2}));
	s.mkdir("d");
	EXPECT_EQ(s.check({"d"}), (result{"", "viredevedaza-check: d/checksum.zura: No such file or directory\n", 2}));
	s.write("d/a", nine);
	s.write("d/checksum.zura", ok + "#Veruvezav 9 10 206\n");
	EXPECT_EQ(s.check({"d/"}), (result{"d/a: OK\n", "1 listed: 1 OK, 0 FAILED, 0 MISSING; 0 NEW\n", 0}));
	for (const char *dev : {"/dev/zero", "/dev/urandom", "/dev/null"})
		EXPECT_EQ(s.check({dev}),
			  (result{"", std::string("viredevedaza-check: ") + dev +
					      ": not a checksum file: neither a regular file nor a FIFO\n",
				  2}));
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
	o.wrapper = wrapped({"sh", "-c", "cd \"$0\" && exec \"$@\"", s.path("photos")});
	EXPECT_EQ(s.check({"-"}, o), (result{" lead: OK\na b.jpg: OK\n", "2 listed: 2 OK, 0 FAILED, 0 MISSING; 0 NEW\n", 0}));
}

// Names that leave the checksum file's directory are not opened unless
// allowed.
TEST_F(check, names_outside_the_directory)
{
	s.mkdir("d/x");
	s.write("a", nine);
	// The last leaves through a directory that is there: ".." counts in
	// any component, not only the first.
	s.write("d/checksum.zura", "3421780262 9 ../a 10 206\n3421780262 9 " + s.path("a") +
					   " 10 206\n3421780262 9 x/../../a 10 206\n#Veruvezav 27 30 618\n");
	const std::string out = "d/../a: FAILED (outside the checksum file's directory)\n"
				"d/" + s.path("a") + ": FAILED (outside the checksum file's directory)\n"
				"d/x/../../a: FAILED (outside the checksum file's directory)\n";
	EXPECT_EQ(s.check({"d/checksum.zura"}), (result{out, "3 listed: 0 OK, 3 FAILED, 0 MISSING; 0 NEW\n", 1}));
	EXPECT_EQ(s.check({"--allow-outside", "d/checksum.zura"}),
		  (result{"d/../a: OK\nd/" + s.path("a") + ": OK\nd/x/../../a: OK\n",
			  "3 listed: 3 OK, 0 FAILED, 0 MISSING; 0 NEW\n", 0}));
}

// A name below a regular file (the system says "Not a directory") names
// nothing there, as a name below a directory that is gone: MISSING.
TEST_F(check, missing_below_a_file)
{
	s.write("file.txt", nine);
	s.write("checksum.zura", "3421780262 9 file.txt/sub 10 206\n3421780262 9 gone/sub 10 206\n"
				 "#Veruvezav 18 20 412\n");
	EXPECT_EQ(s.check({}), (result{"file.txt/sub: MISSING\ngone/sub: MISSING\nfile.txt: NEW\n",
				     "2 listed: 0 OK, 0 FAILED, 2 MISSING; 1 NEW\n", 1}));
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

// Directories come in the byte order of their paths: "a-b/" before "a/",
// as '-' sorts before '/'. A symbolic link named checksum.zura that leads
// to a directory is no checksum file, and its directory has none.
TEST_F(check, tree_order_and_linked_names)
{
	for (const char *d : {"t/a", "t/a-b", "t/c", "t/x"}) {
		s.mkdir(d);
		s.write(std::string(d) + "/f", nine);
	}
	record("t/a");
	record("t/a-b");
	std::filesystem::create_directory_symlink("../x", s.path("t/c/checksum.zura"));
	const std::string counts = "checksum.zura: 1 listed: 1 OK, 0 FAILED, 0 MISSING; 0 NEW\n";
	EXPECT_EQ(s.check({"-r", "t"}), (result{"t/a-b/f: OK\nt/a/f: OK\n",
						"t/a-b/" + counts + "t/a/" + counts +
							"total: 2 listed: 2 OK, 0 FAILED, 0 MISSING; 0 NEW\n",
						0}));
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
	o.wrapper = wrapped({"timeout", "20"});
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

// Reads that come back short everywhere (a file system in user space, a
// network): only a short read that ends at the size the status gave ends a
// file or a checksum file, and what an update measures so is the file whole.
TEST_F(check, short_reads_end_only_at_the_size)
{
	std::string big;
	for (int i = 0; i < 5000; i++)
		big += std::to_string(i) + "\n";
	s.write("a", nine);
	s.write("big", big);
	record();
	s.write("new", big + big);
	runopts o;
	o.env = {"LD_PRELOAD=" FAULTREAD, "FAULTREAD_SHORT=few", "ASAN_OPTIONS=verify_asan_link_order=0"};
	const result want{"a: OK\nbig: OK\nnew: NEW\n", "2 listed: 2 OK, 0 FAILED, 0 MISSING; 1 NEW\n", 0};
	EXPECT_EQ(s.check({"-j", "1"}, o), want);
	EXPECT_EQ(s.check({"-j", "1", "-u"}, o).status, 0);
	EXPECT_EQ(s.check({"-j", "1"}), (result{"a: OK\nbig: OK\nnew: OK\n", "3 listed: 3 OK, 0 FAILED, 0 MISSING; 0 NEW\n", 0}));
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

// A directory that cannot be listed: said once, none of its records
// reported (they may be read already), status 2; with any number of
// readers, quick or whole, checking or updating.
TEST_F(check, directory_that_cannot_be_listed)
{
	const std::string listing = "3421780262 9 a 10 206\n#Veruvezav 9 10 206\n";
	s.write("a", nine);
	s.write("checksum.zura", listing);
	s.mkdir("d");
	s.write("d/a", nine);
	s.write("d/checksum.zura", listing);
	const runopts o = failing("getdents");
	const std::string dot = "viredevedaza-check: .: Input/output error\n";
	const std::string both = dot + "viredevedaza-check: d/: Input/output error\n" +
				 "total: 0 listed: 0 OK, 0 FAILED, 0 MISSING; 0 NEW\n";
	const struct {
		std::vector<std::string> args;
		std::string err;
	} cases[] = {
		{{"-j", "1"}, dot},
		{{"-j", "4"}, dot},
		{{"--quick"}, dot},
		{{"-u"}, dot},
		{{"checksum.zura", "d"}, both},
		{{"-j", "4", "--quiet", "checksum.zura", "d"}, both},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::PrintToString(c.args));
		EXPECT_EQ(s.check(c.args, o), (result{"", c.err, 2}));
	}
	std::ifstream f(s.path("checksum.zura"), std::ios::binary);
	EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), listing) << "updated all the same";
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

// Names that no checksum file covers: every one is said in a plain run;
// --quiet and --status say none of them, unless --strict, which fails the
// run on those that hold data (a file of 2 GiB or more, a name a checksum
// file cannot hold, a link out of the directory) and says only those. A
// dangling link holds nothing. Under -r --strict, a directory with files to
// record and no checksum file fails the run too.
TEST_F(check, names_not_covered)
{
	s.mkdir("t/d/sub");
	s.mkdir("t/d/linkonly");
	s.mkdir("t/o");
	s.write("t/d/a", nine);
	record("t/d");
	s.write("t/o/f", "outside");
	std::filesystem::create_symlink("../o/f", s.path("t/d/out"));
	std::filesystem::create_symlink("nowhere", s.path("t/d/dangling"));
	std::filesystem::create_symlink("nowhere", s.path("t/d/linkonly/dangling"));
	s.write("t/d/line\nfeed", "x");
	{
		std::ofstream big(s.path("t/d/big"));
	}
	std::filesystem::resize_file(s.path("t/d/big"), std::uintmax_t{1} << 31);
	const std::string big = "viredevedaza-check: t/d/big: not covered: 2 GiB or larger\n",
			  dangling = "viredevedaza-check: t/d/dangling: not covered: dangling symbolic link\n",
			  feed = "viredevedaza-check: t/d/line\\nfeed: not covered: a name with a line feed cannot be recorded\n",
			  out = "viredevedaza-check: t/d/out: not covered: symbolic link leading out of the directory\n";
	const std::string counts = "1 listed: 1 OK, 0 FAILED, 0 MISSING; 0 NEW\n";
	const std::string all = big + dangling + feed + out;
	const std::string data = big + feed + out;
	EXPECT_EQ(s.check({"t/d"}), (result{"t/d/a: OK\n", all + counts, 0}));
	EXPECT_EQ(s.check({"--quiet", "t/d"}), (result{"", "", 0}));
	EXPECT_EQ(s.check({"--status", "t/d"}), (result{"", "", 0}));
	EXPECT_EQ(s.check({"--strict", "t/d"}), (result{"t/d/a: OK\n", all + counts, 1}));
	EXPECT_EQ(s.check({"--strict", "--quiet", "t/d"}), (result{"", data + counts, 1}));
	EXPECT_EQ(s.check({"--strict", "--status", "t/d"}), (result{"", data, 1}));

	// A tree: t has no file, t/d/linkonly only a dangling link: neither
	// needs a checksum file; t/d/sub has a file and none.
	for (const char *n : {"t/d/big", "t/d/line\nfeed", "t/d/out", "t/d/dangling"})
		std::filesystem::remove(s.path(n));
	std::filesystem::remove_all(s.path("t/o"));
	s.write("t/d/sub/x", "x");
	const std::string total = "total: 1 listed: 1 OK, 0 FAILED, 0 MISSING; 0 NEW\n";
	EXPECT_EQ(s.check({"-r", "--quiet", "t"}), (result{"", total, 0}));
	EXPECT_EQ(s.check({"-r", "--strict", "--quiet", "t"}),
		  (result{"", "viredevedaza-check: t/d/sub: no checksum file\n" + total, 1}));
	std::filesystem::remove(s.path("t/d/sub/x"));
	EXPECT_EQ(s.check({"-r", "--strict", "--quiet", "t"}), (result{"", total, 0}));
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
	// --progress alone is --progress=always, and leaves the next word alone.
	const result r = s.check({"--progress", "-j", "1"}, faulty("big", "slow"));
	EXPECT_EQ(r.out, "big: OK\n");
	EXPECT_EQ(r.status, 0);
	const std::string erase = "\r\033[K";
	// The counts come right after an erase; the line is drawn again after
	// them while the run ends, and is then erased again, last.
	const auto at = r.err.find(erase + counts);
	ASSERT_NE(at, std::string::npos) << r.err;
	const std::string rest = r.err.substr(at + erase.size() + counts.size());
	EXPECT_TRUE(rest.empty() || (rest.ends_with(erase) && rest.find('\n') == std::string::npos)) << r.err;
	EXPECT_NE(r.err.find(" of 8.0 MiB ("), std::string::npos) << r.err;
}

// On a terminal that shows both standard output and standard error, the
// progress line is erased before every line, on either stream, and drawn
// again after it, so that no line is left behind with the progress line in
// front of it. It counts bytes as they are read, not when a file is done,
// and tells a rate and time left only once it has a rate.
TEST_F(check, progress_line_on_a_terminal)
{
	s.mkdir("one");
	s.mkdir("two");
	s.write("one/big", std::string(16 << 20, 'b'));
	s.write("two/small", "small");
	record("one");
	record("two");
	runopts o = faulty("big", "slow"); // 20 ms a read: about 1.3 s
	o.terminal = true;
	const result r = s.check({"-j", "1", "one", "two"}, o);
	EXPECT_EQ(r.status, 0);
	// The screen: an erase empties the line the cursor is on.
	const std::string erase = "\r\033[K";
	std::vector<std::string> screen, drawn;
	std::string cur;
	for (std::size_t i = 0; i < r.out.size();) {
		if (r.out.compare(i, erase.size(), erase) == 0) {
			if (!cur.empty())
				drawn.push_back(cur);
			cur.clear();
			i += erase.size();
		} else if (r.out[i] == '\n') {
			screen.push_back(cur);
			cur.clear();
			i++;
		} else
			cur += r.out[i++];
	}
	const std::string counts = "1 listed: 1 OK, 0 FAILED, 0 MISSING; 0 NEW";
	EXPECT_EQ(screen, (std::vector<std::string>{"one/big: OK", "one/checksum.zura: " + counts, "two/small: OK",
						    "two/checksum.zura: " + counts,
						    "total: 2 listed: 2 OK, 0 FAILED, 0 MISSING; 0 NEW"}))
		<< r.out;
	EXPECT_EQ(cur, "") << r.out;
	// Every line drawn: bytes done of the total, then rate and time left
	// once there is a rate, which is never 0. Gives the bytes done, and
	// whether a rate came with them; nothing for a line of another shape.
	auto progress = [](const std::string &d) -> std::optional<std::pair<std::string, bool>> {
		auto number = [&](std::size_t &i, const char *more) {
			const std::size_t from = i;
			while (i < d.size() && (std::isdigit(static_cast<unsigned char>(d[i])) || std::strchr(more, d[i])))
				i++;
			return i > from;
		};
		auto unit = [&](std::size_t &i) {
			for (const char *u : {"B", "KiB", "MiB", "GiB"})
				if (d.compare(i, std::strlen(u), u) == 0) {
					i += std::strlen(u);
					return true;
				}
			return false;
		};
		auto word = [&](std::size_t &i, const std::string &w) {
			if (d.compare(i, w.size(), w) != 0)
				return false;
			i += w.size();
			return true;
		};
		std::size_t i = 0;
		if (!number(i, ".") || !word(i, " ") || !unit(i))
			return std::nullopt;
		const std::string done = d.substr(0, i);
		if (!word(i, " of 16.0 MiB (") || !number(i, "") || !word(i, "%)"))
			return std::nullopt;
		if (i == d.size())
			return std::pair(done, false);
		if (!word(i, ", ") || !number(i, ".") || !word(i, " ") || !unit(i) || !word(i, "/s"))
			return std::nullopt;
		// Time left, unless nothing is (a slow run may draw the line once
		// the file is read and before its result is out).
		if (i == d.size() && done == "16.0 MiB")
			return std::pair(done, true);
		if (!word(i, ", ") || !number(i, "") || !word(i, ":") || !number(i, "") || !word(i, " left") || i != d.size())
			return std::nullopt;
		return std::pair(done, true);
	};
	// Drawn again right after a result line and a counts line: at once,
	// not at its next turn.
	for (const std::string &line : {std::string("one/big: OK\n"), "one/checksum.zura: " + counts + "\n"}) {
		const auto at = r.out.find(line);
		ASSERT_NE(at, std::string::npos) << r.out;
		const auto from = at + line.size();
		EXPECT_TRUE(progress(r.out.substr(from, r.out.find('\r', from) - from))) << r.out;
	}
	bool partly = false;
	for (const auto &d : drawn) {
		const auto p = progress(d);
		ASSERT_TRUE(p) << d;
		EXPECT_FALSE(p->first == "0 B" && p->second) << d;
		partly = partly || (p->first != "0 B" && p->first != "16.0 MiB");
	}
	EXPECT_TRUE(partly) << r.out; // counted within the file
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
		{{"--jobs"}, "option '--jobs' needs an argument"},
		{{"--jo"}, "option '--jobs' needs an argument"},
		{{"--progress=sometimes"}, "invalid argument 'sometimes' for '--progress' (auto, always or never)"},
		// Said in words, whatever value getopt keeps for the option.
		{{"--quick=1"}, "option '--quick' takes no argument"},
		{{"--status=yes"}, "option '--status' takes no argument"},
		{{"--recursive=1"}, "option '--recursive' takes no argument"},
		{{"a", "--help=1"}, "option '--help' takes no argument"},
		{{"--qu"}, "option '--qu' is ambiguous: --quick --quiet"},
		{{"--st=1"}, "option '--st' is ambiguous: --status --strict"},
		{{"--quick", "-rx"}, "unknown option '-x'"},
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
	// Not a whole number of pieces: the last piece is shorter than the
	// others.
	std::string big((40 << 20) + 12345, '\0');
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
	// Cut to 5 MiB at its first read: read whole, the file ends there. Read
	// in pieces, it ends at the piece that came up short, whatever reads
	// past that find (here an error from 6 MiB on, which a read of the whole
	// file never reaches).
	const result cut{"big: FAILED (crc)\nsmall: OK\n", "2 listed: 1 OK, 1 FAILED, 0 MISSING; 0 NEW\n", 1};
	for (const char *j : {"1", "4", "16"}) {
		SCOPED_TRACE(j);
		s.write("big", big);
		EXPECT_EQ(s.check({"-j", j}, faulty("big", "truncate:" + std::to_string(5 << 20) + ",eio-at:" +
								   std::to_string(6 << 20))),
			  cut);
		EXPECT_EQ(std::filesystem::file_size(s.path("big")), std::uintmax_t{5} << 20);
	}
	// The same where pieces are read with pread, not through mappings: a
	// file not in the page cache on storage that does not seek. Here the
	// file reads as ending at 5 MiB while its status says it is whole.
	s.write("big", big);
	for (const char *j : {"1", "4"}) {
		SCOPED_TRACE(j);
		runopts o = faulty("big", "nomap,short:" + std::to_string(5 << 20) + ",eio-at:" + std::to_string(6 << 20));
		o.env.push_back("FAULTREAD_ROTATIONAL=0");
		EXPECT_EQ(s.check({"-j", j}, o), cut);
	}
	big[(30 << 20) + 1] ^= 1;
	s.write("big", big);
	for (const char *j : {"1", "4"})
		EXPECT_EQ(s.check({"-j", j}), cut);
	// Recording the change needs the file measured whole, not in pieces.
	const result accepted = s.check({"-u", "--accept-changes", "-j", "4"});
	EXPECT_EQ(accepted.status, 0) << accepted;
	EXPECT_TRUE(accepted.err.ends_with("updated: 1 kept, 0 added, 0 removed, 1 replaced\n")) << accepted;
	EXPECT_EQ(s.check({"-j", "4"}), ok);
}

// More files than the checker holds outcomes for at once, read by many
// threads: every outcome comes out once, in the checksum file's order.
TEST_F(check, more_files_than_outcomes_held)
{
	std::string want;
	for (int i = 0; i < 10000; i++) {
		std::string n = "f";
		n += std::to_string(100000 + i);
		s.write(n, n);
		want += n + (i == 5000 ? ": FAILED (size)\n" : i == 9999 ? ": MISSING\n" : ": OK\n");
	}
	record();
	s.write("f105000", "grown");
	std::filesystem::remove(s.path("f109999"));
	EXPECT_EQ(s.check({"-j", "16"}), (result{want, "10000 listed: 9998 OK, 1 FAILED, 1 MISSING; 0 NEW\n", 1}));
}

// Names cannot fake the checker's output: control bytes and the backslash
// come out escaped, in result lines and in messages alike; other names are
// unchanged.
TEST_F(check, names_are_shown_escaped)
{
	s.write("a", nine);
	const std::string fake = "\x1b[2K\rreport.pdf: OK\x1b[8m";
	s.write("checksum.zura", "3421780262 9 a 10 206\n0 0 " + fake + " 0 2767\n0 0 back\\slash 0 2767\n"
				  "#Veruvezav 9 10 5740\n");
	s.write("new\ttab", "");
	EXPECT_EQ(s.check({}), (result{"a: OK\n"
				       "\\x1b[2K\\rreport.pdf: OK\\x1b[8m: MISSING\n"
				       "back\\\\slash: MISSING\n"
				       "new\\ttab: NEW\n",
				       "3 listed: 1 OK, 0 FAILED, 2 MISSING; 1 NEW\n", 1}));
	s.mkdir("d\x7f");
	s.write("d\x7f/checksum.zura", "x\n");
	EXPECT_EQ(s.check({"d\x7f/checksum.zura"}).err,
		  "viredevedaza-check: d\\x7f/checksum.zura: not a checksum file (line 1: not a record line)\n");
	// Escapes in the directory part of a result line; bytes above 0x7F (a
	// UTF-8 name) as they are.
	s.write("d\x7f/a", nine);
	s.write("d\x7f/caf\xc3\xa9", "");
	s.write("d\x7f/checksum.zura", "3421780262 9 a 10 206\n#Veruvezav 9 10 206\n");
	EXPECT_EQ(s.check({"d\x7f"}), (result{"d\\x7f/a: OK\nd\\x7f/caf\xc3\xa9: NEW\n",
					      "1 listed: 1 OK, 0 FAILED, 0 MISSING; 1 NEW\n", 0}));
}

// Checksum files that never end or are not checksum files at all: a NUL
// byte in a line, a line longer than any the writer prints, and a flood of
// bad lines cost neither memory nor a flood of messages.
TEST_F(check, hostile_checksum_files)
{
	s.write("a.bin", nine);
	const std::string ok = "3421780262 9 a.bin 10 206\n#Veruvezav 9 10 206\n";
	s.write("checksum.zura", std::string("3421780262 9 a.bin\0junk 10 206\n#Veruvezav 9 10 206\n", 51));
	EXPECT_EQ(s.check({}),
		  (result{"", "viredevedaza-check: checksum.zura: not a checksum file (line 1: line with a NUL byte)\n", 2}));
	// After a record, a line too long is one problem, and reading goes on.
	s.write("checksum.zura", "0 0 e 0 2767\n" + std::string(100000, 'x') + "\n" + ok);
	EXPECT_EQ(s.check({}), (result{"e: MISSING\na.bin: OK\n",
				       "viredevedaza-check: checksum.zura:2: line longer than any checksum file holds\n"
				       "viredevedaza-check: checksum.zura:4: trailer totals do not match the records\n"
				       "2 listed: 1 OK, 0 FAILED, 1 MISSING; 0 NEW\n",
				       2}));
	// A longest name the writer could have recorded still reads.
	const std::string longest(255, 'n');
	std::string deep;
	while (deep.size() + longest.size() + 1 < 4095)
		deep += "dddddddddddddddddddddddddddddd/";
	const std::string name = deep + longest.substr(0, 4095 - deep.size());
	ASSERT_EQ(name.size(), 4095u);
	s.write("checksum.zura", "0 0 " + name + " 0 2767\r\n#Veruvezav 0 0 2767\n");
	EXPECT_EQ(s.check({"--status"}).status, 1); // missing, not damaged

	std::string junk = "3421780262 9 a.bin 10 206\n"; // a record first: not plainly something else
	for (int i = 0; i < 200000; i++)
		junk += "no record here\n";
	s.write("checksum.zura", junk);
	const result r = s.check({});
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.out, "a.bin: OK\n");
	std::string want;
	for (int i = 2; i <= 101; i++)
		want += "viredevedaza-check: checksum.zura:" + std::to_string(i) + ": not a record line\n";
	want += "viredevedaza-check: checksum.zura: 199901 more problems not shown: this does not look like a "
		"checksum file\n1 listed: 1 OK, 0 FAILED, 0 MISSING; 0 NEW\n";
	EXPECT_EQ(r.err, want);
#ifndef TOOL_SANITIZED
	if (env_wrapper().empty()) {
		// 3 MB of one unending line, and 3 MB of bad lines, take no more
		// memory than a checksum file of one line.
		s.write("small", "x\n");
		s.write("long", std::string(3 << 20, 'y'));
		const long base = s.check({"small"}).maxrss_kb;
		EXPECT_LE(s.check({"long"}).maxrss_kb, base + 1024);
		EXPECT_LE(r.maxrss_kb, base + 1024);
	}
#endif
}

// A checksum file that comes through a pipe or a FIFO is read as it comes,
// whether the writer is there first or comes later; like standard input, it
// names files relative to the current directory.
TEST_F(check, checksum_file_from_a_pipe)
{
	s.write("a", nine);
	record();
	const result want{"a: OK\n", "1 listed: 1 OK, 0 FAILED, 0 MISSING; 0 NEW\n", 0};
	runopts piped;
	piped.wrapper = wrapped({"sh", "-c", "sleep 0.2; cat checksum.zura | \"$@\"", "sh"});
	runopts redirected;
	redirected.stdin_path = s.path("checksum.zura");
	for (const char *name : {"/dev/stdin", "-"}) {
		EXPECT_EQ(s.check({name}, piped), want) << name;
		EXPECT_EQ(s.check({name}, redirected), want) << name;
	}
	// The FIFO being read lies among the names it is looked up beside: it
	// is never NEW, while another FIFO there is.
	if (mkfifo(s.path("fifo").c_str(), 0644) != 0 || mkfifo(s.path("other").c_str(), 0644) != 0)
		GTEST_SKIP() << "cannot make a FIFO here: " << std::strerror(errno);
	for (const char *first : {"(sleep 0.3; cat checksum.zura > fifo) & exec \"$@\"",
				  "cat checksum.zura > fifo & sleep 0.3; exec \"$@\""}) {
		runopts o;
		o.wrapper = wrapped({"sh", "-c", first, "sh"});
		EXPECT_EQ(s.check({"fifo"}, o),
			  (result{"a: OK\nother: NEW\n", "1 listed: 1 OK, 0 FAILED, 0 MISSING; 1 NEW\n", 0}))
			<< first;
	}
}

// Symbolic links are followed only while they stay inside the checksum
// file's directory; whether a file outside exists is not given away.
TEST_F(check, links_that_leave_the_directory)
{
	s.mkdir("outside");
	s.write("outside/secret", nine);
	s.mkdir("d/sub");
	s.write("d/sub/f", nine);
	std::filesystem::create_directory_symlink("../outside", s.path("d/up"));
	std::filesystem::create_directory_symlink(s.path("outside"), s.path("d/abs"));
	std::filesystem::create_directory_symlink(s.path("d/sub"), s.path("d/abs-in"));
	std::filesystem::create_directory_symlink("sub", s.path("d/in"));
	std::filesystem::create_symlink("up/secret", s.path("d/chain"));
	const std::string rec = "3421780262 9 ";
	std::string text;
	for (const char *n : {"up/secret", "abs/secret", "chain", "up/nothing", "in/f", "abs-in/f", "x/../../outside/secret"})
		text += rec + n + " 10 206\n";
	text += "#Veruvezav 63 70 1442\n";
	s.write("d/checksum.zura", text);
	// A sibling whose name starts with the directory's: outside all the same.
	s.mkdir("dx");
	s.write("dx/secret", nine);
	std::filesystem::create_directory_symlink("../dx", s.path("d/near"));
	text.insert(text.rfind('#'), rec + "near/secret 10 206\n");
	text.replace(text.rfind('#'), std::string::npos, "#Veruvezav 72 80 1648\n");
	s.write("d/checksum.zura", text);
	// Names of its own that links lead outside are not read, and no
	// failure: one line says how many. A name with ".." is refused. The
	// same through the kernel's resolution beneath the directory and
	// through the fallback for kernels (or tools, such as valgrind) without
	// openat2.
	const std::string out = ": FAILED (outside the checksum file's directory)\n";
	auto led = [](int n) {
		return "viredevedaza-check: d/checksum.zura: " + std::to_string(n) +
		       " files lead out of the directory through links and were not checked; --allow-outside checks them\n";
	};
	const runopts plain, no_openat2 = failing("openat2");
	for (const runopts &o : {plain, no_openat2})
		for (const char *j : {"1", "4"}) {
			SCOPED_TRACE(std::string(j) + (o.env.empty() ? "" : " without openat2"));
			EXPECT_EQ(s.check({"-j", j, "d"}, o),
				  (result{"d/in/f: OK\nd/abs-in/f: OK\nd/x/../../outside/secret" + out,
					  led(5) + "8 listed: 2 OK, 1 FAILED, 0 MISSING; 0 NEW\n", 1}));
		}
	EXPECT_EQ(s.check({"--allow-outside", "d"}),
		  (result{"d/up/secret: OK\nd/abs/secret: OK\nd/chain: OK\nd/up/nothing: MISSING\nd/in/f: OK\n"
			  "d/abs-in/f: OK\nd/x/../../outside/secret: MISSING\nd/near/secret: OK\n",
			  "8 listed: 6 OK, 0 FAILED, 2 MISSING; 0 NEW\n", 1}));

	// Without it, the check passes, but not under --strict, which wants
	// every file checked; -u keeps their records as they are.
	text.erase(text.find(rec + "x/"));
	text += "#Veruvezav 54 60 1236\n";
	s.write("d/checksum.zura", text);
	const std::string counts = "6 listed: 2 OK, 0 FAILED, 0 MISSING; 0 NEW\n";
	EXPECT_EQ(s.check({"--quiet", "d"}), (result{"", led(4), 0}));
	EXPECT_EQ(s.check({"--strict", "d"}), (result{"d/in/f: OK\nd/abs-in/f: OK\n", led(4) + counts, 1}));
	s.write("d/new", nine);
	EXPECT_EQ(s.check({"-u", "d"}),
		  (result{"d/in/f: OK\nd/abs-in/f: OK\nd/new: NEW\n",
			  led(4) + "6 listed: 2 OK, 0 FAILED, 0 MISSING; 1 NEW\n"
				"viredevedaza-check: d/checksum.zura: updated: 6 kept, 1 added, 0 removed, 0 replaced\n",
			  0}));
	std::ifstream f(s.path("d/checksum.zura"));
	EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}),
		  text.substr(0, text.find('#')) + rec + "new 10 206\n#Veruvezav 63 70 1442\n");
}

// A directory written with ./* verifies as written with *.
TEST_F(check, dot_slash_names)
{
	s.write("a", nine);
	s.write("b", "");
	runopts o;
	o.stdout_path = s.path("checksum.zura");
	ASSERT_EQ(s.run({"-q", "./a", "./b", "././a"}, o).status, 0);
	EXPECT_EQ(s.check({"--strict"}), (result{"./a: OK\n./b: OK\n././a: OK\n",
						 "3 listed: 3 OK, 0 FAILED, 0 MISSING; 0 NEW\n", 0}));
	// Every leading ./ goes, not only the first.
	ASSERT_EQ(s.run({"-q", "././a", "b"}, o).status, 0);
	EXPECT_EQ(s.check({"--strict"}), (result{"././a: OK\nb: OK\n",
						 "2 listed: 2 OK, 0 FAILED, 0 MISSING; 0 NEW\n", 0}));
}

// Without threads to be had the run goes on with those it has, down to the
// main thread alone, and says the same.
TEST_F(check, no_threads_to_be_had)
{
	for (std::size_t i = 0; i < 40; i++) {
		char name[8];
		std::snprintf(name, sizeof name, "f%zu", i);
		s.write(name, std::string(i * 1000, 'z'));
	}
	s.write("big", std::string(20 << 20, 'b'));
	record();
	s.write("f3", "changed");
	chmod(s.dir().c_str(), 0755);
	if (auto w = env_wrapper(); !w.empty() && w.front().find("qemu-") != std::string::npos)
		GTEST_SKIP() << "the emulator starts threads of its own";
	runopts o = unprivileged(CHECKER, s.dir(), "checker");
	o.wrapper = wrapped({"prlimit", "--nproc=1", "--"});
	for (const char *j : {"1", "8"}) {
		SCOPED_TRACE(j);
		const result r = s.check({"-j", j, "--progress=always", "--quiet", "--strict"}, o);
		if (r.status == 125 || r.status == 126 || r.status == 127)
			GTEST_SKIP() << "cannot run the checker as an unprivileged user here: " << r;
		EXPECT_EQ(r.status, 1) << r;
		EXPECT_EQ(r.out, std::string("f3: FAILED (size)\n") + (geteuid() == 0 ? "checker: NEW\n" : ""));
	}
}

// Memory running out ends the run with a message and status 2, never with a
// verdict on a file: here a checksum file of a million records is read in an
// address space too small to hold them.
TEST_F(check, memory_running_out)
{
#ifdef TOOL_SANITIZED
	GTEST_SKIP() << "the sanitizer runtime needs more address space than the limit leaves";
#endif
	if (!env_wrapper().empty())
		GTEST_SKIP() << "the limit would fall on the wrapper";
	std::string text;
	text.reserve(22000000);
	char line[40];
	for (int i = 0; i < 1000000; i++) {
		std::snprintf(line, sizeof line, "0 0 f%07d 0 2767\n", i);
		text += line;
	}
	s.write("checksum.zura", text + "#Veruvezav 0 0 -1527967296\n");
	runopts o;
	o.wrapper = {"prlimit", "--as=" + std::to_string(48 << 20), "--"};
	for (const char *j : {"1", "4"})
		EXPECT_EQ(s.check({"-j", j, "--quiet"}, o), (result{"", "viredevedaza-check: memory exhausted\n", 2})) << j;
}

// Interrupted, the checker erases its progress line and dies of the signal.
TEST_F(check, interrupted)
{
	s.write("big", std::string(32 << 20, 'b'));
	record();
	runopts o = faulty("big", "slow");
	o.wrapper = {"timeout", "-s", "INT", "--preserve-status", "1.5"};
	if (auto w = env_wrapper(); !w.empty())
		GTEST_SKIP() << "the signal would go to the wrapper";
	const result r = s.check({"--progress=always", "-j", "1"}, o);
	EXPECT_EQ(r.status, 128 + SIGINT) << r;
	EXPECT_NE(r.err.find(" of 32.0 MiB ("), std::string::npos) << r.err;
	EXPECT_TRUE(r.err.ends_with("\r\033[K")) << r.err;
}

// With nothing to write, a closed standard output is no error.
TEST_F(check, status_with_standard_output_closed)
{
	s.write("a", nine);
	record();
	runopts closed;
	closed.close_stdout = true;
	EXPECT_EQ(s.check({"--status"}, closed), (result{"", "", 0}));
}

// One pool of readers for a whole tree: the same bytes for every number of
// readers, checksum file after checksum file; --quiet says problems only.
TEST_F(check, trees_and_quiet)
{
	std::mt19937 g(11);
	std::vector<std::string> dirs;
	for (int d = 0; d < 24; d++) {
		std::string dir = "t/" + std::to_string(d % 4) + (d % 3 ? "/x" + std::to_string(d) : "");
		s.mkdir(dir);
		if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end())
			dirs.push_back(dir);
		for (int i = 0; i < 12; i++) {
			std::string bytes(std::uniform_int_distribution<std::size_t>(0, i == 3 ? 300000 : 3000)(g), '\0');
			for (auto &b : bytes)
				b = static_cast<char>(g());
			s.write(dir + "/f" + std::to_string(d * 100 + i), bytes);
		}
	}
	for (const auto &d : dirs)
		record(d);
	const result base = s.check({"-r", "-j", "1", "t"});
	ASSERT_EQ(base.status, 0) << base;
	s.write("t/2/f602", "changed");
	std::filesystem::remove(s.path("t/1/x13/f1305"));
	s.write("t/3/x23/new", "");
	const result one = s.check({"-r", "-j", "1", "t"});
	EXPECT_EQ(one.status, 1);
	for (const char *j : {"2", "7", "64"}) {
		SCOPED_TRACE(j);
		EXPECT_EQ(s.check({"-r", "-j", j, "t"}), one);
		EXPECT_EQ(s.check({"-r", "--quick", "-j", j, "t"}), s.check({"-r", "--quick", "-j", "1", "t"}));
	}
	// The same checksum files named one by one give the same lines.
	std::vector<std::string> named;
	for (const auto &e : std::filesystem::recursive_directory_iterator(s.path("t")))
		if (e.path().filename() == "checksum.zura")
			named.push_back(e.path().string().substr(s.dir().size() + 1));
	std::sort(named.begin(), named.end());
	EXPECT_EQ(s.check(named).out, one.out);
	EXPECT_EQ(s.check({"-r"}).out, one.out); // the current directory, shown without ./

	const result quiet = s.check({"-r", "--quiet", "t"});
	EXPECT_EQ(quiet, (result{"t/1/x13/f1305: MISSING\nt/2/f602: FAILED (size)\nt/3/x23/new: NEW\n",
				 "t/1/x13/checksum.zura: 12 listed: 11 OK, 0 FAILED, 1 MISSING; 0 NEW\n"
				 "t/2/checksum.zura: 24 listed: 23 OK, 1 FAILED, 0 MISSING; 0 NEW\n"
				 "total: 288 listed: 286 OK, 1 FAILED, 1 MISSING; 1 NEW\n"
				 "viredevedaza-check: t/1/x13/checksum.zura: did not verify\n"
				 "viredevedaza-check: t/2/checksum.zura: did not verify\n",
				 1}));
	EXPECT_EQ(s.check({"--quiet", "t/0"}), (result{"", "", 0}));
	// Both streams into one pipe: each checksum file's lines before its
	// counts, with every number of readers.
	runopts merged;
	merged.merged = true;
	for (const char *j : {"1", "2", "7"}) {
		SCOPED_TRACE(j);
		EXPECT_EQ(s.check({"-r", "--quiet", "-j", j, "t"}, merged),
			  (result{"t/1/x13/f1305: MISSING\n"
				  "t/1/x13/checksum.zura: 12 listed: 11 OK, 0 FAILED, 1 MISSING; 0 NEW\n"
				  "t/2/f602: FAILED (size)\n"
				  "t/2/checksum.zura: 24 listed: 23 OK, 1 FAILED, 0 MISSING; 0 NEW\n"
				  "t/3/x23/new: NEW\n"
				  "total: 288 listed: 286 OK, 1 FAILED, 1 MISSING; 1 NEW\n"
				  "viredevedaza-check: t/1/x13/checksum.zura: did not verify\n"
				  "viredevedaza-check: t/2/checksum.zura: did not verify\n",
				  "", 1}));
	}
}

// Many checksum files of one small file each, more than the readers hold
// loaded at once, with a few larger ones among them: the readers are held
// back for room and let go again, and hand their work over in batches;
// every number of readers gives the same bytes, and none waits for good.
TEST_F(check, many_small_checksum_files)
{
	std::mt19937 g(27);
	for (int d = 0; d < 200; d++) {
		const std::string dir = "t/" + std::to_string(d / 50) + "/" + std::to_string(d);
		s.mkdir(dir);
		const int files = d % 37 == 0 ? 40 : 1;
		for (int i = 0; i < files; i++) {
			std::string bytes(std::uniform_int_distribution<std::size_t>(0, d == 77 ? 3 << 20 : 2000)(g), '\0');
			for (auto &b : bytes)
				b = static_cast<char>(g());
			s.write(dir + "/f" + std::to_string(i), bytes);
		}
		record(dir);
	}
	s.write("t/2/120/f0", "changed");
	std::filesystem::remove(s.path("t/3/160/f0"));
	s.write("t/3/190/new", "");
	const result one = s.check({"-r", "-j", "1", "t"});
	ASSERT_EQ(one.status, 1) << one;
	EXPECT_NE(one.err.find("total: 434 listed: 432 OK, 1 FAILED, 1 MISSING; 1 NEW\n"), std::string::npos) << one;
	const result quick = s.check({"-r", "--quick", "-j", "1", "t"});
	for (const char *j : {"2", "3", "16"}) {
		SCOPED_TRACE(j);
		EXPECT_EQ(s.check({"-r", "-j", j, "t"}), one);
		EXPECT_EQ(s.check({"-r", "--quick", "-j", j, "t"}), quick);
	}
	EXPECT_EQ(s.check({"-r", "t"}), one);
	EXPECT_EQ(s.check({"-r", "--quick", "t"}), quick);
}

// A directory of more entries than the walk keeps for its checksum file is
// listed again as its names are looked up: under -r the same lines as
// without, its new file found, and none of its files taken for new.
TEST_F(check, a_large_directory_under_r)
{
	s.mkdir("big");
	for (int i = 0; i < 5000; i++)
		s.write("big/f" + std::to_string(i), std::to_string(i));
	const result created = s.check({"-r", "-u", "--create"});
	ASSERT_EQ(created.status, 0) << created.err.substr(0, 300);
	ASSERT_NE(created.err.find("big/checksum.zura: created: 5000 files\n"), std::string::npos) << created.err.substr(0, 300);
	std::filesystem::remove(s.path("big/f17"));
	s.write("big/f18", "changed");
	s.write("big/new", "");
	const result plain = s.check({"big/checksum.zura"});
	const result walked = s.check({"-r"});
	EXPECT_EQ(walked.status, 1);
	EXPECT_EQ(walked.status, plain.status);
	EXPECT_TRUE(walked.out == plain.out) << walked.out.size() << " bytes against " << plain.out.size();
	EXPECT_NE(walked.out.find("big/new: NEW\n"), std::string::npos);
	EXPECT_NE(walked.err.find("total: 5000 listed: 4998 OK, 1 FAILED, 1 MISSING; 1 NEW\n"), std::string::npos)
		<< walked.err;
}

// No depth is too deep and no path too long for a walk: directories are
// opened one below the other.
TEST_F(check, deep_trees)
{
	const std::string name(60, 'd');
	int fd = open(s.dir().c_str(), O_RDONLY | O_DIRECTORY);
	ASSERT_GE(fd, 0);
	std::string path;
	const std::string rec = "3421780262 9 f 10 206\n#Veruvezav 9 10 206\n";
	for (int level = 0; level < 120; level++) {
		ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
		const int sub = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
		close(fd);
		fd = sub;
		path += name + "/";
		if (level == 0 || level == 119) {
			for (const auto &[file, text] : {std::pair{"f", nine}, std::pair{"checksum.zura", rec}}) {
				const int f = openat(fd, file, O_WRONLY | O_CREAT, 0644);
				ASSERT_EQ(write(f, text.data(), text.size()), static_cast<ssize_t>(text.size()));
				close(f);
			}
		}
	}
	ASSERT_GT(path.size(), 4096u);
	EXPECT_EQ(s.check({"-r"}), (result{name + "/f: OK\n" + path + "f: OK\n",
					  name + "/checksum.zura: 1 listed: 1 OK, 0 FAILED, 0 MISSING; 0 NEW\n" + path +
						  "checksum.zura: 1 listed: 1 OK, 0 FAILED, 0 MISSING; 0 NEW\n"
						  "total: 2 listed: 2 OK, 0 FAILED, 0 MISSING; 0 NEW\n",
					  0}));
	// Where the deepest directory's path is too long to be read back, a
	// name is inside only where the directory it lies in is found by
	// climbing from there: here a link to a directory outside.
	s.write("outside", nine);
	ASSERT_EQ(symlinkat(s.dir().c_str(), fd, "up"), 0);
	const std::string more = "3421780262 9 f 10 206\n3421780262 9 up/outside 10 206\n#Veruvezav 18 20 412\n";
	const int c = openat(fd, "checksum.zura", O_WRONLY | O_TRUNC);
	ASSERT_EQ(write(c, more.data(), more.size()), static_cast<ssize_t>(more.size()));
	close(c);
	close(fd);
	const runopts no_openat2 = failing("openat2");
	for (const runopts &o : {runopts{}, no_openat2}) {
		SCOPED_TRACE(o.env.empty() ? "with openat2" : "without openat2");
		// Not read, and counted as led out; --strict fails it.
		const result r = s.check({"-r", "--quiet"}, o);
		EXPECT_EQ(r.out, "");
		EXPECT_TRUE(r.err.starts_with("viredevedaza-check: " + path +
					      "checksum.zura: 1 file leads out of the directory through a link")) << r;
		EXPECT_EQ(r.status, 0) << r;
		EXPECT_EQ(s.check({"-r", "--quiet", "--strict"}, o).status, 1);
	}
}

// Results go out as they are found: interrupted while a later checksum file
// is read, the run has already said what it found in the first.
TEST_F(check, results_as_they_are_found)
{
	if (!env_wrapper().empty())
		GTEST_SKIP() << "the signal would go to the wrapper";
	s.mkdir("a");
	s.mkdir("b");
	s.write("a/f", nine);
	s.write("b/big", std::string(48 << 20, 'b'));
	record("a");
	record("b");
	s.write("a/f", "changed");
	for (const char *j : {"1", "4"}) {
		SCOPED_TRACE(j);
		runopts o = faulty("big", "slow");
		// Reads of b/big take 20 ms each, 4 s in all: the signal comes
		// well after a/ is checked and well before the end, even on a
		// loaded machine or under a sanitizer.
		o.wrapper = {"timeout", "-s", "INT", "--preserve-status", "2"};
		const result r = s.check({"-r", "-j", j}, o);
		EXPECT_EQ(r.status, 128 + SIGINT) << r;
		EXPECT_EQ(r.out, "a/f: FAILED (size)\n");
	}
}

// A cached file is read through a mapping; one that shrinks while mapped
// (pages beyond its new end raise SIGBUS) gets the verdict the stream of
// reads gives it, never a crash, and the files after it are still checked;
// one that grows, likewise.
TEST_F(check, files_changed_while_mapped)
{
	std::mt19937 g(5);
	for (const std::size_t size : {std::size_t{3} << 20, std::size_t{40} << 20}) {
		SCOPED_TRACE(size);
		if (size > (std::size_t{3} << 20) && !env_wrapper().empty())
			break; // pieces of 40 MiB, thirty times over, would take minutes under a wrapper
		std::string bytes(size, '\0');
		for (std::size_t i = 0; i < size; i += 512)
			bytes[i] = static_cast<char>(g());
		s.write("big", bytes);
		s.write("zsmall", nine);
		std::filesystem::remove(s.path("checksum.zura"));
		record();
		for (const char *j : {"1", "2", "4", "16"}) {
			SCOPED_TRACE(j);
			for (const std::size_t cut : {std::size_t{0}, size / 3, size - 1}) {
				SCOPED_TRACE(cut);
				s.write("big", bytes);
				const result mapped = s.check({"-j", j}, faulty("big", "truncate-map:" + std::to_string(cut)));
				// Cut only if it was mapped: always here, but an emulator's
				// page-cache probe may say the pages are not cached.
				if (std::filesystem::file_size(s.path("big")) == size) {
					if (auto w = env_wrapper(); !w.empty() && w.front().find("qemu-") != std::string::npos)
						GTEST_SKIP() << "the emulator's page-cache probe says not cached: nothing is mapped";
					ADD_FAILURE() << "a cached file was not read through a mapping";
				}
				s.write("big", bytes);
				const result read = s.check({"-j", j}, faulty("big", "nomap,truncate:" + std::to_string(cut)));
				EXPECT_EQ(mapped, read);
				EXPECT_EQ(mapped.status, 1) << mapped;
				EXPECT_TRUE(mapped.out.ends_with("zsmall: OK\n")) << mapped;
			}
			s.write("big", bytes);
			const result grown = s.check({"-j", j}, faulty("big", "grow-map:more"));
			s.write("big", bytes);
			EXPECT_EQ(grown, s.check({"-j", j}, faulty("big", "nomap,grow:more")));
			s.write("big", bytes);
			EXPECT_EQ(s.check({"-j", j}).out, "big: OK\nzsmall: OK\n");
		}
	}
}

// A file read in pieces that changes size after the piece holding its end
// has been read (and found the size unchanged), while other pieces are
// read or after they were: whichever piece saw what, the file is not OK.
// The interposer cuts it by one byte right after the reader of its end
// has looked at its size.
TEST_F(check, split_file_cut_after_its_end_was_read)
{
	if (!env_wrapper().empty())
		GTEST_SKIP() << "40 MiB read many times over would take minutes under a wrapper";
	const std::size_t size = (std::size_t{40} << 20) + 12345;
	std::string bytes(size, '\0');
	std::mt19937 g(11);
	for (std::size_t i = 0; i < size; i += 512)
		bytes[i] = static_cast<char>(g());
	s.write("big", bytes);
	s.write("zsmall", nine);
	record();
	const result cut{"big: FAILED (crc)\nzsmall: OK\n", "2 listed: 1 OK, 1 FAILED, 0 MISSING; 0 NEW\n", 1};
	for (const char *j : {"2", "4", "16"}) {
		SCOPED_TRACE(j);
		for (int round = 0; round < 3; round++) {
			s.write("big", bytes);
			const result r = s.check({"-j", j}, faulty("big", "cut-after-end:" + std::to_string(size - 1)));
			ASSERT_EQ(std::filesystem::file_size(s.path("big")), size - 1)
				<< "the file was not read through a mapping of its end";
			EXPECT_EQ(r, cut);
		}
	}
}

} // namespace

// A tree whose root holds many directories is walked by several processes
// at once where there are processors for them: stretches of the root's
// entries each, their lines put back in order. Every option gives what one
// process (-j 1) gives, byte for byte: lines, messages, totals, the list of
// what did not verify, the exit status and the checksum files an update
// writes. Where not every process can be started (a limit on processes),
// the run is the first process's alone, and nothing has been done twice.
TEST_F(check, a_tree_shared_among_processes)
{
	cpu_set_t set;
	if (sched_getaffinity(0, sizeof set, &set) != 0 || CPU_COUNT(&set) < 2)
		GTEST_SKIP() << "one processor: the run is not shared";
	// Names on both sides of the root's own checksum file, which sorts
	// among its directories.
	std::vector<std::string> dirs;
	for (const char *first : {"a", "b", "x", "y"})
		for (int i = 0; i < 6; i++)
			dirs.push_back(first + std::to_string(i));
	s.mkdir("t");
	s.write("t/top", nine);
	for (const auto &d : dirs) {
		s.mkdir("t/" + d + "/sub");
		s.write("t/" + d + "/f", d);
		s.write("t/" + d + "/sub/g", d + d);
		record("t/" + d);
		record("t/" + d + "/sub");
	}
	record("t");
	s.write("t/a1/f", "changed");				// FAILED
	std::filesystem::remove(s.path("t/b2/sub/g"));		// MISSING
	s.write("t/x3/new", "");				// NEW
	s.write("t/y4/checksum.zura", "not a record\n");	// damaged
	std::filesystem::remove(s.path("t/b0/checksum.zura")); // none there
	std::filesystem::create_symlink("nowhere", s.path("t/y0/dangling"));
	std::filesystem::remove(s.path("t/x5/sub/checksum.zura"));
	ASSERT_EQ(mkfifo(s.path("t/x5/sub/checksum.zura").c_str(), 0644), 0); // not read by a walk
	s.mkdir("t/y5/empty");

	for (const std::vector<std::string> &opts :
	     {std::vector<std::string>{}, {"--quick"}, {"--json"}, {"--zero"}, {"--strict"}, {"--quiet"},
	      {"--status"}, {"--ignore-missing"}, {"--json", "--strict", "--quiet"}}) {
		std::vector<std::string> shared = {"-r", "t"}, alone = {"-r", "-j", "1", "t"};
		shared.insert(shared.begin(), opts.begin(), opts.end());
		alone.insert(alone.begin(), opts.begin(), opts.end());
		const result r = s.check(shared);
		SCOPED_TRACE(::testing::PrintToString(opts));
		EXPECT_EQ(r, s.check(alone));
		EXPECT_NE(r.status, 0);
	}
	const result plain = s.check({"-r", "t"});
	EXPECT_NE(plain.out.find("a1/f: FAILED (size)\n"), std::string::npos) << plain;
	EXPECT_NE(plain.err.find("t/y4/checksum.zura: did not verify\n"), std::string::npos) << plain;

	// With the progress line, slowed down so that it is drawn: the same
	// lines once it is taken out, and it counts what every process does
	// (a0 and x2 are walked by different processes).
	for (const std::string d : {"t/a0", "t/x2"}) {
		s.write(d + "/big", std::string(4 << 20, 'b'));
		record(d);
	}
	const std::string erase = "\r\033[K";
	auto lines = [&](const std::string &err) { // what stays on the screen
		std::string kept;
		for (std::size_t at = 0; at <= err.size();) {
			std::size_t end = err.find(erase, at);
			end = end == std::string::npos ? err.size() : end;
			const std::size_t nl = err.rfind('\n', end == 0 ? 0 : end - 1);
			if (nl != std::string::npos && nl >= at)
				kept += err.substr(at, nl + 1 - at);
			at = end + erase.size();
		}
		return kept;
	};
	const result drawn = s.check({"--progress", "-r", "t"}, faulty("big", "slow"));
	const result alone = s.check({"-r", "-j", "1", "t"});
	EXPECT_EQ(drawn.out, alone.out);
	EXPECT_EQ(drawn.status, alone.status);
	EXPECT_EQ(lines(drawn.err), alone.err) << drawn.err;
	EXPECT_NE(drawn.err.find(" of 8.0 MiB ("), std::string::npos) << drawn.err;

	// Standard output and error into one pipe: the same bytes in the same
	// order, where a message comes before more lines than standard
	// output's buffer holds (here the damage found in a checksum file of
	// 2,500 files, before their lines).
	{
		std::vector<std::string> names;
		for (int i = 0; i < 2500; i++)
			names.push_back("t/b1/" + std::string(40, 'n') + std::to_string(i));
		for (const auto &n : names)
			s.write(n, "");
		record("t/b1");
		std::ofstream(s.path("t/b1/checksum.zura"), std::ios::app) << "not a record\n";
		runopts merged;
		merged.merged = true;
		const result one_pipe = s.check({"-r", "t"}, merged);
		EXPECT_EQ(one_pipe, s.check({"-r", "-j", "1", "t"}, merged));
		EXPECT_GT(one_pipe.out.size(), std::size_t{100000});
		for (const auto &n : names)
			std::filesystem::remove(s.path(n));
	}

	// A process of the run killed: said, with how it ended, and the run
	// fails; no total. (Not under a wrapper, whose own processes would be
	// the ones found.)
	if (env_wrapper().empty()) {
		runopts kill = faulty("big", "slow");
		kill.wrapper = {"sh", "-c",
				"\"$@\" & p=$!\n"
				"while kill -0 $p 2>/dev/null; do\n"
				"  for f in /proc/[0-9]*/stat; do\n"
				"    read -r c _ _ pp _ < \"$f\" 2>/dev/null || continue\n"
				"    if [ \"$pp\" = \"$p\" ]; then kill -KILL \"$c\"; wait $p; exit $?; fi\n"
				"  done\n"
				"done\n"
				"wait $p",
				"sh"};
		const result killed = s.check({"-r", "t"}, kill);
		EXPECT_EQ(killed.status, 2) << killed;
		EXPECT_TRUE(killed.err.ends_with("viredevedaza-check: a process checking part of the tree ended early (Killed)\n"))
			<< killed;
		EXPECT_EQ(killed.err.find("total:"), std::string::npos) << killed;
	}

	// Updates, in two copies of the tree: the same messages, and the same
	// checksum files after.
	for (const char *copy : {"u1", "u2", "u3"})
		ASSERT_EQ(std::system(("cp -a " + s.path("t") + " " + s.path(copy)).c_str()), 0);
	auto contents = [&](const std::string &name) {
		std::ifstream f(s.path(name), std::ios::binary);
		return std::string(std::istreambuf_iterator<char>(f), {});
	};
	auto same_tree = [&](const std::string &a, const std::string &b) {
		for (const auto &e : std::filesystem::recursive_directory_iterator(s.path(a))) {
			if (e.path().filename() != "checksum.zura" || !e.is_regular_file())
				continue;
			const std::string rel = e.path().string().substr(s.path(a).size());
			EXPECT_EQ(contents(a + rel), contents(b + rel)) << rel;
		}
	};
	auto renamed = [](result got, const std::string &from, const std::string &to) {
		for (std::string *t : {&got.out, &got.err})
			for (std::size_t at; (at = t->find(from)) != std::string::npos;)
				t->replace(at, from.size(), to);
		return got;
	};
	const std::vector<std::string> update = {"-r", "-u", "--create", "--accept-changes"};
	auto with = [](std::vector<std::string> v, std::vector<std::string> more) {
		v.insert(v.end(), more.begin(), more.end());
		return v;
	};
	const result one = s.check(with(update, {"-j", "1", "u1"}));
	EXPECT_EQ(renamed(s.check(with(update, {"u2"})), "u2/", "u1/"), one);
	same_tree("u1", "u2");

	// Too few processes allowed for all of them: the first process's run.
	// (Valgrind 3.19 itself dies of SIGSEGV, with nothing said of the
	// program, in an update after a fork the limit refused; this runs
	// natively and under the sanitizers.)
	if (!env_wrapper().empty())
		return;
	chmod(s.dir().c_str(), 0755);
	runopts o = unprivileged(CHECKER, s.dir(), "checker");
	o.wrapper = wrapped({"prlimit", "--nproc=2", "--"});
	if (o.uid) {
		ASSERT_EQ(std::system(("chown -R 65534 " + s.path("u3")).c_str()), 0);
	}
	const result limited = s.check(with(update, {"u3"}), o);
	if (limited.status == 125 || limited.status == 126 || limited.status == 127)
		GTEST_SKIP() << "cannot run the checker as an unprivileged user here: " << limited;
	EXPECT_EQ(renamed(limited, "u3/", "u1/"), one);
	same_tree("u1", "u3");
}
