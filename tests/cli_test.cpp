// End-to-end tests of the built tool.
#include "tool.hpp"

#include <gtest/gtest.h>
#include <string>
#include <cstring>
#include <csignal>
#include <fstream>
#include <iterator>
#include <sys/stat.h>

namespace {

const std::string banner = "viredevedaza 1.0 -- Written by the viredevedaza developers; MIT licence.\n";
const std::string nine = "123456789";

std::string processing(const std::vector<std::string> &names)
{
	std::string s;
	for (const auto &n : names)
		s += "Processing " + n + " ..\n";
	return s;
}

void make_sized(const std::string &path, off_t size)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(ftruncate(fd, size), 0);
	close(fd);
}

class cli : public ::testing::Test {
protected:
	scratch s;
};

// The worked example: a nine-byte file and an empty one, in both modes.
TEST_F(cli, worked_example_normal_and_quiet)
{
	s.write("a.bin", nine);
	s.write("e", "");
	const std::string out = "3421780262 9 a.bin 10 206\n"
				"0 0 e 0 2767\n"
				"#Veruvezav 9 10 2973\n";
	EXPECT_EQ(s.run({"a.bin", "e"}),
		  (result{out, banner + processing({"a.bin", "e"}) + "2 files processed.\n", 0}));
	EXPECT_EQ(s.run({"-q", "a.bin", "e"}), (result{out, "", 0}));
}

// A run with nothing to do says how to get help, even when asked to be quiet.
TEST_F(cli, no_file_argument)
{
	const result want{"", banner + "Try 'viredevedaza -h'.\n", 1};
	EXPECT_EQ(s.run({}), want);
	EXPECT_EQ(s.run({"-q"}), want);
}

