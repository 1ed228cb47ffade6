// Opening, sizing and reading files.
#include "fileio.hpp"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <linux/openat2.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Goes on calling get(to, count, done) until n bytes are in or it returns 0.
template <class Get> ssize_t fill(void *p, std::size_t n, Get get)
{
	auto *c = static_cast<unsigned char *>(p);
	std::size_t got = 0;
	while (got < n) {
		const ssize_t r = retry([&] { return get(c + got, n - got, got); });
		if (r < 0)
			return -1;
		if (r == 0)
			break;
		got += static_cast<std::size_t>(r);
	}
	return static_cast<ssize_t>(got);
}

} // namespace

ssize_t read_full(int fd, void *p, std::size_t n)
{
	return fill(p, n, [fd](unsigned char *to, std::size_t count, std::size_t) { return read(fd, to, count); });
}

ssize_t pread_full(int fd, void *p, std::size_t n, off_t at)
{
	return fill(p, n, [fd, at](unsigned char *to, std::size_t count, std::size_t done) {
		return pread(fd, to, count, at + static_cast<off_t>(done));
	});
}

namespace {

// Where an open descriptor leads, as the kernel names it.
bool fd_path(int fd, std::string &path)
{
	char link[32], buf[PATH_MAX];
	std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
	const ssize_t n = readlink(link, buf, sizeof buf);
	if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf || buf[0] != '/')
		return false;
	path.assign(buf, static_cast<std::size_t>(n));
	return true;
}

