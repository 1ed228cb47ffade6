// One entry of a checklist: opening the file it names, the one read of a
// whole file (check and measure alike), and the verdict. Used by both
// schedulers of reader_pool; nothing here waits for another thread. A file
// read in pieces is split_read's.
#pragma once

#include "checklist.hpp"
#include "checksums.hpp"
#include "read_plan.hpp"

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <sys/stat.h>

namespace check_impl {

constexpr std::size_t bufsize = std::size_t{256} << 10; // a reader's buffer: bytes a read asks for

// A read buffer, aligned for the vector kernels.
struct buffer {
	buffer() : p(static_cast<unsigned char *>(std::aligned_alloc(64, bufsize)))
	{
		if (!p)
			throw std::bad_alloc();
	}
	~buffer() { std::free(p); }
	buffer(const buffer &) = delete;
	buffer &operator=(const buffer &) = delete;
	unsigned char *p;
};

// One large cold read at a time on each rotational disk; two disks are
// read at once. Among the readers of this process, a lock a disk; among
// processes that share the run (share_disk_turns), also a lock on the byte
// of the disk's number (two disks may share a byte, and then take turns).
class disk_turn {
public:
	explicit disk_turn(dev_t dev); // waits for the turn
	~disk_turn();
	disk_turn(const disk_turn &) = delete;
	disk_turn &operator=(const disk_turn &) = delete;

private:
	std::unique_lock<std::mutex> mine_;
	off_t byte_ = 0;
	bool held_ = false;
};

// Outcomes: an error (errno e), a verdict with nothing found.
outcome failed(int e);
outcome plain(verdict v);
// The sample and CRC of a record compared with values found, in the order
// a mismatch is reported.
outcome compare(const record &want, std::int32_t key, std::int32_t sum, std::uint32_t crc, bool quick);

// Opens the file an entry names: read-only, non-blocking, so that a FIFO or
// device cannot hold the run, and never by way of a symbolic link that leads
// out of the directory unless allowed. A file whose size differs from
// `want` (when given) is done with: it has changed.
opened open_entry(int dirfd, const char *name, const record *want, bool allow_outside);
// Entry i of b, opened as f, checked or measured whole on this thread.
// The file is closed after.
outcome one_entry(const checklist &b, std::size_t i, opened &f, const check_options &opt, const storage_probes &probes,
		  unsigned char *buf, check_progress *pr);
// Entry i of b opened: checked against its record if listed.
opened open_for(const checklist &b, std::size_t i, const check_options &opt);

} // namespace check_impl