// Record values of small files whose sample windows are worked out by hand.
TEST_F(cli, record_values)
{
	struct {
		const char *name;
		std::string bytes;
		const char *line;
	} cases[] = {
		{"ABCDE", "ABCDE", "1926437589 5 ABCDE 6 270"},	     // window BCDE
		{"ff", "\xff", "4278190080 1 ff 1 255"},	     // whole file
		{"1234", std::string("\1\2\3\4"), "3057449933 4 1234 4 10"}, // whole file
		// 1804289383 % 37 is 34: the window is held to the last four bytes, XYZa
		{"37", "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZa", "2796116076 37 37 70 364"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		s.write(c.name, c.bytes);
		auto r = s.run({"-q", c.name});
		EXPECT_EQ(r.out.substr(0, r.out.find('\n')), c.line);
		EXPECT_EQ(r.status, 0);
	}
}

// Names are written as given, a name given twice counts twice, and files that
// report size 0 are recorded without being read (/dev/zero would never end).
TEST_F(cli, names_repeats_and_empty_devices)
{
	std::filesystem::create_directory(s.path("sub"));
	s.write("sub/x", nine);
	s.write("e1", "");
	auto r = s.run({"-q", "sub/x", "sub/x", "/dev/null", "/dev/zero", "e1"});
	EXPECT_EQ(r, (result{"3421780262 9 sub/x 10 206\n"
			     "3421780262 9 sub/x 10 206\n"
			     "0 0 /dev/null 0 2767\n"
			     "0 0 /dev/zero 0 2767\n"
			     "0 0 e1 0 2767\n"
			     "#Veruvezav 18 20 8713\n",
			     "", 0}));
}

// Only a leading "-q" is an option; everything else is a file name.
TEST_F(cli, option_like_names_are_files)
{
	s.write("-", nine);
	s.write("-x", nine);
	auto r = s.run({"-q", "-", "-x"});
	EXPECT_EQ(r.out, "3421780262 9 - 10 206\n3421780262 9 -x 10 206\n#Veruvezav 18 20 412\n");
	EXPECT_EQ(r.status, 0);

	EXPECT_EQ(s.run({"-q", "-q", "-"}),
		  (result{"", "viredevedaza: -q: No such file or directory\n", 1}));
}

// A file that cannot be opened ends the run at once: records so far stay, no
// trailer, no count; error lines start with the name the tool was called by.
TEST_F(cli, missing_file_is_fatal)
{
	s.write("a", nine);
	s.write("b", "ABCDE");
	const std::string out = "3421780262 9 a 10 206\n1926437589 5 b 6 270\n";
	EXPECT_EQ(s.run({"a", "b", "nope", "a"}),
		  (result{out,
			  banner + processing({"a", "b", "nope"}) +
				  "viredevedaza: nope: No such file or directory\n",
			  1}));

	std::filesystem::create_symlink(TOOL, s.path("other"));
	runopts o;
	o.argv0 = s.path("other");
	EXPECT_EQ(s.run({"-q", "a", "b", "nope"}, o),
		  (result{out, "other: nope: No such file or directory\n", 1}));
}

// Sizes are 32-bit: 2 GiB and more is refused right after the open (a sparse
// file, never read). Below that, the size-derived fields of huge files come
// from files that report a size and deliver nothing (CRC 0, window bytes 0):
// keys print negative past 2^31, and the totals wrap modulo 2^32.
TEST_F(cli, large_files)
{
	make_sized(s.path("big"), off_t{1} << 31);
	s.write("a", nine);
	EXPECT_EQ(s.run({"a", "big", "a"}),
		  (result{"3421780262 9 a 10 206\n",
			  banner + processing({"a", "big"}) +
				  "viredevedaza: big: Value too large for defined data type\n",
			  1}));

	s.write("h", "");
	struct {
		const char *size;
		std::string out;
	} cases[] = {
		{"1804289383", "0 1804289383 h 1804289383 0\n0 1804289383 h 1804289383 0\n0 1804289383 h 1804289383 0\n"
			       "#Veruvezav 1117900853 1117900853 0\n"},
		{"1804289384", "0 1804289384 h -686388532 0\n0 1804289384 h -686388532 0\n0 1804289384 h -686388532 0\n"
			       "#Veruvezav 1117900856 -2059165596 0\n"},
		{"2147483647", "0 2147483647 h -343194266 0\n0 2147483647 h -343194266 0\n0 2147483647 h -343194266 0\n"
			       "#Veruvezav 2147483645 -1029582798 0\n"},
		{"2147483648", ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.size);
		const result r = s.run({"-q", "h", "h", "h"}, faulty("h", std::string("size:") + c.size));
		if (c.out.empty())
			EXPECT_EQ(r, (result{"", "viredevedaza: h: Value too large for defined data type\n", 1}));
		else
			EXPECT_EQ(r, (result{c.out, "", 0}));
	}
}

// A read interrupted by a signal is tried again, in the CRC pass and in the
// window's read alike.
TEST_F(cli, interrupted_reads_are_retried)
{
	s.write("a", nine);
	EXPECT_EQ(s.run({"-q", "a"}, faulty("a", "eintr")),
		  (result{"3421780262 9 a 10 206\n#Veruvezav 9 10 206\n", "", 0}));
}

// A FIFO without a writer would block a plain open forever. It reports size
// 0, so it gets the empty-file record, as it does with a writer.
TEST_F(cli, fifo_without_writer)
{
	if (mkfifo(s.path("p").c_str(), 0644) != 0)
		GTEST_SKIP() << "cannot make a FIFO here: " << std::strerror(errno);
	s.write("a", nine);
	runopts o;
	o.wrapper = wrapped({"timeout", "20"});
	EXPECT_EQ(s.run({"-q", "p", "a"}, o),
		  (result{"0 0 p 0 2767\n3421780262 9 a 10 206\n#Veruvezav 9 10 2973\n", "", 0}));
}

// A read that fails is fatal, in the CRC pass or in the sample window.
TEST_F(cli, read_errors_are_fatal)
{
	s.write("a", nine);
	s.write("b", "ABCDE");
	for (const char *mode : {"eio", "eio-pread"}) {
		SCOPED_TRACE(mode);
		EXPECT_EQ(s.run({"a", "b", "a"}, faulty("b", mode)),
			  (result{"3421780262 9 a 10 206\n",
				  banner + processing({"a", "b"}) +
					  "viredevedaza: b: Input/output error\n",
				  1}));
	}
}

// A file that delivers fewer bytes than its status reports is no error: the
// CRC covers what was read, the size and key come from the status, and
// window bytes past the end count as 0.
TEST_F(cli, short_file_is_recorded_as_read)
{
	s.write("a", nine);
	// Window "2345" still arrives whole; with three bytes, only "23" of it.
	EXPECT_EQ(s.run({"-q", "a"}, faulty("a", "short:5")),
		  (result{"3421846044 9 a 10 206\n#Veruvezav 9 10 206\n", "", 0}));
	EXPECT_EQ(s.run({"-q", "a"}, faulty("a", "short:3")),
		  (result{"2286445522 9 a 10 101\n#Veruvezav 9 10 101\n", "", 0}));
}

// A failed close is a warning: the record stands and the run goes on.
TEST_F(cli, close_failure_warns)
{
	s.write("a", nine);
	s.write("b", "ABCDE");
	EXPECT_EQ(s.run({"-q", "a", "b"}, faulty("a", "eio-close")),
		  (result{"3421780262 9 a 10 206\n1926437589 5 b 6 270\n#Veruvezav 14 16 476\n",
			  "viredevedaza: a: Input/output error\n", 0}));
}

// A checksum file that cannot be written in full is an error, never success.
TEST_F(cli, write_errors_are_fatal)
{
	s.write("a", nine);
	runopts full;
	full.stdout_path = "/dev/full";
	EXPECT_EQ(s.run({"a"}, full),
		  (result{"", banner + processing({"a"}) +
				      "viredevedaza: write error: No space left on device\n",
			  1}));

	runopts closed;
	closed.close_stdout = true;
	EXPECT_EQ(s.run({"-q", "a"}, closed),
		  (result{"", "viredevedaza: write error: Bad file descriptor\n", 1}));
	// Started with its other standard descriptors closed as well, the
	// writer fails the same way; with only those closed, it works as ever.
	closed.close_stdin = closed.close_stderr = true;
	EXPECT_EQ(s.run({"-q", "a"}, closed), (result{"", "", 1}));
	runopts others;
	others.close_stdin = others.close_stderr = true;
	EXPECT_EQ(s.run({"a"}, others), (result{"3421780262 9 a 10 206\n#Veruvezav 9 10 206\n", "", 0}));

	// Enough lines to fill the output buffer mid-run: the error comes then,
	// and the run stops there.
	std::vector<std::string> many(2000, "a");
	many.insert(many.begin(), "-q");
	EXPECT_EQ(s.run(many, full), (result{"", "viredevedaza: write error: No space left on device\n", 1}));

	// Everything written, and the error comes only when the output is
	// closed (as on some network file systems): still a failed run.
	runopts at_close = faulty("none", "none");
	at_close.env.push_back("FAULTREAD_CLOSE_STDOUT=1");
	EXPECT_EQ(s.run({"a"}, at_close),
		  (result{"3421780262 9 a 10 206\n#Veruvezav 9 10 206\n",
			  banner + processing({"a"}) + "viredevedaza: write error: Input/output error\n", 1}));
}

// Interrupted, the writer keeps the records it finished: standard output
// goes out after a record once a second has passed since it last did, so
// after a file that took that long to read. Only the last moment's records
// (here c's) are lost. The records are the bytes an uninterrupted run
// writes.
TEST_F(cli, interrupted_run_keeps_finished_records)
{
	s.write("a", nine);
	s.write("b", "ABCDE");
	s.write("c", "c");
	s.write("slow", std::string(3 << 20, 's')); // 96 reads of 20 ms
	const result whole = s.run({"-q", "a", "b", "slow"});
	ASSERT_EQ(whole.status, 0) << whole;
	const std::string records = whole.out.substr(0, whole.out.find("#Veruvezav"));
	// A second run reads slow again after c, and is stopped as soon as
	// anything has reached its checksum file (or after 20 s).
	const std::string out = s.path("checksum.zura");
	runopts o = faulty("slow", "slow");
	o.wrapper = wrapped({"sh", "-c",
			     "\"$@\" > \"$0\" & pid=$!; i=0; "
			     "while [ ! -s \"$0\" ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i + 1)); done; "
			     "kill -TERM $pid; wait $pid",
			     out});
	const result r = s.run({"-q", "a", "b", "slow", "c", "slow"}, o);
	EXPECT_EQ(r.status, 128 + SIGTERM) << r;
	std::ifstream f(out, std::ios::binary);
	EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), records);
}

} // namespace

