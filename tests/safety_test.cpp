// The checker run by root over trees that others can write into, on storage
// that fails: it opens nothing outside a checksum file's directory, never
// hangs on a bad page, a FIFO or a file that is no checksum file, and runs
// out of neither descriptors nor depth.
#include "tool.hpp"

#include <csignal>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>

namespace {

const std::string nine = "123456789";
const std::string nine_rec = "3421780262 9 ";

class safety : public ::testing::Test {
protected:
	scratch s;

	// Writes checksum.zura in dir (relative to the scratch directory) with
	// the writer, over every name there.
	void record(const std::string &dir = ".")
	{
		const result r = s.record(dir);
		ASSERT_EQ(r.status, 0) << r;
	}
};

std::string slurp(const std::string &path)
{
	std::ifstream f(path);
	std::stringstream b;
	b << f.rdbuf();
	return b.str();
}

// Links to a file and a FIFO outside the directory, listed and new, checked
// with the storage probe (no -j), with -j 1 and 4, under strace: no call
// opens either for reading (only O_PATH descriptors, which open nothing,
// may lead there), with openat2 and with the fallback for kernels and tools
// without it (strace makes it fail with ENOSYS). The outcome is the same.
TEST_F(safety, nothing_outside_is_opened)
{
	if (!env_wrapper().empty())
		GTEST_SKIP() << "strace would trace the wrapper (an emulator), not the tool; the plain build checks this";
	if (std::string(STRACE).empty())
		GTEST_SKIP() << "strace is not installed";
	s.mkdir("elsewhere");
	s.write("elsewhere/secret", nine);
	ASSERT_EQ(mkfifo(s.path("elsewhere/fifo").c_str(), 0644), 0);
	s.mkdir("d");
	s.write("d/f", nine);
	std::filesystem::create_symlink(s.path("elsewhere/secret"), s.path("d/abs"));
	std::filesystem::create_symlink("../elsewhere/secret", s.path("d/rel"));
	std::filesystem::create_symlink(s.path("elsewhere/fifo"), s.path("d/absfifo"));
	std::filesystem::create_symlink("../elsewhere/fifo", s.path("d/relfifo"));
	s.write("d/checksum.zura", nine_rec + "abs 10 206\n" + nine_rec + "f 10 206\n" + "0 0 absfifo 0 2767\n" +
					   nine_rec + "rel 10 206\n" + "#Veruvezav 27 30 3385\n");
	std::filesystem::create_symlink("../elsewhere/fifo", s.path("d/newfifo"));
	std::filesystem::create_symlink(s.path("elsewhere/secret"), s.path("d/newsecret"));
	// Listed names that links lead outside are not checked, and counted.
	const result want{"d/f: OK\n",
			  "viredevedaza-check: d/newfifo: not covered: symbolic link leading out of the directory\n"
			  "viredevedaza-check: d/newsecret: not covered: symbolic link leading out of the directory\n"
			  "viredevedaza-check: d/relfifo: not covered: symbolic link leading out of the directory\n"
			  "viredevedaza-check: d/checksum.zura: 3 files lead out of the directory through links and were "
			  "not checked; --allow-outside checks them\n"
			  "4 listed: 1 OK, 0 FAILED, 0 MISSING; 0 NEW\n",
			  0};
	const std::string trace = s.path("trace");
	for (const bool fallback : {false, true})
		for (const std::vector<std::string> &args :
		     {std::vector<std::string>{"d"}, {"-j", "1", "d"}, {"-j", "4", "d"}, {"-u", "d"}}) {
			SCOPED_TRACE(testing::Message() << (fallback ? "without openat2 " : "") << args[0]);
			runopts o;
			// A file per thread (-ff): no call is cut in two by another's.
			std::filesystem::remove_all(trace);
			std::filesystem::create_directory(trace);
			o.wrapper = {STRACE, "-ff", "-qq", "-y", "-o", trace + "/t", "-e", "trace=open,openat,openat2,creat"};
			if (fallback)
				o.wrapper.insert(o.wrapper.end(), {"-e", "inject=openat2:error=ENOSYS"});
			o.env = {"ASAN_OPTIONS=detect_leaks=0"};
			const result r = s.check(args, o);
			if (r.status != 0 && r.err.find("PTRACE") != std::string::npos)
				GTEST_SKIP() << "this machine does not allow ptrace: " << r.err;
			if (args[0] == "-u")
				EXPECT_EQ(r.err, want.err + "viredevedaza-check: d/checksum.zura: up to date\n");
			else
				EXPECT_EQ(r, want);
			std::size_t calls = 0;
			for (const auto &t : std::filesystem::directory_iterator(trace)) {
				std::istringstream lines(slurp(t.path()));
				for (std::string l; std::getline(lines, l);) {
					calls++;
					if (l.find("/elsewhere/") != std::string::npos && l.find("O_PATH") == std::string::npos)
						ADD_FAILURE() << "opened outside: " << l;
				}
			}
			EXPECT_GT(calls, 5u) << "no trace read";
		}
}

// A cached file with one page the storage cannot read: the pages are
// brought into a mapping without waiting for ever on that one (the kernel
// retries a MAP_POPULATE read of it without end), and the stream of reads
// that follows says why: FAILED (Input/output error); the files after it
// are checked. This machine offers no file system that fails one page of a
// cached file (no device mapper); the interposer stands in for it: the page
// cannot be read, brought in with madvise it fails as the kernel's does,
// and a mapping populated over it ends the run, as the hang it would be.
TEST_F(safety, unreadable_page_of_a_cached_file)
{
	for (const std::size_t size : {std::size_t{3} << 20, std::size_t{40} << 20}) {
		SCOPED_TRACE(size);
		if (size > (std::size_t{3} << 20) && !env_wrapper().empty())
			break;
		s.write("big", std::string(size, 'b'));
		s.write("zsmall", nine);
		std::filesystem::remove(s.path("checksum.zura"));
		record();
		for (const char *j : {"1", "2", "4"}) {
			SCOPED_TRACE(j);
			const std::string bad = std::to_string(size / 2 + 5);
			EXPECT_EQ(s.check({"-j", j}, faulty("big", "badpage:" + bad)),
				  (result{"big: FAILED (Input/output error)\nzsmall: OK\n",
					  "2 listed: 1 OK, 1 FAILED, 0 MISSING; 0 NEW\n", 1}));
		}
	}
}

} // namespace

