// The loader: a run's checksum files, read and locked on the readers' threads.
#include "checker/loader.hpp"

#include "checker/text.hpp"
#include "names.hpp"
#include "update.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>

namespace {

// Problems beyond this many in one checksum file are counted, not shown.
constexpr std::uint64_t shown_problems = 100;

// Reads a checksum file from fd as a stream. A FIFO (opened without
// waiting, `fifo`) is waited on with poll, which holds until a writer has
// come and written, or come and gone: a read would take "no writer yet" for
// the end. False, with errno set, when a read fails.
// Each record's line goes to `lines`. A read that comes back short at
// `size_ends` (the size a regular file's status gave) is its end.
bool read_listing(int fd, bool fifo, std::uint64_t size_ends, file_checklist &s, std::vector<std::uint64_t> &lines,
		  bool update, const std::function<void()> &before_wait)
{
	struct ctx_t {
		file_checklist &s;
		std::uint64_t n = 0;
		std::uint64_t first_line = 0;
		const char *first = nullptr;
	} ctx{s};
	listing_reader r(
		s.entries, s.names, &lines,
		[](void *p, std::uint64_t line, const char *what) {
			auto &c = *static_cast<ctx_t *>(p);
			if (!c.first) {
				c.first = what;
				c.first_line = line;
			}
			if (++c.n <= shown_problems) {
				c.s.note(printf_string("%s:%ju: %s", shown(c.s.path).c_str(), std::uintmax_t{line}, what));
				c.s.problems.emplace_back(line, what);
			}
		},
		&ctx);
	constexpr std::size_t bufsize = 65536;
	const auto buf = std::make_unique_for_overwrite<char[]>(bufsize);
	for (std::uint64_t got = 0;;) {
		if (fifo) {
			pollfd p = {fd, POLLIN, 0};
			// What is found so far goes out before a wait that may be long.
			const int now = retry([&] { return poll(&p, 1, 0); });
			if (now == 0 && before_wait)
				before_wait();
			if (now < 0 || (now == 0 && retry([&] { return poll(&p, 1, -1); }) < 0))
				return false;
		}
		const ssize_t n = retry([&] { return read(fd, buf.get(), bufsize); });
		if (n < 0 && fifo && errno == EAGAIN)
			continue;
		if (n < 0)
			return false;
		if (n == 0)
			break;
		r.feed({buf.get(), static_cast<std::size_t>(n)});
		got += static_cast<std::uint64_t>(n);
		const bool end = got == size_ends && static_cast<std::size_t>(n) < bufsize;
		if (r.hopeless()) {
			// Not read to its end (a sparse file of terabytes, a device):
			// said once, and nothing of it is checked.
			s.notes.clear();
			s.note(printf_string("%s: not a checksum file (line %ju: %s)", shown(s.path).c_str(),
				      std::uintmax_t{ctx.first_line}, ctx.first));
			s.problems.assign(1, {ctx.first_line, ctx.first});
			s.entries.clear();
			s.not_checksum = true;
			return true;
		}
		if (end)
			break;
	}
	const std::size_t notes_before_end = s.notes.size(), problems_before_end = s.problems.size();
	r.finish();
	if (update && r.cut_off()) {
		// What a writer run that stopped leaves: its complete records are
		// kept, an unfinished last line is dropped, the rest comes as new.
		s.ticket.cut_off = true;
		s.notes.resize(notes_before_end);
		s.problems.resize(problems_before_end);
		if (r.unfinished() && !s.entries.empty() && lines.back() == r.unfinished_line()) {
			s.entries.pop_back();
			lines.pop_back();
		}
		return true;
	}
	if (ctx.n > shown_problems) {
		s.note(printf_string("%s: %ju more problems not shown: this does not look like a checksum file",
			      shown(s.path).c_str(), std::uintmax_t{ctx.n - shown_problems}));
		s.more_problems = ctx.n - shown_problems;
	}
	s.damaged = ctx.n > 0;
	return true;
}

// Opens a checksum file, name relative to dirfd, for reading: a regular
// file, or a FIFO or pipe read as it comes (not one found by a walk of a
// tree, which could hold the run for ever). What the name leads to is
// looked at before it is opened, so that no device is opened, and no FIFO
// where none is wanted. The open does not wait; a FIFO stays so, and is
// waited on with poll. -1, with a note, when it cannot be read.
int open_listing(int dirfd, const char *name, file_checklist &s, struct stat &st)
{
	// Where the directory's listing said a regular file, it is opened at
	// once (not by way of a link, not waiting, not as a terminal) and its
	// status confirms it; anything else met there (the name replaced since)
	// is closed unread, and looked at the careful way. Only root can put a
	// device node there, and the listing never calls one a regular file.
	if (s.listed_regular) {
		const int fd = retry(
			[&] { return openat(dirfd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC); });
		if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
			return fd;
		if (fd >= 0)
			(void)close(fd);
	}
	const int pathfd = retry([&] { return openat(dirfd, name, O_PATH | O_CLOEXEC); });
	int fd = -1;
	if (pathfd >= 0 && fstat(pathfd, &st) == 0) {
		if (S_ISREG(st.st_mode) || (S_ISFIFO(st.st_mode) && !s.walked))
			fd = reopen_readonly(pathfd, dirfd, name);
		else
			errno = 0;
	}
	const int e = errno;
	if (pathfd >= 0)
		(void)close(pathfd);
	if (fd >= 0 && fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || (S_ISFIFO(st.st_mode) && !s.walked)))
		return fd;
	if (fd >= 0)
		(void)close(fd);
	else if (e) {
		s.note(printf_string("%s: %s", shown(s.path).c_str(), std::strerror(e)));
		return -1;
	}
	s.note(printf_string("%s: %s", shown(s.path).c_str(),
		      S_ISDIR(st.st_mode) ? std::strerror(EISDIR)
		      : s.walked	  ? "skipped: not a regular file"
					  : "not a checksum file: neither a regular file nor a FIFO"));
	return -1;
}

