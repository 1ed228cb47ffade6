// End-to-end tests of what a scheduled scrub of an archive needs: damage
// told from edits by the files' modification times, one part of a tree per
// run, reports a program reads (JSON lines, NUL-ended lines).
#include "tool.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>

namespace {

const std::string nine = "123456789";

class scrub : public ::testing::Test {
protected:
	scratch s;

	// Writes checksum.zura in dir with the writer, over every name there;
	// it is dated a minute back, so that a time of a file between it and
	// now is plainly after it.
	void record(const std::string &dir = ".")
	{
		const result r = s.record(dir);
		ASSERT_EQ(r.status, 0) << r;
	}

	// Changes a file's contents behind its modification time, as a disk or
	// a copy does: the time it had (before the checksum file's) stays.
	void corrupt(const std::string &name, const std::string &bytes)
	{
		s.write(name, bytes);
		s.settime(name, std::time(nullptr) - 3600);
	}
};

// A file changed without a later modification time is DAMAGED; one
// modified after the checksum file was edited (FAILED). Errors and missing
// files are as before; a checksum file without a time of its own (standard
// input) says FAILED; -r adds the damaged files up.
TEST_F(scrub, damage_or_edit)
{
	for (const char *n : {"a", "b", "c", "d", "e", "f"})
		s.write(n, std::string(5000, n[0]));
	for (const char *n : {"a", "b", "c", "d", "e", "f"})
		s.settime(n, std::time(nullptr) - 3600);
	record();
	s.write("a", std::string(5001, 'a')); // edited: size
	std::string b(5000, 'b');
	b[10] = 'x';
	corrupt("b", b);			 // damaged: crc
	corrupt("c", std::string(4000, 'c')); // damaged: size
	std::string d(5000, 'd');
	d[1804289383 % 5000] = 'x';
	corrupt("d", d); // damaged: sample
	std::filesystem::remove(s.path("f"));
	const std::string out = "a: FAILED (size)\nb: DAMAGED (crc)\nc: DAMAGED (size)\nd: DAMAGED (sample)\ne: OK\n"
				"f: MISSING\n";
	for (const char *j : {"1", "4"}) {
		SCOPED_TRACE(j);
		EXPECT_EQ(s.check({"-j", j}),
			  (result{out, "6 listed: 1 OK, 1 FAILED, 3 DAMAGED, 1 MISSING; 0 NEW\n", 1}));
	}
	// --quick sees size and sample only; the crc damage of b stays unseen.
	EXPECT_EQ(s.check({"--quick"}),
		  (result{"a: FAILED (size)\nb: OK\nc: DAMAGED (size)\nd: DAMAGED (sample)\ne: OK\nf: MISSING\n",
			  "6 listed: 2 OK, 1 FAILED, 2 DAMAGED, 1 MISSING; 0 NEW\n", 1}));
	// Read through standard input, the checksum file has no time: FAILED.
	runopts in;
	in.stdin_path = s.path("checksum.zura");
	EXPECT_EQ(s.check({"-"}, in),
		  (result{"a: FAILED (size)\nb: FAILED (crc)\nc: FAILED (size)\nd: FAILED (sample)\ne: OK\nf: MISSING\n",
			  "6 listed: 1 OK, 4 FAILED, 1 MISSING; 0 NEW\n", 1}));
	// Damaged files only, under -r with a second directory: each counts
	// line and the total say DAMAGED; --quiet keeps the problems.
	s.mkdir("t/x");
	std::filesystem::rename(s.path("checksum.zura"), s.path("t/checksum.zura"));
	for (const char *n : {"a", "b", "c", "d", "e", "f"})
		if (std::filesystem::exists(s.path(n)))
			std::filesystem::rename(s.path(n), s.path(std::string("t/") + n));
	s.write("t/x/g", nine);
	record("t/x");
	EXPECT_EQ(s.check({"-r", "--quiet", "t"}),
		  (result{"t/a: FAILED (size)\nt/b: DAMAGED (crc)\nt/c: DAMAGED (size)\nt/d: DAMAGED (sample)\n"
			  "t/f: MISSING\n",
			  "t/checksum.zura: 6 listed: 1 OK, 1 FAILED, 3 DAMAGED, 1 MISSING; 0 NEW\n"
			  "total: 7 listed: 2 OK, 1 FAILED, 3 DAMAGED, 1 MISSING; 0 NEW\n"
			  "viredevedaza-check: t/checksum.zura: did not verify\n",
			  1}));
}

// An update records edits with --accept-changes, never damage without
// --accept-damaged: the checksum file stays as it was until both are said.
TEST_F(scrub, updates_refuse_damage)
{
	for (const char *n : {"edited", "rotten", "same"})
		s.write(n, std::string(3000, n[0]));
	for (const char *n : {"edited", "rotten", "same"})
		s.settime(n, std::time(nullptr) - 3600);
	record();
	const std::string before = [&] {
		std::ifstream f(s.path("checksum.zura"), std::ios::binary);
		return std::string(std::istreambuf_iterator<char>(f), {});
	}();
	s.write("edited", "new contents");
	corrupt("rotten", std::string(2999, 'r') + "x");
	const std::string out = "edited: FAILED (size)\nrotten: DAMAGED (crc)\nsame: OK\n";
	const std::string counts = "3 listed: 1 OK, 1 FAILED, 1 DAMAGED, 0 MISSING; 0 NEW\n";
	const std::string damaged = "viredevedaza-check: checksum.zura: not updated: 1 file damaged; restore it from a "
				    "copy, or --accept-damaged records it as it is now\n";
	EXPECT_EQ(s.check({"-u"}), (result{out, counts + damaged, 1}));
	EXPECT_EQ(s.check({"-u", "--accept-changes"}), (result{out, counts + damaged, 1}));
	EXPECT_EQ(s.check({"-u", "--accept-damaged"}),
		  (result{out,
			  counts + "viredevedaza-check: checksum.zura: not updated: 1 file changed; --accept-changes "
				   "records the new contents\n",
			  1}));
	std::ifstream f(s.path("checksum.zura"), std::ios::binary);
	EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), before);
	EXPECT_EQ(s.check({"-u", "--accept-changes", "--accept-damaged"}),
		  (result{out, counts + "viredevedaza-check: checksum.zura: updated: 1 kept, 0 added, 0 removed, 2 replaced\n",
			  0}));
	EXPECT_EQ(s.check({}), (result{"edited: OK\nrotten: OK\nsame: OK\n", "3 listed: 3 OK, 0 FAILED, 0 MISSING; 0 NEW\n", 0}));
	EXPECT_EQ(s.check({"--accept-damaged"}),
		  (result{"", "viredevedaza-check: '--accept-damaged' goes with '--update'\nTry 'viredevedaza-check --help'.\n", 2}));
}