// A FIFO named checksum.zura in a tree is reported and skipped, under -r
// and under -r -u --create, without a wait; the tree's other checksum files
// are checked. A FIFO named on the command line is still read as it comes,
// and what was found before it is out before the run waits on it.
TEST_F(safety, fifo_as_a_checksum_file)
{
	for (const char *d : {"a", "b", "c"}) {
		s.mkdir(d);
		s.write(std::string(d) + "/f", nine);
		record(d);
	}
	std::filesystem::remove(s.path("b/checksum.zura"));
	if (mkfifo(s.path("b/checksum.zura").c_str(), 0644) != 0)
		GTEST_SKIP() << "cannot make a FIFO here: " << std::strerror(errno);
	const std::string skipped = "viredevedaza-check: b/checksum.zura: skipped: not a regular file\n";
	for (const char *j : {"1", "4"}) {
		SCOPED_TRACE(j);
		EXPECT_EQ(s.check({"-r", "-j", j}),
			  (result{"a/f: OK\nc/f: OK\n",
				  "a/checksum.zura: 1 listed: 1 OK, 0 FAILED, 0 MISSING; 0 NEW\n" + skipped +
					  "c/checksum.zura: 1 listed: 1 OK, 0 FAILED, 0 MISSING; 0 NEW\n"
					  "total: 2 listed: 2 OK, 0 FAILED, 0 MISSING; 0 NEW\n"
					  "viredevedaza-check: b/checksum.zura: did not verify\n",
				  2}));
		const result u = s.check({"-r", "-u", "--create", "-j", j});
		EXPECT_EQ(u.status, 2) << u;
		EXPECT_NE(u.err.find(skipped), std::string::npos) << u;
		EXPECT_EQ(u.out, "a/f: OK\nc/f: OK\n");
	}

	// Named: read once a writer comes, and that comes only once the
	// results before it are out.
	s.mkdir("o");
	ASSERT_EQ(mkfifo(s.path("fifo").c_str(), 0644), 0);
	// A run whose FIFO gets its writer only once `seen` (a grep) holds, or
	// after 10 s; o/flag then says `flag`.
	auto writer_once = [&](const std::string &seen, const std::string &flag) {
		runopts o;
		o.stdout_path = s.path("o/out");
		o.wrapper = wrapped({"sh", "-c",
				     "(i=0; until " + seen + " 2>/dev/null || [ $i -ge 100 ]; do sleep 0.1; i=$((i+1)); done; " +
					     seen + " && echo " + flag +
					     " > o/flag; printf '#Veruvezav 0 0 0\\n' > fifo) & exec \"$@\"",
				     "sh"});
		return o;
	};
	for (const char *j : {"1", "4"}) {
		SCOPED_TRACE(j);
		const runopts o = writer_once("grep -q 'a/f: OK' o/out", "flushed");
		const result r = s.check({"-j", j, "a/checksum.zura", "fifo"}, o);
		EXPECT_EQ(r.status, 0) << r;
		EXPECT_EQ(slurp(s.path("o/out")), "a/f: OK\n"); // a FIFO read as a checksum file is never NEW
		EXPECT_EQ(slurp(s.path("o/flag")), "flushed\n") << "the results before the FIFO waited for its writer";
		std::filesystem::remove(s.path("o/flag"));
	}
	// And an update before it is made, and said, before the wait.
	for (const char *j : {"1", "4"}) {
		SCOPED_TRACE(j);
		std::filesystem::remove(s.path("a/g"));
		record("a");
		s.write("a/g", "new");
		const runopts o = writer_once("grep -q ' g ' a/checksum.zura", "updated");
		const result r = s.check({"-u", "-j", j, "a/checksum.zura", "fifo"}, o);
		EXPECT_EQ(slurp(s.path("o/out")), "a/f: OK\na/g: NEW\n");
		EXPECT_EQ(slurp(s.path("o/flag")), "updated\n") << "the update before the FIFO waited for its writer";
		EXPECT_NE(r.err.find("a/checksum.zura: updated: 1 kept, 1 added"), std::string::npos) << r;
		std::filesystem::remove(s.path("o/flag"));
	}
	// The third of three, at the default readers, where the run may have
	// loaded it ahead of the checks before it. The same, both ways.
	std::filesystem::remove(s.path("a/g"));
	record("a");
	{
		const runopts o = writer_once("grep -q 'c/f: OK' o/out", "flushed");
		const result r = s.check({"a/checksum.zura", "c/checksum.zura", "fifo"}, o);
		EXPECT_EQ(r.status, 0) << r;
		EXPECT_EQ(slurp(s.path("o/out")), "a/f: OK\nc/f: OK\n");
		EXPECT_EQ(slurp(s.path("o/flag")), "flushed\n") << "the results before the FIFO waited for its writer";
		std::filesystem::remove(s.path("o/flag"));
	}
	{
		// One file each, so that no reader starts: the caller's thread
		// loads and checks alone, with the update waiting.
		s.write("a/f", "changed!!");
		const runopts o = writer_once("grep -q ' 9 f ' a/checksum.zura", "updated");
		const result r = s.check({"-u", "--accept-changes", "a/checksum.zura", "c/checksum.zura", "fifo"}, o);
		EXPECT_EQ(slurp(s.path("o/out")), "a/f: FAILED (sample)\nc/f: OK\n");
		EXPECT_EQ(slurp(s.path("o/flag")), "updated\n") << "the update before the FIFO waited for its writer";
		EXPECT_NE(r.err.find("a/checksum.zura: updated: 0 kept, 0 added, 0 removed, 1 replaced"), std::string::npos) << r;
	}
}

