// Rendering and replacing checksum files.
#include "update.hpp"

#include "fileio.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

std::string temporary_prefix(const std::string &name)
{
	return "." + name + ".new-";
}

bool is_temporary(const std::string &name, std::string_view entry)
{
	return entry.starts_with(temporary_prefix(name)) || entry.starts_with(temporary_prefix(name + "~"));
}

namespace {

// Makes a name of its own in dirfd, beginning with prefix, with make(name)
// (an exclusive create, a link): what make returns, -1 with errno set when
// it fails (EEXIST: 100 names were taken).
template <class F> int unique_name(const std::string &prefix, std::string &made, F make)
{
	std::random_device rd;
	for (int tries = 0; tries < 100; tries++) {
		char suffix[16];
		std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(rd()));
		made = prefix + suffix;
		const int r = make(made.c_str());
		if (r >= 0 || errno != EEXIST)
			return r;
	}
	return -1;
}

// A file of its own name in dirfd, created exclusively, and locked for as
// long as it is open: a run that finds it unlocked takes it as left behind
// by a run that was killed. (One that such a run locked first, between the
// create and the lock, is about to go: another name is taken.)
int create_temporary(int dirfd, const std::string &prefix, mode_t mode, std::string &made)
{
	return unique_name(prefix, made, [&](const char *n) {
		const int fd = openat(dirfd, n, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode & 0777);
		if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
			(void)close(fd);
			errno = EEXIST;
			return -1;
		}
		return fd;
	});
}

// The file being written (fd) gets the owner and group of the file it
// replaces (old), where they differ and the run may give them: root may;
// another user may give a group of their own, and otherwise keeps the file
// as made. Then its permission bits: the old file's, whatever the umask took
// away, but never set-user-ID, set-group-ID or sticky, which a file that
// another user can write must not carry.
replace_error keep_owner_and_mode(int fd, int old, mode_t mode)
{
	struct stat was, now;
	if (old >= 0 && fstat(old, &was) == 0 && fstat(fd, &now) == 0 &&
	    (was.st_uid != now.st_uid || was.st_gid != now.st_gid) && fchown(fd, was.st_uid, was.st_gid) != 0) {
		if (geteuid() == 0)
			return {"setting its owner", errno};
		if (was.st_gid != now.st_gid)
			(void)!fchown(fd, static_cast<uid_t>(-1), was.st_gid);
	}
	if (fchmod(fd, mode & 0777) != 0)
		return {"setting its permissions", errno};
	return {};
}

// The previous version as name~: a second name for the same file where the
// file system has them, else a copy (made the same safe way as the new
// file). It is made under a temporary name and renamed over name~, so that
// an older backup goes only once the new one is whole.
replace_error keep_backup(int dirfd, const std::string &name, int old, mode_t mode)
{
	const std::string backup = name + "~", prefix = temporary_prefix(backup);
	std::string made;
	if (unique_name(prefix, made, [&](const char *n) { return linkat(dirfd, name.c_str(), dirfd, n, 0); }) != 0) {
		const int fd = create_temporary(dirfd, prefix, mode, made);
		if (fd < 0)
			return {"keeping a backup", errno};
		replace_error e = keep_owner_and_mode(fd, old, mode);
		char buf[65536];
		for (off_t at = 0; !e;) {
			const ssize_t n = pread_full(old, buf, sizeof buf, at);
			if (n < 0 || (n > 0 && !write_all(fd, {buf, static_cast<std::size_t>(n)})))
				e = {"keeping a backup", errno};
			else if (n == 0)
				break;
			at += n;
		}
		if (!e && fsync(fd) != 0)
			e = {"keeping a backup", errno};
		if (close(fd) != 0 && !e)
			e = {"keeping a backup", errno};
		if (e) {
			(void)unlinkat(dirfd, made.c_str(), 0);
			return {"keeping a backup", e.err};
		}
	}
	if (renameat(dirfd, made.c_str(), dirfd, backup.c_str()) != 0) {
		const int e = errno;
		(void)unlinkat(dirfd, made.c_str(), 0);
		return {"keeping a backup", e};
	}
	return {};
}

} // namespace

record_writer::record_writer(int fd) : fd_(fd), buf_(std::make_unique_for_overwrite<char[]>(size)) {}

void record_writer::put(const char *text, std::size_t n)
{
	if (err_ != 0)
		return;
	if (used_ + n > size) {
		if (!write_all(fd_, {buf_.get(), used_})) {
			err_ = errno;
			return;
		}
		used_ = 0;
	}
	if (n > size) { // longer than the buffer: none the tools write
		if (!write_all(fd_, {text, n}))
			err_ = errno;
		return;
	}
	std::memcpy(buf_.get() + used_, text, n);
	used_ += n;
}

void record_writer::add(const record &r, const char *name)
{
	t_.add(r);
	if (err_ != 0)
		return;
	// The line is formatted in place where it fits, as it nearly always does.
	const std::size_t most = std::strlen(name) + 48;
	if (used_ + most <= size) {
		used_ += static_cast<std::size_t>(format_record(buf_.get() + used_, most, r, name));
		return;
	}
	std::string line(most, '\0');
	line.resize(static_cast<std::size_t>(format_record(line.data(), most, r, name)));
	put(line.data(), line.size());
}

bool record_writer::finish()
{
	char line[64];
	put(line, static_cast<std::size_t>(format_trailer(line, sizeof line, t_)));
	if (err_ == 0 && used_ > 0 && !write_all(fd_, {buf_.get(), used_}))
		err_ = errno;
	used_ = 0;
	errno = err_;
	return err_ == 0;
}

