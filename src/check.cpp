// Checking files against records.
//
// How the reads are spread:
// - Small files are read several at once whatever the storage: the I/O
//   scheduler orders their requests, and a cold cache is where one read in
//   flight at a time leaves the storage idle.
// - A large file on storage that says it is rotational, and whose pages are
//   not all in the page cache, is read by one reader at a time per disk
//   (files on two disks are read at once), start to end:
//   a disk head seeking between files, or between pieces of one, loses more
//   than parallel reads gain.
// - A file of at least split_min bytes whose pages are cached, or that lies
//   on storage that does not seek, is cut into pieces read with pread by
//   several workers; the pieces' CRCs are joined with crc32_combine.
// Pages in the cache never seek, so a cached file is split even on a disk
// that calls itself rotational (virtual disks often do).
//
// One pool of readers serves a whole run: the checksum files are loaded one
// after another by whichever reader runs out of work, and the readers go on
// from one checksum file to the next without waiting for the outcomes of the
// last to be handed out.
#include "check.hpp"

#include "checksums.hpp"
#include "fileio.hpp"
#include "names.hpp"
#include "storage.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <exception>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <system_error>
#include <thread>
#include <unistd.h>

checklist::~checklist()
{
	if (dirfd >= 0)
		(void)close(dirfd);
}