// A checksum file that plainly is not one is read no further than it takes
// to tell: a sparse file of a terabyte (its first line never ends), a first
// line that is no record. Said once, status 2, and the run goes on.
TEST_F(safety, plainly_not_a_checksum_file)
{
	for (const char *d : {"a", "b", "c"}) {
		s.mkdir(d);
		s.write(std::string(d) + "/f", nine);
		record(d);
	}
	{
		std::ofstream junk(s.path("c/checksum.zura"), std::ios::binary | std::ios::trunc);
		junk << "PK\x03\x04 not a checksum file\n";
		for (int i = 0; i < 100000; i++)
			junk << nine_rec << "f 10 206\n"; // records after it are not read
	}
	if (truncate(s.path("a/checksum.zura").c_str(), 0) != 0 || truncate(s.path("a/checksum.zura").c_str(), off_t{1} << 40) != 0)
		GTEST_SKIP() << "no sparse file of 1 TiB here: " << std::strerror(errno);
	const std::string a = "viredevedaza-check: a/checksum.zura: not a checksum file (line 1: line longer than "
			      "any checksum file holds)\n";
	const std::string c = "viredevedaza-check: c/checksum.zura: not a checksum file (line 1: not a record line)\n";
	for (const char *j : {"1", "4"}) {
		SCOPED_TRACE(j);
		EXPECT_EQ(s.check({"-r", "-j", j}),
			  (result{"b/f: OK\n",
				  a + "b/checksum.zura: 1 listed: 1 OK, 0 FAILED, 0 MISSING; 0 NEW\n" + c +
					  "total: 1 listed: 1 OK, 0 FAILED, 0 MISSING; 0 NEW\n"
					  "viredevedaza-check: a/checksum.zura: did not verify\n"
					  "viredevedaza-check: c/checksum.zura: did not verify\n",
				  2}));
		EXPECT_EQ(s.check({"-u", "-j", j, "a", "b", "c"}),
			  (result{"b/f: OK\n",
				  a + "b/checksum.zura: 1 listed: 1 OK, 0 FAILED, 0 MISSING; 0 NEW\n"
				      "viredevedaza-check: b/checksum.zura: up to date\n" + c +
					  "total: 1 listed: 1 OK, 0 FAILED, 0 MISSING; 0 NEW\n",
				  2}));
	}
	EXPECT_EQ(std::filesystem::file_size(s.path("a/checksum.zura")), std::uintmax_t{1} << 40);
}

