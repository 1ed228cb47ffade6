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
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace check_impl;

checklist::~checklist()
{
	if (dirfd >= 0)
		(void)close(dirfd);
}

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
		return run_readers(std::move(first), opt, system_storage(), false, progress, next, sink);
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
	const bool start_late = opt.quick && opt.jobs <= cpus();
	if (held.empty() && !second)
		return run_readers(std::move(first), opt, system_storage(), start_late, progress, next, sink);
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
	run_readers(replay(), opt, system_storage(), start_late, progress, replay, sink);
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