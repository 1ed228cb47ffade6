// Checking files against records: the run (how many readers, in order on
// the caller's thread or through the reader pool), and the names a
// directory holds that a checksum file does not list.
#include "check.hpp"

#include "entry_check.hpp"
#include "names.hpp"
#include "reader_pool.hpp"
#include "storage.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace check_impl;

namespace {

// A checklist source that can look ahead: checklists peeked at are kept and
// given out first, in order. After the source's last, it is not asked again.
class peeking_source {
public:
	explicit peeking_source(const checklist_source &next) : next_(next) {}

	// The k-th checklist to come (0: the next), or nullptr if there are
	// not that many.
	checklist *peek(std::size_t k)
	{
		while (ahead_.size() <= k && !ended_) {
			auto b = next_();
			if (!b)
				ended_ = true;
			else
				ahead_.push_back(std::move(b));
		}
		return k < ahead_.size() ? ahead_[k].get() : nullptr;
	}

	std::unique_ptr<checklist> operator()()
	{
		if (ahead_.empty() && !peek(0))
			return nullptr;
		auto b = std::move(ahead_.front());
		ahead_.pop_front();
		return b;
	}

private:
	const checklist_source &next_;
	std::deque<std::unique_ptr<checklist>> ahead_;
	bool ended_ = false;
};

// Checksum files loaded on a thread of their own, ahead of the thread that
// takes them, in order. Over a tree of many small checksum files, walking
// and loading (a directory listed, its checksum file read) costs as much as
// checking the file or two each lists: the two go on side by side, on two
// cores. The hand-offs come in batches, each under one lock: the loader
// passes on what it has loaded whenever the lock is free (a batch of
// `pass_lists` at the latest), the taker takes all that is there at once,
// is woken once half of the most that may wait are there (or the loader is
// done, or has been at one checksum file for a while), and wakes the loader
// once it has taken them. The first two are loaded on the taker's thread, so
// that a run of one checksum file starts no thread, and so are all while
// they list more than a file or two each.
class loading_ahead {
public:
	loading_ahead(const checklist_source &next, check_sink &sink, bool on)
		: next_(next), sink_(sink), caller_(std::this_thread::get_id()), ahead_max_(ahead_within_limit()),
		  on_(on && ahead_max_ > 0)
	{
	}

	~loading_ahead()
	{
		if (!thread_.joinable())
			return;
		{
			std::lock_guard<std::mutex> lock(m_);
			stop_ = true;
		}
		room_cv_.notify_one();
		thread_.join();
	}

	loading_ahead(const loading_ahead &) = delete;
	loading_ahead &operator=(const loading_ahead &) = delete;

	std::unique_ptr<checklist> operator()()
	{
		if (!thread_.joinable()) {
			if (!on_ || given_ < 2 || files_given_ > given_ * few_files) {
				auto b = next_();
				given_++;
				files_given_ += b ? b->entries.size() : 0;
				return b;
			}
			try {
				thread_ = std::thread([this] { load(); });
			} catch (const std::system_error &) {
				on_ = false; // no thread to be had: loaded here
				return next_();
			}
		}
		if (taken_.empty())
			take();
		if (taken_.empty()) {
			if (failure_)
				std::rethrow_exception(std::exchange(failure_, nullptr));
			return nullptr;
		}
		auto b = std::move(taken_.front());
		taken_.pop_front();
		return b;
	}

private:
	// Checklists loaded and not yet taken, at most: each holds its
	// directory (and, for an update, its lock) open, so fewer where
	// descriptors are few, and none below a limit that leaves little
	// beside the readers, the walk and the updates waiting to be committed.
	static std::size_t ahead_within_limit()
	{
		struct rlimit files;
		if (getrlimit(RLIMIT_NOFILE, &files) != 0)
			return 0;
		if (files.rlim_cur == RLIM_INFINITY)
			return 128;
		return files.rlim_cur > 768 ? std::min<std::size_t>((files.rlim_cur - 768) / 2, 128) : 0;
	}
	static constexpr std::size_t pass_lists = 16;
	// The thread starts only where the checksum files so far list this
	// many files each or fewer: with more, checking them is the larger part,
	// and the readers load the next while they read.
	static constexpr std::size_t few_files = 2;
	static constexpr auto short_wait = std::chrono::milliseconds(1);
	static constexpr auto idle_tick = std::chrono::milliseconds(50);

