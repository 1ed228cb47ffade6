// The writer's name rules and directory test, on real names in a scratch
// directory.
#include "names.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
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

} // namespace
