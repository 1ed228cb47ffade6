// One entry of a checklist: opening the file it names, the one read of a
// whole file (check and measure alike), and the verdict.
#include "entry_check.hpp"

#include "checksums.hpp"
#include "fileio.hpp"
#include "names.hpp"
#include "storage.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace check_impl {

outcome failed(int e)
{
	return {verdict::error, e, false, {}};
}

outcome plain(verdict v)
{
	return {v, 0, false, {}};
}

outcome compare(const record &want, std::int32_t key, std::int32_t sum, std::uint32_t crc, bool quick)
{
	if (want.key != key || want.sum != sum)
		return plain(verdict::sample);
	if (!quick && want.crc != crc)
		return plain(verdict::crc);
	return {};
}

namespace {

// The disk that holds the block device dev: for a partition, its whole disk
// (as /sys tells it), so that partitions of one disk share its head; dev
// itself where /sys cannot tell.
dev_t whole_disk(dev_t dev)
{
	char path[96];
	std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u/partition", major(dev), minor(dev));
	if (access(path, F_OK) != 0)
		return dev;
	std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u/../dev", major(dev), minor(dev));
	std::FILE *f = std::fopen(path, "re");
	unsigned ma = 0, mi = 0;
	if (f && std::fscanf(f, "%u:%u", &ma, &mi) == 2)
		dev = makedev(ma, mi);
	if (f)
		std::fclose(f);
	return dev;
}

// Where processes share the run: each one's own open of a file they all
// share, locked a byte a disk. Set before any reader starts.
int turns_fd = -1;

} // namespace

disk_turn::disk_turn(dev_t dev)
{
	static std::mutex m;
	static std::map<dev_t, dev_t> disks;	  // device of a file system: its disk
	static std::map<dev_t, std::mutex> locks; // one per disk
	dev_t disk;
	std::mutex *one;
	{
		std::lock_guard<std::mutex> lock(m);
		auto it = disks.find(dev);
		if (it == disks.end())
			it = disks.emplace(dev, whole_disk(dev)).first;
		disk = it->second;
		one = &locks[disk];
	}
	// Waited for without the map's lock: readers of other disks go on.
	mine_ = std::unique_lock<std::mutex>(*one);
	if (turns_fd < 0)
		return;
	byte_ = static_cast<off_t>(std::hash<dev_t>{}(disk) % 4096);
	struct flock l = {};
	l.l_type = F_WRLCK;
	l.l_whence = SEEK_SET;
	l.l_start = byte_;
	l.l_len = 1;
	// A lock that cannot be had (no such locks here) leaves the turn to
	// this process's readers alone.
	held_ = retry([&] { return fcntl(turns_fd, F_OFD_SETLKW, &l); }) == 0;
}

disk_turn::~disk_turn()
{
	if (!held_)
		return;
	struct flock l = {};
	l.l_type = F_UNLCK;
	l.l_whence = SEEK_SET;
	l.l_start = byte_;
	l.l_len = 1;
	(void)fcntl(turns_fd, F_OFD_SETLK, &l);
}


opened open_entry(int dirfd, const char *name, const record *want, bool allow_outside)
{
	opened f;
	f.outcome_known = true;
	if (!allow_outside && leaves_directory(name)) {
		f.o = plain(verdict::outside);
		return f;
	}
	int fd = open_readonly(dirfd, name, !allow_outside);
	if (fd < 0) {
		if (errno == ENOENT || errno == ENOTDIR)
			f.o = plain(verdict::missing);
		else if (errno == EXDEV && !allow_outside)
			f.o = plain(verdict::outside);
		else
			f.o = failed(errno);
		return f;
	}
	struct stat st;
	int e = fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
	if (!e && !want && st.st_size > INT32_MAX)
		e = EOVERFLOW; // the writer refuses it too
	if (e) {
		(void)close(fd);
		f.o = failed(e);
		return f;
	}
	f.modified = f.o.modified = time_of(st);
	if (want && st.st_size != static_cast<off_t>(want->size)) {
		// Changed; the writer never records 2 GiB or more, so such a file
		// has changed too, and cannot be measured afresh.
		f.o = plain(verdict::size);
		f.o.modified = f.modified;
		if (st.st_size > INT32_MAX) {
			(void)close(fd);
			return f;
		}
	}
	f.fd = fd;
	f.size = static_cast<std::uint32_t>(st.st_size);
	f.regular = S_ISREG(st.st_mode);
	f.dev = st.st_dev;
	f.outcome_known = false;
	return f;
}

// The CRC of a whole file of f.size bytes read through mappings, keeping
// its window, and nothing where it shrank or grew meanwhile or cannot be
// mapped (the caller then reads it as a stream).
std::optional<std::uint32_t> mapped_whole(opened &f, const window &w, unsigned char (&win)[4], std::uint32_t &crc)
{
	if (crc32_mapped(f.fd, 0, f.size, crc, &w, win) != mapped::ok)
		return std::nullopt;
	// Its size now: a file that shrank within its last page raised no
	// SIGBUS (that page reads as zeros), and one that grew holds more
	// than was mapped. Either is read again as a stream.
	struct stat st;
	if (fstat(f.fd, &st) != 0 || st.st_size != static_cast<off_t>(f.size))
		return std::nullopt;
	return crc;
}