// The result lines of a run: name -> line.
std::map<std::string, std::string> lines_of(const std::string &out)
{
	std::map<std::string, std::string> m;
	std::istringstream in(out);
	for (std::string l; std::getline(in, l);)
		m[l.substr(0, l.rfind(": "))] = l;
	return m;
}

// Over M runs with N = 1..M every listed file is checked exactly once, and
// every new one reported once; a run says its part and what it left to the
// others.
TEST_F(scrub, a_part_of_the_tree_per_run)
{
	std::set<std::string> listed, added;
	for (int d = 0; d < 4; d++) {
		const std::string dir = "t/d" + std::to_string(d);
		s.mkdir(dir);
		for (int i = 0; i < 25; i++)
			s.write(dir + "/f" + std::to_string(i), std::to_string(i * d));
		record(dir);
		for (int i = 0; i < 25; i++)
			listed.insert(dir + "/f" + std::to_string(i));
		for (int i = 0; i < 5; i++) {
			s.write(dir + "/new" + std::to_string(i), "n");
			added.insert(dir + "/new" + std::to_string(i));
		}
	}
	s.write("t/d1/f3", "changed");
	const unsigned m = 7;
	std::map<std::string, int> seen;
	std::size_t total_listed = 0;
	for (unsigned n = 1; n <= m; n++) {
		const std::string share = std::to_string(n) + "/" + std::to_string(m);
		const result r = s.check({"-r", "--part=" + share, "-j", n % 2 ? "1" : "3", "t"});
		for (const auto &[name, line] : lines_of(r.out)) {
			seen[name]++;
			EXPECT_EQ(line, name + (name == "t/d1/f3" ? ": FAILED (size)" : added.count(name) ? ": NEW" : ": OK"));
		}
		EXPECT_EQ(r.status, r.out.find("t/d1/f3:") != std::string::npos ? 1 : 0) << r;
		// The total line: this part's counts and the rest.
		const auto at = r.err.find("total: part " + std::to_string(n) + " of 7: ");
		ASSERT_NE(at, std::string::npos) << r;
		std::size_t l = 0, others = 0;
		ASSERT_EQ(std::sscanf(r.err.c_str() + at, "total: part %*u of %*u: %zu listed:", &l), 1);
		ASSERT_EQ(std::sscanf(r.err.c_str() + r.err.rfind('('), "(%zu in other parts)", &others), 1);
		EXPECT_EQ(l + others, listed.size()) << r;
		total_listed += l;
	}
	EXPECT_EQ(total_listed, listed.size());
	for (const auto &n : listed)
		EXPECT_EQ(seen[n], 1) << n;
	for (const auto &n : added)
		EXPECT_EQ(seen[n], 1) << n;
	EXPECT_EQ(seen.size(), listed.size() + added.size());
	// One directory, its counts line whole; a part may hold no file at all.
	const result one = s.check({"--part", "1/1", "t/d0"});
	EXPECT_EQ(one.err, "part 1 of 1: 25 listed: 25 OK, 0 FAILED, 0 MISSING; 5 NEW (0 in other parts)\n");
	// today/M is the part of the day: the same as N/M with N from the date.
	const unsigned today = static_cast<unsigned>(std::time(nullptr) / 86400 % m) + 1;
	const result a = s.check({"-r", "--part=today/7", "t"}),
		     b = s.check({"-r", "--part=" + std::to_string(today) + "/7", "t"});
	EXPECT_EQ(a, b);
	// Usage errors.
	const std::string tryhelp = "Try 'viredevedaza-check --help'.\n";
	for (const char *bad : {"0/7", "8/7", "1/1001", "x/7", "3"})
		EXPECT_EQ(s.check({"--part", bad}),
			  (result{"",
				  std::string("viredevedaza-check: invalid argument '") + bad +
					  "' for '--part' (N/M or today/M, 1 <= N <= M <= 1000)\n" + tryhelp,
				  2}));
	EXPECT_EQ(s.check({"-u", "--part=1/2", "t/d0"}),
		  (result{"", "viredevedaza-check: '--part' cannot go with '--update': an update must see every file\n" + tryhelp,
			  2}));
}

