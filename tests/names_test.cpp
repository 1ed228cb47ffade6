// The writer's name rules and directory test, on real names in a scratch
// directory; the block and the set that keep many names in little room.
#include "name_store.hpp"
#include "names.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <unistd.h>

namespace {

TEST(filter, codes)
{
	const char *tmp = std::getenv("TMPDIR");
	std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/vdz-filter.XXXXXX";
	ASSERT_NE(mkdtemp(dir.data()), nullptr);
	ASSERT_EQ(chdir(dir.c_str()), 0);
	namespace fs = std::filesystem;
	fs::create_directory("sub");
	fs::create_directory("old~");
	fs::create_directory_symlink("sub", "tosub");
	fs::create_symlink("missing", "dangling");
	{ std::ofstream("file") << "x"; }

	struct {
		const char *name;
		int code;
	} cases[] = {
		// Name rules, whether or not the file exists.
		{"checksum.zura", 1},
		{"checksum.zura~", 1},
		{"~", 1},
		{".pat", 1},
		{"image.pat", 1},
		{"sub/image.pat", 1},
		{"sub/x~", 1},
		{"old~", 1}, // a directory, but the name decides first
		// Near misses.
		{"./checksum.zura", 0},
		{"sub/checksum.zura", 0},
		{"Checksum.zura", 0},
		{"image.PAT", 0},
		{"image.pat.gz", 0},
		{"imagepat", 0},
		{"pat", 0},
		{"~x", 0},
		{"", 0},
		// Directories, through links too; everything else goes to the open.
		{"sub", 2},
		{"tosub", 2},
		{".", 2},
		{"..", 2},
		{"sub/", 2},
		{"file", 0},
		{"dangling", 0},
		{"nonexistent", 0},
		{"/dev/null", 0},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(filter(c.name), c.code) << '"' << c.name << '"';
		EXPECT_EQ(skipped_by_name(c.name), c.code == 1) << '"' << c.name << '"';
	}

	ASSERT_EQ(chdir("/"), 0);
	fs::remove_all(dir);
}

TEST(split_path, parts)
{
	const struct {
		const char *path, *dir, *prefix, *last;
	} cases[] = {
		{"a", ".", "", "a"},
		{"a/b", "a", "a/", "b"},
		{"a/b/c", "a/b", "a/b/", "c"},
		{"/c", "/", "/", "c"}, // the root
		{"/a/c", "/a", "/a/", "c"},
		{"a/", "a", "a/", ""},
		{"", ".", "", ""},
	};
	for (const auto &c : cases) {
		const path_parts p = split_path(c.path);
		EXPECT_EQ(p.dir, c.dir) << c.path;
		EXPECT_EQ(p.prefix, c.prefix) << c.path;
		EXPECT_EQ(p.last, c.last) << c.path;
	}
}


// Names kept in a block stay where they were put, across its chunks and in
// one longer than a chunk, and a set of them finds each one, whatever its
// bytes, and nothing else: names one byte longer or shorter, or with the
// last byte changed.
TEST(name_store, block_and_set)
{
	name_block block;
	std::vector<std::string> want;
	std::vector<const char *> kept;
	auto add = [&](std::string n) {
		kept.push_back(block.add(n));
		want.push_back(std::move(n));
	};
	for (std::size_t i = 0; i < 30000; i++) {
		std::string n(1 + i % 300, '\0');
		for (std::size_t k = 0; k < n.size(); k++)
			n[k] = static_cast<char>(1 + (i * 7 + k * 131) % 255); // every byte but NUL
		n += std::to_string(i); // no two alike
		add(n);
		if (i == 10000)
			add(std::string((3 << 20) + 5, 'L')); // longer than a chunk
	}
	for (std::size_t i = 0; i < want.size(); i++)
		ASSERT_EQ(std::string_view(kept[i]), want[i]) << i;

	const name_set set(
		kept.size(),
		[](const void *p, std::uint32_t i) {
			return std::string_view((*static_cast<const std::vector<const char *> *>(p))[i]);
		},
		&kept);
	const std::set<std::string_view> present(want.begin(), want.end());
	for (const auto &n : want) {
		ASSERT_TRUE(set.contains(n)) << n;
		for (const std::string &other : {n + "x", n.substr(0, n.size() - 1), n.substr(0, n.size() - 1) + '\x7f'})
			ASSERT_EQ(set.contains(other), present.count(other) == 1) << other;
	}
	EXPECT_FALSE(set.contains(""));
}

// Names that all hash to the last slot of a small set: they take the slots
// after it, round to the first, and each is still found; names absent that
// hash there too are looked for through all of them, and not found.
TEST(name_store, colliding_names)
{
	const std::size_t n = 5, slots = 16; // the table of a set of 5
	std::vector<std::string> in, out;
	for (std::uint32_t i = 0; in.size() < n || out.size() < n; i++) {
		std::string s = "n";
		s += std::to_string(i);
		if ((name_set::hash(s) & (slots - 1)) == slots - 1)
			(in.size() < n ? in : out).push_back(s);
	}
	const name_set set(
		n, [](const void *p, std::uint32_t i) { return std::string_view((*static_cast<const std::vector<std::string> *>(p))[i]); },
		&in);
	for (const auto &s : in)
		EXPECT_TRUE(set.contains(s)) << s;
	for (const auto &s : out)
		EXPECT_FALSE(set.contains(s)) << s;
	const name_set none(0, nullptr, nullptr);
	EXPECT_FALSE(none.contains("a"));
}

} // namespace