	// Takes what the loader has passed on, waiting for a batch, or for
	// what has come once the loader has been at one checksum file for a
	// while (a large one, a slow disk, a FIFO that waits for its writer).
	// The caller's thread tells the sink it waits, as it would for the
	// readers.
	void take()
	{
		std::unique_lock<std::mutex> lock(m_);
		if (ready_.size() < wake_lists_ && !ended_) {
			const bool caller = std::this_thread::get_id() == caller_;
			const auto start = std::chrono::steady_clock::now();
			auto told = start;
			if (caller && ready_.empty()) {
				lock.unlock();
				sink_.idle(false);
				lock.lock();
			}
			while (ready_.size() < wake_lists_ && !ended_) {
				const auto now = std::chrono::steady_clock::now();
				if (!ready_.empty() && now - start >= short_wait)
					break;
				if (caller && ready_.empty() && now - told >= idle_tick) {
					told = now;
					lock.unlock();
					sink_.idle(true);
					lock.lock();
					continue;
				}
				taker_waits_ = true;
				ready_cv_.wait_for(lock, ready_.empty() ? idle_tick : short_wait);
				taker_waits_ = false;
			}
		}
		taken_.swap(ready_);
		if (loader_waits_)
			room_cv_.notify_one();
	}

	void load()
	{
		// Signals that end the run go to the caller's thread, which may
		// hold them while it must not be cut short.
		hold_ending_signals();
		std::deque<std::unique_ptr<checklist>> loaded;
		for (;;) {
			std::unique_ptr<checklist> b;
			std::exception_ptr failure;
			try {
				b = next_();
				// Its directory listed here too, not on the thread
				// that checks: done once, whoever comes first.
				if (b)
					b->list_directory_once();
			} catch (...) {
				failure = std::current_exception();
			}
			const bool got = b != nullptr;
			if (got)
				loaded.push_back(std::move(b));
			std::unique_lock<std::mutex> lock(m_, std::defer_lock);
			if (got && loaded.size() < pass_lists) {
				if (!lock.try_lock())
					continue;
			} else
				lock.lock();
			for (auto &l : loaded)
				ready_.push_back(std::move(l));
			loaded.clear();
			if (!got) {
				failure_ = failure;
				ended_ = true;
			}
			if (taker_waits_ && (ended_ || ready_.size() >= wake_lists_))
				ready_cv_.notify_one();
			if (ended_)
				return;
			while (ready_.size() >= ahead_max_ && !stop_) {
				loader_waits_ = true;
				room_cv_.wait(lock);
				loader_waits_ = false;
			}
			if (stop_)
				return;
		}
	}

	const checklist_source &next_;
	check_sink &sink_;
	const std::thread::id caller_;
	const std::size_t ahead_max_;
	const std::size_t wake_lists_ = std::max<std::size_t>(ahead_max_ / 2, 1);
	bool on_;
	std::size_t given_ = 0, files_given_ = 0; // taken before the thread started, and their files
	std::deque<std::unique_ptr<checklist>> taken_; // by the taker, from ready_

	std::mutex m_; // guards what follows
	std::condition_variable ready_cv_, room_cv_;
	std::deque<std::unique_ptr<checklist>> ready_;
	bool ended_ = false, stop_ = false;
	bool taker_waits_ = false, loader_waits_ = false;
	std::exception_ptr failure_;

	std::thread thread_;
};

} // namespace

void check_run(const check_options &opt_in, check_progress *progress, const checklist_source &next, check_sink &sink)
{
	check_options opt = opt_in;
	loading_ahead ahead(next, sink, opt_in.jobs != 1);
	const checklist_source from_ahead = [&ahead] { return ahead(); };
	peeking_source source(from_ahead);
	const checklist_source from_source = [&source] { return source(); };
	bool start_late = false;
	if (opt.jobs == 0) {
		// How many readers is chosen once for the run, from the first
		// checksum file with records. Those without records before it are
		// done with at once, in order: each is let go (its descriptors, its
		// lock) the moment it is out.
		for (checklist *b; (b = source.peek(0)) && b->entries.empty();) {
			auto empty = source();
			empty->list_directory_once();
			sink.finished(std::move(empty));
		}
		// A run of one file that is not read in pieces has work for one
		// reader: the storage need not be looked at.
		const checklist *first = source.peek(0);
		const bool alone = first && first->entries.size() == 1 &&
				   (opt.quick || first->entries[0].r.size < opt.split_min) && !source.peek(1);
		opt.jobs = !first || alone ? 1 : default_jobs(first->dirfd, first->entries, opt.quick);
		// Cached data, checked quickly: a file takes microseconds.
		start_late = opt.quick && opt.jobs <= cpus();
	}
	run_readers(source(), opt, system_storage(), start_late, progress, from_source, sink);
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