namespace {

const std::string help = "\n"
			 "viredevedaza 1.0 -- Calculates checksum.zura files.\n"
			 "\n"
			 "Written by the viredevedaza developers; MIT licence.\n"
			 "\n"
			 "Usage: viredevedaza [-q] <file1> [<file2> ...]\n"
			 "\n"
			 "Computes the checksums of the files given on the command line and\n"
			 "outputs a checksum.zura file on stdout.\n"
			 "\n"
			 "Files matching \"checksum.zura\", \"*.pat\" and \"*~\", as well as\n"
			 "directories, are ignored.\n"
			 "\n"
			 "Therefore, 'viredevedaza * > checksum.zura' creates and updates\n"
			 "the checksum file.\n"
			 "\n"
			 "The -q flag (as the first argument) enables quiet operation.\n"
			 "\n"
			 "The programme returns 0 on success and 1 on errors.\n"
			 "\n"
			 "This is free software under the MIT licence: you may use, copy,\n"
			 "modify and share it. It comes with no warranty. The full terms\n"
			 "come with every copy.\n"
			 "\n";

// Skipped names leave no record and count in no total; only normal mode
// says so. Names are matched as strings, directories through links too.
TEST_F(cli, skipped_arguments)
{
	namespace fs = std::filesystem;
	for (const char *f : {"checksum.zura", "checksum.zura~", "x.pat", "Checksum.zura",
			      "image.PAT", "image.pat.gz", "imagepat", "pat"})
		s.write(f, nine);
	fs::create_directory(s.path("sub"));
	fs::create_directory(s.path("old~"));
	fs::create_directory_symlink("sub", s.path("tosub"));
	const std::vector<std::string> args = {
		"checksum.zura", "./checksum.zura", "checksum.zura~", "x.pat",	 "sub/gone.pat", "Checksum.zura",
		"image.PAT",	 "image.pat.gz",    "imagepat",	      "pat",	 "sub",		 "tosub",
		".",		 "..",		    "old~",	      "~"};
	const std::string out = "3421780262 9 ./checksum.zura 10 206\n"
				"3421780262 9 Checksum.zura 10 206\n"
				"3421780262 9 image.PAT 10 206\n"
				"3421780262 9 image.pat.gz 10 206\n"
				"3421780262 9 imagepat 10 206\n"
				"3421780262 9 pat 10 206\n"
				"#Veruvezav 54 60 1236\n";
	const std::string err = banner +
				"Ignoring checksum.zura.\n"
				"Processing ./checksum.zura ..\n"
				"Ignoring checksum.zura~.\n"
				"Ignoring x.pat.\n"
				"Ignoring sub/gone.pat.\n"
				"Processing Checksum.zura ..\n"
				"Processing image.PAT ..\n"
				"Processing image.pat.gz ..\n"
				"Processing imagepat ..\n"
				"Processing pat ..\n"
				"Ignoring sub.\n"
				"Ignoring tosub.\n"
				"Ignoring ..\n"
				"Ignoring ...\n"
				"Ignoring old~.\n"
				"Ignoring ~.\n"
				"6 files processed.\n";
	EXPECT_EQ(s.run(args), (result{out, err, 0}));

	std::vector<std::string> quiet = args;
	quiet.insert(quiet.begin(), "-q");
	EXPECT_EQ(s.run(quiet), (result{out, "", 0}));
}

// A run where everything is skipped still writes its (empty) totals.
TEST_F(cli, everything_skipped)
{
	EXPECT_EQ(s.run({".", "a.pat", "checksum.zura"}),
		  (result{"#Veruvezav 0 0 0\n",
			  banner + "Ignoring ..\nIgnoring a.pat.\nIgnoring checksum.zura.\n0 files processed.\n", 0}));
}

// What is neither skipped nor openable ends the run at the open.
TEST_F(cli, unopenable_names_are_fatal)
{
	std::filesystem::create_symlink("missing", s.path("dangling"));
	EXPECT_EQ(s.run({"-q", "dangling"}),
		  (result{"", "viredevedaza: dangling: No such file or directory\n", 1}));
	EXPECT_EQ(s.run({"-q", ""}), (result{"", "viredevedaza: : No such file or directory\n", 1}));
}

// "-h" at the first file position answers with the help text alone, and
// nothing after it is looked at; anywhere else it is a file name.
TEST_F(cli, help)
{
	const result want{"", help, 1};
	for (const std::vector<std::string> &args :
	     {std::vector<std::string>{"-h"}, {"-q", "-h"}, {"-h", "a", "b"}, {"-q", "-h", "nope"}, {"-h", "-q"}}) {
		SCOPED_TRACE(args.size());
		EXPECT_EQ(s.run(args), want);
	}

	s.write("a", nine);
	EXPECT_EQ(s.run({"a", "-h"}),
		  (result{"3421780262 9 a 10 206\n",
			  banner + processing({"a", "-h"}) + "viredevedaza: -h: No such file or directory\n", 1}));
	s.write("-hx", nine);
	s.write("-help", nine);
	EXPECT_EQ(s.run({"-q", "-hx", "-help"}).out,
		  "3421780262 9 -hx 10 206\n3421780262 9 -help 10 206\n#Veruvezav 18 20 412\n");
}

} // namespace