void remove_stale_temporaries(int dirfd, int locked, const std::vector<std::string> &names)
{
	struct stat held;
	if (names.empty() || fstat(locked, &held) != 0)
		return;
	for (const auto &n : names) {
		struct stat st;
		if (fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
			continue;
		const int fd = openat(dirfd, n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
		if (fd < 0)
			continue;
		if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
		    ((st.st_dev == held.st_dev && st.st_ino == held.st_ino) || flock(fd, LOCK_EX | LOCK_NB) == 0))
			(void)unlinkat(dirfd, n.c_str(), 0);
		(void)close(fd);
	}
}

replace_error replace_file(int dirfd, const std::string &name, std::string_view text, int old, mode_t mode, bool backup)
{
	return replace_file(dirfd, name, [text](int fd) { return write_all(fd, text); }, old, mode, backup);
}

replace_error replace_file(int dirfd, const std::string &name, const text_writer &text, int old, mode_t mode,
			   bool backup)
{
	replace_group one;
	if (auto e = one.add(dirfd, name, text, old, mode, backup))
		return e;
	return one.commit().front();
}

replace_group::~replace_group()
{
	if (files_.empty())
		return;
	// Never committed: the old files stand.
	for (auto &f : files_) {
		(void)close(f.fd);
		(void)unlinkat(f.dirfd, f.tmp.c_str(), 0);
	}
	(void)pthread_sigmask(SIG_SETMASK, &before_, nullptr);
}

replace_error replace_group::add(int dirfd, const std::string &name, const text_writer &text, int old, mode_t mode,
				 bool backup)
{
	if (files_.empty())
		hold_ending_signals(&before_);
	std::string tmp;
	const int fd = create_temporary(dirfd, temporary_prefix(name), mode, tmp);
	replace_error e;
	if (fd < 0)
		e = {"creating a temporary file", errno};
	else if (!(e = keep_owner_and_mode(fd, old, mode)) && !text(fd))
		e = {"writing", errno};
	if (!e) {
		files_.push_back({dirfd, name, std::move(tmp), fd, old, mode, backup, {}});
		return {};
	}
	if (fd >= 0) {
		(void)close(fd);
		(void)unlinkat(dirfd, tmp.c_str(), 0);
	}
	if (files_.empty())
		(void)pthread_sigmask(SIG_SETMASK, &before_, nullptr);
	return e;
}

// Makes the temporary files of the group (with `directories`: the
// directories they were renamed in) durable. One or two are flushed each
// on its own; more, by flushing each file system they are on once, which
// waits for the storage once for all of them. Where that fails (the error
// may be another file's), each is flushed on its own to find out.
void replace_group::flush(bool directories)
{
	auto each = [directories](staged &f) {
		const int fd = directories ? f.dirfd : f.fd;
		// A directory some file systems cannot flush (EINVAL) is let be.
		if (fsync(fd) != 0 && !(directories && (errno == EINVAL || errno == EBADF)))
			f.error = {directories ? "flushing the directory" : "flushing", errno};
	};
	std::vector<staged *> live;
	for (auto &f : files_)
		if (!f.error)
			live.push_back(&f);
	if (live.size() <= 2) {
		for (auto *f : live)
			each(*f);
		return;
	}
	std::vector<std::pair<dev_t, bool>> synced; // file systems flushed, and whether that went well
	for (auto *f : live) {
		struct stat st;
		if (fstat(f->dirfd, &st) != 0) {
			each(*f);
			continue;
		}
		auto at = std::find_if(synced.begin(), synced.end(), [&](const auto &d) { return d.first == st.st_dev; });
		if (at == synced.end()) {
			synced.emplace_back(st.st_dev, syncfs(f->dirfd) == 0);
			at = synced.end() - 1;
		}
		if (!at->second)
			each(*f);
	}
}

std::vector<replace_error> replace_group::commit()
{
	flush(false);
	for (auto &f : files_) {
		if (close(f.fd) != 0 && !f.error)
			f.error = {"writing", errno};
		f.fd = -1;
		if (!f.error && f.old >= 0 && f.backup)
			f.error = keep_backup(f.dirfd, f.name, f.old, f.mode);
		if (!f.error) {
			if (f.old >= 0) {
				if (renameat(f.dirfd, f.tmp.c_str(), f.dirfd, f.name.c_str()) != 0)
					f.error = {"renaming", errno};
			} else if (renameat2(f.dirfd, f.tmp.c_str(), f.dirfd, f.name.c_str(), RENAME_NOREPLACE) == 0) {
			} else if (errno != EINVAL && errno != ENOSYS)
				f.error = {"renaming", errno}; // EEXIST: made meanwhile by someone else
			// A file system without rename flags (NFS, 9p): a second
			// name, which is refused as well where the name is taken,
			// then the temporary one goes. (Left behind, it is a second
			// name for the checksum file, which its next update removes.)
			else if (linkat(f.dirfd, f.tmp.c_str(), f.dirfd, f.name.c_str(), 0) != 0)
				f.error = {"renaming", errno};
			else
				(void)unlinkat(f.dirfd, f.tmp.c_str(), 0);
		}
		if (f.error)
			(void)unlinkat(f.dirfd, f.tmp.c_str(), 0);
	}
	flush(true);
	std::vector<replace_error> done;
	done.reserve(files_.size());
	for (const auto &f : files_)
		done.push_back(f.error);
	files_.clear();
	(void)pthread_sigmask(SIG_SETMASK, &before_, nullptr);
	return done;
}
