// Page-cache and device probes, and the choice of readers.
#include "storage.hpp"

#include "checksums.hpp"
#include "fileio.hpp"
#include "names.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <sys/mman.h>
#include <sys/uio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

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
		const int fd = open_readonly(dirfd, e.name.c_str(), true);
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
	};
	static const probes system;
	return system;
}
