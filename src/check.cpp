// Checking files against records.
//
// How the reads are spread:
// - Small files are read several at once whatever the storage: the I/O
//   scheduler orders their requests, and a cold cache is where one read in
//   flight at a time leaves the storage idle.
// - A large file on storage that says it is rotational, and whose pages are
//   not all in the page cache, is read by one reader at a time, start to end:
//   a disk head seeking between files, or between pieces of one, loses more
//   than parallel reads gain.
// - A file of at least split_min bytes whose pages are cached, or that lies
//   on storage that does not seek, is cut into pieces read with pread by
//   several workers; the pieces' CRCs are joined with crc32_combine.
// Pages in the cache never seek, so a cached file is split even on a disk
// that calls itself rotational (virtual disks often do).
#include "check.hpp"

#include "checksums.hpp"
#include "fileio.hpp"
#include "names.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <sys/mman.h>
#include <system_error>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr std::size_t bufsize = std::size_t{256} << 10;	     // per reader
constexpr std::uint64_t large = std::uint64_t{1} << 20;	     // where a rotational disk seeks
constexpr std::uint64_t min_piece = std::uint64_t{8} << 20;  // pieces are never smaller

unsigned cpus()
{
	const unsigned n = std::thread::hardware_concurrency();
	return n ? n : 1;
}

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
	return {verdict::error, e};
}

// The sample and CRC of a record compared with values found, in the order
// a mismatch is reported.
outcome compare(const record &want, std::int32_t key, std::int32_t sum, std::uint32_t crc, bool quick)
{
	if (want.key != key || want.sum != sum)
		return {verdict::sample, 0};
	if (!quick && want.crc != crc)
		return {verdict::crc, 0};
	return {};
}

// Are the pages at these offsets of a file of `size` bytes in the page cache?
// mincore looks without starting a read. (A read with RWF_NOWAIT answers
// the same, but where a page is missing it starts read-ahead there: on a
// cold disk, probes spread over a file become reads spread over it.)
bool pages_cached(int fd, std::uint64_t size, std::initializer_list<std::uint64_t> offsets)
{
	if (size == 0)
		return true;
	void *map = mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
	if (map == MAP_FAILED)
		return false;
	const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
	bool all = true;
	for (std::uint64_t at : offsets) {
		unsigned char in = 0;
		all = all && mincore(static_cast<char *>(map) + at / page * page, 1, &in) == 0 && (in & 1);
	}
	(void)munmap(map, static_cast<std::size_t>(size));
	return all;
}

// Is every part of the file in the page cache? Pages at 17 offsets spread
// from its first byte to its last are looked at.
bool cached(int fd, std::uint64_t size)
{
	const std::uint64_t l = size ? size - 1 : 0;
	return pages_cached(fd, size,
			    {0, l / 16, l / 8, l * 3 / 16, l / 4, l * 5 / 16, l * 3 / 8, l * 7 / 16, l / 2, l * 9 / 16,
			     l * 5 / 8, l * 11 / 16, l * 3 / 4, l * 13 / 16, l * 7 / 8, l * 15 / 16, l});
}

// Whether the block device behind dev says it is rotational; a partition
// asks its disk. Storage that cannot be told is taken as rotational.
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

// One large read at a time on rotational storage.
std::mutex disk;

// A file being read in pieces.
struct split {
	int fd = -1;
	std::size_t entry = 0;
	std::uint64_t piece = 0; // bytes per piece; the last reads on to end of file
	std::vector<std::uint32_t> crc;
	std::vector<std::uint64_t> got;
	std::vector<int> err;
	std::atomic<std::size_t> left{0};
};

struct piece {
	std::shared_ptr<split> s;
	std::size_t k;
};

