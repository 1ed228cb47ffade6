// The readers of a run: one scheduler on the caller's thread alone, and the
// pool (reader_pool.hpp).
#include "reader_pool.hpp"

#include "checksums.hpp"
#include "entry_check.hpp"
#include "ordered_window.hpp"
#include "split_read.hpp"
#include "storage.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <exception>
#include <mutex>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace check_impl {

namespace {

// The pool's tuning, in one place.
namespace tuning {
// Outcomes held back for their turn, at most: how far the readers may run
// ahead of the entry handed out next (a slow file, a long wait for the
// sink), per reader and at least.
constexpr std::size_t window_min = 4096, window_per_reader = 64;
// Entries left unclaimed when the next checksum file is loaded: one reader
// loads it while the others still have work.
constexpr std::size_t load_ahead = 128;
// Checksum files loaded and not yet all handed out, at most: each holds its
// directory (and, for an update, its lock) open.
constexpr std::size_t loaded_max = 64;
// A claim: up to this many files, or fewer that add up to this many bytes,
// and at least one. The lock is taken once a claim, not once a file.
constexpr std::size_t claim_files = 64;
constexpr std::uint64_t claim_bytes = std::uint64_t{1} << 20;
// A quick check of cached data takes microseconds a file, and a reader costs
// more to start than a few hundred of them: with start_late, readers start
// only once the run shows itself larger than this many files.
constexpr std::size_t start_late_files = 512;
// Hand-offs between threads come in batches, not one a checksum file: a
// thread that waits for work is woken once loaded and unclaimed entries add
// up to this many files or bytes (or the reader stops loading), and a reader
// that waits for room once the caller's thread has made room for this share
// of what held it back (half the lists, half the window). One small checksum
// file costs a few microseconds to load and check; a wake costs as much.
constexpr std::size_t wake_files = 32;
constexpr std::uint64_t wake_bytes = std::uint64_t{1} << 20;
// Readers start once a checksum file is loaded that holds this many files,
// or this many bytes, to read (or a file is read in pieces); before, the
// caller's thread loads and checks alone. Checksum files of one small file
// each leave readers nothing to share but the hand-off from the thread that
// loads to the one that checks, which gains little where a core is free and
// costs a tenth to a fifth more where none is (threads make every system
// call, allocation and free dearer).
constexpr std::size_t start_files = 2;
constexpr std::uint64_t start_bytes = std::uint64_t{256} << 10;
// How long the caller's thread sleeps before it asks the sink's idle() again
// (then told the wait is long).
constexpr auto idle_tick = std::chrono::milliseconds(50);
} // namespace tuning

// The pool: readers claim runs of consecutive entries (many small files, or
// one large one) and fill in their outcomes in a ring of slots, indexed by
// each entry's place in the whole run; the caller's thread reads the slots
// in order. A reader takes the lock once per run, not once per file, and
// wakes the caller only when it waits for that run. Readers are started as
// there is work for them, up to jobs.
class pool {
public:
	pool(const check_options &opt, const storage_probes &probes, bool start_late, check_progress *pr,
	     const checklist_source &next, check_sink &sink)
		: opt_(opt), probes_(probes), start_late_(start_late), pr_(pr), next_list_(next), sink_(sink),
		  outcomes_(std::max(tuning::window_min, std::size_t{opt.jobs} * tuning::window_per_reader))
	{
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
				const std::size_t seq = base + i;
				if (!outcomes_.ready()) {
					std::unique_lock<std::mutex> lock(m_);
					waiting_for_ = seq;
					wait(lock, [&] { return outcomes_.ready(); });
					waiting_for_ = SIZE_MAX;
				}
				const outcome o = outcomes_.take();
				if (blocked_.load(std::memory_order_acquire) && outcomes_.next() >= resume_at_.load(std::memory_order_acquire)) {
					std::lock_guard<std::mutex> lock(m_);
					resume_at_.store(SIZE_MAX, std::memory_order_relaxed);
					work_cv_.notify_all();
				}
				sink_.result(*b, i, o);
			}
			std::unique_ptr<checklist> done;
			bool room = false;
			{
				std::lock_guard<std::mutex> lock(m_);
				done = std::move(lists_.front().b);
				lists_.pop_front();
				// Room to load others: readers held back by the number
				// of lists loaded are woken once half of them are out.
				room = blocked_.load(std::memory_order_relaxed) && lists_.size() <= tuning::loaded_max / 2;
			}
			if (room)
				work_cv_.notify_all();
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
			b->list_directory_once();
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
			wake_caller(failure != nullptr);
		}
	}

	// Wakes the caller's thread if it waits: at once if `now`, else only
	// once a batch of loaded entries waits to be claimed; the lock is held.
	void wake_caller(bool now)
	{
		if (caller_waits_ && (now || loaded_ - next_ >= tuning::wake_files || unclaimed_bytes_ >= tuning::wake_bytes))
			done_cv_.notify_one();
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
			if (!ready()) {
				caller_waits_ = true;
				long_wait = !done_cv_.wait_for(lock, tuning::idle_tick, ready);
				caller_waits_ = false;
			}
		}
	}

	// Readers to have besides the caller's thread, which reads too: one
	// fewer than jobs, and never more than there are files and pieces of
	// files to read; the lock is held. Until the first starts, the
	// caller's thread loads and checks alone while each checksum file it
	// loads holds no work to share (tuning::start_files, start_bytes).
	std::size_t wanted() const
	{
		const std::size_t work = loaded_ + pieces_.size();
		if (start_late_ && loaded_ - next_ < tuning::start_late_files && next_ < tuning::start_late_files)
			return 0;
		if (threads_.empty() && pieces_.empty() && loaded_ - next_ < tuning::start_files && unclaimed_bytes_ < tuning::start_bytes)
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
		for (const auto &e : b->entries)
			unclaimed_bytes_ += e.r.size;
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

	// Fills in an outcome; the caller's thread is woken by count_and_wake().
	void put(std::size_t seq, const outcome &o)
	{
		outcomes_.put(seq, o);
	}

	// Entries up to `last` have their outcomes, or are in pieces: counts
	// the `files` done for the progress display, and wakes the caller's
	// thread if it waits for one of them.
	void count_and_wake(std::size_t last, std::size_t files)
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
			// Held back for room (the window, or the lists loaded), or out
			// of work: either way the caller's thread is told, since it
			// may wait for a batch this reader will not fill.
			const bool held = next_ < loaded_ || (!exhausted_ && !loading_);
			if (held) {
				blocked_++;
				resume_at_.store(std::min(resume_at_.load(std::memory_order_relaxed), outcomes_.next() + outcomes_.size() / 2),
						 std::memory_order_release);
			}
			wake_caller(true);
			work_cv_.wait(lock);
			if (held && --blocked_ == 0)
				resume_at_.store(SIZE_MAX, std::memory_order_relaxed);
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
			if (read_piece(*p.s, p.k, buf, pr_)) {
				put(p.s->seq, finish_split(*p.s, buf));
				count_and_wake(p.s->seq, 1);
			}
			lock.lock();
			return true;
		}
		const std::size_t limit = outcomes_.limit();
		// Another checksum file, while there is room for its outcomes,
		// loaded before the entries at hand run out: one reader loads
		// while the others read.
		// The caller's thread loads only where no reader can, and nothing
		// loaded is left to claim: loading may wait (a FIFO for its writer),
		// and the outcomes it is to hand out must not wait with it.
		if (!exhausted_ && !loading_ && loaded_ - next_ < tuning::load_ahead && loaded_ <= limit && lists_.size() < tuning::loaded_max &&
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
				// Its files may be read by other readers while this
				// thread lists its directory (once a batch waits).
				if (loaded_ - next_ >= tuning::wake_files || unclaimed_bytes_ >= tuning::wake_bytes)
					work_cv_.notify_all();
				lock.unlock();
				list_directory_of(p);
				lock.lock();
			} else
				exhausted_ = true;
			wake_caller(exhausted_);
			if (exhausted_)
				work_cv_.notify_all();
			return true;
		}
		if (next_ < loaded_ && next_ < limit) {
			// A run of entries of one checklist (a claim).
			const loaded &l = holding(next_);
			const checklist &b = *l.b;
			const std::size_t from = next_ - l.base;
			const std::size_t end = std::min({b.entries.size(), from + tuning::claim_files, limit - l.base});
			std::size_t to = from;
			std::uint64_t bytes = 0;
			do
				bytes += b.entries[to++].r.size;
			while (to < end && bytes < tuning::claim_bytes);
			next_ = l.base + to;
			unclaimed_bytes_ -= bytes;
			// This reader reads rather than loads: the caller's thread
			// claims what is left beside it.
			if (!caller && next_ < loaded_)
				wake_caller(true);
			const std::size_t base = l.base;
			lock.unlock();
			std::size_t files = 0;
			for (std::size_t i = from; i < to; i++)
				files += entry(b, base, i, buf);
			count_and_wake(base + to - 1, files);
			lock.lock();
			return true;
		}
		return false;
	}

	// Checks entry i of b, or hands it out in pieces; returns 1 if it is done.
	std::size_t entry(const checklist &b, std::size_t base, std::size_t i, unsigned char *buf)
	{
		opened f = open_for(b, i, opt_);
		if (!f.outcome_known && f.o.v == verdict::ok && b.is_listed(i)) {
			const read_plan plan = plan_read(f, read_for::check, opt_, probes_);
			if (plan.how == read_how::split) {
				outcome o;
				if (auto s = start_split(f, b.entries[i].r, base + i, plan, o)) {
					hand_out(std::move(s));
					return 0;
				}
				put(base + i, o);
				return 1;
			}
		}
		put(base + i, one_entry(b, i, f, opt_, probes_, buf, pr_));
		return 1;
	}

	// Queues the pieces of a file for the readers, and the caller's thread,
	// which reads pieces too.
	void hand_out(std::shared_ptr<split> s)
	{
		{
			std::lock_guard<std::mutex> lock(m_);
			for (std::size_t k = 0; k < s->pieces.size(); k++)
				pieces_.push_back({s, k});
		}
		work_cv_.notify_all();
		done_cv_.notify_all();
	}

	const check_options opt_;
	const storage_probes &probes_;
	const bool start_late_; // readers start only once the run shows itself large
	check_progress *const pr_;
	const checklist_source &next_list_;
	check_sink &sink_;
	ordered_window<outcome> outcomes_; // held back for their turn; its size bounds how far readers run ahead
	std::atomic<std::size_t> blocked_{0};  // readers waiting for room or work
	std::atomic<std::size_t> resume_at_{SIZE_MAX}; // they are woken once the window's next place reaches this

	std::mutex m_; // guards what follows
	std::condition_variable work_cv_, done_cv_;
	std::deque<loaded> lists_; // loaded, and not yet all handed out
	std::deque<piece> pieces_;
	std::size_t loaded_ = 0;	     // entries of the checklists loaded so far
	std::size_t next_ = 0;		     // next entry to claim
	std::size_t waiting_for_ = SIZE_MAX; // the entry the caller's thread waits for
	std::uint64_t unclaimed_bytes_ = 0;  // bytes of the entries loaded and not yet claimed
	bool loading_ = false, exhausted_ = false, stop_ = false;
	bool caller_waits_ = false; // the caller's thread sleeps on done_cv_
	std::exception_ptr failure_;

	// The caller's thread alone.
	buffer own_;
	bool no_more_threads_ = false;
	std::vector<std::unique_ptr<buffer>> bufs_;
	std::vector<std::thread> threads_;
};

// Everything on the caller's thread, in order.
void in_order(std::unique_ptr<checklist> b, const check_options &opt, const storage_probes &probes,
	      check_progress *pr, const checklist_source &next, check_sink &sink)
{
	buffer buf;
	for (; b; b = next()) {
		b->list_directory_once();
		for (std::size_t i = 0; i < b->entries.size(); i++) {
			sink.idle(b->entries[i].r.size >= large);
			opened f = open_for(*b, i, opt);
			const outcome o = one_entry(*b, i, f, opt, probes, buf.p, pr);
			if (pr)
				pr->files++;
			sink.result(*b, i, o);
		}
		sink.finished(std::move(b));
	}
}

} // namespace

void run_readers(std::unique_ptr<checklist> first, const check_options &opt, const storage_probes &probes,
		 bool start_late, check_progress *progress, const checklist_source &next, check_sink &sink)
{
	if (!first)
		return;
	if (opt.jobs <= 1)
		return in_order(std::move(first), opt, probes, progress, next, sink);
	pool p(opt, probes, start_late, progress, next, sink);
	p.start(std::move(first));
	p.run();
}

} // namespace check_impl
