/* LD_PRELOAD interposer for the end-to-end tests, safe in programs with
 * threads: reads of the one file named by FAULTREAD_PATH (exactly as passed
 * to open) misbehave as FAULTREAD_MODE
 * says:
 *   eio        every read and pread fails with EIO
 *   eio-pread  read works, pread fails with EIO
 *   eio-close  close really closes, then reports EIO
 *   short:N    the file ends after N bytes, whatever its status says
 *   truncate:N at the first read the file is really cut to N bytes
 *   grow:TEXT  at the first read TEXT is really appended to the file
 *   eintr      the first read and the first pread fail with EINTR
 *   size:N     fstat reports N bytes; reads deliver nothing (end of file)
 *   eio-at:N   preads that reach offset N or beyond fail with EIO
 *   slow       every read and pread waits 20 ms first
 * With FAULTREAD_CLOSE_STDOUT=1, closing descriptor 1 really closes it, then
 * reports EIO, as a file system that writes back at close may.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

/* Read by every thread of a program that checks several files at once. */
static int target_fd = -1;
#define target __atomic_load_n(&target_fd, __ATOMIC_RELAXED)
#define set_target(v) __atomic_store_n(&target_fd, (v), __ATOMIC_RELAXED)
static off64_t pos; /* 64-bit offsets, also where off_t is 32-bit */
static int first_read;
static int eintr_read, eintr_pread;

static const char *mode(void)
{
	const char *m = getenv("FAULTREAD_MODE");
	return m ? m : "";
}

static off64_t limit(void)
{
	const char *m = mode();
	if (strncmp(m, "size:", 5) == 0)
		return 0;
	return strncmp(m, "short:", 6) == 0 ? (off64_t)atoll(m + 6) : -1;
}

static int track(int fd, const char *path)
{
	const char *want = getenv("FAULTREAD_PATH");
	if (fd >= 0 && want && strcmp(path, want) == 0) {
		set_target(fd);
		pos = 0;
		first_read = 1;
		eintr_read = eintr_pread = strcmp(mode(), "eintr") == 0;
	}
	return fd;
}

typedef int (*open_fn)(const char *, int, ...);

static open_fn real_open(void)
{
	static open_fn real;
	if (!__atomic_load_n(&real, __ATOMIC_ACQUIRE))
		__atomic_store_n(&real, (open_fn)dlsym(RTLD_NEXT, "open"), __ATOMIC_RELEASE);
	__typeof__(real) fn = __atomic_load_n(&real, __ATOMIC_ACQUIRE);
	return fn;
}

int open(const char *path, int flags, ...)
{
	open_fn real = real_open();
	va_list ap;
	mode_t m;
	va_start(ap, flags);
	m = (mode_t)va_arg(ap, int);
	va_end(ap);
	return track(real(path, flags, m), path);
}

int open64(const char *path, int flags, ...)
{
	static int (*real)(const char *, int, ...);
	va_list ap;
	mode_t m;
	if (!__atomic_load_n(&real, __ATOMIC_ACQUIRE))
		__atomic_store_n(&real, (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, "open64"), __ATOMIC_RELEASE);
	__typeof__(real) fn = __atomic_load_n(&real, __ATOMIC_ACQUIRE);
	va_start(ap, flags);
	m = (mode_t)va_arg(ap, int);
	va_end(ap);
	return track(fn(path, flags, m), path);
}

int openat(int dirfd, const char *path, int flags, ...)
{
	static int (*real)(int, const char *, int, ...);
	va_list ap;
	mode_t m;
	if (!__atomic_load_n(&real, __ATOMIC_ACQUIRE))
		__atomic_store_n(&real, (int (*)(int, const char *, int, ...))dlsym(RTLD_NEXT, "openat"), __ATOMIC_RELEASE);
	__typeof__(real) fn = __atomic_load_n(&real, __ATOMIC_ACQUIRE);
	va_start(ap, flags);
	m = (mode_t)va_arg(ap, int);
	va_end(ap);
	return track(fn(dirfd, path, flags, m), path);
}

int openat64(int dirfd, const char *path, int flags, ...)
{
	static int (*real)(int, const char *, int, ...);
	va_list ap;
	mode_t m;
	if (!__atomic_load_n(&real, __ATOMIC_ACQUIRE))
		__atomic_store_n(&real, (int (*)(int, const char *, int, ...))dlsym(RTLD_NEXT, "openat64"), __ATOMIC_RELEASE);
	__typeof__(real) fn = __atomic_load_n(&real, __ATOMIC_ACQUIRE);
	va_start(ap, flags);
	m = (mode_t)va_arg(ap, int);
	va_end(ap);
	return track(fn(dirfd, path, flags, m), path);
}

static int fake_fstat(int (*real)(int, struct stat *), int fd, struct stat *st)
{
	int r = real(fd, st);
	if (r == 0 && fd == target && strncmp(mode(), "size:", 5) == 0)
		st->st_size = (off_t)atoll(mode() + 5);
	return r;
}

int fstat(int fd, struct stat *st)
{
	static int (*real)(int, struct stat *);
	if (!__atomic_load_n(&real, __ATOMIC_ACQUIRE))
		__atomic_store_n(&real, (int (*)(int, struct stat *))dlsym(RTLD_NEXT, "fstat"), __ATOMIC_RELEASE);
	__typeof__(real) fn = __atomic_load_n(&real, __ATOMIC_ACQUIRE);
	return fake_fstat(fn, fd, st);
}

