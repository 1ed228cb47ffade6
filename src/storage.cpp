// Page-cache and device probes, and the choice of readers.
#include "storage.hpp"

#include "checksums.hpp"
#include "fileio.hpp"
#include "names.hpp"

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22 // Linux 5.14; older C libraries lack the name
#endif

namespace {

// May this user learn from mincore what is cached of this file? Only of a
// file it owns or may write (root may write any).
bool may_probe(int fd)
{
	struct stat st;
	if (fstat(fd, &st) != 0)
		return false;
	const uid_t me = geteuid();
	if (me == 0 || st.st_uid == me || (st.st_mode & S_IWOTH))
		return true;
	if (!(st.st_mode & S_IWGRP))
		return false;
	if (st.st_gid == getegid())
		return true;
	gid_t groups[256];
	const int n = getgroups(256, groups);
	return std::find(groups, groups + std::max(n, 0), st.st_gid) != groups + std::max(n, 0);
}

} // namespace

bool pages_cached(int fd, std::uint64_t size, std::initializer_list<std::uint64_t> offsets)
{
	if (size == 0)
		return true;
	if (!may_probe(fd))
		return false;
	const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
	// The whole file mapped once; where the address space has no room for
	// it (a 32-bit process), one page at a time.
	void *whole = static_cast<std::size_t>(size) == size ? mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED, fd, 0)
				       : MAP_FAILED;
	bool all = true;
	for (std::uint64_t at : offsets) {
		const std::uint64_t base = at / page * page;
		void *map = whole != MAP_FAILED ? static_cast<char *>(whole) + base
						: mmap(nullptr, static_cast<std::size_t>(page), PROT_READ, MAP_SHARED, fd,
						       static_cast<off_t>(base));
		if (map == MAP_FAILED)
			return false;
		unsigned char in = 0;
		all = mincore(map, 1, &in) == 0 && (in & 1);
		if (whole == MAP_FAILED)
			(void)munmap(map, static_cast<std::size_t>(page));
		if (!all)
			break;
	}
	if (whole != MAP_FAILED)
		(void)munmap(whole, static_cast<std::size_t>(size));
	return all;
}

int page_cached(int fd, std::uint64_t at)
{
	unsigned char b;
	iovec v{&b, 1};
	const ssize_t n = retry([&] { return preadv2(fd, &v, 1, static_cast<off_t>(at), RWF_NOWAIT); });
	if (n >= 0)
		return 1;
	return errno == EAGAIN ? 0 : -1;
}

bool cached(int fd, std::uint64_t size)
{
	const std::uint64_t l = size ? size - 1 : 0;
	return pages_cached(fd, size,
			    {0, l / 16, l / 8, l * 3 / 16, l / 4, l * 5 / 16, l * 3 / 8, l * 7 / 16, l / 2, l * 9 / 16,
			     l * 5 / 8, l * 11 / 16, l * 3 / 4, l * 13 / 16, l * 7 / 8, l * 15 / 16, l});
}

namespace {

// The PAGEMAP_SCAN ioctl's argument and answer (linux/fs.h, Linux 6.7),
// for C libraries whose headers are older.
struct page_region {
	std::uint64_t start, end, categories;
};
struct pm_scan_arg {
	std::uint64_t size, flags, start, end, walk_end, vec, vec_len, max_pages, category_inverted, category_mask,
		category_anyof_mask, return_mask;
};
constexpr unsigned long pagemap_scan = _IOWR('f', 16, pm_scan_arg);
constexpr std::uint64_t page_is_present = 1 << 3, page_is_huge = 1 << 6;

constexpr std::uint64_t KiB = 1024, MiB = 1024 * KiB;

// Files smaller than this are not looked at, and are mapped: the look
// costs some tens of microseconds (more while other readers map and unmap
// pages), which a file this large repays where its pages are small and
// hardly notices where they are not.
constexpr std::uint64_t small_pages_min = 32 * MiB;

// Brings in the page at `at` of the mapping [map, map + len) and asks the
// kernel what it mapped: 1 where it mapped some of it with a huge entry,
// or mapped a stretch around `at` that begins or ends off a 64 KiB
// boundary of the address space; 0 where that stretch begins and ends on
// such boundaries; -1 where it cannot tell.
int mapped_off_bounds(int pagemap, char *map, std::uint64_t len, char *at)
{
	if (madvise(at, 1, MADV_POPULATE_READ) != 0)
		return -1;
	page_region found[8];
	pm_scan_arg a{};
	a.size = sizeof a;
	a.start = reinterpret_cast<std::uintptr_t>(map);
	a.end = a.start + len;
	a.vec = reinterpret_cast<std::uintptr_t>(found);
	a.vec_len = 8;
	a.category_mask = page_is_present;
	a.return_mask = page_is_present | page_is_huge;
	const int n = ioctl(pagemap, pagemap_scan, &a);
	if (n < 0)
		return -1; // before Linux 6.7: ENOTTY
	const auto here = reinterpret_cast<std::uintptr_t>(at);
	for (int i = 0; i < n; i++) {
		if (found[i].categories & page_is_huge)
			return 1;
		if (found[i].start <= here && here < found[i].end)
			return found[i].start % (64 * KiB) != 0 || found[i].end % (64 * KiB) != 0;
	}
	return -1;
}

} // namespace

