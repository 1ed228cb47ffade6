// Opening, sizing and reading files.
#include "fileio.hpp"

#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

ssize_t read_full(int fd, void *p, std::size_t n)
{
	auto *c = static_cast<unsigned char *>(p);
	std::size_t got = 0;
	while (got < n) {
		const ssize_t r = retry([&] { return read(fd, c + got, n - got); });
		if (r < 0)
			return -1;
		if (r == 0)
			break;
		got += static_cast<std::size_t>(r);
	}
	return static_cast<ssize_t>(got);
}

ssize_t pread_full(int fd, void *p, std::size_t n, off_t at)
{
	auto *c = static_cast<unsigned char *>(p);
	std::size_t got = 0;
	while (got < n) {
		const ssize_t r = retry([&] { return pread(fd, c + got, n - got, at + static_cast<off_t>(got)); });
		if (r < 0)
			return -1;
		if (r == 0)
			break;
		got += static_cast<std::size_t>(r);
	}
	return static_cast<ssize_t>(got);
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

// Is the file open as fd inside the directory open as dirfd? Asked where
// the kernel cannot resolve beneath a directory itself, or refused a name
// that may yet stay inside (a link to an absolute path within).
bool inside(int dirfd, int fd)
{
	std::string dir, file;
	if (dirfd == AT_FDCWD) {
		char buf[PATH_MAX];
		if (!getcwd(buf, sizeof buf))
			return false;
		dir = buf;
	} else if (!fd_path(dirfd, dir))
		return false;
	if (!fd_path(fd, file))
		return false;
	if (dir == "/")
		return true;
	return file.size() > dir.size() && file.compare(0, dir.size(), dir) == 0 && file[dir.size()] == '/';
}

} // namespace

int open_readonly(int dirfd, const char *name, bool beneath)
{
	if (!beneath)
		return openat(dirfd, name, O_RDONLY | O_NONBLOCK);
	const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
	open_how how{};
	how.flags = static_cast<std::uint64_t>(flags);
	how.resolve = RESOLVE_BENEATH;
	int fd = static_cast<int>(retry([&] { return syscall(SYS_openat2, dirfd, name, &how, sizeof how); }));
	if (fd >= 0 || (errno != EXDEV && errno != ENOSYS && errno != EPERM))
		return fd;
	// The kernel (or a tool in between, such as valgrind) lacks the call,
	// or refused a link to an absolute path: open plainly and look where
	// the descriptor leads.
	const bool refused = errno == EXDEV;
	fd = retry([&] { return openat(dirfd, name, flags); });
	if (fd < 0) {
		// Whether a file outside exists is none of the checksum file's
		// business.
		if (refused)
			errno = EXDEV;
		return fd;
	}
	if (!inside(dirfd, fd)) {
		(void)close(fd);
		errno = EXDEV;
		return -1;
	}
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