/* Where off_t is 32-bit, struct stat64 is laid out differently. */
int fstat64(int fd, struct stat64 *st)
{
	static int (*real)(int, struct stat64 *);
	if (!__atomic_load_n(&real, __ATOMIC_ACQUIRE))
		__atomic_store_n(&real, (int (*)(int, struct stat64 *))dlsym(RTLD_NEXT, "fstat64"), __ATOMIC_RELEASE);
	__typeof__(real) fn = __atomic_load_n(&real, __ATOMIC_ACQUIRE);
	int r = fn(fd, st);
	if (r == 0 && fd == target && strncmp(mode(), "size:", 5) == 0)
		st->st_size = (off64_t)atoll(mode() + 5);
	return r;
}

int close(int fd)
{
	static int (*real)(int);
	if (!__atomic_load_n(&real, __ATOMIC_ACQUIRE))
		__atomic_store_n(&real, (int (*)(int))dlsym(RTLD_NEXT, "close"), __ATOMIC_RELEASE);
	__typeof__(real) fn = __atomic_load_n(&real, __ATOMIC_ACQUIRE);
	if (fd == 1 && getenv("FAULTREAD_CLOSE_STDOUT")) {
		fn(fd);
		errno = EIO;
		return -1;
	}
	if (fd == target) {
		set_target(-1);
		if (strcmp(mode(), "eio-close") == 0) {
			fn(fd);
			errno = EIO;
			return -1;
		}
	}
	return fn(fd);
}

static size_t clip(off64_t at, size_t n)
{
	off64_t lim = limit();
	if (lim < 0)
		return n;
	if (at >= lim)
		return 0;
	return (off64_t)n > lim - at ? (size_t)(lim - at) : n;
}

ssize_t read(int fd, void *buf, size_t n)
{
	static ssize_t (*real)(int, void *, size_t);
	ssize_t r;
	if (!__atomic_load_n(&real, __ATOMIC_ACQUIRE))
		__atomic_store_n(&real, (ssize_t (*)(int, void *, size_t))dlsym(RTLD_NEXT, "read"), __ATOMIC_RELEASE);
	__typeof__(real) fn = __atomic_load_n(&real, __ATOMIC_ACQUIRE);
	if (fd != target)
		return fn(fd, buf, n);
	if (strcmp(mode(), "slow") == 0)
		usleep(20000);
	if (strcmp(mode(), "eio") == 0) {
		errno = EIO;
		return -1;
	}
	if (eintr_read) {
		eintr_read = 0;
		errno = EINTR;
		return -1;
	}
	if (first_read) {
		const char *m = mode(), *path = getenv("FAULTREAD_PATH");
		first_read = 0;
		if (strncmp(m, "truncate:", 9) == 0 && truncate(path, (off_t)atoll(m + 9)) != 0)
			abort();
		if (strncmp(m, "grow:", 5) == 0) {
			int w = real_open()(path, O_WRONLY | O_APPEND);
			if (w < 0 || write(w, m + 5, strlen(m + 5)) != (ssize_t)strlen(m + 5))
				abort();
			close(w);
		}
	}
	n = clip(pos, n);
	if (n == 0)
		return 0;
	r = fn(fd, buf, n);
	if (r > 0)
		pos += r;
	return r;
}

static ssize_t fake_pread(ssize_t (*real)(int, void *, size_t, off64_t), int fd, void *buf,
			  size_t n, off64_t at)
{
	if (fd != target)
		return real(fd, buf, n, at);
	if (strcmp(mode(), "slow") == 0)
		usleep(20000);
	if (strcmp(mode(), "eio") == 0 || strcmp(mode(), "eio-pread") == 0 ||
	    (strncmp(mode(), "eio-at:", 7) == 0 && at + (off64_t)n > (off64_t)atoll(mode() + 7))) {
		errno = EIO;
		return -1;
	}
	if (eintr_pread) {
		eintr_pread = 0;
		errno = EINTR;
		return -1;
	}
	n = clip(at, n);
	return n == 0 ? 0 : real(fd, buf, n, at);
}

/* pread with a 64-bit offset; the 32-bit-offset pread of programs built
 * without 64-bit file offsets goes through it too. */
ssize_t pread64(int fd, void *buf, size_t n, off64_t at)
{
	static ssize_t (*real)(int, void *, size_t, off64_t);
	if (!__atomic_load_n(&real, __ATOMIC_ACQUIRE))
		__atomic_store_n(&real, (ssize_t (*)(int, void *, size_t, off64_t))dlsym(RTLD_NEXT, "pread64"), __ATOMIC_RELEASE);
	__typeof__(real) fn = __atomic_load_n(&real, __ATOMIC_ACQUIRE);
	return fake_pread(fn, fd, buf, n, at);
}

ssize_t pread(int fd, void *buf, size_t n, off_t at)
{
	return pread64(fd, buf, n, at);
}

/* The fortified forms that _FORTIFY_SOURCE builds call instead. */
ssize_t __pread64_chk(int fd, void *buf, size_t n, off64_t at, size_t buflen)
{
	if (n > buflen)
		abort();
	return pread64(fd, buf, n, at);
}

ssize_t __pread_chk(int fd, void *buf, size_t n, off_t at, size_t buflen)
{
	return __pread64_chk(fd, buf, n, at, buflen);
}

ssize_t __read_chk(int fd, void *buf, size_t n, size_t buflen)
{
	if (n > buflen)
		abort();
	return read(fd, buf, n);
}
