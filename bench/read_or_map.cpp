// Mapped reads against positioned reads of one cached file, with the
// library's own two ways of taking a CRC: crc32_mapped (the file mapped a
// window at a time, its pages brought in with MADV_POPULATE_READ, the CRC
// kernel run over the page cache) and crc32_range (pread into a buffer of
// 256 KiB per reader, as the checker's readers have). The file is cut into
// N equal pieces, one per thread, as the checker cuts a large cached file.
// Also timed: the first window alone (the first 4 MiB of the file, one
// thread), both ways, and the mapping of that window alone (mmap, its pages
// brought in with MADV_POPULATE_READ, munmap; no CRC): what a rule that
// chooses per file could measure before it reads the rest.
//
//   read_or_map [-j N] [--rounds R] FILE
//   read_or_map [-j N] --once mapped|pread FILE
//
// With --once, one pass over the whole file the way named, on N threads,
// nothing timed: a command for bench/rounds to time beside the checker (a
// positioned-read loop on the same readers).
// The page cache is left as it is found: make its state first (see
// bench/compare-check, set folios, and bench/folio-state). Rounds take the
// two ways in turn; prints the minimum and the median of R rounds (after one
// that is not timed) and the ratio of the medians, pread / mapped.
#include "checksums.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;
constexpr std::size_t bufsize = std::size_t{256} << 10;

// The CRC of [at, at + n) of fd, one way or the other; the pieces' CRCs
// are not joined (each is compared with the other way's).
std::uint32_t piece(int fd, std::uint64_t at, std::uint64_t n, bool map, unsigned char *buf)
{
	std::uint32_t crc = 0;
	if (map) {
		unsigned char win[4] = {};
		if (crc32_mapped(fd, at, n, crc, nullptr, win) != mapped::ok) {
			std::perror("mapped read");
			std::exit(1);
		}
		return crc;
	}
	std::uint64_t got = 0;
	const auto c = crc32_range(fd, static_cast<off_t>(at), n, buf, bufsize, got);
	if (!c || got != n) {
		std::perror("pread");
		std::exit(1);
	}
	return *c;
}

// One pass over [0, len) on `jobs` threads; the time in ms, the CRCs in crcs.
double pass(int fd, std::uint64_t len, unsigned jobs, bool map, std::vector<std::uint32_t> &crcs,
	    std::vector<std::unique_ptr<unsigned char[]>> &bufs)
{
	crcs.assign(jobs, 0);
	const auto t0 = clock_type::now();
	std::vector<std::thread> threads;
	const std::uint64_t step = (len + jobs - 1) / jobs;
	for (unsigned i = 0; i < jobs; i++) {
		const std::uint64_t at = std::min<std::uint64_t>(len, i * step), n = std::min(step, len - at);
		threads.emplace_back([&, i, at, n] { crcs[i] = n ? piece(fd, at, n, map, bufs[i].get()) : 0; });
	}
	for (auto &t : threads)
		t.join();
	return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}

// The mapping of [0, len) alone, its pages brought in, then let go: ms.
double map_only(int fd, std::uint64_t len)
{
	const auto t0 = clock_type::now();
	void *const m = mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
	if (m == MAP_FAILED || madvise(m, len, MADV_POPULATE_READ) != 0) {
		std::perror("mmap");
		std::exit(1);
	}
	(void)munmap(m, len);
	return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}

double median(std::vector<double> v)
{
	std::sort(v.begin(), v.end());
	return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

} // namespace

int main(int argc, char **argv)
{
	unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
	int rounds = 5;
	int once = -1; // one pass: 1 mapped, 0 pread
	const char *path = nullptr;
	for (int i = 1; i < argc; i++) {
		if (!std::strcmp(argv[i], "-j") && i + 1 < argc)
			jobs = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
		else if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc)
			rounds = std::max(1, std::atoi(argv[++i]));
		else if (!std::strcmp(argv[i], "--once") && i + 1 < argc &&
			 (!std::strcmp(argv[i + 1], "mapped") || !std::strcmp(argv[i + 1], "pread")))
			once = !std::strcmp(argv[++i], "mapped");
		else if (!path && argv[i][0] != '-')
			path = argv[i];
		else {
			std::fprintf(stderr, "usage: read_or_map [-j N] [--rounds R | --once mapped|pread] FILE\n");
			return 2;
		}
	}
	if (!path) {
		std::fprintf(stderr, "usage: read_or_map [-j N] [--rounds R | --once mapped|pread] FILE\n");
		return 2;
	}
	const int fd = open(path, O_RDONLY | O_CLOEXEC);
	struct stat st;
	if (fd < 0 || fstat(fd, &st) != 0 || st.st_size <= 0) {
		std::fprintf(stderr, "read_or_map: %s: cannot be read, or empty\n", path);
		return 1;
	}
	const auto size = static_cast<std::uint64_t>(st.st_size);
	const std::uint64_t first = std::min<std::uint64_t>(size, std::uint64_t{4} << 20);
	std::vector<std::unique_ptr<unsigned char[]>> bufs;
	for (unsigned i = 0; i < jobs; i++)
		bufs.push_back(std::make_unique_for_overwrite<unsigned char[]>(bufsize));
	std::vector<std::uint32_t> a, b;
	if (once >= 0) {
		(void)pass(fd, size, jobs, once == 1, a, bufs);
		return 0;
	}
	std::vector<double> t[5]; // whole mapped, whole pread, first mapped, first pread, first mapping alone
	for (int r = 0; r <= rounds; r++) {
		const double wm = pass(fd, size, jobs, true, a, bufs);
		const double wr = pass(fd, size, jobs, false, b, bufs);
		if (a != b) {
			std::fprintf(stderr, "read_or_map: the two ways give different CRCs\n");
			return 1;
		}
		const double fm = pass(fd, first, 1, true, a, bufs);
		const double fr = pass(fd, first, 1, false, b, bufs);
		const double mo = map_only(fd, first);
		if (r == 0)
			continue;
		t[0].push_back(wm);
		t[1].push_back(wr);
		t[2].push_back(fm);
		t[3].push_back(fr);
		t[4].push_back(mo);
	}
	const char *what[] = {"whole file, mapped", "whole file, pread", "first 4 MiB, mapped", "first 4 MiB, pread",
			      "first 4 MiB, map only"};
	for (int i = 0; i < 5; i++)
		std::printf("%-22s min %8.2f ms, median %8.2f ms\n", what[i], *std::min_element(t[i].begin(), t[i].end()),
			    median(t[i]));
	std::printf("pread / mapped, medians: whole file %.2f (-j %u), first 4 MiB %.2f\n", median(t[1]) / median(t[0]),
		    jobs, median(t[3]) / median(t[2]));
	return 0;
}