// Lists the directory of s (its entries as read, where they were) for the
// names its checksum file lacks; new files are to be read with the listed
// ones, by the same readers, when updating. A directory that cannot be
// listed leaves s unusable: none of its records is reported.
void find_unlisted(file_checklist &s, std::optional<std::vector<dir_entry>> entries, const checker_options &o)
{
	// The names listed, as directory entries have them: the records', and
	// those of other parts.
	const name_set listed(
		s.entries.size() + s.other_names.size(),
		[](const void *p, std::uint32_t i) {
			const auto &l = *static_cast<const file_checklist *>(p);
			return entry_name(i < l.entries.size() ? std::string_view(l.entries[i].name)
							       : std::string_view(l.other_names[i - l.entries.size()]));
		},
		&s);
	// Temporary files that runs killed while updating it may have left.
	const bool stale = o.update && s.ticket.locked >= 0 && s.ticket.refusal.empty();
	auto each = [&](const char *name, unsigned char type) {
		const std::string_view n = name;
		if (stale && is_temporary(s.name, n))
			s.ticket.stale.emplace_back(n);
		// The checksum file itself, whatever it is called, is never new.
		if (n != s.name && !listed.contains(n))
			s.extra.add(s.dirfd, name, type, o.check.allow_outside);
	};
	bool read = true;
	if (entries)
		for (const auto &e : *entries)
			each(e.name.c_str(), e.type);
	else
		read = read_directory(s.dirfd, each);
	if (!read) {
		const int e = errno;
		s.extra = {};
		s.ticket.stale.clear();
		s.note(printf_string("%s: %s", shown(s.prefix.empty() ? "." : s.prefix).c_str(), std::strerror(e)));
		return;
	}
	s.extra.finish();
	if (!o.share.all() || (s.name.empty() && s.self_known)) {
		auto drop = [&](const char *n) {
			if (!o.share.holds(n))
				return true;
			// One read through a pipe or FIFO that lies among the names it
			// is looked up beside.
			struct stat st;
			return s.name.empty() && s.self_known && fstatat(s.dirfd, n, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
			       st.st_dev == s.self_dev && st.st_ino == s.self_ino;
		};
		std::erase_if(s.extra.names, drop);
		std::erase_if(s.extra.unrecordable, [&](const auto &u) { return drop(u.first.c_str()); });
	}
	s.listed = s.entries.size();
	s.usable = true;
}

// The records of s are to be checked. When updating, the directory is
// listed at once, as its new files are read with the listed ones; when
// checking, the readers may begin on the records while it is listed.
void records_loaded(file_checklist &s, std::optional<std::vector<dir_entry>> entries, check_progress &pr, const checker_options &o)
{
	if (!o.share.all()) {
		// The files of other parts are neither opened nor reported; their
		// names still count as listed.
		auto mine = std::stable_partition(s.entries.begin(), s.entries.end(),
						  [&](const listing::entry &en) { return o.share.holds(en.name); });
		for (auto it = mine; it != s.entries.end(); ++it)
			s.other_names.emplace_back(it->name);
		s.entries.erase(mine, s.entries.end());
	}
	for (const auto &en : s.entries)
		pr.total += o.check.quick ? 1 : en.r.size;
	if (!o.update) {
		s.dir_entries = std::move(entries);
		s.opts = &o;
		return;
	}
	find_unlisted(s, std::move(entries), o);
	if (!s.usable) {
		s.entries.clear();
		return;
	}
	// The new names are entries of their own, where they are already.
	s.first_new = s.listed;
	s.entries.reserve(s.entries.size() + s.extra.names.size());
	for (const char *n : s.extra.names)
		s.entries.push_back({empty_record, n});
	pr.total += o.check.quick ? s.extra.names.size() : 0;
	s.outcomes.resize(s.listed);
	s.new_outcomes.resize(s.extra.names.size());
}


// Reads the checksum file of s, named s.name in the directory dirfd (taken
// over), or standard input where it has no name; then lists the directory
// its names are looked up in.
void load(file_checklist &s, int dirfd, std::optional<std::vector<dir_entry>> entries, check_progress &pr, const checker_options &o,
	  const std::function<void()> &before_wait)
{
	s.dirfd = dirfd;
	const char *name = s.name.empty() ? nullptr : s.name.c_str();
	int fd = STDIN_FILENO;
	struct stat st;
	if (name) {
		fd = open_listing(dirfd, name, s, st);
		if (fd < 0)
			return;
	} else if (fstat(fd, &st) != 0)
		st.st_mode = 0;
	// One read through /dev/stdin or /proc (a redirection) is not kept
	// beside the files it names, whatever it is.
	const bool regular = S_ISREG(st.st_mode) && name && !s.path.starts_with("/dev/") && !s.path.starts_with("/proc/");
	if (regular)
		s.written = static_cast<file_time>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
	if (st.st_mode) {
		s.self_dev = st.st_dev;
		s.self_ino = st.st_ino;
		s.self_known = true;
	}
	if (o.update && !regular)
		s.ticket.refusal = "it is not a regular file";
	else if (o.update) {
		// A symbolic link is read through, but never replaced: the new file
		// would take the place of the link, not of the file it leads to.
		// One update of a checksum file at a time: the lock is held until
		// it is replaced, and must be on the file the name still names.
		struct stat now;
		if (fstatat(dirfd, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(now.st_mode))
			s.ticket.refusal = "it is a symbolic link";
		else if (flock(fd, LOCK_EX | LOCK_NB) != 0)
			s.ticket.refusal = errno == EWOULDBLOCK ? "another run is updating it"
							 : printf_string("locking it: %s", std::strerror(errno));
		else if (fstatat(dirfd, name, &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_ino != st.st_ino ||
			 now.st_dev != st.st_dev)
			s.ticket.refusal = "another run is updating it";
		s.ticket.mode = st.st_mode & 0777; // never set-user-ID, set-group-ID or sticky
	}
	std::vector<std::uint64_t> lines;
	const bool read = read_listing(fd, name && S_ISFIFO(st.st_mode),
				       name && S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : UINT64_MAX,
				       s, lines, o.update, before_wait);
	const int e = errno;
	if (s.not_checksum) {
		if (fd != STDIN_FILENO)
			(void)close(fd);
		return;
	}
	if (o.update && regular && read)
		s.ticket.locked = fd;
	else if (fd != STDIN_FILENO)
		(void)close(fd);
	if (!read) {
		s.note(printf_string("%s: %s", shown(s.path).c_str(), std::strerror(e)));
		return;
	}
	// Names are relative to the directory that holds the checksum file;
	// for one that comes through a pipe or FIFO (standard input, a process
	// substitution), to the current directory.
	if (!regular) {
		s.prefix.clear();
		s.name.clear();
		(void)close(s.dirfd);
		s.dirfd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		entries.reset();
		if (s.dirfd < 0) {
			s.note(printf_string(".: %s", std::strerror(errno)));
			s.entries.clear();
			return;
		}
	}
	// A record of the checksum file itself, or of its backup, can never
	// hold: it is damage, and not checked.
	if (!s.name.empty()) {
		const std::string backup = s.name + "~";
		std::size_t kept = 0;
		for (std::size_t i = 0; i < s.entries.size(); i++) {
			const std::string_view n = entry_name(s.entries[i].name);
			if (n != s.name && n != backup) {
				s.entries[kept++] = s.entries[i];
				continue;
			}
			const char *what = n == s.name ? "names the checksum file itself" : "names the checksum file's backup";
			s.note(printf_string("%s:%ju: %s", shown(s.path).c_str(), std::uintmax_t{lines[i]}, what));
			s.problems.emplace_back(lines[i], what);
			s.damaged = true;
		}
		s.entries.resize(kept);
	}
	std::vector<std::uint64_t>().swap(lines); // not needed from here on
	records_loaded(s, std::move(entries), pr, o);
}

// A checksum file to create, named s.name in the directory dirfd (taken
// over) that has none, as if it listed nothing.
void load_new(file_checklist &s, int dirfd, std::optional<std::vector<dir_entry>> entries, check_progress &pr,
	      const checker_options &o)
{
	s.ticket.mode = o.new_file_mode;
	s.dirfd = dirfd;
	if (dirfd >= 0)
		records_loaded(s, std::move(entries), pr, o);
}

} // namespace

void file_checklist::list_directory()
{
	if (opts)
		find_unlisted(*this, std::move(dir_entries), *opts);
	opts = nullptr;
}

std::unique_ptr<checklist> finder::nothing_found(const std::string &root)
{
	auto s = std::make_unique<file_checklist>();
	s->only_note = true;
	s->note(printf_string("%s: no %s found", shown(root).c_str(), checksum_name));
	return s;
}

std::unique_ptr<checklist> finder::next()
{
	auto s = std::make_unique<file_checklist>();
	if (o_.recursive) {
		auto w = walk_.next();
		if (!w)
			return nullptr;
		s->unit = w->unit;
		if (w->kind == walk_item::none)
			return nothing_found(w->path);
		if (w->kind != walk_item::dir) {
			s->only_note = true;
			// A directory reached again below itself is walked once
			// already: said, and no failure.
			s->usable = w->kind == walk_item::loop;
			s->note(w->kind == walk_item::loop ? printf_string("%s: file system loop", shown(w->path).c_str())
							   : printf_string("%s: %s", shown(w->path).c_str(), std::strerror(w->err)));
			return s;
		}
		s->prefix = w->path;
		s->walked = true;
		s->path = w->path + checksum_name;
		s->name = checksum_name;
		s->listed_regular = w->checksum_regular;
		if (w->has_checksum)
			load(*s, w->dirfd, std::move(w->entries), pr_, o_, before_wait_);
		else if (o_.update && o_.create)
			load_new(*s, w->dirfd, std::move(w->entries), pr_, o_);
		else { // --strict: is there anything it should protect?
			s->absent = true;
			s->dirfd = w->dirfd;
			find_unlisted(*s, std::move(w->entries), o_);
		}
		return s;
	}
	if (arg_ == o_.args.size())
		return nullptr;
	s->path = o_.args[arg_++];
	if (s->path == "-") {
		load(*s, -1, std::nullopt, pr_, o_, before_wait_);
		return s;
	}
	struct stat st;
	if (stat(s->path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
		s->path += s->path.ends_with('/') ? checksum_name : std::string("/") + checksum_name;
	const path_parts parts = split_path(s->path);
	s->prefix = parts.prefix;
	const int dirfd = open(std::string(parts.dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (dirfd < 0) {
		s->note(printf_string("%s: %s", shown(s->path).c_str(), std::strerror(errno)));
		return s;
	}
	s->name = parts.last;
	struct stat cs;
	if (o_.create && fstatat(dirfd, s->name.c_str(), &cs, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
		load_new(*s, dirfd, std::nullopt, pr_, o_);
	else
		load(*s, dirfd, std::nullopt, pr_, o_, before_wait_);
	return s;
}
