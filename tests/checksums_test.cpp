// Reading files: the CRC pass, the sample check and ranged reads.
#include "checksums.hpp"
#include "reference.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// A temporary file holding the given bytes, opened read-only.
class tmpfile {
public:
	explicit tmpfile(const std::vector<unsigned char> &bytes, off_t size = -1)
	{
		const char *tmp = std::getenv("TMPDIR");
		std::string name = std::string(tmp && *tmp ? tmp : "/tmp") + "/vdz-unit.XXXXXX";
		int w = mkstemp(name.data());
		EXPECT_GE(w, 0);
		path_ = name;
		EXPECT_EQ(write(w, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
		if (size >= 0) {
			EXPECT_EQ(ftruncate(w, size), 0);
		}
		close(w);
		fd_ = open(name.c_str(), O_RDONLY);
	}
	~tmpfile()
	{
		close(fd_);
		unlink(path_.c_str());
	}
	tmpfile(const tmpfile &) = delete;
	tmpfile &operator=(const tmpfile &) = delete;
	int fd() const { return fd_; }
	const std::string &path() const { return path_; }

private:
	std::string path_;
	int fd_ = -1;
};

class checksums : public ::testing::Test {};

TEST_F(checksums, check_value)
{
	const std::string s = "123456789";
	tmpfile f({s.begin(), s.end()});
	EXPECT_EQ(crc32(f.fd()), 0xCBF43926u);
}

// Files around the read size come out as one pass over the whole content.
TEST_F(checksums, file_crc_across_read_boundaries)
{
	for (std::size_t n : {1u, 32766u, 32767u, 32768u, 65534u, 65535u, 65536u, 200000u}) {
		SCOPED_TRACE(n);
		auto v = noise(n, static_cast<unsigned>(n));
		tmpfile f(v);
		EXPECT_EQ(crc32(f.fd()), bitwise_crc(v.data(), n));
	}
}

// The pass starts where the file position is and stops at end of file.
TEST_F(checksums, crc_from_current_position)
{
	auto v = noise(1000, 7);
	tmpfile f(v);
	ASSERT_EQ(lseek(f.fd(), 100, SEEK_SET), 100);
	EXPECT_EQ(crc32(f.fd()), bitwise_crc(v.data() + 100, 900));
	EXPECT_EQ(lseek(f.fd(), 0, SEEK_CUR), 1000);
	EXPECT_EQ(crc32(f.fd()), 0u); // nothing left: CRC of no bytes
}

// A descriptor that cannot be read is reported, not checksummed as empty.
TEST_F(checksums, read_failure_is_reported)
{
	tmpfile f({'a', 'b', 'c', 'd', 'e'});
	int w = open(f.path().c_str(), O_WRONLY);
	ASSERT_GE(w, 0);
	errno = 0;
	EXPECT_FALSE(crc32(w).has_value());
	EXPECT_EQ(errno, EBADF);
	std::int32_t key = -1, sum = -1;
	errno = 0;
	EXPECT_FALSE(dadiza(w, 5, key, sum));
	EXPECT_EQ(errno, EBADF);
	EXPECT_EQ(key, 6);
	close(w);
}

// Window offsets for a table of sizes, checked on files that hold a known
// byte pattern (or, for the large sizes, sparse files with the window
// written in).
TEST_F(checksums, sample_window)
{
	struct {
		std::uint32_t size, offset;
		std::int32_t key;
	} table[] = {
		{1, 0, 1},
		{2, 0, 2},
		{3, 0, 3},
		{4, 0, 4},
		{5, 1, 6},
		{9, 1, 10},
		{10, 3, 13},
		{37, 33, 70}, // the last four bytes, not past the end
		{100, 83, 183},
		{1000, 383, 1383},
		{4096, 1383, 5479},
		{1048576, 738663, 1787239},
		{1804289384, 1804289380, -686388532},
		{2147483647, 1804289383, -343194266},
	};
	for (const auto &t : table) {
		SCOPED_TRACE(t.size);
		const bool sparse = t.size > 1048576;
		std::vector<unsigned char> v(sparse ? 0 : t.size);
		for (std::size_t i = 0; i < v.size(); i++)
			v[i] = static_cast<unsigned char>(i * 37 + 11);
		tmpfile f(v, t.size);
		int expect_sum = 0;
		if (sparse) {
			int w = open(f.path().c_str(), O_WRONLY);
			const unsigned char win[4] = {250, 251, 252, 253};
			ASSERT_EQ(pwrite(w, win, 4, static_cast<off_t>(t.offset)), 4);
			close(w);
			expect_sum = 250 + 251 + 252 + 253;
		} else {
			for (std::uint32_t i = t.offset; i < t.offset + 4 && i < t.size; i++)
				expect_sum += v[i];
		}
		std::int32_t key = 0, sum = 0;
		ASSERT_TRUE(dadiza(f.fd(), t.size, key, sum));
		EXPECT_EQ(key, t.key);
		EXPECT_EQ(sum, expect_sum);
	}
}

// A file shorter than the size it was taken for: missing bytes count as 0.
TEST_F(checksums, sample_window_past_end)
{
	tmpfile f({'A', 'B', 'C', 'D', 'E'});
	std::int32_t key = 0, sum = 0;
	ASSERT_TRUE(dadiza(f.fd(), 9, key, sum)); // window 1..4: "BCDE"
	EXPECT_EQ(key, 10);
	EXPECT_EQ(sum, 'B' + 'C' + 'D' + 'E');
	ASSERT_TRUE(dadiza(f.fd(), 8, key, sum)); // window 4..7: "E" and three missing
	EXPECT_EQ(key, 12);
	EXPECT_EQ(sum, 'E');
	ASSERT_TRUE(dadiza(f.fd(), 100, key, sum)); // window 83..86: all missing
	EXPECT_EQ(key, 183);
	EXPECT_EQ(sum, 0);
}

// Where the descriptor cannot seek, the window is read where the position
// stands.
TEST_F(checksums, sample_window_on_pipe)
{
	int p[2];
	ASSERT_EQ(pipe(p), 0);
	ASSERT_EQ(write(p[1], "123456789", 9), 9);
	close(p[1]);
	std::int32_t key = 0, sum = 0;
	ASSERT_TRUE(dadiza(p[0], 9, key, sum));
	EXPECT_EQ(key, 10);
	EXPECT_EQ(sum, '1' + '2' + '3' + '4');
	close(p[0]);
}

} // namespace

namespace {

// A range read stops at its end or at end of file, whichever comes first,
// and says how much it read; any buffer size gives the same CRC.
TEST(crc32_range, ranges_and_end_of_file)
{
	auto v = noise(100000, 11);
	tmpfile f(v);
	unsigned char buf[4096];
	struct {
		off_t at;
		std::uint64_t n;
		std::uint64_t got;
	} cases[] = {
		{0, 100000, 100000}, {0, UINT64_MAX, 100000}, {1, 4096, 4096}, {99990, 100, 10}, {100000, 5, 0}, {5000, 0, 0},
	};
	for (const auto &c : cases) {
		for (std::size_t bs : {std::size_t{1}, std::size_t{7}, sizeof buf}) {
			SCOPED_TRACE(std::to_string(c.at) + "+" + std::to_string(c.n) + " through " + std::to_string(bs));
			std::uint64_t got = 99;
			auto crc = crc32_range(f.fd(), c.at, c.n, buf, bs, got);
			ASSERT_TRUE(crc.has_value());
			EXPECT_EQ(got, c.got);
			EXPECT_EQ(*crc, bitwise_crc(v.data() + c.at, static_cast<std::size_t>(c.got)));
		}
	}
	int w = open(f.path().c_str(), O_WRONLY);
	std::uint64_t got = 0;
	errno = 0;
	EXPECT_FALSE(crc32_range(w, 0, 10, buf, sizeof buf, got).has_value());
	EXPECT_EQ(errno, EBADF);
	close(w);
}

} // namespace

namespace {

// A stretch gives the window the bytes that lie in it, from its first byte
// to its last and not one beyond: a byte just past a stretch is left for
// the next one, or as it was where none comes.
TEST(keep_window, bounds_of_a_stretch)
{
	const window w = sample_window(1000); // 383..386
	const unsigned char bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
	unsigned char win[4] = {0, 0, 0, 0};
	keep_window(w, 380, bytes, 3, win); // 380..382; 383 would be bytes[3]
	EXPECT_EQ(sample_sum(win), 0);
	keep_window(w, 383, bytes + 4, 2, win); // 383, 384
	EXPECT_EQ(win[0] + 10 * win[1] + 100 * win[2] + 1000 * win[3], 5 + 10 * 6);
	keep_window(w, 385, bytes, 1, win); // 385; 386 would be bytes[1]
	EXPECT_EQ(win[0] + 10 * win[1] + 100 * win[2] + 1000 * win[3], 5 + 10 * 6 + 100 * 1);
}

// The window kept during the pass is the one the sample check reads, however
// the reads fall across it, and window bytes past the end stay 0.
TEST(crc32_with_window, window_across_reads)
{
	auto v = noise(1000, 13); // window 383..386
	tmpfile f(v);
	std::int32_t key = 0, sum = 0;
	ASSERT_TRUE(dadiza(f.fd(), 1000, key, sum));
	unsigned char buf[512];
	for (std::size_t bs : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{384}, std::size_t{385},
			       std::size_t{386}, sizeof buf}) {
		SCOPED_TRACE(bs);
		unsigned char win[4] = {9, 9, 9, 9};
		std::uint64_t got = 0;
		auto crc = crc32_with_window(f.fd(), 1000, buf, bs, got, win);
		ASSERT_TRUE(crc.has_value());
		EXPECT_EQ(*crc, bitwise_crc(v.data(), v.size()));
		EXPECT_EQ(got, 1000u);
		EXPECT_EQ(sample_sum(win), sum);
	}
	// Taken for a file of 1000000 bytes (window 738663..738666), this one
	// ends long before: the window is all zeros, as the sample check has it.
	unsigned char win[4] = {9, 9, 9, 9};
	std::uint64_t got = 0;
	ASSERT_TRUE(crc32_with_window(f.fd(), 1000000, buf, sizeof buf, got, win).has_value());
	EXPECT_EQ(sample_sum(win), 0);
}

} // namespace