namespace {

// What a read of a whole regular file found.
struct whole {
	std::uint32_t crc;
	std::int32_t sum; // of the sample window
};

// The record of a regular file of `size` bytes as read whole.
record record_of(std::uint32_t size, const whole &w)
{
	record r = empty_record;
	r.size = size;
	r.crc = w.crc;
	r.key = sample_window(size).key;
	r.sum = w.sum;
	return r;
}

// A regular file of f.size bytes read whole as planned (mapped or stream),
// its CRC and sample window, or nothing with errno set. A file read through
// a mapping that changed meanwhile is read again as a stream. A stream is
// one pass start to end that keeps the window on the way (a read of the
// window first would send a disk head there and back) and reads on to end
// of file, so that a file that has grown since is caught: where a read
// comes back short at the size the status gave, the file ended there as it
// was read.
std::optional<whole> read_whole(opened &f, const read_plan &plan, unsigned char *buf, check_progress *pr)
{
	unsigned char win[4];
	if (plan.how == read_how::mapped) {
		std::uint32_t crc = 0;
		if (auto c = mapped_whole(f, sample_window(f.size), win, crc)) {
			if (pr)
				pr->bytes += f.size;
			return whole{*c, sample_sum(win)};
		}
	}
	std::optional<disk_turn> one;
	if (plan.one_per_disk)
		one.emplace(f.dev);
	// Read-ahead for a file read start to end from the storage: a larger
	// window, as a benchmark of cold reads showed it to pay.
	if (plan.cold)
		(void)posix_fadvise(f.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
	// Counted as the reads deliver, so that progress moves within a file.
	std::uint64_t got = 0;
	auto c = crc32_with_window(f.fd, f.size, buf, bufsize, got, win, pr ? &pr->bytes : nullptr, true);
	if (!c)
		return std::nullopt;
	return whole{*c, sample_sum(win)};
}

// The record of an opened file as the writer makes it: the size its status
// gives, the CRC of everything it holds, the sample window.
outcome measure(opened &f, const read_plan &plan, unsigned char *buf, check_progress *pr)
{
	outcome o;
	o.measured = true;
	o.found = empty_record;
	o.found.size = f.size;
	switch (plan.how) {
	case read_how::empty:
		return o;
	case read_how::device: {
		auto c = crc32(f.fd);
		if (!c || !dadiza(f.fd, f.size, o.found.key, o.found.sum))
			return failed(errno);
		o.found.crc = *c;
		return o;
	}
	default:
		if (auto w = read_whole(f, plan, buf, pr)) {
			o.found = record_of(f.size, *w);
			return o;
		}
		return failed(errno);
	}
}

// Checks an opened file of the right size whole, on this thread.
outcome check_whole(opened &f, const record &want, bool quick, const read_plan &plan, unsigned char *buf,
		    check_progress *pr)
{
	switch (plan.how) {
	case read_how::empty:
		return compare(want, empty_record.key, empty_record.sum, empty_record.crc, quick);
	case read_how::window:
	case read_how::device: {
		std::int32_t key = 0, sum = 0;
		if (!dadiza(f.fd, f.size, key, sum))
			return failed(errno);
		if (plan.how == read_how::window || want.key != key || want.sum != sum)
			return compare(want, key, sum, 0, true);
		auto c = crc32(f.fd); // the writer's own pass, reads to end of file
		if (!c)
			return failed(errno);
		return compare(want, key, sum, *c, false);
	}
	default: {
		auto w = read_whole(f, plan, buf, pr);
		if (!w)
			return failed(errno);
		const record found = record_of(f.size, *w);
		outcome o = compare(want, found.key, found.sum, found.crc, false);
		if (o.v != verdict::ok) {
			// The pass has read all of it: what it found is its record now.
			o.measured = true;
			o.found = found;
		}
		return o;
	}
	}
}

} // namespace

outcome one_entry(const checklist &b, std::size_t i, opened &f, const check_options &opt, const storage_probes &probes,
		  unsigned char *buf, check_progress *pr)
{
	const auto &e = b.entries[i];
	outcome o = f.o;
	if (!f.outcome_known) {
		if (!b.is_listed(i))
			o = measure(f, plan_read(f, read_for::measure, opt, probes), buf, pr);
		else {
			if (o.v == verdict::ok)
				o = check_whole(f, e.r, opt.quick, plan_read(f, read_for::check, opt, probes), buf, pr);
			// A changed file, measured afresh where asked (unless the
			// check has read it all already): its record now.
			if (opt.measure_changed && !o.measured &&
			    (o.v == verdict::size || o.v == verdict::sample || o.v == verdict::crc)) {
				const verdict v = o.v;
				o = measure(f, plan_read(f, read_for::measure, opt, probes), buf, pr);
				if (o.v == verdict::ok)
					o.v = v;
			}
		}
		o.modified = o.v == verdict::sample || o.v == verdict::crc ? modified_time(f.fd) : f.modified;
		(void)close(f.fd);
	}
	return o;
}

opened open_for(const checklist &b, std::size_t i, const check_options &opt)
{
	const auto &e = b.entries[i];
	return open_entry(b.dirfd, e.name, b.is_listed(i) ? &e.r : nullptr, opt.allow_outside);
}

} // namespace check_impl

void share_disk_turns(int fd)
{
	check_impl::turns_fd = fd;
}