int small_pages(int fd, std::uint64_t size)
{
	// Two looks at a stretch of 2 MiB in the middle of the file (its
	// first megabytes, read ahead in small steps, may be held in smaller
	// folios than the rest), one page of it brought in each time. A fault
	// on small pages maps the pages around it, in a stretch on 64 KiB
	// boundaries of the address space; on a large folio it maps the folio
	// whole (Linux 6.18 does; a kernel that maps only around the fault
	// shows folios below 2 MiB as small pages), and a folio of 2 MiB with
	// a huge entry where the mapping puts it on a 2 MiB boundary. First
	// mapped where the kernel places a mapping of the file, as the read's
	// own mapping would be (a file system with large folios puts its
	// 2 MiB boundaries on those of the address space): a huge entry, or a
	// folio mapped whole off those boundaries, tells. Then mapped 32 KiB
	// further on, so that folios of 64 KiB and more, mapped whole, end off
	// the 64 KiB boundaries of the address space.
	if (size < small_pages_min || sysconf(_SC_PAGESIZE) != 4096)
		return -1;
	static const int pagemap = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
	if (pagemap < 0)
		return -1;
	// The first mapping reaches 64 KiB further, for the second to be
	// placed within it: no other thread's mapping can come between.
	const std::uint64_t at = size / 2 / (2 * MiB) * (2 * MiB);
	constexpr std::size_t len = 2 * MiB, room = len + 64 * KiB;
	void *const first = mmap(nullptr, room, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(at));
	if (first == MAP_FAILED)
		return -1;
	char *const near = static_cast<char *>(first) + 32 * KiB;
	int large = mapped_off_bounds(pagemap, static_cast<char *>(first), len, static_cast<char *>(first) + len / 2);
	if (large == 0)
		large = mmap(near, len, PROT_READ, MAP_SHARED | MAP_FIXED, fd, static_cast<off_t>(at)) == near
				? mapped_off_bounds(pagemap, near, len, near + len / 2)
				: -1;
	(void)munmap(first, room);
	return large < 0 ? -1 : !large;
}

bool rotational(dev_t dev)
{
	static std::mutex m;
	static std::map<dev_t, bool> known;
	std::lock_guard<std::mutex> lock(m);
	auto it = known.find(dev);
	if (it != known.end())
		return it->second;
	bool rot = true;
	char path[96];
	for (const char *up : {"", "../"}) {
		std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u/%squeue/rotational", major(dev), minor(dev), up);
		if (FILE *f = std::fopen(path, "re")) {
			int c = std::fgetc(f);
			std::fclose(f);
			rot = c != '0';
			break;
		}
	}
	known.emplace(dev, rot);
	return rot;
}

unsigned cpus()
{
	const unsigned n = std::thread::hardware_concurrency();
	return n ? n : 1;
}

unsigned default_jobs(int dirfd, const std::vector<listing::entry> &entries, bool quick)
{
	// Cached data never waits for the storage: then the work is the
	// processor's, and more readers than processors only take turns. Data
	// that must come from the storage wants many reads in flight. A few
	// files spread over the listing tell which it is: the pages a check
	// would read (the sample window's, for a quick one) are in the page
	// cache or not. The first file found cold settles it.
	const unsigned many = std::clamp(2 * cpus(), 8u, 32u);
	const std::size_t n = entries.size(), samples = std::min<std::size_t>(n, 16);
	for (std::size_t k = 0; k < samples; k++) {
		const auto &e = entries[k * n / samples];
		if (leaves_directory(e.name))
			continue;
		const int fd = open_readonly(dirfd, e.name, true);
		if (fd < 0)
			continue; // missing, or not to be opened: says nothing
		struct stat st;
		bool hot = fstat(fd, &st) == 0;
		if (hot && S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size < INT32_MAX) {
			const auto size = static_cast<std::uint64_t>(st.st_size);
			const std::uint64_t at = sample_window(static_cast<std::uint32_t>(size)).offset;
			const int window = quick ? page_cached(fd, at) : -1;
			hot = window >= 0 ? window == 1 : quick ? pages_cached(fd, size, {at}) : cached(fd, size);
		}
		(void)close(fd);
		if (!hot)
			return many;
	}
	return cpus();
}

const storage_probes &system_storage()
{
	struct probes final : storage_probes {
		bool cached(int fd, std::uint64_t size) const override { return ::cached(fd, size); }
		bool rotational(dev_t dev) const override { return ::rotational(dev); }
		unsigned cpus() const override { return ::cpus(); }
		int small_pages(int fd, std::uint64_t size) const override { return ::small_pages(fd, size); }
	};
	static const probes system;
	return system;
}