// Creates a chain of `depth` directories named `name` below dir, each also
// holding an empty directory "z" (visited after the chain below it, so that
// every level is needed again on the way back), the last holding `last`
// with `text` in it. By descriptors: the path is longer than any the system
// takes whole.
void deep_tree(const std::string &dir, int depth, const std::string &name, const std::string &last,
	       const std::string &text)
{
	int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	for (int i = 0; i < depth; i++) {
		ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
		ASSERT_EQ(mkdirat(fd, "z", 0755), 0);
		const int below = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		close(fd);
		fd = below;
		ASSERT_GE(fd, 0);
	}
	const int f = openat(fd, last.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	ASSERT_GE(f, 0);
	ASSERT_EQ(write(f, text.data(), text.size()), static_cast<ssize_t>(text.size()));
	close(f);
	close(fd);
}

// A run with few descriptors to be had (a hard limit of 200): 3,000
// checksum files without records, each let go as soon as it is out; 1,500
// empty directories under -r -u --create; a tree 3,000 deep, whose levels
// the walk opens again by name when it has let them go.
TEST_F(safety, few_descriptors)
{
	if (!env_wrapper().empty())
		GTEST_SKIP() << "the wrapper needs descriptors of its own";
	runopts o;
	o.wrapper = {"prlimit", "--nofile=200:200", "--"};
	s.mkdir("trailers");
	for (int i = 0; i < 3000; i++) {
		char d[32];
		std::snprintf(d, sizeof d, "trailers/%04d", i);
		s.mkdir(d);
		s.write(std::string(d) + "/checksum.zura", "#Veruvezav 0 0 0\n");
	}
	s.mkdir("trailers/zz");
	s.write("trailers/zz/f", nine);
	s.write("trailers/zz/checksum.zura", nine_rec + "f 10 206\n#Veruvezav 9 10 206\n");
	for (const char *j : {"1", "4", ""}) {
		SCOPED_TRACE(j);
		std::vector<std::string> args = {"-r", "--quiet", "trailers"};
		if (*j)
			args.insert(args.end(), {"-j", j});
		EXPECT_EQ(s.check(args, o), (result{"", "total: 1 listed: 1 OK, 0 FAILED, 0 MISSING; 0 NEW\n", 0}));
	}

	s.mkdir("empty");
	for (int i = 0; i < 1500; i++)
		s.mkdir("empty/" + std::to_string(i));
	EXPECT_EQ(s.check({"-r", "-u", "--create", "--quiet", "empty"}, o), (result{"", "", 0}));
	s.write("empty/999/f", nine);
	EXPECT_EQ(s.check({"-r", "-u", "--create", "--quiet", "empty"}, o),
		  (result{"",
			  "viredevedaza-check: empty/999/checksum.zura: created: 1 file\n"
			  "total: 0 listed: 0 OK, 0 FAILED, 0 MISSING; 1 NEW\n",
			  0}));

	s.mkdir("deep");
	deep_tree(s.path("deep"), 3000, "d", "checksum.zura", "#Veruvezav 0 0 0\n");
	std::string shown;
	for (int i = 0; i < 3000; i++)
		shown += "d/";
	for (const char *j : {"1", "4"}) {
		SCOPED_TRACE(j);
		const std::string counts = "0 listed: 0 OK, 0 FAILED, 0 MISSING; 0 NEW\n";
		EXPECT_EQ(s.check({"-r", "-j", j, "deep"}, o),
			  (result{"", "deep/" + shown + "checksum.zura: " + counts + "total: " + counts, 0}));
		EXPECT_EQ(s.check({"-r", "-u", "--create", "-j", j, "deep"}, o),
			  (result{"", "deep/" + shown + "checksum.zura: " + counts + "viredevedaza-check: deep/" + shown +
					      "checksum.zura: up to date\ntotal: " + counts,
				  0}));
	}
	// Nothing left behind that the scratch directory's removal cannot take:
	// its paths are too long to be named whole.
	EXPECT_EQ(std::system(("rm -rf " + s.path("deep")).c_str()), 0);
}

// A tree bound into itself: the directory met again below itself is said
// to be a file system loop and skipped, so that -r -u does not meet its own
// lock; the run's status is that of the checksum files. Needs a mount
// namespace of its own (root, or a user namespace) to bind in.
TEST_F(safety, file_system_loop)
{
	s.mkdir("t/a/loop");
	s.write("t/f", nine);
	s.write("t/checksum.zura", nine_rec + "f 10 206\n#Veruvezav 9 10 206\n");
	runopts o;
	o.wrapper = {"unshare", "-m", "--", "sh", "-c", "mount --bind t t/a/loop && exec \"$@\"", "sh"};
	for (auto &w : env_wrapper())
		o.wrapper.push_back(w);
	runopts probe = o;
	probe.wrapper.push_back("true");
	probe.argv0 = "true";
	if (const result p = s.run({}, probe); p.status != 0)
		GTEST_SKIP() << "no mount namespace to bind a tree into itself here: " << p.err;
	const std::string loop = "viredevedaza-check: t/a/loop: file system loop\n";
	for (const char *j : {"1", "4"}) {
		SCOPED_TRACE(j);
		EXPECT_EQ(s.check({"-r", "-j", j, "t"}, o),
			  (result{"t/f: OK\n", loop + "t/checksum.zura: 1 listed: 1 OK, 0 FAILED, 0 MISSING; 0 NEW\n"
						   "total: 1 listed: 1 OK, 0 FAILED, 0 MISSING; 0 NEW\n",
				  0}));
		EXPECT_EQ(s.check({"-r", "-u", "--quiet", "-j", j, "t"}, o),
			  (result{"", loop + "total: 1 listed: 1 OK, 0 FAILED, 0 MISSING; 0 NEW\n", 0}));
	}
}

// A new file that cannot be read for a reason other than its permissions
// (the storage fails) is no NEW file quietly left out: -u says it FAILED,
// records the rest, and the run's status is 1.
TEST_F(safety, new_file_the_storage_cannot_read)
{
	s.write("a", nine);
	record();
	s.write("bad", nine);
	s.write("good", nine);
	for (const char *j : {"1", "4"}) {
		SCOPED_TRACE(j);
		s.write("checksum.zura", nine_rec + "a 10 206\n#Veruvezav 9 10 206\n");
		EXPECT_EQ(s.check({"-u", "-j", j}, faulty("bad", "eio")),
			  (result{"a: OK\nbad: FAILED (Input/output error)\ngood: NEW\n",
				  "1 listed: 1 OK, 1 FAILED, 0 MISSING; 1 NEW\n"
				  "viredevedaza-check: checksum.zura: updated: 1 kept, 1 added, 0 removed, 0 replaced\n",
				  1}));
		EXPECT_EQ(slurp(s.path("checksum.zura")), nine_rec + "a 10 206\n" + nine_rec + "good 10 206\n"
							  "#Veruvezav 18 20 412\n");
	}
}