// Is the directory open as pfd the directory open as dirfd, or below it?
// Climbs from pfd by "..", which names the real parent whatever links led
// there, comparing device and inode. For paths too long to be named.
bool below(int dirfd, int pfd)
{
	struct stat top, at;
	if (fstat(dirfd == AT_FDCWD ? pfd : dirfd, &top) != 0)
		return false;
	if (dirfd == AT_FDCWD && stat(".", &top) != 0)
		return false;
	int cur = fcntl(pfd, F_DUPFD_CLOEXEC, 0);
	for (int depth = 0; cur >= 0 && depth < 65536; depth++) {
		if (fstat(cur, &at) != 0)
			break;
		if (at.st_dev == top.st_dev && at.st_ino == top.st_ino) {
			(void)close(cur);
			return true;
		}
		const int up = openat(cur, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
		struct stat above;
		const bool root = up < 0 || fstat(up, &above) != 0 || (above.st_dev == at.st_dev && above.st_ino == at.st_ino);
		(void)close(cur);
		cur = root ? -1 : up;
		if (root && up >= 0)
			(void)close(up);
	}
	if (cur >= 0)
		(void)close(cur);
	return false;
}

// Is the file open as fd inside the directory open as dirfd (or, with
// `itself`, that directory)? Asked where the kernel cannot resolve beneath a
// directory itself, or refused a name that may yet stay inside (a link to an
// absolute path within). -1 where a path is too long to be read back.
int inside(int dirfd, int fd, bool itself = false)
{
	std::string dir, file;
	if (dirfd == AT_FDCWD) {
		char buf[PATH_MAX];
		if (!getcwd(buf, sizeof buf))
			return -1;
		dir = buf;
	} else if (!fd_path(dirfd, dir))
		return -1;
	if (!fd_path(fd, file))
		return -1;
	if (dir == "/" || (itself && file == dir))
		return 1;
	return file.size() > dir.size() && file.compare(0, dir.size(), dir) == 0 && file[dir.size()] == '/';
}

// The same for a name (opened as fd) whose path is too long to be read
// back: inside where the directory holding it is, and its last part is not
// a symbolic link (which may lead anywhere).
bool name_inside(int dirfd, const std::string &name)
{
	const auto slash = name.rfind('/');
	const std::string parent = slash == std::string::npos ? "." : name.substr(0, slash ? slash : 1);
	const std::string last = name.substr(slash == std::string::npos ? 0 : slash + 1);
	const int pfd = openat(dirfd, parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
	if (pfd < 0)
		return false;
	struct stat st;
	const bool link = fstatat(pfd, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode);
	const bool in = !link && below(dirfd, pfd);
	(void)close(pfd);
	return in;
}

// Without the kernel's help, why a name did not open: the error stands
// only where the deepest part of the name that resolves lies inside the
// directory and what is missing below it is not a symbolic link (whose
// target, inside or out, is not known). Otherwise the name is taken as
// leading outside: whether a file outside exists is none of a checksum
// file's business.
int why_not_opened(int dirfd, std::string name, int err)
{
	for (;;) {
		const auto slash = name.rfind('/');
		const std::string parent = slash == std::string::npos ? "." : name.substr(0, slash ? slash : 1);
		const std::string last = name.substr(slash == std::string::npos ? 0 : slash + 1);
		const int pfd = openat(dirfd, parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
		if (pfd >= 0) {
			struct stat st;
			const bool link = fstatat(pfd, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
			const int known = inside(dirfd, pfd, true);
			const bool in = known < 0 ? below(dirfd, pfd) : known == 1;
			(void)close(pfd);
			return in && !link ? err : EXDEV;
		}
		if (slash == std::string::npos || slash == 0)
			return err;
		name = parent;
	}
}

} // namespace

int locate(int dirfd, const char *name)
{
	// Whether the kernel has openat2, learnt from the first call.
	static std::atomic<bool> no_openat2{false};
	int fd = -1;
	if (!no_openat2.load(std::memory_order_relaxed)) {
		open_how how{};
		how.flags = O_PATH | O_CLOEXEC;
		how.resolve = RESOLVE_BENEATH;
		fd = static_cast<int>(retry([&] { return syscall(SYS_openat2, dirfd, name, &how, sizeof how); }));
		if (fd >= 0 || (errno != EXDEV && errno != ENOSYS && errno != EPERM))
			return fd;
		if (errno == ENOSYS)
			no_openat2.store(true, std::memory_order_relaxed);
	} else
		errno = ENOSYS;
	// The kernel (or a tool in between, such as valgrind) lacks the call,
	// or refused a link to an absolute path: resolve the name plainly, to a
	// descriptor that opens nothing (no FIFO is joined, no device
	// started), and look where it leads.
	const bool refused = errno == EXDEV;
	fd = retry([&] { return openat(dirfd, name, O_PATH | O_CLOEXEC); });
	if (fd < 0) {
		// Whether a file outside exists is none of the checksum file's
		// business.
		errno = refused ? EXDEV : errno == ENOENT || errno == ENOTDIR ? why_not_opened(dirfd, name, errno) : errno;
		return fd;
	}
	const int in = inside(dirfd, fd);
	if (in == 0 || (in < 0 && !name_inside(dirfd, name))) {
		(void)close(fd);
		errno = EXDEV;
		return -1;
	}
	return fd;
}

int reopen_readonly(int pathfd, int dirfd, const char *name)
{
	const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
	char link[32];
	std::snprintf(link, sizeof link, "/proc/self/fd/%d", pathfd);
	int fd = retry([&] { return open(link, flags); });
	if (fd >= 0 || errno != ENOENT || !name)
		return fd;
	// No /proc (a chroot without it): by the name again, which must still
	// lead to the file found.
	struct stat found, now;
	if (fstat(pathfd, &found) != 0 || S_ISFIFO(found.st_mode) || S_ISCHR(found.st_mode) || S_ISBLK(found.st_mode))
		return -1; // not opened where it cannot be known to be that one
	fd = retry([&] { return openat(dirfd, name, flags); });
	if (fd >= 0 && (fstat(fd, &now) != 0 || now.st_dev != found.st_dev || now.st_ino != found.st_ino)) {
		(void)close(fd);
		errno = EXDEV;
		return -1;
	}
	return fd;
}

int open_readonly(int dirfd, const char *name, bool beneath)
{
	if (!beneath)
		return openat(dirfd, name, O_RDONLY | O_NONBLOCK);
	// Where the kernel resolves beneath the directory itself, the file is
	// opened in the same call, with what reopen_readonly() would give it:
	// a name that leads outside fails there with EXDEV and opens nothing.
	// Otherwise (no openat2, or a link to an absolute path refused that
	// may yet stay inside), the name is located first, then reopened.
	static std::atomic<bool> no_openat2{false};
	if (!no_openat2.load(std::memory_order_relaxed)) {
		open_how how{};
		how.flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
		how.resolve = RESOLVE_BENEATH;
		const int fd = static_cast<int>(retry([&] { return syscall(SYS_openat2, dirfd, name, &how, sizeof how); }));
		if (fd >= 0 || (errno != EXDEV && errno != ENOSYS && errno != EPERM))
			return fd;
		if (errno == ENOSYS)
			no_openat2.store(true, std::memory_order_relaxed);
	}
	const int pathfd = locate(dirfd, name);
	if (pathfd < 0)
		return -1;
	const int fd = reopen_readonly(pathfd, dirfd, name);
	const int e = errno;
	(void)close(pathfd);
	errno = e;
	return fd;
}

size_result filesize(int fd, std::uint32_t &size)
{
	struct stat st;
	if (fstat(fd, &st) != 0)
		return size_result::no_status;
	if (st.st_size > INT32_MAX) {
		errno = EOVERFLOW;
		return size_result::too_large;
	}
	size = static_cast<std::uint32_t>(st.st_size);
	return size_result::ok;
}

bool write_all(int fd, std::string_view text)
{
	while (!text.empty()) {
		const ssize_t n = retry([&] { return write(fd, text.data(), text.size()); });
		if (n < 0)
			return false;
		text.remove_prefix(static_cast<std::size_t>(n));
	}
	return true;
}

bool read_directory(int dirfd, const std::function<void(const char *name, unsigned char type)> &each, bool rewind)
{
	// The kernel's own call on the descriptor, from its start: no stream,
	// and no second descriptor for one.
	struct linux_dirent64 {
		std::uint64_t d_ino;
		std::int64_t d_off;
		unsigned short d_reclen;
		unsigned char d_type;
		char d_name[1];
	};
	if (rewind && lseek(dirfd, 0, SEEK_SET) != 0)
		return false;
	alignas(8) char buf[32768];
	for (;;) {
		const long n = retry([&] { return syscall(SYS_getdents64, dirfd, buf, sizeof buf); });
		if (n < 0)
			return false;
		if (n == 0)
			return true;
		for (long at = 0; at < n;) {
			const auto *de = reinterpret_cast<const linux_dirent64 *>(buf + at);
			const std::string_view name = de->d_name;
			if (name != "." && name != "..")
				each(de->d_name, de->d_type);
			at += de->d_reclen;
		}
	}
}

std::optional<std::vector<dir_entry>> read_directory(int dirfd, bool rewind)
{
	std::vector<dir_entry> entries;
	if (!read_directory(
		    dirfd, [&](const char *name, unsigned char type) { entries.push_back({name, type}); }, rewind))
		return std::nullopt;
	return entries;
}

void hold_ending_signals(sigset_t *before)
{
	sigset_t set;
	sigemptyset(&set);
	for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
		sigaddset(&set, sig);
	(void)pthread_sigmask(SIG_BLOCK, &set, before);
}

void hold_standard_descriptors()
{
	for (int fd = 0; fd <= 2; fd++) {
		if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
			continue;
		int n = open("/dev/null", (fd == 0 ? O_WRONLY : O_RDONLY) | O_NOCTTY);
		if (n < 0)
			n = open("/", O_RDONLY | O_DIRECTORY);
		if (n >= 0 && n != fd) { // the lowest free number is fd itself: a safeguard
			(void)dup2(n, fd);
			(void)close(n);
		}
	}
}
