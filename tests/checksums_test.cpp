// Unit tests of the CRC pass and the sample check.
#include "checksums.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

// Failures name the kernel rather than dump its bytes.
void PrintTo(const crc32_kernel &k, std::ostream *os)
{
	*os << k.name;
}

namespace {

// Bit-at-a-time reflected CRC-32, sharing nothing with the code under test.
std::uint32_t bitwise_crc(const unsigned char *p, std::size_t n)
{
	std::uint32_t c = 0xFFFFFFFF;
	for (std::size_t i = 0; i < n; i++) {
		c ^= p[i];
		for (int k = 0; k < 8; k++)
			c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
	}
	return ~c;
}

std::vector<unsigned char> noise(std::size_t n, unsigned seed)
{
	std::mt19937 g(seed);
	std::vector<unsigned char> v(n);
	for (auto &b : v)
		b = static_cast<unsigned char>(g());
	return v;
}

// A temporary file holding the given bytes, opened read-only.
class tmpfile {
public:
	explicit tmpfile(const std::vector<unsigned char> &bytes, off_t size = -1)
	{
		char name[] = "/tmp/vdz-unit.XXXXXX";
		int w = mkstemp(name);
		EXPECT_GE(w, 0);
		path_ = name;
		EXPECT_EQ(write(w, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
		if (size >= 0) {
			EXPECT_EQ(ftruncate(w, size), 0);
		}
		close(w);
		fd_ = open(name, O_RDONLY);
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

class checksums : public ::testing::Test {
protected:
	static void SetUpTestSuite() { crc32gentab(); }
};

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

// Every kernel against the one-lookup-per-byte loop, on the CPUs that can run
// it; the others show as skipped.
class kernel : public ::testing::TestWithParam<crc32_kernel> {
protected:
	static void SetUpTestSuite() { crc32gentab(); }
	void SetUp() override
	{
		if (!GetParam().usable)
			GTEST_SKIP() << "this CPU cannot run " << GetParam().name;
	}
};

// Lengths that cross every block size and threshold of every kernel, at every
// alignment a 64-byte vector load can meet.
TEST_P(kernel, matches_bytewise)
{
	const auto update = GetParam().update;
	const auto v = noise(1100 + 64, 1);
	for (std::size_t off = 0; off < 64; off++) {
		for (std::size_t n = 0; n <= 1100; n++) {
			const std::uint32_t seed = static_cast<std::uint32_t>(n * 2654435761u);
			ASSERT_EQ(update(seed, v.data() + off, n), crc32_bytewise(seed, v.data() + off, n))
				<< "length " << n << " at offset " << off;
		}
	}
	std::mt19937 g(5);
	std::vector<std::size_t> sizes = {32767, 32768, 65535, 1 << 20};
	for (int i = 0; i < 4; i++)
		sizes.push_back(std::uniform_int_distribution<std::size_t>(2000, 3 << 20)(g));
	for (std::size_t n : sizes) {
		const auto big = noise(n + 3, static_cast<unsigned>(n));
		for (std::size_t off : {0u, 3u}) {
			SCOPED_TRACE(n);
			ASSERT_EQ(update(0xFFFFFFFF, big.data() + off, n), crc32_bytewise(0xFFFFFFFF, big.data() + off, n));
		}
	}
}

// The register carries over any split of the input into two updates.
TEST_P(kernel, split_anywhere)
{
	const auto update = GetParam().update;
	auto v = noise(1500, 3);
	const std::uint32_t whole = bitwise_crc(v.data(), v.size());
	for (std::size_t i = 0; i <= v.size(); i++) {
		std::uint32_t r = update(0xFFFFFFFF, v.data(), i);
		r = update(r, v.data() + i, v.size() - i);
		ASSERT_EQ(r ^ 0xFFFFFFFF, whole) << "split at " << i;
	}
}

INSTANTIATE_TEST_SUITE_P(all, kernel, ::testing::ValuesIn(crc32_kernels().begin(), crc32_kernels().end()),
			 [](const auto &p) { return std::string(p.param.name); });

// Names the kernel this machine gets, and checks it is the fastest it can run.
TEST(kernel_choice, first_usable)
{
	crc32gentab();
	const crc32_kernel *first = nullptr;
	for (const auto &k : crc32_kernels())
		if (k.usable && !first)
			first = &k;
	ASSERT_NE(first, nullptr);
	EXPECT_EQ(crc32_update(), first->update);
	std::printf("crc32 kernel on this machine: %s\n", first->name);
	RecordProperty("kernel", first->name);
}

} // namespace
