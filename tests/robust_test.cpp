// What the tool promises about the system it runs on, checked from outside:
// the system calls it makes, the memory it keeps, and odd inputs end to end.
#include "tool.hpp"

#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/types.h>

namespace {

const std::string nine = "123456789";

class robust : public ::testing::Test {
protected:
	scratch s;
};

struct call {
	std::string name, args;
	long ret;
};

// Calls from an strace log, one per line ("PID name(args) = ret ...").
std::vector<call> parse_trace(const std::string &path)
{
	std::ifstream f(path);
	std::vector<call> calls;
	for (std::string l; std::getline(f, l);) {
		std::size_t i = l.find_first_not_of("0123456789 ");
		std::size_t open = l.find('(', i), eq = l.rfind(" = "), close = l.rfind(')', eq);
		if (i == std::string::npos || open == std::string::npos || eq == std::string::npos ||
		    close == std::string::npos || close < open)
			continue; // signals, exits, unfinished calls
		const std::string ret = l.substr(eq + 3, l.find(' ', eq + 3) - eq - 3);
		calls.push_back({l.substr(i, open - i), l.substr(open + 1, close - open - 1),
				 ret == "?" ? 0 : std::stol(ret)});
	}
	return calls;
}

// The path of an open call: the first quoted argument.
std::string quoted(const std::string &args)
{
	auto a = args.find('"'), b = args.find('"', a + 1);
	return a == std::string::npos ? "" : args.substr(a + 1, b - a - 1);
}

// The flags of an open call: the field after the path.
std::string open_flags(const std::string &args)
{
	auto a = args.find("\", ");
	if (a == std::string::npos)
		return "";
	a += 3;
	return args.substr(a, args.find(", ", a) - a);
}

long first_int(const std::string &args)
{
	return std::stol(args);
}

// From the trace of a run over files, an empty file, a directory, a link to
// one, skipped names and a device: the tool opens only for reading, writes
// only its two output streams, never reads standard input, holds one
// argument open at a time and closes each directory it tests before going on.
TEST_F(robust, syscall_contract)
{
	s.write("a", nine);
	s.write("b", std::string(100000, 'b'));
	s.write("e", "");
	s.write("x.pat", nine);
	s.write("checksum.zura", nine);
	std::filesystem::create_directory(s.path("sub"));
	std::filesystem::create_directory_symlink("sub", s.path("tosub"));
	const std::vector<std::string> args = {"a", "e", "sub", "tosub", "x.pat", "b", "/dev/null", "checksum.zura", "a"};
	if (!env_wrapper().empty())
		GTEST_SKIP() << "strace would trace the wrapper (an emulator), not the tool; the plain build checks this";
	if (std::string(STRACE).empty())
		GTEST_SKIP() << "strace is not installed";
	const std::string trace = s.path("trace");
	runopts o;
	o.wrapper = {STRACE, "-f", "-qq", "-s", "4096", "-o", trace, "-e", "trace=%file,%desc"};
	o.env = {"ASAN_OPTIONS=detect_leaks=0"}; // the leak checker cannot run under ptrace
	const result r = s.run(args, o);
	if (r.status != 0 && r.err.find("PTRACE") != std::string::npos)
		GTEST_SKIP() << "this machine does not allow ptrace: " << r.err;
	ASSERT_EQ(r.status, 0) << r;
	EXPECT_EQ(r.out, "3421780262 9 a 10 206\n0 0 e 0 2767\n"
			 "4149198040 100000 b 189383 392\n0 0 /dev/null 0 2767\n3421780262 9 a 10 206\n"
			 "#Veruvezav 100018 189403 6338\n");

	const auto calls = parse_trace(trace);
	ASSERT_GT(calls.size(), 20u) << "no trace read from " << trace;
	const std::set<std::string> named(args.begin(), args.end());
	const std::set<std::string> writes = {"write", "pwrite64", "writev", "pwritev", "pwritev2",
					      "sendfile", "splice", "copy_file_range", "tee", "vmsplice"};
	const std::set<std::string> reads = {"read", "pread64", "readv", "preadv", "preadv2"};
	const std::set<std::string> changes = {"creat", "mkdir", "mkdirat", "unlink", "unlinkat", "rename",
					       "renameat", "renameat2", "link", "linkat", "symlink", "symlinkat",
					       "truncate", "ftruncate", "chmod", "fchmod", "fchmodat", "chown",
					       "fchown", "fchownat", "lchown", "utimensat", "mknod", "mknodat",
					       "setxattr", "fsetxattr", "removexattr", "fallocate"};
	std::set<long> open_args; // descriptors of named arguments now open
	long dir_probe = -1;	  // a directory test's descriptor not yet closed
	int arg_opens = 0, dir_tests = 0, out_writes = 0;
	for (const auto &c : calls) {
		SCOPED_TRACE(c.name + "(" + c.args + ") = " + std::to_string(c.ret));
		EXPECT_FALSE(changes.count(c.name)) << "changes the file system";
		if (writes.count(c.name)) {
			EXPECT_TRUE(first_int(c.args) == 1 || first_int(c.args) == 2) << "writes elsewhere";
			// Standard output goes out in whole records: after a record
			// that comes a second or more after the last write, and at the
			// end.
			if (first_int(c.args) == 1) {
				out_writes++;
				EXPECT_NE(c.args.find("\\n\", "), std::string::npos) << "writes part of a line";
			}
		}
		if (reads.count(c.name)) {
			EXPECT_NE(first_int(c.args), 0) << "reads standard input";
		}
		const bool is_open = c.name == "open" || c.name == "openat" || c.name == "openat2";
		if (is_open) {
			std::set<std::string> flags;
			std::istringstream fs(open_flags(c.args));
			for (std::string f; std::getline(fs, f, '|');)
				flags.insert(f);
			for (const char *flag : {"O_WRONLY", "O_RDWR", "O_CREAT", "O_TRUNC", "O_APPEND", "O_TMPFILE"})
				EXPECT_FALSE(flags.count(flag)) << "opens with " << flag;
			EXPECT_TRUE(flags.count("O_RDONLY"));
		}
		// Nothing is looked up by name while a tested directory is open.
		if (dir_probe >= 0 && (is_open || c.name.find("stat") != std::string::npos) &&
		    c.args.find('"') != std::string::npos && quoted(c.args) != "")
			ADD_FAILURE() << "directory test's descriptor " << dir_probe << " still open";
		if (is_open && named.count(quoted(c.args))) {
			if (c.args.find("O_DIRECTORY") != std::string::npos) {
				dir_tests++;
				if (c.ret >= 0)
					dir_probe = c.ret;
			} else {
				arg_opens++;
				EXPECT_EQ(open_flags(c.args), "O_RDONLY|O_NONBLOCK") << "open takes other flags";
				if (c.ret >= 0)
					open_args.insert(c.ret);
				EXPECT_LE(open_args.size(), 1u) << "two arguments open at once";
			}
		}
		if (c.name == "close") {
			open_args.erase(first_int(c.args));
			if (first_int(c.args) == dir_probe)
				dir_probe = -1;
		}
	}
	EXPECT_EQ(dir_tests, 7);  // every argument but the two skipped by name
	EXPECT_EQ(arg_opens, 5);  // a, e, b, /dev/null, a
	EXPECT_EQ(out_writes, 1); // everything at the end of a run this quick
	EXPECT_TRUE(open_args.empty());
	EXPECT_EQ(dir_probe, -1);
}

// Without -u the checker is read-only: over a directory with every kind of
// line (and with files to be new, gone and changed), it opens nothing for
// writing and changes nothing in the file system.
TEST_F(robust, checker_is_read_only)
{
	if (std::string(STRACE).empty())
		GTEST_SKIP() << "strace is not installed";
	s.write("a", nine);
	s.write("gone", "x");
	s.write("changed", "1");
	s.mkdir("d");
	s.write("d/f", "f");
	runopts w;
	w.stdout_path = s.path("checksum.zura");
	ASSERT_EQ(s.run({"-q", "a", "gone", "changed"}, w).status, 0);
	w.stdout_path = s.path("d/checksum.zura");
	w.wrapper = {"sh", "-c", "cd d && exec \"$@\"", "sh"};
	ASSERT_EQ(s.run({"-q", "f"}, w).status, 0);
	std::filesystem::remove(s.path("gone"));
	s.write("changed", "2");
	s.write("new", "n");
	const std::string trace = s.path("trace");
	runopts o;
	o.argv0 = CHECKER;
	o.wrapper = {STRACE, "-f", "-qq", "-s", "4096", "-o", trace, "-e", "trace=%file,%desc"};
	o.env = {"ASAN_OPTIONS=detect_leaks=0"};
	for (const std::vector<std::string> &args : {std::vector<std::string>{"-j", "1"}, {"-r", "-j", "4"}, {"--quick"}}) {
		const result r = s.run(args, o);
		if (r.status != 1 && r.err.find("PTRACE") != std::string::npos)
			GTEST_SKIP() << "this machine does not allow ptrace: " << r.err;
		ASSERT_EQ(r.status, 1) << r;
		const auto calls = parse_trace(trace);
		ASSERT_GT(calls.size(), 10u);
		const std::set<std::string> changes = {"creat", "mkdir", "mkdirat", "unlink", "unlinkat", "rename",
						       "renameat", "renameat2", "link", "linkat", "symlink", "symlinkat",
						       "truncate", "ftruncate", "chmod", "fchmod", "fchmodat", "chown",
						       "fchown", "fchownat", "utimensat", "mknod", "mknodat", "fallocate",
						       "flock"};
		// (Writes are not looked at: a file opened read-only cannot be
		// written, and a sanitizer's runtime writes to pipes of its own.)
		int opens = 0;
		for (const auto &c : calls) {
			SCOPED_TRACE(c.name + "(" + c.args + ")");
			EXPECT_FALSE(changes.count(c.name));
			if (c.name == "open" || c.name == "openat" || c.name == "openat2") {
				opens++;
				for (const char *flag : {"O_WRONLY", "O_RDWR", "O_CREAT", "O_TRUNC", "O_APPEND", "O_TMPFILE"})
					EXPECT_EQ(c.args.find(flag), std::string::npos);
			}
		}
		EXPECT_GT(opens, 5); // the trace saw the files opened
	}
}

// The tool keeps nothing per file: a run over 20,000 files peaks at the size
// of a run over 10, give or take the longer command line itself.
TEST_F(robust, memory_does_not_grow_with_files)
{
#ifdef TOOL_SANITIZED
	GTEST_SKIP() << "the sanitizer runtime's own memory would be measured; the plain build checks this";
#endif
	if (!env_wrapper().empty())
		GTEST_SKIP() << "the wrapper's (an emulator's) own memory would be measured; the plain build checks this";
	std::vector<std::string> few = {"-q"}, many = {"-q"};
	std::size_t argbytes = 0;
	for (int i = 0; i < 20000; i++) {
		char name[16];
		std::snprintf(name, sizeof name, "f%05d", i);
		s.write(name, std::string(static_cast<std::size_t>(i % 97), 'x'));
		many.push_back(name);
		argbytes += sizeof(char *) + std::strlen(name) + 1;
		if (i < 10)
			few.push_back(name);
	}
	const result r10 = s.run(few), r20k = s.run(many);
	ASSERT_EQ(r10.status, 0) << r10;
	ASSERT_EQ(r20k.status, 0) << r20k.err;
	const long margin_kb = static_cast<long>(argbytes / 1024) + 512;
	EXPECT_LE(r20k.maxrss_kb, r10.maxrss_kb + margin_kb)
		<< "10 files: " << r10.maxrss_kb << " KiB, 20,000 files: " << r20k.maxrss_kb << " KiB";
}

// Names the system cannot take end the run like any failed open.
TEST_F(robust, overlong_names)
{
	const std::string longname(300, 'n');
	std::string deep;
	for (int i = 0; i < 2100; i++)
		deep += "d/";
	deep += "f";
	for (const auto &name : {longname, deep}) {
		SCOPED_TRACE(name.size());
		EXPECT_EQ(s.run({"-q", name}), (result{"", "viredevedaza: " + name + ": File name too long\n", 1}));
	}
}

// Names are bytes: bytes that are not UTF-8, control bytes and spaces go out
// unchanged. A name the checksum file cannot hold (a line feed; a carriage
// return at the end, which CR LF line ends lose) stops the run before its
// record, with no trailer, so no checksum file that cannot be read back is
// ever taken for complete.
TEST_F(robust, names_are_written_unchanged)
{
	// A carriage return inside a name survives CR LF line ends: only one
	// at the end is lost.
	const std::string raw = "\xff\xfe\x80.bin", sp = " lead and trail ", esc = "e\x1b[2Kx", cr = "mid\rcr";
	for (const auto &n : {raw, sp, esc, cr})
		s.write(n, nine);
	EXPECT_EQ(s.run({"-q", raw, sp, esc, cr}),
		  (result{"3421780262 9 " + raw + " 10 206\n3421780262 9 " + sp + " 10 206\n3421780262 9 " + esc +
				  " 10 206\n3421780262 9 " + cr + " 10 206\n#Veruvezav 36 40 824\n",
			  "", 0}));
	struct {
		std::string name, err;
	} cases[] = {
		{"line\nfeed", "line\\nfeed: a name with a line feed cannot be recorded"},
		{"cr\r", "cr\\r: a name ending in a carriage return cannot be recorded"},
		{"\n", "\\n: a name with a line feed cannot be recorded"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.err);
		s.write(c.name, nine);
		EXPECT_EQ(s.run({"-q", raw, c.name, sp}),
			  (result{"3421780262 9 " + raw + " 10 206\n", "viredevedaza: " + c.err + "\n", 1}));
	}
}

// A file that changes between the size query and the reads is recorded as
// read: the CRC covers the bytes delivered, size and key come from the status,
// and window bytes that are gone count as 0.
TEST_F(robust, file_changes_while_read)
{
	s.write("a", nine);
	// Grown to "123456789XYZ": CRC of all twelve bytes, size 9, window "2345".
	EXPECT_EQ(s.run({"-q", "a"}, faulty("a", "grow:XYZ")),
		  (result{"4122835403 9 a 10 206\n#Veruvezav 9 10 206\n", "", 0}));
	// Cut to "123": CRC of those, window "23" and two bytes gone.
	s.write("a", nine);
	EXPECT_EQ(s.run({"-q", "a"}, faulty("a", "truncate:3")),
		  (result{"2286445522 9 a 10 101\n#Veruvezav 9 10 101\n", "", 0}));
}

// A file the user may not read stops the run with the system's reason.
TEST_F(robust, unreadable_file)
{
	s.write("a", nine);
	s.write("secret", nine);
	chmod(s.path("secret").c_str(), 0);
	chmod(s.dir().c_str(), 0755);
	const result r = s.run({"-q", "a", "secret"}, unprivileged(TOOL, s.dir(), "viredevedaza"));
	if (r.status == 125 || r.status == 127)
		GTEST_SKIP() << "cannot run the tool as an unprivileged user here";
	if (r.status == 0)
		GTEST_SKIP() << "this user reads files whatever their mode";
	EXPECT_EQ(r, (result{"3421780262 9 a 10 206\n", "viredevedaza: secret: Permission denied\n", 1}));
}

// A FIFO reports size 0: once a writer has opened and closed it, it gets the
// empty-file values without being read. A timeout keeps a hang from CI.
TEST_F(robust, fifo_with_a_writer)
{
	ASSERT_EQ(mkfifo(s.path("p").c_str(), 0644), 0);
	pid_t writer = fork();
	if (writer == 0) {
		int fd = open(s.path("p").c_str(), O_WRONLY);
		_exit(fd >= 0 && close(fd) == 0 ? 0 : 1);
	}
	runopts o;
	o.wrapper = wrapped({"timeout", "20"});
	const result r = s.run({"-q", "p"}, o);
	kill(writer, SIGKILL);
	int st = 0;
	waitpid(writer, &st, 0);
	EXPECT_EQ(r, (result{"0 0 p 0 2767\n#Veruvezav 0 0 2767\n", "", 0}));
}

} // namespace
