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
#include <cstring>
#include <deque>
#include <dirent.h>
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

} // namespace

void check_run(const check_options &opt_in, check_progress *progress, const checklist_source &next, check_sink &sink)
{
	check_options opt = opt_in;
	peeking_source source(next);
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
		opt.jobs = std::max(1u, (opt.jobs + opt.processes - 1) / std::max(1u, opt.processes));
		// Cached data, checked quickly: a file takes microseconds.
		start_late = opt.quick && opt.jobs <= cpus();
	}
	run_readers(source(), opt, system_storage(), start_late, progress, from_source, sink);
}

void unlisted::add(int dirfd, const char *entry, unsigned char type, bool allow_outside)
{
	const std::string_view name = entry;
	if (name.starts_with('.') || skipped_by_name(name))
		return;
	const char *why = nullptr;
	bool dir = type == DT_DIR;
	if (!dir && type != DT_FIFO && type != DT_CHR && type != DT_BLK) {
		// Links, sockets, files that may be too large, and file
		// systems that do not say.
		struct stat st;
		if (fstatat(dirfd, entry, &st, 0) != 0)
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
			const int lfd = open_readonly(dirfd, entry, !allow_outside);
			if (lfd >= 0)
				(void)close(lfd);
			else if (errno == EXDEV)
				why = "symbolic link leading out of the directory";
			else if (errno != ENOENT)
				why = strerror(errno);
		}
	}
	if (!why)
		why = ::unrecordable(name);
	if (why)
		unrecordable.emplace_back(name, why);
	else if (!dir)
		names.push_back(block.add(name));
}

void unlisted::finish()
{
	std::sort(names.begin(), names.end(), [](const char *a, const char *b) { return std::strcmp(a, b) < 0; });
	// Their bytes in the same order, so that what goes through them in
	// turn (reading each file, its line, its record) reads memory in turn.
	name_block sorted;
	for (const char *&n : names)
		n = sorted.add(n);
	block = std::move(sorted);
	std::sort(unrecordable.begin(), unrecordable.end());
}

bool holds_data(const char *why)
{
	return std::strcmp(why, "dangling symbolic link") != 0 && std::strcmp(why, "socket") != 0;
}