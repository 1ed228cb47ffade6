// End-to-end tests of keeping checksum files current (-u): what is added,
// dropped, replaced or refused, that the result is what the writer prints
// for the same names, and that no failure ever loses the old file.
#include "tool.hpp"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

namespace {

const std::string nine = "123456789";

class update : public ::testing::Test {
protected:
	scratch s;

	std::string read(const std::string &name) const
	{
		std::ifstream f(s.path(name), std::ios::binary);
		return {std::istreambuf_iterator<char>(f), {}};
	}

	// What the writer prints for these names, run in dir.
	std::string writer(const std::vector<std::string> &names, const std::string &dir = ".") const
	{
		std::vector<std::string> args = {"-q"};
		args.insert(args.end(), names.begin(), names.end());
		runopts o;
		o.wrapper = wrapped({"sh", "-c", "cd \"$0\" && exec \"$@\"", s.path(dir)});
		const result r = s.run(args, o);
		EXPECT_EQ(r.status, 0) << r;
		return r.out;
	}

	// Files in dir, other than the checksum file's own and hidden ones.
	std::vector<std::string> listing(const std::string &dir = ".") const
	{
		std::vector<std::string> names;
		for (const auto &e : std::filesystem::directory_iterator(s.path(dir)))
			names.push_back(e.path().filename().string());
		std::sort(names.begin(), names.end());
		return names;
	}