namespace {

constexpr std::size_t bufsize = std::size_t{256} << 10;	     // per reader
constexpr std::uint64_t large = std::uint64_t{1} << 20;	     // where a rotational disk seeks
constexpr std::uint64_t min_piece = std::uint64_t{8} << 20;  // pieces are never smaller
constexpr std::size_t prefetch = 128; // entries left unclaimed when the next checksum file is loaded
constexpr std::size_t light_run = 512; // files of a quick check of cached data the caller's thread reads alone
#ifndef CHECK_MAP_MIN
#define CHECK_MAP_MIN (std::uint64_t{1} << 20)
#endif
constexpr std::uint64_t map_min = CHECK_MAP_MIN; // a cached file this large is read through a mapping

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

outcome failed(int e)
{
	return {verdict::error, e, false, {}};
}

outcome plain(verdict v)
{
	return {v, 0, false, {}};
}

// The sample and CRC of a record compared with values found, in the order
// a mismatch is reported.
outcome compare(const record &want, std::int32_t key, std::int32_t sum, std::uint32_t crc, bool quick)
{
	if (want.key != key || want.sum != sum)
		return plain(verdict::sample);
	if (!quick && want.crc != crc)
		return plain(verdict::crc);
	return {};
}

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

// One large cold read at a time on each rotational disk; two disks are
// read at once.
std::mutex &disk_lock(dev_t dev)
{
	static std::mutex m;
	static std::map<dev_t, dev_t> disks;	  // device of a file system: its disk
	static std::map<dev_t, std::mutex> locks; // one per disk
	std::lock_guard<std::mutex> lock(m);
	auto it = disks.find(dev);
	if (it == disks.end())
		it = disks.emplace(dev, whole_disk(dev)).first;
	return locks[it->second];
}

file_time time_of(const struct stat &st)
{
	return static_cast<file_time>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// What happened to an opened file before its content is read.
struct opened {
	int fd = -1;
	std::uint32_t size = 0; // as its status says now
	file_time modified = no_time;
	bool regular = false;
	bool done = false; // o is the outcome; fd is closed
	outcome o;
	dev_t dev = 0;
	int hot = -1; // all its pages in the page cache: -1 not yet looked up
};

// Looks the file's pages up in the page cache once, whoever asks first.
bool in_cache(opened &f)
{
	if (f.hot < 0)
		f.hot = cached(f.fd, f.size);
	return f.hot != 0;
}

// Opens the file an entry names: read-only, non-blocking, so that a FIFO or
// device cannot hold the run, and never by way of a symbolic link that leads
// out of the directory unless allowed. A file whose size differs from
// `want` (when given) is done with: it has changed.
opened open_entry(int dirfd, const std::string &name, const record *want, bool allow_outside)
{
	opened f;
	f.done = true;
	if (!allow_outside && leaves_directory(name)) {
		f.o = plain(verdict::outside);
		return f;
	}
	int fd = open_readonly(dirfd, name.c_str(), !allow_outside);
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
	f.done = false;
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

// The CRC of a regular file of f.size bytes and its sample window, as the
// check reads it, or nothing with errno set. A large file whose pages are
// cached is read where it lies, through a mapping, without a copy; any
// other, or one that changed while mapped, start to end in one pass that
// keeps the window on the way (a read of the window first would send a disk
// head there and back) and reads on to end of file, so that a file that has
// grown since is caught.
std::optional<std::uint32_t> read_whole(opened &f, unsigned char *buf, check_progress *pr, unsigned char (&win)[4])
{
	if (f.size >= map_min && in_cache(f)) {
		std::uint32_t crc = 0;
		if (auto c = mapped_whole(f, sample_window(f.size), win, crc)) {
			if (pr)
				pr->bytes += f.size;
			return c;
		}
	}
	const bool cold = f.size >= large && !in_cache(f);
	std::unique_lock<std::mutex> one;
	if (cold && rotational(f.dev))
		one = std::unique_lock<std::mutex>(disk_lock(f.dev));
	// Read-ahead for a file read start to end from the storage: a larger
	// window, as a benchmark of cold reads showed it to pay.
	if (cold)
		(void)posix_fadvise(f.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
	// Counted as the reads deliver, so that progress moves within a file.
	std::uint64_t got = 0;
	return crc32_with_window(f.fd, f.size, buf, bufsize, got, win, pr ? &pr->bytes : nullptr);
}

// The record of an opened file as the writer makes it: the size its status
// gives, the CRC of everything it holds, the sample window.
outcome measure(opened &f, unsigned char *buf, check_progress *pr)
{
	outcome o;
	o.measured = true;
	o.found = empty_record;
	o.found.size = f.size;
	if (f.size == 0) // never read, as the writer never reads it
		return o;
	if (f.regular) {
		unsigned char win[4];
		auto c = read_whole(f, buf, pr, win);
		if (!c)
			return failed(errno);
		o.found.crc = *c;
		o.found.key = sample_window(f.size).key;
		o.found.sum = sample_sum(win);
		return o;
	}
	auto c = crc32(f.fd);
	if (!c || !dadiza(f.fd, f.size, o.found.key, o.found.sum))
		return failed(errno);
	o.found.crc = *c;
	return o;
}

// Checks an opened file of the right size whole, on this thread.
outcome check_whole(opened &f, const record &want, bool quick, unsigned char *buf, check_progress *pr)
{
	if (f.size == 0) // never read, as the writer never reads it
		return compare(want, empty_record.key, empty_record.sum, empty_record.crc, quick);
	std::int32_t key = 0, sum = 0;
	if (quick || !f.regular) {
		if (!dadiza(f.fd, f.size, key, sum))
			return failed(errno);
		if (quick || want.key != key || want.sum != sum)
			return compare(want, key, sum, 0, true);
		auto c = crc32(f.fd); // the writer's own pass, reads to end of file
		if (!c)
			return failed(errno);
		return compare(want, key, sum, *c, false);
	}
	unsigned char win[4];
	auto c = read_whole(f, buf, pr, win);
	if (!c)
		return failed(errno);
	outcome o = compare(want, sample_window(f.size).key, sample_sum(win), *c, false);
	if (o.v != verdict::ok) {
		// The pass has read all of it: what it found is its record now.
		o.measured = true;
		o.found = empty_record;
		o.found.size = f.size;
		o.found.crc = *c;
		o.found.key = sample_window(f.size).key;
		o.found.sum = sample_sum(win);
	}
	return o;
}

// Entry i of b, checked or measured whole on this thread. The file is
// closed after.
outcome one_entry(const checklist &b, std::size_t i, opened &f, const check_options &opt, unsigned char *buf,
		  check_progress *pr)
{
	const auto &e = b.entries[i];
	outcome o = f.o;
	if (!f.done) {
		if (!b.is_listed(i))
			o = measure(f, buf, pr);
		else {
			if (o.v == verdict::ok)
				o = check_whole(f, e.r, opt.quick, buf, pr);
			// A changed file, measured afresh where asked (unless the
			// check has read it all already): its record now.
			if (opt.measure_changed && !o.measured &&
			    (o.v == verdict::size || o.v == verdict::sample || o.v == verdict::crc)) {
				const verdict v = o.v;
				o = measure(f, buf, pr);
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

// Everything on the caller's thread, in order.
void in_order(std::unique_ptr<checklist> b, const check_options &opt, check_progress *pr, const checklist_source &next,
	      check_sink &sink)
{
	buffer buf;
	for (; b; b = next()) {
		b->list_directory();
		for (std::size_t i = 0; i < b->entries.size(); i++) {
			sink.idle(b->entries[i].r.size >= large);
			opened f = open_for(*b, i, opt);
			const outcome o = one_entry(*b, i, f, opt, buf.p, pr);
			if (pr)
				pr->files++;
			sink.result(*b, i, o);
		}
		sink.finished(std::move(b));
	}
}

// A file being read in pieces.
struct split {
	int fd = -1;
	std::size_t seq = 0;	 // the entry's place in the run
	record want;		 // what it should hold
	file_time modified = no_time; // when opened
	std::uint32_t size = 0;	 // its size when opened
	bool hot = false;	 // its pages are cached: pieces are read through mappings
	std::uint64_t piece = 0; // bytes per piece; the last reads on to end of file
	std::vector<std::uint32_t> crc;
	std::vector<std::uint64_t> got;
	std::vector<int> err;
	std::atomic<std::size_t> left{0};
	std::atomic<bool> changed{false}; // a piece found the file's size changed
};

struct piece {
	std::shared_ptr<split> s;
	std::size_t k;
};

// The pieces' CRCs joined in file order, or the first piece's error. A
// piece that came up short is where the file ended while it was read; what
// later pieces saw is not part of it.
struct join {
	std::uint32_t crc = 0;
	int err = 0;
};
join joined(const split &s)
{
	join j;
	for (std::size_t k = 0; k < s.crc.size(); k++) {
		if (s.err[k])
			return {0, s.err[k]};
		j.crc = k == 0 ? s.crc[k] : crc32_combine(j.crc, s.crc[k], s.got[k]);
		if (k + 1 < s.crc.size() && s.got[k] < s.piece)
			break;
	}
	return j;
}

// The pool: readers claim runs of consecutive entries (many small files, or
// one large one) and fill in their outcomes in a ring of slots, indexed by
// each entry's place in the whole run; the caller's thread reads the slots
// in order. A reader takes the lock once per run, not once per file, and
// wakes the caller only when it waits for that run. Readers are started as
// there is work for them, up to jobs.
class pool {
public:
	pool(const check_options &opt, bool light, check_progress *pr, const checklist_source &next, check_sink &sink)
		: opt_(opt), light_(light), pr_(pr), next_list_(next), sink_(sink),
		  window_(std::max<std::size_t>(4096, std::size_t{opt.jobs} * 64)), ring_(window_), ready_(window_)
	{
		for (auto &r : ready_)
			r.store(0, std::memory_order_relaxed);
	}

	~pool()
	{
		{
			std::lock_guard<std::mutex> lock(m_);
			stop_ = true;
		}
		work_cv_.notify_all();
		for (auto &t : threads_)
			t.join();
		// Pieces that were never read still hold their file open.
		for (auto &p : pieces_)
			if (p.s->left.fetch_sub(1) == 1)
				(void)close(p.s->fd);
	}

	pool(const pool &) = delete;
	pool &operator=(const pool &) = delete;

	// Takes the first checklist.
	void start(std::unique_ptr<checklist> first)
	{
		checklist *b = first.get();
		add(std::move(first));
		grow();
		// The readers begin on its files while this thread lists its directory.
		list_directory_of(b);
	}

	void run()
	{
		for (;;) {
			checklist *b = nullptr;
			std::size_t base = 0;
			{
				std::unique_lock<std::mutex> lock(m_);
				while (lists_.empty() && !exhausted_)
					wait(lock, [&] { return !lists_.empty() || exhausted_; });
				if (lists_.empty())
					break;
				b = lists_.front().b.get();
				base = lists_.front().base;
				// What the checklist says before its outcomes must be known.
				if (!lists_.front().listed_dir)
					wait(lock, [&] { return lists_.front().listed_dir; });
			}
			for (std::size_t i = 0; i < b->entries.size(); i++) {
				const std::size_t seq = base + i, slot = seq % window_;
				if (!ready_[slot].load(std::memory_order_acquire)) {
					std::unique_lock<std::mutex> lock(m_);
					waiting_for_ = seq;
					wait(lock, [&] { return ready_[slot].load(std::memory_order_acquire) != 0; });
					waiting_for_ = SIZE_MAX;
				}
				const outcome o = ring_[slot];
				ready_[slot].store(0, std::memory_order_relaxed);
				printed_.store(seq + 1, std::memory_order_release);
				if (blocked_.load(std::memory_order_acquire)) {
					std::lock_guard<std::mutex> lock(m_);
					work_cv_.notify_all();
				}
				sink_.result(*b, i, o);
			}
			std::unique_ptr<checklist> done;
			{
				std::lock_guard<std::mutex> lock(m_);
				done = std::move(lists_.front().b);
				lists_.pop_front();
			}
			work_cv_.notify_all(); // room to load another
			sink_.finished(std::move(done));
		}
		std::lock_guard<std::mutex> lock(m_);
		if (failure_)
			std::rethrow_exception(failure_);
	}

private:
	struct loaded {
		std::unique_ptr<checklist> b;
		std::size_t base;     // the place of its first entry in the run
		bool listed_dir = false; // b->list_directory() has been done
	};

	// Lists the directory of b, which is loaded and stays so until then; the lock
	// is not held.
	void list_directory_of(checklist *b)
	{
		std::exception_ptr failure;
		try {
			b->list_directory();
		} catch (...) {
			failure = std::current_exception();
		}
		{
			std::lock_guard<std::mutex> lock(m_);
			for (auto &l : lists_)
				if (l.b.get() == b)
					l.listed_dir = true;
			if (failure && !failure_)
				failure_ = failure;
		}
		done_cv_.notify_all();
	}

	// Waits for `ready` on the caller's thread, starting readers as work
	// comes, and telling the sink when the wait is long.
	template <class P> void wait(std::unique_lock<std::mutex> &lock, P ready)
	{
		bool long_wait = false;
		while (!ready()) {
			// More readers first, where there is work for them (the lock is
			// held: loaded_ may be read).
			if (!no_more_threads_ && threads_.size() < wanted()) {
				lock.unlock();
				grow();
				lock.lock();
				continue;
			}
			if (step(lock, own_.p, true))
				continue;
			lock.unlock();
			sink_.idle(long_wait);
			lock.lock();
			if (!ready())
				long_wait = !done_cv_.wait_for(lock, std::chrono::milliseconds(50), ready);
		}
	}

	// Readers to have besides the caller's thread, which reads too: one
	// fewer than jobs, and never more than there are files and pieces of
	// files to read; the lock is held.
	std::size_t wanted() const
	{
		const std::size_t work = loaded_ + pieces_.size();
		// A quick check of cached files takes microseconds a file, and a
		// reader costs more to start than a few hundred of them: readers
		// come once the run shows itself larger than that.
		if (light_ && loaded_ - next_ < light_run && next_ < light_run)
			return 0;
		return std::min<std::size_t>(opt_.jobs, work) - (work ? 1 : 0);
	}

	// Starts readers while there is work for more; true if at least one
	// runs. Where no more threads can be had (a process limit, address
	// space), the run goes on with those it has, down to the caller's
	// thread alone.
	bool grow()
	{
		std::size_t want;
		{
			std::lock_guard<std::mutex> lock(m_);
			want = wanted();
		}
		while (threads_.size() < want && !no_more_threads_) {
			// The buffer first, on this thread, so that memory running out
			// is reported here rather than ending a reader.
			bufs_.push_back(std::make_unique<buffer>());
			try {
				unsigned char *p = bufs_.back()->p;
				threads_.emplace_back([this, p] { work(p); });
			} catch (const std::system_error &) {
				bufs_.pop_back();
				no_more_threads_ = true;
			}
		}
		return !threads_.empty();
	}

	// Appends a loaded checklist; the lock is held.
	void add_locked(std::unique_ptr<checklist> b)
	{
		const std::size_t n = b->entries.size();
		lists_.push_back({std::move(b), loaded_, false});
		loaded_ += n;
	}

	void add(std::unique_ptr<checklist> b)
	{
		std::lock_guard<std::mutex> lock(m_);
		if (b)
			add_locked(std::move(b));
		else
			exhausted_ = true;
	}

	// The checklist holding the entry at place seq of the run; the lock is held.
	const loaded &holding(std::size_t seq) const
	{
		for (const auto &l : lists_)
			if (seq < l.base + l.b->entries.size())
				return l;
		std::abort(); // only entries loaded are asked for
	}

	// Fills in an outcome; the caller's thread is woken by done().
	void put(std::size_t seq, const outcome &o)
	{
		ring_[seq % window_] = o;
		ready_[seq % window_].store(1, std::memory_order_release);
	}

	// Entries up to `last` have their outcomes, or are in pieces.
	void done(std::size_t last, std::size_t files)
	{
		if (pr_ && files)
			pr_->files += files;
		std::lock_guard<std::mutex> lock(m_);
		if (waiting_for_ <= last)
			done_cv_.notify_one();
	}

	void work(unsigned char *buf)
	{
		// Signals that end the run go to the caller's thread, which may
		// hold them while it must not be cut short.
		hold_ending_signals();
		std::unique_lock<std::mutex> lock(m_);
		for (;;) {
			if (stop_)
				return;
			if (step(lock, buf))
				continue;
			const bool window_full = next_ < loaded_;
			blocked_ += window_full;
			work_cv_.wait(lock);
			blocked_ -= window_full;
		}
	}

	// One step of work, the lock held on entry and on return: reads a piece
	// of a split file, loads the next checksum file, or claims a run of
	// entries and checks it. False if
	// there is nothing to do now. Readers take steps; so does the caller's
	// thread while the outcome it waits for is not in, so that it never
	// sleeps while there is work it could do.
	bool step(std::unique_lock<std::mutex> &lock, unsigned char *buf, bool caller = false)
	{
		if (!pieces_.empty()) {
			piece p = pieces_.front();
			pieces_.pop_front();
			lock.unlock();
			read_piece(p, buf);
			lock.lock();
			return true;
		}
		const std::size_t limit = printed_.load(std::memory_order_acquire) + window_;
		// Another checksum file, while there is room for its outcomes,
		// loaded before the entries at hand run out: one reader loads
		// while the others read.
		// The caller's thread loads only where no reader can, and nothing
		// loaded is left to claim: loading may wait (a FIFO for its writer),
		// and the outcomes it is to hand out must not wait with it.
		if (!exhausted_ && !loading_ && loaded_ - next_ < prefetch && loaded_ <= limit && lists_.size() < 64 &&
		    (!caller || (threads_.empty() && next_ == loaded_))) {
			loading_ = true;
			lock.unlock();
			std::unique_ptr<checklist> b;
			std::exception_ptr failure;
			try {
				b = next_list_();
			} catch (...) {
				failure = std::current_exception();
			}
			lock.lock();
			loading_ = false;
			if (failure) {
				failure_ = failure;
				exhausted_ = true;
			} else if (b) {
				checklist *p = b.get();
				add_locked(std::move(b));
				// Its files may be read by others while this thread
				// lists its directory.
				work_cv_.notify_all();
				lock.unlock();
				list_directory_of(p);
				lock.lock();
			} else
				exhausted_ = true;
			done_cv_.notify_one();
			work_cv_.notify_all();
			return true;
		}
		if (next_ < loaded_ && next_ < limit) {
			// A run of entries of one checklist: up to 64 files, or fewer
			// that add up to a megabyte, and at least one.
			const loaded &l = holding(next_);
			const checklist &b = *l.b;
			const std::size_t from = next_ - l.base;
			const std::size_t end = std::min({b.entries.size(), from + 64, limit - l.base});
			std::size_t to = from;
			std::uint64_t bytes = 0;
			do
				bytes += b.entries[to++].r.size;
			while (to < end && bytes < (std::uint64_t{1} << 20));
			next_ = l.base + to;
			opening_++;
			const std::size_t base = l.base;
			lock.unlock();
			std::size_t files = 0;
			for (std::size_t i = from; i < to; i++)
				files += entry(b, base, i, buf);
			done(base + to - 1, files);
			lock.lock();
			opening_--;
			return true;
		}
		return false;
	}

	// Checks entry i of b, or hands it out in pieces; returns 1 if it is done.
	std::size_t entry(const checklist &b, std::size_t base, std::size_t i, unsigned char *buf)
	{
		opened f = open_for(b, i, opt_);
		if (!f.done && f.o.v == verdict::ok && b.is_listed(i) && !opt_.quick && !opt_.measure_changed &&
		    f.regular && f.size >= opt_.split_min) {
			const unsigned n = pieces_for(f);
			if (n > 1)
				return start_split(b.entries[i].r, base + i, f, n);
		}
		put(base + i, one_entry(b, i, f, opt_, buf, pr_));
		return 1;
	}

	// How many pieces a large file is read in: 1 where the storage would
	// seek; enough to keep every core busy where the pages are cached; one
	// per reader on storage that does not seek.
	unsigned pieces_for(opened &f) const
	{
		const bool hot = in_cache(f);
		if (!hot && rotational(f.dev))
			return 1;
		const std::uint64_t want = hot ? std::min<unsigned>(opt_.jobs, 2 * cpus()) : opt_.jobs;
		return static_cast<unsigned>(std::max<std::uint64_t>(1, std::min(want, f.size / min_piece)));
	}

	std::size_t start_split(const record &want, std::size_t seq, opened &f, unsigned n)
	{
		// The window first: a file whose sample differs is not read.
		std::int32_t key = 0, sum = 0;
		const bool read = dadiza(f.fd, f.size, key, sum);
		if (!read || want.key != key || want.sum != sum) {
			outcome o = read ? plain(verdict::sample) : failed(errno);
			o.modified = read ? modified_time(f.fd) : f.modified;
			(void)close(f.fd);
			put(seq, o);
			return 1;
		}
		auto s = std::make_shared<split>();
		s->fd = f.fd;
		s->seq = seq;
		s->modified = f.modified;
		s->want = want;
		s->size = f.size;
		s->hot = f.size >= map_min && in_cache(f);
		s->piece = (std::uint64_t{f.size} + n - 1) / n;
		s->crc.assign(n, 0);
		s->got.assign(n, 0);
		s->err.assign(n, 0);
		s->left = n;
		{
			std::lock_guard<std::mutex> lock(m_);
			for (std::size_t k = 0; k < n; k++)
				pieces_.push_back({s, k});
		}
		// Readers, and the caller's thread, which reads pieces too.
		work_cv_.notify_all();
		done_cv_.notify_all();
		return 0;
	}

	void read_piece(const piece &p, unsigned char *buf)
	{
		split &s = *p.s;
		const std::size_t n = s.crc.size();
		const bool last = p.k + 1 == n;
		const std::uint64_t at = s.piece * p.k;
		// The last piece reads on to end of file, as the writer's pass does.
		const std::uint64_t len = last ? UINT64_MAX - at : s.piece;
		std::uint64_t got = 0;
		std::optional<std::uint32_t> c;
		if (s.hot) {
			// Through a mapping, up to the size it had; the last piece then
			// reads on from there to end of file, as a stream would.
			const std::uint64_t mapped_len = last ? s.size - at : s.piece;
			std::uint32_t crc = 0;
			unsigned char unused[4];
			struct stat st;
			// Its size after: shrunk within the last page of the piece,
			// the file raised no SIGBUS; grown, it holds more.
			if (crc32_mapped(s.fd, at, mapped_len, crc, nullptr, unused) == mapped::ok && fstat(s.fd, &st) == 0 &&
			    st.st_size == static_cast<off_t>(s.size)) {
				c = crc;
				got = mapped_len;
				if (pr_) // mapped, counted when done
					pr_->bytes += got;
			} else
				s.changed.store(true, std::memory_order_relaxed);
		}
		// Changed while mapped (or not to be mapped): read as a stream,
		// which says what the piece holds now, counted as the reads deliver.
		if (!c)
			c = crc32_range(s.fd, static_cast<off_t>(at), len, buf, bufsize, got, pr_ ? &pr_->bytes : nullptr);
		if (c)
			s.crc[p.k] = *c;
		else
			s.err[p.k] = errno ? errno : EIO;
		s.got[p.k] = got;
		if (s.left.fetch_sub(1) == 1)
			finish(s, buf);
	}

	// The outcome of a file whose pieces are all in. Each piece saw the file
	// at its own moment: where the file changed size meanwhile (a piece saw
	// it, or its size now says so), the pieces may hold parts of two
	// different files, and none of them alone can tell (the piece that holds
	// the end may have passed before the change came). Such a file is read
	// again whole, as a stream, as the one-reader path reads a file that
	// changed under its mapping.
	void finish(split &s, unsigned char *buf)
	{
		outcome o;
		struct stat st;
		const bool changed = s.changed.load(std::memory_order_relaxed) || fstat(s.fd, &st) != 0 ||
				     st.st_size != static_cast<off_t>(s.size);
		if (!changed) {
			if (auto e = joined(s); e.err)
				o = failed(e.err);
			else if (e.crc != s.want.crc)
				o = plain(verdict::crc);
		} else {
			unsigned char win[4] = {};
			std::uint64_t got = 0;
			if (auto c = crc32_with_window(s.fd, s.size, buf, bufsize, got, win))
				o = compare(s.want, sample_window(s.size).key, sample_sum(win), *c, false);
			else
				o = failed(errno);
		}
		o.modified = o.v == verdict::sample || o.v == verdict::crc ? modified_time(s.fd) : s.modified;
		(void)close(s.fd);
		put(s.seq, o);
		done(s.seq, 1);
	}

	const check_options opt_;
	const bool light_; // readers come only once the run shows itself large
	check_progress *const pr_;
	const checklist_source &next_list_;
	check_sink &sink_;
	const std::size_t window_; // outcomes held back for their turn, at most

	std::vector<outcome> ring_;
	std::vector<std::atomic<char>> ready_; // ring_ slot holds an outcome not yet handed out
	std::atomic<std::size_t> printed_{0};  // entries handed to the sink
	std::atomic<std::size_t> blocked_{0};  // readers waiting for the window to move

	std::mutex m_; // guards what follows
	std::condition_variable work_cv_, done_cv_;
	std::deque<loaded> lists_; // loaded, and not yet all handed out
	std::deque<piece> pieces_;
	std::size_t loaded_ = 0;	     // entries of the checklists loaded so far
	std::size_t next_ = 0;		     // next entry to claim
	std::size_t waiting_for_ = SIZE_MAX; // the entry the caller's thread waits for
	std::size_t opening_ = 0;	     // runs claimed and not yet read or split
	bool loading_ = false, exhausted_ = false, stop_ = false;
	std::exception_ptr failure_;

	// The caller's thread alone.
	buffer own_;
	bool no_more_threads_ = false;
	std::vector<std::unique_ptr<buffer>> bufs_;
	std::vector<std::thread> threads_;
};

// The run, its readers chosen: `light` where readers are to come only once
// the run shows itself large.
void run_checklists(std::unique_ptr<checklist> first, const check_options &opt, bool light, check_progress *progress,
		 const checklist_source &next, check_sink &sink)
{
	if (!first)
		return;
	if (opt.jobs > 1) {
		pool p(opt, light, progress, next, sink);
		p.start(std::move(first));
		p.run();
		return;
	}
	in_order(std::move(first), opt, progress, next, sink);
}

} // namespace

file_time modified_time(int fd)
{
	struct stat st;
	return fstat(fd, &st) == 0 ? time_of(st) : no_time;
}

void check_run(const check_options &opt_in, check_progress *progress, const checklist_source &next, check_sink &sink)
{
	std::unique_ptr<checklist> first = next();
	check_options opt = opt_in;
	if (opt.jobs != 0)
		return run_checklists(std::move(first), opt, false, progress, next, sink);
	// How many readers is chosen once for the run, from the first
	// checksum file with records. Those without records before it are done
	// with at once, in order: each is let go (its descriptors, its lock)
	// the moment it is out.
	std::vector<std::unique_ptr<checklist>> held;
	while (first && first->entries.empty()) {
		first->list_directory();
		sink.finished(std::move(first));
		first = next();
	}
	// A run of one file that is not read in pieces has work for one
	// reader: the storage need not be looked at.
	std::unique_ptr<checklist> second;
	bool alone = false;
	if (first && first->entries.size() == 1 && (opt.quick || first->entries[0].r.size < opt.split_min)) {
		second = next();
		alone = !second;
	}
	opt.jobs = !first || alone ? 1 : default_jobs(first->dirfd, first->entries, opt.quick);
	// Cached data, checked quickly: a file takes microseconds.
	const bool light = opt.quick && opt.jobs <= cpus();
	if (held.empty() && !second)
		return run_checklists(std::move(first), opt, light, progress, next, sink);
	// Those without records still come first, in order.
	auto rest = std::move(first);
	std::size_t k = 0;
	checklist_source replay = [&]() -> std::unique_ptr<checklist> {
		if (k < held.size())
			return std::move(held[k++]);
		if (rest)
			return std::move(rest);
		if (second)
			return std::move(second);
		return next();
	};
	run_checklists(replay(), opt, light, progress, replay, sink);
}

unlisted unlisted_names(int dirfd, const std::vector<dir_entry> &entries,
			const std::unordered_set<std::string_view> &listed, bool allow_outside)
{
	unlisted found;
	for (const auto &de : entries) {
		const std::string_view name = de.name;
		if (name.starts_with('.') || skipped_by_name(name) || listed.count(name))
			continue;
		const char *why = nullptr;
		bool dir = de.type == DT_DIR;
		if (!dir && de.type != DT_FIFO && de.type != DT_CHR && de.type != DT_BLK) {
			// Links, sockets, files that may be too large, and file
			// systems that do not say.
			struct stat st;
			if (fstatat(dirfd, de.name.c_str(), &st, 0) != 0)
				why = errno == ENOENT || errno == ELOOP ? "dangling symbolic link" : nullptr;
			else if (S_ISDIR(st.st_mode))
				dir = true;
			else if (S_ISSOCK(st.st_mode))
				why = "socket";
			else if (st.st_size > INT32_MAX)
				why = "2 GiB or larger";
			else if (!S_ISDIR(st.st_mode)) {
				// One the check could not open: a link it would not follow
				// out of the directory, a file this user may not read.
				const int lfd = open_readonly(dirfd, de.name.c_str(), !allow_outside);
				if (lfd >= 0)
					(void)close(lfd);
				else if (errno == EXDEV)
					why = "symbolic link leading out of the directory";
				else if (errno != ENOENT)
					why = strerror(errno);
			}
		}
		if (!why)
			why = unrecordable(name);
		if (why)
			found.unrecordable.emplace_back(name, why);
		else if (!dir)
			found.names.emplace_back(name);
	}
	std::sort(found.names.begin(), found.names.end());
	std::sort(found.unrecordable.begin(), found.unrecordable.end());
	return found;
}

bool holds_data(const char *why)
{
	return std::strcmp(why, "dangling symbolic link") != 0 && std::strcmp(why, "socket") != 0;
}
