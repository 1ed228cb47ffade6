// What the storage behind a file can tell without reading it: whether its
// pages are in the page cache, whether the device seeks, and from that how
// many readers a run wants.
#pragma once

#include "format.hpp"

#include <cstdint>
#include <initializer_list>
#include <sys/types.h>
#include <vector>

// Are the pages at these offsets of the open file fd, of `size` bytes, in
// the page cache? mincore looks without starting a read. For a file this
// user neither owns nor may write, the kernel answers "cached" whatever is
// true (so as not to give away what others read): then the answer is no.
bool pages_cached(int fd, std::uint64_t size, std::initializer_list<std::uint64_t> offsets);

// Is the page holding byte `at` of the open file fd in the page cache? A
// read of that byte that does not wait for the storage tells, for any file
// this user may read: 1 yes, 0 no, -1 where the file system cannot say so.
int page_cached(int fd, std::uint64_t at);

// Is every part of the file in the page cache? Pages at 17 offsets spread
// from its first byte to its last are looked at.
bool cached(int fd, std::uint64_t size);

// Does the page cache hold this cached file in pages of the base size (as a
// file written a page at a time is), rather than in large folios? Pages of
// a stretch in its middle are mapped and the kernel asked how they came
// out (the PAGEMAP_SCAN ioctl on /proc/self/pagemap, Linux 6.7 and later):
// large folios are mapped with huge entries, or whole where one page of
// them is brought in. 1 small pages, 0 large folios, -1 where it cannot be
// told (no such ioctl, a file too short to tell).
int small_pages(int fd, std::uint64_t size);

// Whether the block device behind dev says it is rotational; a partition
// asks its disk. Storage that cannot be told is taken as rotational.
bool rotational(dev_t dev);

// The number of processors this process may use.
unsigned cpus();

// Readers to run at once when the user does not say, for checking these
// entries in dirfd: one per processor where the data is already in memory
// (a few files spread over the listing are looked at without waiting for
// the storage), else enough to keep the storage busy with small files.
unsigned default_jobs(int dirfd, const std::vector<listing::entry> &entries, bool quick);

// The probes a plan for reading a file asks, behind an interface that tests
// can fake: the system's answers are the functions above.
struct storage_probes {
	virtual ~storage_probes() = default;
	virtual bool cached(int fd, std::uint64_t size) const = 0;
	virtual bool rotational(dev_t dev) const = 0;
	virtual unsigned cpus() const = 0;
	virtual int small_pages(int fd, std::uint64_t size) const = 0;
};
const storage_probes &system_storage();