// What happened to an opened file before its content is read.
struct opened {
	int fd = -1;
	std::uint32_t size = 0;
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

// How a file named in a checksum file is opened: read-only, non-blocking, so
// that a FIFO or device cannot hold the run, and never by way of a symbolic
// link that leads out of the directory unless allowed.
int open_listed(int dirfd, const std::string &name, bool allow_outside)
{
	return open_readonly(dirfd, name.c_str(), !allow_outside);
}

opened open_entry(int dirfd, const listing::entry &e, bool allow_outside)
{
	opened f;
	f.done = true;
	if (!allow_outside && leaves_directory(e.name)) {
		f.o = {verdict::outside, 0};
		return f;
	}
	int fd = open_listed(dirfd, e.name, allow_outside);
	if (fd < 0) {
		if (errno == ENOENT || errno == ENOTDIR)
			f.o = {verdict::missing, 0};
		else if (errno == EXDEV && !allow_outside)
			f.o = {verdict::outside, 0};
		else
			f.o = failed(errno);
		return f;
	}
	struct stat st;
	if (fstat(fd, &st) != 0) {
		f.o = failed(errno);
		(void)close(fd);
		return f;
	}
	if (S_ISDIR(st.st_mode)) {
		f.o = failed(EISDIR);
		(void)close(fd);
		return f;
	}
	// The writer never records 2 GiB or more; such a file has changed size.
	if (st.st_size != static_cast<off_t>(e.r.size)) {
		f.o = {verdict::size, 0};
		(void)close(fd);
		return f;
	}
	f.fd = fd;
	f.size = e.r.size;
	f.regular = S_ISREG(st.st_mode);
	f.dev = st.st_dev;
	f.done = false;
	return f;
}

// Checks an opened file of the right size whole, on this thread.
outcome check_whole(opened &f, const listing::entry &e, bool quick, unsigned char *buf, check_progress *pr)
{
	if (f.size == 0) // never read, as the writer never reads it
		return compare(e.r, empty_record.key, empty_record.sum, empty_record.crc, quick);
	std::int32_t key = 0, sum = 0;
	if (quick || !f.regular) {
		if (!dadiza(f.fd, f.size, key, sum))
			return failed(errno);
		if (quick || e.r.key != key || e.r.sum != sum)
			return compare(e.r, key, sum, 0, true);
		auto c = crc32(f.fd); // the writer's own pass, reads to end of file
		if (!c)
			return failed(errno);
		return compare(e.r, key, sum, *c, false);
	}
	// Start to end in one pass, the window kept on the way: a read of the
	// window first would send a disk head there and back. The pass reads
	// on to end of file, so a file that has grown since is caught.
	std::uint64_t got = 0;
	const bool cold = f.size >= large && !in_cache(f);
	std::unique_lock<std::mutex> one;
	if (cold && rotational(f.dev))
		one = std::unique_lock<std::mutex>(disk);
	// Read-ahead for a file read start to end from the storage: a larger
	// window, as a benchmark of cold reads showed it to pay.
	if (cold)
		(void)posix_fadvise(f.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
	unsigned char win[4];
	auto c = crc32_with_window(f.fd, f.size, buf, bufsize, got, win);
	if (!c)
		return failed(errno);
	if (pr)
		pr->bytes += got;
	return compare(e.r, sample_window(f.size).key, sample_sum(win), *c, false);
}

// Runs the checks on a pool of threads and hands the outcomes back in order.
//
// Workers claim runs of consecutive entries (many small files, or one large
// one) and fill in their outcomes in a ring of slots, which the caller's
// thread reads in order; a worker takes the lock once per run, not once per
// file, and wakes the caller only when it waits for that run.
class pool {
public:
	pool(int dirfd, const std::vector<listing::entry> &entries, const check_options &opt, check_progress *pr)
		: dirfd_(dirfd), entries_(entries), opt_(opt), pr_(pr), window_(std::max<std::size_t>(4096, std::size_t{opt.jobs} * 64)),
		  ring_(window_), ready_(window_)
	{
		for (auto &r : ready_)
			r.store(0, std::memory_order_relaxed);
		// Buffers first, on this thread, so that memory running out is
		// reported here rather than ending a worker.
		for (unsigned t = 0; t < opt.jobs; t++)
			bufs_.push_back(std::make_unique<buffer>());
		// Where no more threads can be had (a process limit, address space),
		// the run goes on with those it has.
		try {
			for (unsigned t = 0; t < opt.jobs; t++)
				threads_.emplace_back([this, t] { work(bufs_[t]->p); });
		} catch (const std::system_error &) {
		}
	}

	// Workers started; with none, the caller checks on its own thread.
	std::size_t workers() const { return threads_.size(); }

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

	bool run(const check_emit &emit)
	{
		for (std::size_t i = 0; i < entries_.size(); i++) {
			const std::size_t slot = i % window_;
			if (!ready_[slot].load(std::memory_order_acquire)) {
				std::unique_lock<std::mutex> lock(m_);
				waiting_for_ = i;
				done_cv_.wait(lock, [&] { return ready_[slot].load(std::memory_order_acquire) != 0; });
				waiting_for_ = SIZE_MAX;
			}
			const outcome o = ring_[slot];
			ready_[slot].store(0, std::memory_order_relaxed);
			printed_.store(i + 1, std::memory_order_release);
			if (blocked_.load(std::memory_order_acquire)) {
				std::lock_guard<std::mutex> lock(m_);
				work_cv_.notify_all();
			}
			if (!emit(i, o))
				return false;
		}
		return true;
	}

private:
	// Fills in entry i's outcome; the caller's thread is woken by done().
	void put(std::size_t i, const outcome &o)
	{
		ring_[i % window_] = o;
		ready_[i % window_].store(1, std::memory_order_release);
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

	// A run of entries to claim from next_: up to 64 files, or fewer that
	// add up to a megabyte, and at least one.
	std::size_t run_end(std::size_t from) const
	{
		const std::size_t limit = std::min({entries_.size(), from + 64, printed_.load(std::memory_order_acquire) + window_});
		std::size_t to = from;
		std::uint64_t bytes = 0;
		do
			bytes += entries_[to++].r.size;
		while (to < limit && bytes < (std::uint64_t{1} << 20));
		return to;
	}

	void work(unsigned char *buf)
	{
		std::unique_lock<std::mutex> lock(m_);
		for (;;) {
			if (stop_)
				return;
			if (!pieces_.empty()) {
				piece p = pieces_.front();
				pieces_.pop_front();
				lock.unlock();
				read_piece(p, buf);
				lock.lock();
				continue;
			}
			if (next_ < entries_.size() && next_ < printed_.load(std::memory_order_acquire) + window_) {
				const std::size_t from = next_, to = run_end(from);
				next_ = to;
				opening_++;
				lock.unlock();
				std::size_t files = 0;
				for (std::size_t i = from; i < to; i++)
					files += entry(i, buf);
				done(to - 1, files);
				lock.lock();
				if (--opening_ == 0 && next_ >= entries_.size())
					work_cv_.notify_all();
				continue;
			}
			if (next_ >= entries_.size() && opening_ == 0)
				return; // nothing left that could make more pieces
			const bool window_full = next_ < entries_.size();
			blocked_ += window_full;
			work_cv_.wait(lock);
			blocked_ -= window_full;
		}
	}

	// Checks entry i, or hands it out in pieces; returns 1 if it is done.
	std::size_t entry(std::size_t i, unsigned char *buf)
	{
		const auto &e = entries_[i];
		opened f = open_entry(dirfd_, e, opt_.allow_outside);
		if (f.done) {
			put(i, f.o);
			return 1;
		}
		if (!opt_.quick && f.regular && f.size >= opt_.split_min) {
			const unsigned n = pieces_for(f);
			if (n > 1)
				return start_split(i, f, n);
		}
		const outcome o = check_whole(f, e, opt_.quick, buf, pr_);
		(void)close(f.fd);
		put(i, o);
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

	std::size_t start_split(std::size_t i, opened &f, unsigned n)
	{
		const auto &e = entries_[i];
		// The window first: a file whose sample differs is not read.
		std::int32_t key = 0, sum = 0;
		const bool read = dadiza(f.fd, f.size, key, sum);
		if (!read || e.r.key != key || e.r.sum != sum) {
			const outcome o = read ? outcome{verdict::sample, 0} : failed(errno);
			(void)close(f.fd);
			put(i, o);
			return 1;
		}
		auto s = std::make_shared<split>();
		s->fd = f.fd;
		s->entry = i;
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
		work_cv_.notify_all();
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
		auto c = crc32_range(s.fd, static_cast<off_t>(at), len, buf, bufsize, got);
		if (c)
			s.crc[p.k] = *c;
		else
			s.err[p.k] = errno ? errno : EIO;
		s.got[p.k] = got;
		if (pr_)
			pr_->bytes += got;
		if (s.left.fetch_sub(1) == 1)
			finish(s);
	}

	// Joins the pieces in file order. A piece that came up short is where the
	// file ended while it was read; what later pieces saw is not part of it.
	void finish(split &s)
	{
		const auto &e = entries_[s.entry];
		outcome o;
		std::uint32_t crc = 0;
		bool first = true;
		for (std::size_t k = 0; k < s.crc.size(); k++) {
			if (s.err[k]) {
				o = failed(s.err[k]);
				break;
			}
			crc = first ? s.crc[k] : crc32_combine(crc, s.crc[k], s.got[k]);
			first = false;
			if (k + 1 < s.crc.size() && s.got[k] < s.piece)
				break;
		}
		if (o.v == verdict::ok && crc != e.r.crc)
			o = {verdict::crc, 0};
		(void)close(s.fd);
		put(s.entry, o);
		done(s.entry, 1);
	}

	const int dirfd_;
	const std::vector<listing::entry> &entries_;
	const check_options opt_;
	check_progress *const pr_;
	const std::size_t window_; // outcomes held back for their turn, at most

	std::vector<outcome> ring_;
	std::vector<std::atomic<char>> ready_; // ring_ slot holds an outcome not yet handed out
	std::atomic<std::size_t> printed_{0};  // entries handed to emit
	std::atomic<std::size_t> blocked_{0};  // workers waiting for the window to move

	std::mutex m_; // guards what follows
	std::condition_variable work_cv_, done_cv_;
	std::deque<piece> pieces_;
	std::size_t next_ = 0;		     // next entry to claim
	std::size_t waiting_for_ = SIZE_MAX; // the entry the caller's thread waits for
	std::size_t opening_ = 0;	     // runs claimed and not yet read or split
	bool stop_ = false;
	std::vector<std::unique_ptr<buffer>> bufs_;
	std::vector<std::thread> threads_;
};

} // namespace

bool check_entries(int dirfd, const std::vector<listing::entry> &entries, const check_options &opt,
		   check_progress *progress, const check_emit &emit)
{
	if (opt.jobs > 1 && entries.size() > 0) {
		pool p(dirfd, entries, opt, progress);
		if (p.workers() > 0)
			return p.run(emit);
	}
	buffer buf;
	for (std::size_t i = 0; i < entries.size(); i++) {
		opened f = open_entry(dirfd, entries[i], opt.allow_outside);
		outcome o = f.o;
		if (!f.done) {
			o = check_whole(f, entries[i], opt.quick, buf.p, progress);
			(void)close(f.fd);
		}
		if (progress)
			progress->files++;
		if (!emit(i, o))
			return false;
	}
	return true;
}

std::optional<std::vector<std::string>> unlisted_names(int dirfd, const std::unordered_set<std::string_view> &listed)
{
	int fd = openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0)
		return std::nullopt;
	DIR *d = fdopendir(fd);
	if (!d) {
		const int e = errno;
		(void)close(fd);
		errno = e;
		return std::nullopt;
	}
	std::vector<std::string> found;
	errno = 0;
	while (const dirent *de = readdir(d)) {
		const std::string_view name = de->d_name;
		if (name.starts_with('.') || skipped_by_name(name) || listed.count(name))
			continue;
		bool dir = de->d_type == DT_DIR;
		if (de->d_type != DT_DIR && de->d_type != DT_REG) { // links, and file systems that do not say
			struct stat st;
			dir = fstatat(dirfd, de->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
		}
		if (!dir)
			found.emplace_back(name);
		errno = 0;
	}
	const int e = errno;
	closedir(d);
	if (e) {
		errno = e;
		return std::nullopt;
	}
	std::sort(found.begin(), found.end());
	return found;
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
		const int fd = open_listed(dirfd, e.name, false);
		if (fd < 0)
			continue; // missing, or not to be opened: says nothing
		struct stat st;
		bool hot = fstat(fd, &st) == 0;
		if (hot && S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size < INT32_MAX) {
			const auto size = static_cast<std::uint64_t>(st.st_size);
			hot = quick ? pages_cached(fd, size, {sample_window(static_cast<std::uint32_t>(size)).offset})
				    : cached(fd, size);
		}
		(void)close(fd);
		if (!hot)
			return many;
	}
	return cpus();
}