// Every --json line parses as JSON (read back by Python's parser), names
// that are not UTF-8 come as their bytes in base64, and the objects say
// what the text lines say, with the same exit status.
TEST_F(scrub, json_lines)
{
	if (std::system("python3 -c 'import json, base64' 2>/dev/null") != 0)
		GTEST_SKIP() << "python3 is not installed: no JSON parser to read the lines back";
	s.mkdir("t/sub");
	s.write("t/caf\xc3\xa9 \xe2\x82\xac", nine);
	s.write("t/latin1 \xe9t\xe9", nine);
	s.write("t/quote\" back\\slash\ttab", nine);
	s.write("t/gone", nine);
	s.write("t/sub/x", "x");
	record("t");
	record("t/sub");
	s.write("t/latin1 \xe9t\xe9", "edited");
	std::filesystem::remove(s.path("t/gone"));
	s.write("t/new \xff", "n");
	// Damaged after its first record: a first line that is no record would
	// make it no checksum file at all, read no further.
	s.write("t/sub/checksum.zura", "3421780262 9 x 10 206\ngarbage\n#Veruvezav 9 10 206\n");
	runopts o;
	o.stdout_path = s.path("report.jsonl");
	const result r = s.check({"-r", "--json", "t"}, o);
	EXPECT_EQ(r.status, 2) << r; // t/sub's checksum file is damaged
	// What the lines hold, put in words by a real JSON parser.
	const std::string script = R"(
import base64, json, sys
def name(v):
    return base64.b64decode(v["bytes"]).decode("latin-1") if isinstance(v, dict) else v
for line in open(sys.argv[1], encoding="utf-8"):
    o = json.loads(line)
    t = o["type"]
    if t == "file":
        print("file", name(o["name"]), o["verdict"], o["reason"], o["size"], o["modified"] is not None)
    elif t == "checksum_file":
        print("sums", name(o["checksum_file"]), o["listed"], o["ok"], o["failed"], o["damaged"], o["missing"], o["new"], o["intact"])
    elif t == "damage":
        print("damage", name(o["checksum_file"]), o["line"], o["problem"])
    else:
        print(t, o["checksum_files"], o["listed"], o["ok"], o["failed"], o["missing"], o["new"], o["status"])
)";
	s.write("read.py", script);
	// Run as it is, outside the interposer that tests' runs of the tools
	// may have.
	std::string parsed;
	{
		FILE *p = popen(("python3 '" + s.path("read.py") + "' '" + s.path("report.jsonl") + "'").c_str(), "r");
		ASSERT_NE(p, nullptr);
		char buf[4096];
		for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
			parsed.append(buf, n);
		ASSERT_EQ(pclose(p), 0) << parsed;
	}
	EXPECT_EQ(parsed,
		  "file t/caf\xc3\xa9 \xe2\x82\xac OK None 9 True\n"
		  "file t/gone MISSING None 9 False\n"
		  "file t/latin1 \xc3\xa9t\xc3\xa9 FAILED size 9 True\n"
		  "file t/quote\" back\\slash\ttab OK None 9 True\n"
		  "file t/new \xc3\xbf NEW None None True\n"
		  "sums t/checksum.zura 4 2 1 0 1 1 True\n"
		  "damage t/sub/checksum.zura 2 not a record line\n"
		  "file t/sub/x FAILED size 9 True\n"
		  "sums t/sub/checksum.zura 1 0 1 0 0 0 False\n"
		  "run 2 5 2 2 1 1 2\n");
	// Nothing but JSON on standard output; the messages stay on standard
	// error, as without --json.
	const result text = s.check({"-r", "t"});
	EXPECT_EQ(r.err, text.err);
	EXPECT_EQ(r.status, text.status);
}

// -z ends each result line with a NUL byte and prints names as they are,
// for xargs -0; messages on standard error keep their escapes.
TEST_F(scrub, nul_ended_lines)
{
	s.write("plain", nine);
	s.write("back\\slash\ttab", nine);
	record();
	s.write("new\x01", "n");
	const result r = s.check({"-z"});
	EXPECT_EQ(r, (result{std::string("back\\slash\ttab: OK\0plain: OK\0new\x01: NEW\0", 39),
			     "2 listed: 2 OK, 0 FAILED, 0 MISSING; 1 NEW\n", 0}));
	runopts o;
	o.wrapper = wrapped({"sh", "-c", "\"$@\" | xargs -0 -n 1 printf '[%s]'", "sh"});
	const result x = s.check({"-z"}, o);
	EXPECT_EQ(x.out, "[back\\slash\ttab: OK][plain: OK][new\x01: NEW]");
	EXPECT_EQ(s.check({"-z", "--json"}),
		  (result{"", "viredevedaza-check: '--json' and '--zero' cannot go together\nTry 'viredevedaza-check --help'.\n",
			  2}));
}

} // namespace