	struct stat status(const std::string &name) const
	{
		struct stat st {};
		EXPECT_EQ(stat(s.path(name).c_str(), &st), 0) << name;
		return st;
	}
};

bool same_file(const struct stat &a, const struct stat &b)
{
	return a.st_ino == b.st_ino && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
	       a.st_size == b.st_size;
}

// Files added and removed: listed lines stay in their places, new ones come
// after them, gone ones are dropped; the old file is kept as NAME~. With
// nothing to change the file is not touched at all.
TEST_F(update, adds_and_drops)
{
	s.write("b", nine);
	s.write("d", "dddd");
	s.write("z", "");
	s.write("checksum.zura", writer({"z", "d", "b"}));
	const std::string before = read("checksum.zura");
	s.write("a", "new a");
	s.write("c", "new c");
	std::filesystem::remove(s.path("d"));
	EXPECT_EQ(s.check({"-u"}), (result{"z: OK\nd: MISSING\nb: OK\na: NEW\nc: NEW\n",
					   "3 listed: 2 OK, 0 FAILED, 1 MISSING; 2 NEW\n"
					   "viredevedaza-check: checksum.zura: updated: 2 kept, 2 added, 1 removed, 0 replaced\n",
					   0}));
	EXPECT_EQ(read("checksum.zura"), writer({"z", "b", "a", "c"}));
	EXPECT_EQ(read("checksum.zura~"), before);
	EXPECT_EQ(listing(), (std::vector<std::string>{"a", "b", "c", "checksum.zura", "checksum.zura~", "z"}));

	const struct stat st = status("checksum.zura");
	for (const char *quick : {"--quick", "-j1"}) {
		EXPECT_EQ(s.check({"-u", quick}), (result{"z: OK\nb: OK\na: OK\nc: OK\n",
							 "4 listed: 4 OK, 0 FAILED, 0 MISSING; 0 NEW\n"
							 "viredevedaza-check: checksum.zura: up to date\n",
							 0}));
		EXPECT_TRUE(same_file(st, status("checksum.zura")));
	}
}

// Changed files refuse the update, leaving the file as it was, until
// --accept-changes records their new contents in their places.
TEST_F(update, changed_files)
{
	s.write("a", nine);
	s.write("b", std::string(5000, 'b'));
	s.write("c", "c");
	const std::string original = writer({"a", "b", "c"});
	s.write("checksum.zura", original);
	const struct stat st = status("checksum.zura");
	s.write("a", "grown " + nine);
	std::string b(5000, 'b');
	b[10] = 'x'; // outside the sample window: only a full check sees it
	s.write("b", b);
	s.write("new", "n");
	EXPECT_EQ(s.check({"-u"}), (result{"a: FAILED (size)\nb: FAILED (crc)\nc: OK\nnew: NEW\n",
					   "3 listed: 1 OK, 2 FAILED, 0 MISSING; 1 NEW\n"
					   "viredevedaza-check: checksum.zura: not updated: 2 files changed; --accept-changes "
					   "records the new contents\n",
					   1}));
	EXPECT_TRUE(same_file(st, status("checksum.zura")));
	// A quick check does not see the change to b: only a is replaced.
	const result quick = s.check({"-u", "--quick", "--accept-changes"});
	EXPECT_EQ(quick.status, 0) << quick;
	EXPECT_EQ(quick.err, "3 listed: 2 OK, 1 FAILED, 0 MISSING; 1 NEW\n"
			     "viredevedaza-check: checksum.zura: updated: 2 kept, 1 added, 0 removed, 1 replaced\n");
	const std::string now = writer({"a", "b", "c", "new"});
	const auto b_at = now.find('\n') + 1, b_end = now.find('\n', b_at) + 1;
	const auto old_b_at = original.find('\n') + 1;
	EXPECT_EQ(read("checksum.zura"), now.substr(0, b_at) +
						 original.substr(old_b_at, original.find('\n', old_b_at) + 1 - old_b_at) +
						 now.substr(b_end));
	for (const char *j : {"1", "4"}) {
		SCOPED_TRACE(j);
		s.write("checksum.zura", original);
		EXPECT_EQ(s.check({"-u", "--accept-changes", "-j", j}).status, 0);
		EXPECT_EQ(read("checksum.zura"), now);
	}
}

// A checksum file cut off by a writer run that stopped (or emptied) is not
// updated unasked: finishing it records the files of its lost lines as new,
// however they have changed. With --resume it is finished: its complete
// records are kept without reading their files whole, an unfinished last
// line is dropped, the rest is added.
TEST_F(update, cut_off_runs_are_finished)
{
	for (const char *n : {"a", "b", "c", "d"})
		s.write(n, std::string(3000, n[0]));
	const std::string full = writer({"a", "b", "c", "d"});
	const auto line2 = full.find('\n', full.find('\n') + 1) + 1; // after a and b
	// Changed outside its window after it was recorded: --quick keeps its line.
	std::string b(3000, 'b');
	b[0] = 'x';
	s.write("b", b);
	for (const std::string &cut : {full.substr(0, line2), full.substr(0, line2 + 7), std::string()}) {
		SCOPED_TRACE(cut);
		s.write("checksum.zura", cut);
		for (const std::vector<std::string> &args :
		     {std::vector<std::string>{"-u", "--quick"}, {"-r", "-u", "--create", "--quick"}}) {
			const result refused = s.check(args);
			EXPECT_EQ(refused.status, 2) << refused;
			EXPECT_NE(refused.err.find("viredevedaza-check: checksum.zura: not updated: it is cut off (no trailer "
						   "line); --resume finishes it\n"),
				  std::string::npos)
				<< refused.err;
			EXPECT_EQ(read("checksum.zura"), cut);
		}
		const result r = s.check({"-u", "--quick", "--resume"});
		EXPECT_EQ(r.status, 0) << r;
		EXPECT_TRUE(r.err.ends_with(cut.empty() ? "checksum.zura: finished: 0 kept, 4 added\n"
							: "checksum.zura: finished: 2 kept, 2 added\n"))
			<< r.err;
		// The kept records are the old ones (b's window did not change,
		// so neither do the totals); with nothing kept, all is read anew.
		EXPECT_EQ(read("checksum.zura"), cut.empty() ? writer({"a", "b", "c", "d"}) : full);
		EXPECT_EQ(s.check({"--quick"}).status, 0);
	}
	// Every record there and only the trailer line missing: finished, not
	// "up to date".
	s.write("checksum.zura", full.substr(0, full.rfind('#')));
	const result all = s.check({"-u", "--quick", "--resume"});
	EXPECT_EQ(all.status, 0) << all;
	EXPECT_EQ(read("checksum.zura"), full);
	// Without -u a cut-off file is damage, as before.
	s.write("checksum.zura", full.substr(0, line2));
	EXPECT_EQ(s.check({"--status"}).status, 2);
}

// What is never updated: the file stays byte for byte, status 2.
TEST_F(update, refusals)
{
	s.write("a", nine);
	s.write("b", "bb");
	const std::string good = writer({"a", "b"});
	const std::string a_line = good.substr(0, good.find('\n') + 1);
	const std::string b_line = good.substr(a_line.size(), good.find('\n', a_line.size()) + 1 - a_line.size());
	struct {
		std::string text;
		std::string why;
	} cases[] = {
		{a_line + "garbage\n" + good.substr(a_line.size()), "it is damaged"},
		{good + "extra\n", "it is damaged"},
		{a_line + "garbage\n" + b_line, "it is damaged"}, // no trailer, but not merely cut off
		{good.substr(0, good.size() - 2) + "7\n", "it is damaged"},
		{"3421780262 9 ../a 10 206\n#Veruvezav 9 10 206\n", "it names files outside its directory"},
		{"1 5 gone 6 0\n2 5 gone2 6 0\n#Veruvezav 10 12 0\n", "none of the files it lists exists any more"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		s.write("checksum.zura", c.text);
		const result r = s.check({"-u"});
		EXPECT_EQ(r.status, 2) << r;
		EXPECT_TRUE(r.err.ends_with("viredevedaza-check: checksum.zura: not updated: " + c.why + "\n")) << r.err;
		EXPECT_EQ(read("checksum.zura"), c.text);
	}
	// Damage without a trailer line is no run cut off: --resume does not
	// finish it either.
	s.write("checksum.zura", a_line + "garbage\n" + b_line);
	const result resumed = s.check({"-u", "--resume"});
	EXPECT_EQ(resumed.status, 2) << resumed;
	EXPECT_TRUE(resumed.err.ends_with("checksum.zura: not updated: it is damaged\n")) << resumed.err;
	EXPECT_EQ(read("checksum.zura"), a_line + "garbage\n" + b_line);
	// Records of the checksum file itself or of its backup: damage, not
	// checked, with or without -u.
	s.write("x", "");
	std::string self = writer({"a", "x", "x"});
	self.replace(self.find(" x "), 3, " checksum.zura ");
	self.replace(self.find(" x "), 3, " ./checksum.zura~ ");
	s.write("checksum.zura", self);
	for (const char *u : {"-u", "--quiet"}) {
		const result r = s.check({u});
		EXPECT_EQ(r.out, u[1] == 'u' ? "a: OK\nb: NEW\nx: NEW\n" : "b: NEW\nx: NEW\n");
		EXPECT_EQ(r.status, 2);
		EXPECT_TRUE(r.err.starts_with("viredevedaza-check: checksum.zura:2: names the checksum file itself\n"
					      "viredevedaza-check: checksum.zura:3: names the checksum file's backup\n"))
			<< r.err;
		EXPECT_EQ(r.err.ends_with("not updated: it is damaged\n"), u[1] == 'u') << r.err;
		EXPECT_EQ(read("checksum.zura"), self);
	}
	std::filesystem::remove(s.path("x"));
	// A listed file that cannot be read.
	s.write("checksum.zura", good);
	const result r = s.check({"-u"}, faulty("a", "eio"));
	EXPECT_EQ(r.status, 2);
	EXPECT_TRUE(r.err.ends_with("not updated: 1 listed file cannot be read\n")) << r.err;
	// Standard input cannot be updated.
	runopts in;
	in.stdin_path = s.path("checksum.zura");
	EXPECT_TRUE(s.check({"-u", "-"}, in).err.ends_with("-: not updated: it is not a regular file\n"));
	// A checksum file that listed nothing takes what there is.
	s.write("checksum.zura", "#Veruvezav 0 0 0\n");
	EXPECT_EQ(s.check({"-u"}).status, 0);
	EXPECT_EQ(read("checksum.zura"), good);
}

// Records of files whose directory is itself gone (a disk not mounted
// there, a directory moved away) are not dropped: the update is refused.
// Files gone from a directory that is still there are dropped as ever.
TEST_F(update, missing_directory_keeps_its_records)
{
	s.write("a", nine);
	s.mkdir("sub");
	s.mkdir("other/deep");
	s.write("sub/x", "x");
	s.write("sub/y", "y");
	s.write("other/deep/z", "z");
	const std::string before = writer({"a", "sub/x", "sub/y", "other/deep/z"});
	s.write("checksum.zura", before);
	std::filesystem::remove_all(s.path("sub"));
	std::filesystem::remove_all(s.path("other"));
	s.write("other", "now a file");
	const result r = s.check({"-u", "--quiet"});
	EXPECT_EQ(r, (result{"sub/x: MISSING\nsub/y: MISSING\nother/deep/z: MISSING\nother: NEW\n",
			     "4 listed: 1 OK, 0 FAILED, 3 MISSING; 1 NEW\n"
			     "viredevedaza-check: checksum.zura: not updated: 3 listed files are in missing directories: "
			     "sub, other/deep\n",
			     2}));
	EXPECT_EQ(read("checksum.zura"), before);
	// Back in place, but one file of it deleted: that one is dropped.
	std::filesystem::remove(s.path("other"));
	s.mkdir("sub");
	s.write("sub/y", "y");
	const result back = s.check({"-u", "--quiet"});
	EXPECT_EQ(back.status, 2) << back; // other/deep is still gone
	EXPECT_TRUE(back.err.ends_with("not updated: 1 listed file is in a missing directory: other/deep\n")) << back.err;
	s.mkdir("other/deep");
	const result dropped = s.check({"-u", "--quiet"});
	EXPECT_EQ(dropped.status, 0) << dropped;
	EXPECT_EQ(read("checksum.zura"), writer({"a", "sub/y"}));
}

// A failure at any step leaves the old file as it was and no temporary
// file behind.
TEST_F(update, failures_leave_the_old_file)
{
	s.write("a", nine);
	s.write("checksum.zura", writer({"a"}));
	s.write("b", "new");
	const std::string before = read("checksum.zura");
	const struct stat st = status("checksum.zura");
	struct {
		const char *fail, *err;
	} cases[] = {
		{"write", "writing: No space left on device"},
		{"fsync", "flushing: Input/output error"},
		{"rename", "keeping a backup: Input/output error"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.fail);
		const runopts o = failing(c.fail);
		const result r = s.check({"-u"}, o);
		EXPECT_EQ(r.status, 2) << r;
		EXPECT_TRUE(r.err.ends_with(std::string("checksum.zura: not updated: ") + c.err + "\n")) << r.err;
		EXPECT_TRUE(same_file(st, status("checksum.zura")));
		EXPECT_EQ(read("checksum.zura"), before);
		for (const auto &n : listing())
			EXPECT_FALSE(n.starts_with(".checksum.zura")) << n << " left behind";
	}
	// Without second names for files, the backup is a copy, made beside
	// the older backup, which it replaces only once it is whole: when the
	// copy cannot be written, both stay as they were.
	std::filesystem::remove(s.path("checksum.zura~"));
	s.write("checksum.zura~", "older backup");
	const result full = s.check({"-u"}, failing("link,write", {"FAULTREAD_FAIL_IN=~"}));
	EXPECT_EQ(full.status, 2) << full;
	EXPECT_TRUE(full.err.ends_with("checksum.zura: not updated: keeping a backup: No space left on device\n")) << full.err;
	EXPECT_EQ(read("checksum.zura"), before);
	EXPECT_EQ(read("checksum.zura~"), "older backup");
	EXPECT_EQ(s.check({"-u"}, failing("link")).status, 0);
	EXPECT_EQ(read("checksum.zura~"), before);
	EXPECT_EQ(read("checksum.zura"), writer({"a", "b"}));
	for (const auto &n : listing())
		EXPECT_FALSE(n.starts_with(".checksum.zura")) << n << " left behind";
}

// Root's update of another user's checksum file: the new file is still that
// user's, with the old permission bits but never set-user-ID, set-group-ID or
// sticky (a root-owned set-user-ID file its user can write would be theirs
// to run as root). The backup, a second name or a copy, is theirs too.
TEST_F(update, root_keeps_the_owner_not_the_set_id_bits)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root, to update a file of another user";
	const struct passwd *pw = getpwnam("nobody");
	const uid_t uid = pw ? pw->pw_uid : 65534;
	const gid_t gid = pw ? pw->pw_gid : 65534;
	s.write("a", nine);
	const std::string old = writer({"a"});
	struct {
		mode_t mode;
		bool copy; // no second names for files: the backup is a copy
	} cases[] = {{06777, false}, {0600, false}, {07755, true}};
	for (const auto &c : cases) {
		char what[32];
		std::snprintf(what, sizeof what, "mode %04o%s", unsigned{c.mode}, c.copy ? ", backup copied" : "");
		SCOPED_TRACE(what);
		s.write("checksum.zura", old);
		std::filesystem::remove(s.path("checksum.zura~"));
		std::filesystem::remove(s.path("b"));
		ASSERT_EQ(chown(s.path("checksum.zura").c_str(), uid, gid), 0);
		ASSERT_EQ(chmod(s.path("checksum.zura").c_str(), c.mode), 0);
		s.write("b", "new");
		const runopts o = c.copy ? failing("link") : runopts{};
		const result r = s.check({"-u", "--quiet"}, o);
		EXPECT_EQ(r, (result{"", "viredevedaza-check: checksum.zura: updated: 1 kept, 1 added, 0 removed, 0 replaced\n", 0}));
		EXPECT_EQ(read("checksum.zura"), writer({"a", "b"}));
		for (const char *n : {"checksum.zura", "checksum.zura~"}) {
			SCOPED_TRACE(n);
			const struct stat st = status(n);
			EXPECT_EQ(st.st_uid, uid);
			EXPECT_EQ(st.st_gid, gid);
		}
		EXPECT_EQ(status("checksum.zura").st_mode & 07777, c.mode & 0777);
		EXPECT_EQ(status("checksum.zura~").st_mode & 07777, c.copy ? c.mode & 0777 : c.mode);
	}
}

// Started with standard error closed, the checker writes no file
// under its number: the progress line, drawn while the second checksum
// file is written (its flush made slow), does not land in it.
TEST_F(update, closed_standard_descriptors)
{
	for (const std::string d : {"a", "b"}) {
		s.mkdir(d);
		s.write(d + "/f", nine);
		s.write(d + "/checksum.zura", writer({"f"}, d));
		s.write(d + "/g", "new");
	}
	runopts o;
	o.env = {std::string("LD_PRELOAD=") + FAULTREAD, "FAULTREAD_SLOW_FSYNC=400", "ASAN_OPTIONS=verify_asan_link_order=0"};
	o.close_stderr = true;
	EXPECT_EQ(s.check({"-u", "--progress=always", "a", "b"}, o), (result{"a/f: OK\na/g: NEW\nb/f: OK\nb/g: NEW\n", "", 0}));
	for (const std::string d : {"a", "b"})
		EXPECT_EQ(read(d + "/checksum.zura"), writer({"f", "g"}, d)) << d;
}

// Temporary files that killed runs left are removed by the next update
// (which holds the checksum file's lock), even one with nothing to change;
// one that a live run holds locked, and other names, are left alone.
TEST_F(update, stale_temporary_files_are_removed)
{
	s.write("a", nine);
	s.write("checksum.zura", writer({"a"}));
	s.write(".checksum.zura.new-0badf00d", "half a ch");
	s.write(".checksum.zura~.new-0badf00d", "half a copy");
	ASSERT_EQ(link(s.path("checksum.zura").c_str(), s.path(".checksum.zura~.new-12345678").c_str()), 0);
	s.write(".checksum.zura.new-11ve0000", "being written");
	s.write(".other.zura.new-0badf00d", "another file's");
	std::filesystem::create_symlink("a", s.path(".checksum.zura.new-symlink"));
	const int live = open(s.path(".checksum.zura.new-11ve0000").c_str(), O_RDONLY);
	ASSERT_EQ(flock(live, LOCK_EX), 0);
	const struct stat st = status("checksum.zura");
	const result r = s.check({"-u"});
	close(live);
	EXPECT_EQ(r, (result{"a: OK\n", "1 listed: 1 OK, 0 FAILED, 0 MISSING; 0 NEW\nviredevedaza-check: checksum.zura: up to date\n", 0}));
	EXPECT_TRUE(same_file(st, status("checksum.zura")));
	EXPECT_EQ(listing(), (std::vector<std::string>{".checksum.zura.new-11ve0000", ".checksum.zura.new-symlink",
							".other.zura.new-0badf00d", "a", "checksum.zura"}));
}

// Killed at any moment of an update (SIGKILL, which nothing can hold off),
// the checksum file is the old one or the new one, whole; the next update
// removes the temporary files the killed runs left.
TEST_F(update, killed_runs_leave_whole_files)
{
	for (std::size_t i = 0; i < 20; i++)
		s.write(std::string(1, 'f').append(std::to_string(i)), std::string(100 + i, 'x'));
	s.write("checksum.zura", writer({"f0"}));
	unsigned seed = 1;
	for (int t = 0; t < 20; t++) {
		s.write(std::string(1, 'n').append(std::to_string(t)), "new"); // something to add each time
		seed = seed * 1103515245 + 12345;
		runopts o;
		o.env = {std::string("LD_PRELOAD=") + FAULTREAD, "FAULTREAD_SLOW_FSYNC=10", "ASAN_OPTIONS=verify_asan_link_order=0"};
		char after[16];
		std::snprintf(after, sizeof after, "0.0%u", 1 + (seed >> 16) % 9); // 10 to 90 ms
		o.wrapper = wrapped({"timeout", "-s", "KILL", after});
		const result r = s.check({"-u", "--status"}, o);
		EXPECT_TRUE(r.status == 0 || r.status == 128 + SIGKILL) << r;
		const result whole = s.check({"--status"});
		EXPECT_EQ(whole.status, 0) << t << ": " << whole << read("checksum.zura");
	}
	EXPECT_EQ(s.check({"-u", "--status"}).status, 0);
	EXPECT_EQ(s.check({"--status", "--strict"}).status, 0);
	for (const auto &n : listing())
		EXPECT_FALSE(n.starts_with(".checksum.zura")) << n << " left behind";
}

// A file-size limit fails the write of the new file, which is removed; it
// does not kill the run and leave it behind.
TEST_F(update, file_size_limit)
{
	std::vector<std::string> names;
	for (int i = 0; i < 100; i++) {
		names.push_back("file" + std::to_string(i));
		s.write(names.back(), names.back());
	}
	s.write("checksum.zura", writer({"file0"}));
	runopts o;
	o.wrapper = wrapped({"sh", "-c", "ulimit -f 1 && exec \"$@\"", "sh"});
	const result r = s.check({"-u", "--status"}, o);
	EXPECT_EQ(r.status, 2) << r;
	EXPECT_TRUE(r.err.ends_with("checksum.zura: not updated: writing: File too large\n")) << r;
	EXPECT_EQ(read("checksum.zura"), writer({"file0"}));
	for (const auto &n : listing())
		EXPECT_FALSE(n.starts_with(".checksum.zura")) << n << " left behind";
}

// Temporary files that could not be removed (here no rename and no removal
// works) are hidden: a check does not take it for a new file.
TEST_F(update, temporary_files_are_hidden)
{
	s.write("a", nine);
	s.write("b", nine);
	const std::string before = writer({"a", "b"});
	s.write("checksum.zura", before);
	std::filesystem::remove(s.path("b"));
	const result r = s.check({"-u"}, failing("rename,unlink"));
	EXPECT_EQ(r.status, 2) << r;
	EXPECT_EQ(read("checksum.zura"), before);
	std::vector<std::string> left;
	for (const auto &n : listing())
		if (n != "a" && n != "checksum.zura")
			left.push_back(n);
	ASSERT_FALSE(left.empty()) << r;
	for (const auto &n : left)
		EXPECT_TRUE(n.starts_with(".")) << n;
	EXPECT_EQ(s.check({}), (result{"a: OK\nb: MISSING\n", "2 listed: 1 OK, 0 FAILED, 1 MISSING; 0 NEW\n", 1}));
}

// The permission bits of the checksum file stay as they were, whatever the
// umask of the run that updates it.
TEST_F(update, permission_bits_are_kept)
{
	s.write("a", nine);
	s.write("checksum.zura", writer({"a"}));
	ASSERT_EQ(chmod(s.path("checksum.zura").c_str(), 0604), 0);
	s.write("b", "new");
	runopts o;
	o.wrapper = wrapped({"sh", "-c", "umask 077 && exec \"$@\"", "sh"});
	const result r = s.check({"-u"}, o);
	EXPECT_EQ(r.status, 0) << r;
	EXPECT_EQ(read("checksum.zura"), writer({"a", "b"}));
	EXPECT_EQ(status("checksum.zura").st_mode & 07777, 0604u);
}

// A listed file grown to 2 GiB or more cannot be recorded: --accept-changes
// leaves the checksum file as it was rather than write a record the writer
// never would.
TEST_F(update, changed_beyond_what_can_be_recorded)
{
	s.write("a", nine);
	s.write("b", "b");
	const std::string before = writer({"a", "b"});
	s.write("checksum.zura", before);
	std::filesystem::resize_file(s.path("a"), std::uintmax_t{1} << 31);
	s.settime("a", std::time(nullptr) + 86400); // an edit, not damage
	const result r = s.check({"-u", "--accept-changes"});
	EXPECT_EQ(r.status, 2) << r;
	EXPECT_EQ(r.out, "a: FAILED (size)\nb: OK\n");
	EXPECT_NE(r.err.find("checksum.zura: not updated: "), std::string::npos) << r.err;
	EXPECT_EQ(read("checksum.zura"), before);
}

// Two updates of one checksum file at once: the second leaves it alone.
TEST_F(update, one_update_at_a_time)
{
	s.write("a", nine);
	s.write("checksum.zura", writer({"a"}));
	s.write("b", "new");
	const int fd = open(s.path("checksum.zura").c_str(), O_RDONLY);
	ASSERT_EQ(flock(fd, LOCK_EX), 0);
	const result r = s.check({"-u"});
	close(fd);
	EXPECT_EQ(r.status, 2);
	EXPECT_TRUE(r.err.ends_with("checksum.zura: not updated: another run is updating it\n")) << r.err;
	EXPECT_EQ(read("checksum.zura"), writer({"a"}));
	// A lock that fails for another reason says so.
	const result r2 = s.check({"-u"}, failing("flock"));
	EXPECT_EQ(r2.status, 2);
	EXPECT_TRUE(r2.err.ends_with("checksum.zura: not updated: locking it: No locks available\n")) << r2.err;
	EXPECT_EQ(read("checksum.zura"), writer({"a"}));
}

// A checksum file that is a symbolic link is read through, but never
// replaced: the update would put a file of its own in place of the link.
TEST_F(update, symbolic_link_is_not_replaced)
{
	s.mkdir("d");
	s.write("d/a", nine);
	s.write("real.zura", writer({"a"}, "d"));
	std::filesystem::create_symlink("../real.zura", s.path("d/checksum.zura"));
	s.write("d/b", "new");
	for (const std::vector<std::string> &args : {std::vector<std::string>{"-u", "d"}, {"-r", "-u", "--create", "d"}}) {
		SCOPED_TRACE(args[0]);
		const result r = s.check(args);
		EXPECT_EQ(r.out, "d/a: OK\nd/b: NEW\n");
		EXPECT_NE(r.err.find("viredevedaza-check: d/checksum.zura: not updated: it is a symbolic link\n"), std::string::npos)
			<< r.err;
		EXPECT_EQ(r.status, 2);
		EXPECT_TRUE(std::filesystem::is_symlink(s.path("d/checksum.zura")));
		EXPECT_EQ(read("real.zura"), writer({"a"}, "d"));
		EXPECT_EQ(listing("d"), (std::vector<std::string>{"a", "b", "checksum.zura"}));
	}
}

// --create: a checksum file where there is none, the writer's bytes over
// every name in byte order; across a tree, in every directory with files to
// record; names the writer cannot record are said once and left out.
// Over many directories, the new checksum files are made durable together,
// not with a wait for the storage per file: each is written, the file system
// flushed, then each renamed, then the file system flushed again. Where the
// shared flush fails, each file is flushed on its own to find which; one
// that cannot be flushed is not updated (the old file stands, no temporary
// file stays), and the lines come out in the order of the directories.
TEST_F(update, many_directories_flushed_together)
{
	const int dirs = 40;
	auto dir = [](int i) { return std::string("d").append(std::to_string(100 + i)); };
	std::string created, out;
	for (int i = 0; i < dirs; i++) {
		const std::string d = dir(i);
		s.mkdir(d);
		s.write(d + "/f", nine);
		created.append(d).append("/checksum.zura: 0 listed: 0 OK, 0 FAILED, 0 MISSING; 1 NEW\n");
		created.append("viredevedaza-check: ").append(d).append("/checksum.zura: created: 1 file\n");
		out += d + "/f: NEW\n";
	}
	const std::string log = s.path(".sync.log"); // a name the checker leaves alone
	auto with = [&](const char *fail) {
		std::filesystem::remove(log);
		return s.check({"-r", "-u", "--create"}, failing(fail ? fail : "", {"FAULTREAD_LOG_SYNC=" + log}));
	};
	const std::string total = "total: 0 listed: 0 OK, 0 FAILED, 0 MISSING; " + std::to_string(dirs) + " NEW\n";

	result r = with(nullptr);
	EXPECT_EQ(r, (result{out, created + total, 0}));
	std::vector<std::string> calls;
	{
		std::ifstream in(log);
		for (std::string line; std::getline(in, line);)
			calls.push_back(line);
	}
	ASSERT_FALSE(calls.empty());
	std::size_t renames = 0, flushes = 0;
	for (const auto &c : calls)
		(c.starts_with("rename ") ? renames : flushes)++;
	EXPECT_EQ(renames, std::size_t{dirs});
	// Two per file, one after the other, before; a few for all of them now
	// (more only where the run is slow enough to commit in several groups).
	EXPECT_LE(flushes * 4, renames) << flushes << " flushes";
	EXPECT_FALSE(calls.front().starts_with("rename")) << "renamed before anything was flushed";
	EXPECT_FALSE(calls.back().starts_with("rename")) << "renamed and not flushed after";

	for (const auto &[fail, status] : {std::pair{"syncfs", 0}, std::pair{"syncfs,fsync", 2}}) {
		SCOPED_TRACE(fail);
		for (int i = 0; i < dirs; i++)
			std::filesystem::remove(s.path(dir(i) + "/checksum.zura"));
		r = with(fail);
		EXPECT_EQ(r.status, status) << r;
		if (status == 0) { // each file, then each directory, flushed on its own
			std::ifstream in(log);
			std::size_t fsyncs = 0;
			for (std::string line; std::getline(in, line);)
				fsyncs += line == "fsync";
			EXPECT_EQ(fsyncs, std::size_t{2 * dirs});
		}
		EXPECT_EQ(r.out, out);
		for (int i = 0; i < dirs; i++) {
			const std::string d = dir(i);
			if (status == 0)
				EXPECT_EQ(read(d + "/checksum.zura"), writer({"f"}, d));
			else
				EXPECT_FALSE(std::filesystem::exists(s.path(d + "/checksum.zura"))) << d;
			for (const auto &n : std::filesystem::directory_iterator(s.path(d)))
				EXPECT_FALSE(n.path().filename().string().starts_with(".checksum.zura")) << n.path() << " left";
		}
		if (status == 0)
			EXPECT_EQ(r.err, created + total);
		else {
			std::string refused;
			for (int i = 0; i < dirs; i++) {
				const std::string d = dir(i);
				refused.append(d).append("/checksum.zura: 0 listed: 0 OK, 0 FAILED, 0 MISSING; 1 NEW\n");
				refused.append("viredevedaza-check: ").append(d);
				refused.append("/checksum.zura: not updated: flushing: Input/output error\n");
			}
			EXPECT_EQ(r.err, refused + total);
		}
	}
}

TEST_F(update, create_over_a_tree)
{
	s.mkdir("t/empty");
	s.mkdir("t/one/two");
	s.write("t/b", nine);
	s.write("t/a b", "");
	s.write("t/one/two/x", "x");
	s.write("t/one/two/y~", "skipped");
	s.write("t/one/two/.hidden", "skipped");
	std::filesystem::create_symlink("nowhere", s.path("t/one/dangling"));
	std::filesystem::create_symlink("two/x", s.path("t/one/link"));
	s.write("t/one/sums.zura", "#Veruvezav 0 0 0\n");
	{
		std::ofstream big(s.path("t/one/big"));
	}
	std::filesystem::resize_file(s.path("t/one/big"), std::uintmax_t{1} << 31);
	const std::string sock = s.path("t/one/sock");
	const int sfd = socket(AF_UNIX, SOCK_STREAM, 0);
	sockaddr_un addr{};
	addr.sun_family = AF_UNIX;
	std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
	const bool have_socket = sock.size() < sizeof addr.sun_path && bind(sfd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
	const result r = s.check({"-r", "-u", "--create", "t"});
	close(sfd);
	EXPECT_EQ(r.status, 0) << r;
	EXPECT_EQ(read("t/checksum.zura"), writer({"a b", "b"}, "t"));
	EXPECT_EQ(read("t/one/checksum.zura"), writer({"link", "sums.zura"}, "t/one"));
	EXPECT_EQ(read("t/one/two/checksum.zura"), writer({"x"}, "t/one/two"));
	EXPECT_FALSE(std::filesystem::exists(s.path("t/empty/checksum.zura")));
	std::string say = "viredevedaza-check: t/one/big: not covered: 2 GiB or larger\n"
			  "viredevedaza-check: t/one/dangling: not covered: dangling symbolic link\n";
	if (have_socket)
		say += "viredevedaza-check: t/one/sock: not covered: socket\n";
	EXPECT_NE(r.err.find(say), std::string::npos) << r.err;
	EXPECT_NE(r.err.find("viredevedaza-check: t/one/checksum.zura: created: 2 files\n"), std::string::npos) << r.err;

	// The plain check agrees: nothing NEW, and under --quiet nothing not
	// covered either. --strict fails the file of 2 GiB, which holds data no
	// checksum file protects (the dangling link and the socket hold none);
	// t/empty, with nothing to record, needs no checksum file.
	const std::string total = "total: 5 listed: 5 OK, 0 FAILED, 0 MISSING; 0 NEW\n";
	EXPECT_EQ(s.check({"-r", "--quiet", "t"}), (result{"", total, 0}));
	EXPECT_EQ(s.check({"-r", "--strict", "--quiet", "t"}),
		  (result{"",
			  "viredevedaza-check: t/one/big: not covered: 2 GiB or larger\n"
			  "t/one/checksum.zura: 2 listed: 2 OK, 0 FAILED, 0 MISSING; 0 NEW\n" +
				  total + "viredevedaza-check: t/one/checksum.zura: did not verify\n",
			  1}));
	std::filesystem::remove(s.path("t/one/big"));
	EXPECT_EQ(s.check({"-r", "--strict", "--quiet", "t"}), (result{"", total, 0}));
	// The checksum file of another name is not recorded in itself.
	s.write("t/one/new", "1");
	EXPECT_EQ(s.check({"-u", "t/one/sums.zura"}).status, 0);
	EXPECT_EQ(read("t/one/sums.zura"), writer({"checksum.zura", "link", "new"}, "t/one"));
	// sums.zura, listed in checksum.zura, has changed: accepted, as asked.
	EXPECT_EQ(s.check({"-r", "-u", "--create", "t"}).status, 1);
	EXPECT_EQ(s.check({"-r", "-u", "--create", "--accept-changes", "t"}).status, 0);
	EXPECT_EQ(read("t/one/checksum.zura"), writer({"link", "sums.zura", "new"}, "t/one"));

	// One directory: the bytes of the writer run over * there.
	s.mkdir("flat");
	for (const char *n : {"z", "A", "m m", "-x"})
		s.write(std::string("flat/") + n, n);
	EXPECT_EQ(s.check({"-u", "--create", "flat"}).status, 0);
	EXPECT_EQ(read("flat/checksum.zura"), writer({"-x", "A", "m m", "z"}, "flat"));
	EXPECT_EQ(s.check({"-u", "--create", "t/empty"}),
		  (result{"", "viredevedaza-check: t/empty/checksum.zura: not created: no file to record\n", 0}));
}

// --create on a file system that knows no rename flags (the rename that
// must not replace a file fails with EINVAL): the new name is made as a
// second name, then the temporary one goes.
TEST_F(update, create_without_rename_flags)
{
	s.write("a", nine);
	s.write("b", "bb");
	EXPECT_EQ(s.check({"-u", "--create", "--status"}, failing("rename-flags")),
		  (result{"", "viredevedaza-check: checksum.zura: created: 2 files\n", 0}));
	EXPECT_EQ(read("checksum.zura"), writer({"a", "b"}));
	EXPECT_EQ(listing(), (std::vector<std::string>{"a", "b", "checksum.zura"}));
	// Without second names either, it fails and leaves nothing behind.
	std::filesystem::remove(s.path("checksum.zura"));
	EXPECT_EQ(s.check({"-u", "--create", "--status"}, failing("rename-flags,link")),
		  (result{"", "viredevedaza-check: checksum.zura: not updated: renaming: Input/output error\n", 2}));
	EXPECT_EQ(listing(), (std::vector<std::string>{"a", "b"}));
}

// --backup=CONTROL and --no-backup: whether the previous version is kept
// as NAME~; when it is not, an older backup stays as it was.
TEST_F(update, backup_control)
{
	s.write("a", nine);
	const std::string old = writer({"a"});
	struct {
		std::vector<std::string> opts;
		bool kept;
	} cases[] = {
		{{}, true},
		{{"--backup"}, true},
		{{"--backup=simple"}, true},
		{{"--backup=never"}, true},
		{{"--backup=s"}, true},
		{{"--no-backup"}, false},
		{{"--backup=none"}, false},
		{{"--backup=off"}, false},
		{{"--backup=no"}, false},
		{{"--backup=off", "--backup"}, true},
		{{"--backup", "--no-backup"}, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.opts.empty() ? "default" : c.opts.back());
		s.write("checksum.zura", old);
		std::filesystem::remove(s.path("checksum.zura~"));
		s.write("checksum.zura~", "older backup");
		std::filesystem::remove(s.path("b"));
		s.write("b", "new");
		std::vector<std::string> args = {"-u", "--status"};
		args.insert(args.end(), c.opts.begin(), c.opts.end());
		EXPECT_EQ(s.check(args), (result{"", "viredevedaza-check: checksum.zura: updated: 1 kept, 1 added, 0 removed, 0 replaced\n", 0}));
		EXPECT_EQ(read("checksum.zura"), writer({"a", "b"}));
		EXPECT_EQ(read("checksum.zura~"), c.kept ? old : "older backup");
	}
	for (const char *bad : {"n", "numbered", ""}) {
		SCOPED_TRACE(bad);
		EXPECT_EQ(s.check({"-u", std::string("--backup=") + bad}),
			  (result{"", std::string("viredevedaza-check: ") + (*bad == 'n' && !bad[1] ? "ambiguous" : "invalid") +
					      " argument '" + bad + "' for '--backup' (none, off, simple or never)\n"
					      "Try 'viredevedaza-check --help'.\n",
				  2}));
	}
	// Without a backup to make, a failed rename is the new file's own.
	const runopts o = failing("rename");
	s.write("checksum.zura", old);
	const result r = s.check({"-u", "--status", "--no-backup"}, o);
	EXPECT_EQ(r, (result{"", "viredevedaza-check: checksum.zura: not updated: renaming: Input/output error\n", 2}));
	EXPECT_EQ(read("checksum.zura"), old);
	for (const auto &n : listing())
		EXPECT_FALSE(n.starts_with(".checksum.zura")) << n << " left behind";
}

// A checksum file that someone else makes while --create writes one (here
// just before the new one takes the name) is theirs: it stays.
TEST_F(update, created_meanwhile)
{
	s.write("a", nine);
	runopts o;
	o.env = {std::string("LD_PRELOAD=") + FAULTREAD, "FAULTREAD_APPEAR=theirs",
		 "ASAN_OPTIONS=verify_asan_link_order=0"};
	const result r = s.check({"-u", "--create"}, o);
	EXPECT_EQ(r.status, 2) << r;
	EXPECT_TRUE(r.err.ends_with("viredevedaza-check: checksum.zura: not updated: renaming: File exists\n")) << r;
	EXPECT_EQ(read("checksum.zura"), "theirs");
	EXPECT_EQ(listing(), (std::vector<std::string>{"a", "checksum.zura"}));
}

// With -u --quiet, a new file that is recorded is no problem and is not
// shown (the line of its checksum file counts it); one whose checksum file
// is not updated is. A checksum file brought up to date after a check that
// found only gone or new files did verify: no "did not verify" for it.
TEST_F(update, quiet_tree_updates)
{
	s.mkdir("t/a");
	s.mkdir("t/b");
	s.write("t/a/x", "x");
	s.write("t/a/y", "y");
	s.write("t/b/z", "z");
	EXPECT_EQ(s.check({"-r", "-u", "--create", "--quiet", "t"}),
		  (result{"",
			  "viredevedaza-check: t/a/checksum.zura: created: 2 files\n"
			  "viredevedaza-check: t/b/checksum.zura: created: 1 file\n"
			  "total: 0 listed: 0 OK, 0 FAILED, 0 MISSING; 3 NEW\n",
			  0}));
	EXPECT_EQ(read("t/a/checksum.zura"), writer({"x", "y"}, "t/a"));

	std::filesystem::remove(s.path("t/a/y"));
	s.write("t/a/w", "w");
	s.write("t/b/z", "zz");
	s.write("t/b/n", "n");
	EXPECT_EQ(s.check({"-r", "-u", "--quick", "--quiet", "t"}),
		  (result{"t/a/y: MISSING\nt/b/z: FAILED (size)\nt/b/n: NEW\n",
			  "t/a/checksum.zura: 2 listed: 1 OK, 0 FAILED, 1 MISSING; 1 NEW\n"
			  "viredevedaza-check: t/a/checksum.zura: updated: 1 kept, 1 added, 1 removed, 0 replaced\n"
			  "t/b/checksum.zura: 1 listed: 0 OK, 1 FAILED, 0 MISSING; 1 NEW\n"
			  "viredevedaza-check: t/b/checksum.zura: not updated: 1 file changed; --accept-changes "
			  "records the new contents\n"
			  "total: 3 listed: 1 OK, 1 FAILED, 1 MISSING; 2 NEW\n"
			  "viredevedaza-check: t/b/checksum.zura: did not verify\n",
			  1}));
	EXPECT_EQ(read("t/a/checksum.zura"), writer({"x", "w"}, "t/a"));
}

// Usage: --accept-changes, --create, --resume and the backup options go
// with -u.
TEST_F(update, usage)
{
	for (const char *opt : {"--create", "--accept-changes", "--resume", "--backup", "--no-backup"})
		EXPECT_EQ(s.check({opt}), (result{"", std::string("viredevedaza-check: '") + opt +
							  "' goes with '--update'\nTry 'viredevedaza-check --help'.\n",
						  2}));
}

} // namespace
