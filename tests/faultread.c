/* LD_PRELOAD interposer for the end-to-end tests, safe in programs with
 * threads: reads of the one file named by FAULTREAD_PATH (exactly as passed
 * to open) misbehave as FAULTREAD_MODE says, a comma-separated list of:
 *   eio        every read and pread fails with EIO
 *   eio-pread  read works, pread fails with EIO
 *   eio-close  close really closes, then reports EIO
 *   short:N    the file ends after N bytes, whatever its status says
 *   truncate:N at the first read or pread the file is really cut to N bytes
 *   grow:TEXT  at the first read or pread TEXT is really appended to the file
 *   eintr      the first read and the first pread fail with EINTR
 *   size:N     fstat reports N bytes; reads deliver nothing (end of file)
 *   eio-at:N   reads and preads that reach offset N or beyond fail with EIO
 * (';' separates as ',' does, for emulators that split their own options
 * at commas)
 *   slow       every read and pread waits 20 ms first, one at a time
 *              across threads, as one slow disk would: the file takes as
 *              long to read in pieces as whole
 * (with these and every eio mode the file cannot be read through a
 * mapping either: bringing its pages in with madvise(MADV_POPULATE_READ)
 * fails with EFAULT and a mapping made with MAP_POPULATE fails with
 * ENODEV, so the checker reads it as a stream; a mapping that only asks
 * the page cache what it holds still works, so that a cached file counts
 * as cached)
 *   nomap      the file cannot be mapped at all (mmap fails with ENODEV),
 *              as on some file systems: it is read as a stream
 *   truncate-map:N  right after the pages of a mapping are first brought
 *              in (madvise MADV_POPULATE_READ, or a mapping made with
 *              MAP_POPULATE: a mapping to read through, not a probe), the
 *              file is cut to N bytes: pages beyond its new end are gone
 *   grow-map:TEXT  the same, TEXT appended to the file instead
 *   cut-after-end:N  a thread that has made such a mapping reaching the
 *              file's end cuts the file to N bytes as its next fstat of it
 *              returns: whoever read the end has seen the file whole and
 *              its size unchanged, and the cut comes after (once per run)
 *              (under these three the kernel seems older than Linux 6.7:
 *              PAGEMAP_SCAN fails with ENOTTY, so that a file the page
 *              cache holds in small pages, as tmpfs does, is still read
 *              through a mapping)
 *   badpage:N  the page holding offset N cannot be read, as on a disk with
 *              a bad sector under a cached file: reads and preads that
 *              reach it fail with EIO; the file maps, but bringing that
 *              page in with madvise(MADV_POPULATE_READ) fails with EFAULT,
 *              as the kernel's does, and a mapping made with MAP_POPULATE
 *              over it ends the program with a message and SIGABRT (the
 *              kernel retries that read for ever, deaf to signals: the
 *              run would hang)
 * The target is followed when it is reopened by way of /proc/self/fd/N.
 * (TEXT of grow: runs to the end of the list.)
 * With FAULTREAD_CLOSE_STDOUT=1, closing descriptor 1 really closes it, then
 * reports EIO, as a file system that writes back at close may.
 *
 * With FAULTREAD_SHORT set, every read and pread of any regular file
 * (not only FAULTREAD_PATH) delivers fewer bytes than asked, as a file system
 * in user space or over a network may; only a read at the end of the file
 * delivers 0 bytes:
 *   few        at most 3 bytes per call
 *   random     a count cut at a random point from 1 to the count asked for
 *   mixed      each call one or the other
 * FAULTREAD_SEED (a number) changes where the cuts fall.
 *
 * FAULTREAD_FAIL names calls that fail, for a program that writes a file:
 * "write" (to any descriptor but 0, 1 and 2) fails with ENOSPC; "fsync",
 * "syncfs", "rename" (renameat, renameat2, rename) and "link" (linkat) fail
 * with EIO;
 * "getdents" (reading a directory through syscall()) fails with EIO;
 * "flock" fails with ENOLCK, as on a network file system without locks;
 * "unlink" (unlinkat, unlink) fails with EIO; "openat2" (through syscall())
 * fails with ENOSYS, as on a kernel without it or under a tool that does not
 * know it, so that the program's fallback runs;
 * "rename-flags" makes renameat2 with any flag fail with EINVAL, as on file
 * systems that know no rename flags (NFS, 9p), while plain renames work.
 * A comma-separated list may name several.
 * With FAULTREAD_FAIL_IN=TEXT, "write" fails only on descriptors opened with
 * a path that contains TEXT (say "~", for a backup alone).
 *
 * FAULTREAD_SLOW_FSYNC (milliseconds) makes every fsync and syncfs wait that
 * long first, as on slow storage; FAULTREAD_NO_SYNC makes fsync, fdatasync
 * and syncfs return at once, having done nothing (for measuring what the
 * waits for storage cost). FAULTREAD_LOG_SYNC=PATH appends a line to PATH
 * for each fsync, syncfs and rename the program makes: "fsync", "syncfs",
 * "rename NEWNAME", in the order they are made.
 *
 * With FAULTREAD_ROTATIONAL set to 0 or 1, a block device's
 * queue/rotational file under /sys reads as that digit, as from storage that
 * does not seek (0) or does (1): the checker's choice between reading a
 * file not in the page cache in pieces or start to end is the test's.
 *
 * With FAULTREAD_APPEAR=TEXT, just before a rename (renameat, renameat2,
 * rename) a file holding TEXT is made under the new name, as another
 * program might make it at that moment.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#endif

/* Read by every thread of a program that checks several files at once. */
static int target_fd = -1;
#define target __atomic_load_n(&target_fd, __ATOMIC_RELAXED)
#define set_target(v) __atomic_store_n(&target_fd, (v), __ATOMIC_RELAXED)
static off64_t pos; /* 64-bit offsets, also where off_t is 32-bit */
static int failing(const char *call);
static int first_read;
static int eintr_read, eintr_pread;

/* fn: the real function behind an interposed one, looked up once. */
#define REAL(name)                                                                                 \
	static __typeof__(&name) next_##name;                                                       \
	if (!__atomic_load_n(&next_##name, __ATOMIC_ACQUIRE))                                       \
		__atomic_store_n(&next_##name, (__typeof__(&name))dlsym(RTLD_NEXT, #name),          \
				 __ATOMIC_RELEASE);                                                 \
	__typeof__(&name) fn = __atomic_load_n(&next_##name, __ATOMIC_ACQUIRE)

/* The argument of mode `name` in FAULTREAD_MODE: for "eio" and the like, a
 * non-null pointer to the end of the word when the list holds it; for
 * "short:" and the like, the text after the colon. Null when absent. */
static const char *mode(const char *name)
{
	const char *m = getenv("FAULTREAD_MODE");
	const size_t len = strlen(name);
	const int arg = len > 0 && name[len - 1] == ':';
	while (m && *m) {
		if (strncmp(m, name, len) == 0) {
			if (arg)
				return m + len;
			if (m[len] == ',' || m[len] == ';' || m[len] == '\0')
				return m + len;
		}
		if (strncmp(m, "grow:", 5) == 0 || strncmp(m, "grow-map:", 9) == 0)
			break; /* its text runs to the end */
		m = strpbrk(m, ",;");
		if (m)
			m++;
	}
	return NULL;
}

static long long number(const char *name)
{
	return atoll(mode(name));
}

static off64_t limit(void)
{
	if (mode("size:"))
		return 0;
	return mode("short:") ? (off64_t)number("short:") : -1;
}

/* Descriptors opened with a path that contains FAULTREAD_FAIL_IN. */
#define MARKED_FDS 4096
static unsigned char marked[MARKED_FDS];

static int track(int fd, const char *path)
{
	const char *want = getenv("FAULTREAD_PATH"), *in = getenv("FAULTREAD_FAIL_IN");
	const int via = fd >= 0 && strncmp(path, "/proc/self/fd/", 14) == 0 ? atoi(path + 14) : -1;
	const int reopened = via >= 0 && target >= 0 && via == target;
	if (fd >= 0 && fd < MARKED_FDS)
		__atomic_store_n(&marked[fd],
				 (in && strstr(path, in) != NULL) ||
					 (via >= 0 && via < MARKED_FDS && __atomic_load_n(&marked[via], __ATOMIC_RELAXED)),
				 __ATOMIC_RELAXED);
	if (reopened || (fd >= 0 && want && strcmp(path, want) == 0)) {
		set_target(fd);
		pos = 0;
		__atomic_store_n(&first_read, 1, __ATOMIC_RELAXED);
		eintr_read = eintr_pread = mode("eintr") != NULL;
	}
	return fd;
}

typedef int (*open_fn)(const char *, int, ...);

static open_fn real_open(void)
{
	REAL(open);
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
	REAL(open64);
	va_list ap;
	mode_t m;
	va_start(ap, flags);
	m = (mode_t)va_arg(ap, int);
	va_end(ap);
	return track(fn(path, flags, m), path);
}

int openat(int dirfd, const char *path, int flags, ...)
{
	REAL(openat);
	va_list ap;
	mode_t m;
	va_start(ap, flags);
	m = (mode_t)va_arg(ap, int);
	va_end(ap);
	return track(fn(dirfd, path, flags, m), path);
}

int openat64(int dirfd, const char *path, int flags, ...)
{
	REAL(openat64);
	va_list ap;
	mode_t m;
	va_start(ap, flags);
	m = (mode_t)va_arg(ap, int);
	va_end(ap);
	return track(fn(dirfd, path, flags, m), path);
}

/* openat2 has no wrapper in the C library: programs reach it through
 * syscall(), which is followed here for that one call. */
long syscall(long nr, ...)
{
	static long (*real)(long, ...);
	va_list ap;
	long a[6];
	int i;
	if (!__atomic_load_n(&real, __ATOMIC_ACQUIRE))
		__atomic_store_n(&real, (long (*)(long, ...))dlsym(RTLD_NEXT, "syscall"), __ATOMIC_RELEASE);
	__typeof__(real) fn = __atomic_load_n(&real, __ATOMIC_ACQUIRE);
	va_start(ap, nr);
	for (i = 0; i < 6; i++)
		a[i] = va_arg(ap, long);
	va_end(ap);
	if (nr == SYS_getdents64 && failing("getdents")) {
		errno = EIO;
		return -1;
	}
#ifdef SYS_openat2
	if (nr == SYS_openat2 && failing("openat2")) {
		errno = ENOSYS;
		return -1;
	}
#endif
	long r = fn(nr, a[0], a[1], a[2], a[3], a[4], a[5]);
#ifdef SYS_openat2
	if (nr == SYS_openat2 && r >= 0)
		track((int)r, (const char *)a[1]);
#endif
	return r;
}

/* Set on a thread whose last read mapping of the target reached its end. */
static __thread int mapped_end;
static int cut_once;

/* cut-after-end: the cut, at the fstat that follows a mapping of the end. */
static void after_fstat(int fd)
{
	if (fd != target || !mapped_end)
		return;
	mapped_end = 0;
	if (mode("cut-after-end:") && !__atomic_exchange_n(&cut_once, 1, __ATOMIC_RELAXED) &&
	    truncate(getenv("FAULTREAD_PATH"), (off_t)number("cut-after-end:")) != 0)
		abort();
}

static int fake_fstat(int (*real)(int, struct stat *), int fd, struct stat *st)
{
	int r = real(fd, st);
	if (r == 0 && fd == target && mode("size:"))
		st->st_size = (off_t)number("size:");
	after_fstat(fd);
	return r;
}

static int real_fstat(int fd, struct stat *st)
{
	REAL(fstat);
	return fn(fd, st);
}

int fstat(int fd, struct stat *st)
{
	return fake_fstat(real_fstat, fd, st);
}

/* Where off_t is 32-bit, struct stat64 is laid out differently. */
int fstat64(int fd, struct stat64 *st)
{
	REAL(fstat64);
	int r = fn(fd, st);
	if (r == 0 && fd == target && mode("size:"))
		st->st_size = (off64_t)number("size:");
	after_fstat(fd);
	return r;
}

int close(int fd)
{
	REAL(close);
	if (fd >= 0 && fd < MARKED_FDS)
		__atomic_store_n(&marked[fd], 0, __ATOMIC_RELAXED);
	if (fd == 1 && getenv("FAULTREAD_CLOSE_STDOUT")) {
		fn(fd);
		errno = EIO;
		return -1;
	}
	if (fd == target) {
		set_target(-1);
		if (mode("eio-close")) {
			fn(fd);
			errno = EIO;
			return -1;
		}
	}
	return fn(fd);
}

/* The first byte of the page badpage: makes unreadable. */
static off64_t bad_page(void)
{
	return (off64_t)number("badpage:") / 4096 * 4096;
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

/* What happens to the target file at its first read or pread, from
 * whichever thread comes first. */
static void first_access(void)
{
	const char *path = getenv("FAULTREAD_PATH"), *text;
	if (!__atomic_exchange_n(&first_read, 0, __ATOMIC_RELAXED))
		return;
	if (mode("truncate:") && truncate(path, (off_t)number("truncate:")) != 0)
		abort();
	if ((text = mode("grow:")) != NULL) {
		int w = real_open()(path, O_WRONLY | O_APPEND);
		if (w < 0 || write(w, text, strlen(text)) != (ssize_t)strlen(text))
			abort();
		close(w);
	}
}

/* A count to ask the system for instead of n, under FAULTREAD_SHORT: cut
 * short where fd is a regular file, never below 1. */
static size_t shorten(int fd, size_t n)
{
	static uint64_t calls;
	const char *how = getenv("FAULTREAD_SHORT"), *seed = getenv("FAULTREAD_SEED");
	struct stat st;
	uint64_t z;
	int few;
	if (!how || n <= 1 || real_fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
		return n;
	/* splitmix64 over a call counter: threads never share a state to race on */
	z = (seed ? (uint64_t)strtoull(seed, NULL, 10) : 0) +
	    __atomic_add_fetch(&calls, 1, __ATOMIC_RELAXED) * UINT64_C(0x9E3779B97F4A7C15);
	z = (z ^ (z >> 30)) * UINT64_C(0xBF58476D1CE4E5B9);
	z = (z ^ (z >> 27)) * UINT64_C(0x94D049BB133111EB);
	z ^= z >> 31;
	if (strcmp(how, "few") == 0)
		few = 1;
	else if (strcmp(how, "random") == 0)
		few = 0;
	else if (strcmp(how, "mixed") == 0)
		few = (int)(z & 1);
	else
		abort(); /* a mode this file does not know: the test is wrong */
	z >>= 1;
	if (few)
		return n < 3 ? 1 + (size_t)(z % n) : 1 + (size_t)(z % 3);
	return 1 + (size_t)(z % n);
}

/* The faults of one read (`positioned` 0, at the file position) or pread
 * of the target file at offset `at`, in one place for both calls: -1 with
 * errno set where the call fails; else 0, with *n cut to what the file
 * holds from `at` under short: and size:. */
static int fault(int positioned, off64_t at, size_t *n)
{
	static pthread_mutex_t one_at_a_time = PTHREAD_MUTEX_INITIALIZER;
	int *eintr = positioned ? &eintr_pread : &eintr_read;
	if (mode("slow")) {
		/* One slow read at a time, as from one slow disk: the file takes
		 * as long however many threads read it. */
		pthread_mutex_lock(&one_at_a_time);
		usleep(20000);
		pthread_mutex_unlock(&one_at_a_time);
	}
	if (mode("eio") || (positioned && mode("eio-pread")) ||
	    (mode("eio-at:") && at + (off64_t)*n > (off64_t)number("eio-at:")) ||
	    (mode("badpage:") && at + (off64_t)*n > bad_page())) {
		errno = EIO;
		return -1;
	}
	if (__atomic_exchange_n(eintr, 0, __ATOMIC_RELAXED)) {
		errno = EINTR;
		return -1;
	}
	first_access();
	*n = clip(at, *n);
	return 0;
}

ssize_t read(int fd, void *buf, size_t n)
{
	REAL(read);
	ssize_t r;
	if (fd != target)
		return fn(fd, buf, shorten(fd, n));
	if (fault(0, pos, &n) != 0)
		return -1;
	if (n == 0)
		return 0;
	r = fn(fd, buf, shorten(fd, n));
	if (r > 0)
		pos += r;
	return r;
}

static ssize_t fake_pread(ssize_t (*real)(int, void *, size_t, off64_t), int fd, void *buf,
			  size_t n, off64_t at)
{
	if (fd != target)
		return real(fd, buf, shorten(fd, n), at);
	if (fault(1, at, &n) != 0)
		return -1;
	return n == 0 ? 0 : real(fd, buf, shorten(fd, n), at);
}

/* pread with a 64-bit offset; the 32-bit-offset pread of programs built
 * without 64-bit file offsets goes through it too. */
ssize_t pread64(int fd, void *buf, size_t n, off64_t at)
{
	REAL(pread64);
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

/* FAULTREAD_FAIL: does the list name this call? */
static int failing(const char *call)
{
	const char *list = getenv("FAULTREAD_FAIL");
	size_t n = strlen(call);
	while (list && *list) {
		if (strncmp(list, call, n) == 0 && (list[n] == ',' || list[n] == ';' || list[n] == '\0'))
			return 1;
		list = strpbrk(list, ",;");
		if (list)
			list++;
	}
	return 0;
}

ssize_t write(int fd, const void *buf, size_t n)
{
	REAL(write);
	if (fd > 2 && failing("write") &&
	    (!getenv("FAULTREAD_FAIL_IN") || (fd < MARKED_FDS && __atomic_load_n(&marked[fd], __ATOMIC_RELAXED)))) {
		errno = ENOSPC;
		return -1;
	}
	return fn(fd, buf, n);
}

/* FAULTREAD_LOG_SYNC: one line for a call, written with plain system calls. */
static void log_sync(const char *what, const char *name)
{
	const char *path = getenv("FAULTREAD_LOG_SYNC");
	if (!path)
		return;
	char line[4096];
	const int n = snprintf(line, sizeof line, "%s%s%s\n", what, name ? " " : "", name ? name : "");
	const int e = errno;
	const long fd = syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
	if (fd >= 0) {
		(void)syscall(SYS_write, (int)fd, line, (size_t)(n < (int)sizeof line ? n : (int)sizeof line - 1));
		(void)syscall(SYS_close, (int)fd);
	}
	errno = e;
}

int fsync(int fd)
{
	REAL(fsync);
	log_sync("fsync", NULL);
	if (getenv("FAULTREAD_NO_SYNC"))
		return 0;
	if (getenv("FAULTREAD_SLOW_FSYNC"))
		usleep((useconds_t)atoi(getenv("FAULTREAD_SLOW_FSYNC")) * 1000);
	if (failing("fsync")) {
		errno = EIO;
		return -1;
	}
	return fn(fd);
}

int syncfs(int fd)
{
	REAL(syncfs);
	log_sync("syncfs", NULL);
	if (getenv("FAULTREAD_NO_SYNC"))
		return 0;
	if (getenv("FAULTREAD_SLOW_FSYNC"))
		usleep((useconds_t)atoi(getenv("FAULTREAD_SLOW_FSYNC")) * 1000);
	if (failing("syncfs")) {
		errno = EIO;
		return -1;
	}
	return fn(fd);
}

int fdatasync(int fd)
{
	REAL(fdatasync);
	if (getenv("FAULTREAD_NO_SYNC"))
		return 0;
	return fn(fd);
}

/* FAULTREAD_ROTATIONAL: what /sys says of the storage. */
static FILE *storage_says(const char *path)
{
	const char *digit = getenv("FAULTREAD_ROTATIONAL");
	const size_t n = strlen(path), tail = strlen("/queue/rotational");
	if (!digit || strncmp(path, "/sys/", 5) != 0 || n < tail || strcmp(path + n - tail, "/queue/rotational") != 0)
		return NULL;
	return fmemopen((void *)(digit[0] == '0' ? "0\n" : "1\n"), 2, "r");
}

FILE *fopen(const char *path, const char *how)
{
	REAL(fopen);
	FILE *f = storage_says(path);
	return f ? f : fn(path, how);
}

FILE *fopen64(const char *path, const char *how)
{
	REAL(fopen64);
	FILE *f = storage_says(path);
	return f ? f : fn(path, how);
}

/* FAULTREAD_APPEAR: another program makes the file newpath names. */
static void appear(int dirfd, const char *newpath)
{
	const char *text = getenv("FAULTREAD_APPEAR");
	int w;
	if (!text)
		return;
	w = openat(dirfd, newpath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (w < 0 || write(w, text, strlen(text)) != (ssize_t)strlen(text))
		abort();
	close(w);
}

int renameat(int olddirfd, const char *oldpath, int newdirfd, const char *newpath)
{
	REAL(renameat);
	log_sync("rename", newpath);
	appear(newdirfd, newpath);
	if (failing("rename")) {
		errno = EIO;
		return -1;
	}
	return fn(olddirfd, oldpath, newdirfd, newpath);
}

int renameat2(int olddirfd, const char *oldpath, int newdirfd, const char *newpath, unsigned int flags)
{
	REAL(renameat2);
	log_sync("rename", newpath);
	appear(newdirfd, newpath);
	if (failing("rename")) {
		errno = EIO;
		return -1;
	}
	if (flags != 0 && failing("rename-flags")) {
		errno = EINVAL;
		return -1;
	}
	return fn(olddirfd, oldpath, newdirfd, newpath, flags);
}

int rename(const char *oldpath, const char *newpath)
{
	REAL(rename);
	log_sync("rename", newpath);
	appear(AT_FDCWD, newpath);
	if (failing("rename")) {
		errno = EIO;
		return -1;
	}
	return fn(oldpath, newpath);
}

int unlinkat(int dirfd, const char *path, int flags)
{
	REAL(unlinkat);
	if (failing("unlink")) {
		errno = EIO;
		return -1;
	}
	return fn(dirfd, path, flags);
}

int unlink(const char *path)
{
	REAL(unlink);
	if (failing("unlink")) {
		errno = EIO;
		return -1;
	}
	return fn(path);
}

int linkat(int olddirfd, const char *oldpath, int newdirfd, const char *newpath, int flags)
{
	REAL(linkat);
	if (failing("link")) {
		errno = EIO;
		return -1;
	}
	return fn(olddirfd, oldpath, newdirfd, newpath, flags);
}

int flock(int fd, int op)
{
	REAL(flock);
	if (failing("flock")) {
		errno = ENOLCK;
		return -1;
	}
	return fn(fd, op);
}

/* Mappings of the target file, for nomap, slow and truncate-map:. The
 * system call is made directly: a sanitizer's runtime maps memory before
 * anything could be looked up with dlsym. */
static int mapped_once, changed;

/* Mappings of the target alive now, by start address, with their file
 * offsets: madvise is told only an address. A spin lock, as any thread may
 * map. */
#define MAPPINGS 256
static struct {
	char *at;
	size_t len;
	off64_t off;
} maps[MAPPINGS];
static int maps_lock;

static void lock_maps(void)
{
	while (__atomic_exchange_n(&maps_lock, 1, __ATOMIC_ACQUIRE))
		;
}

static void unlock_maps(void)
{
	__atomic_store_n(&maps_lock, 0, __ATOMIC_RELEASE);
}

static void remember(char *at, size_t len, off64_t off)
{
	int i;
	lock_maps();
	for (i = 0; i < MAPPINGS; i++)
		if (!maps[i].at) {
			maps[i].at = at;
			maps[i].len = len;
			maps[i].off = off;
			break;
		}
	unlock_maps();
}

/* Mappings that start in [at, at + len) are gone: one placed within
 * another goes with it. */
static void forget(char *at, size_t len)
{
	int i;
	lock_maps();
	for (i = 0; i < MAPPINGS; i++)
		if (maps[i].at >= at && maps[i].at < at + len)
			maps[i].at = NULL;
	unlock_maps();
}

/* Is addr the start of a mapping of the target? Its file offset in *off. */
static int mapping_of(char *addr, off64_t *off)
{
	int i, found = 0;
	lock_maps();
	for (i = 0; i < MAPPINGS && !found; i++)
		if (maps[i].at == addr) {
			*off = maps[i].off;
			found = 1;
		}
	unlock_maps();
	return found;
}

/* cut-after-end: this thread has brought in the pages of a mapping at
 * offset off, len bytes long, that reach the file's end. */
static void reached_end(off64_t off, size_t len)
{
	struct stat st;
	if (mode("cut-after-end:") && real_fstat(target, &st) == 0 && off + (off64_t)len >= (off64_t)st.st_size)
		mapped_end = 1;
}

/* The pages of a mapping to read through have come in: truncate-map: and
 * grow-map: change the file now, once. */
static void populated(void)
{
	if ((mode("truncate-map:") || mode("grow-map:")) && !__atomic_exchange_n(&mapped_once, 1, __ATOMIC_RELAXED)) {
		const char *path = getenv("FAULTREAD_PATH"), *text = mode("grow-map:");
		if (text) {
			int w = real_open()(path, O_WRONLY | O_APPEND);
			if (w < 0 || write(w, text, strlen(text)) != (ssize_t)strlen(text))
				abort();
			close(w);
		} else if (truncate(path, (off_t)number("truncate-map:")) != 0)
			abort();
		__atomic_store_n(&changed, 1, __ATOMIC_RELEASE);
	}
}

/* Modes whose file is not read through a mapping. */
static int unmappable(void)
{
	return mode("slow") || mode("eio") || mode("eio-pread") || mode("eio-at:");
}

static void *real_mmap(void *addr, size_t len, int prot, int flags, int fd, off64_t off)
{
#ifdef SYS_mmap2
	return (void *)syscall(SYS_mmap2, addr, len, prot, flags, fd, (long)(off / 4096));
#else
	return (void *)syscall(SYS_mmap, addr, len, prot, flags, fd, off);
#endif
}

void *mmap64(void *addr, size_t len, int prot, int flags, int fd, off64_t off)
{
	void *p;
	if (fd < 0 || fd != target)
		return real_mmap(addr, len, prot, flags, fd, off);
	/* A file whose reads fail or crawl is not read through a mapping
	 * either: a mapping of a failing disk faults, and the checker reads it
	 * as a stream. A probe of the page cache maps without reading. */
	if (mode("nomap") || ((flags & MAP_POPULATE) && unmappable())) {
		errno = ENODEV;
		return MAP_FAILED;
	}
	if ((flags & MAP_POPULATE) && mode("badpage:") && off <= bad_page() + 4095 && bad_page() < off + (off64_t)len) {
		static const char msg[] = "faultread: a mapping populated with MAP_POPULATE over an unreadable page: "
					  "the kernel would retry the read for ever\n";
		(void)!write(2, msg, sizeof msg - 1);
		abort();
	}
	p = real_mmap(addr, len, prot, flags, fd, off);
	if (p != MAP_FAILED)
		remember((char *)p, len, off);
	if (p != MAP_FAILED && (flags & MAP_POPULATE)) {
		reached_end(off, len);
		populated();
	}
	return p;
}

/* Pages of a mapping of the target brought in. */
int madvise(void *addr, size_t len, int advice)
{
	REAL(madvise);
	off64_t off;
	if (advice == MADV_POPULATE_READ && mapping_of((char *)addr, &off)) {
		if (unmappable()) {
			errno = EFAULT;
			return -1;
		}
		if (mode("badpage:") && off <= bad_page() + 4095 && bad_page() < off + (off64_t)len) {
			errno = EFAULT;
			return -1;
		}
		int r = fn(addr, len, advice);
		reached_end(off, len);
		populated();
		/* No thread reads the pages it brought in until the change is
		 * made: the outcome does not hang on timing. */
		while ((mode("truncate-map:") || mode("grow-map:")) && !__atomic_load_n(&changed, __ATOMIC_ACQUIRE))
			usleep(1000);
		return r;
	}
	return fn(addr, len, advice);
}

int munmap(void *addr, size_t len)
{
	/* Directly, as mmap: the sanitizer's runtime unmaps early too. */
	forget((char *)addr, len);
	return (int)syscall(SYS_munmap, addr, len);
}

void *mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off)
{
	return mmap64(addr, len, prot, flags, fd, off);
}

/* The request that asks how pages are mapped (linux/fs.h, Linux 6.7):
 * _IOWR('f', 16, struct pm_scan_arg), whose argument is 96 bytes. */
struct pm_scan_arg_size {
	uint64_t fields[12];
};
#define PAGEMAP_SCAN_REQUEST _IOWR('f', 16, struct pm_scan_arg_size)

int ioctl(int fd, unsigned long request, ...)
{
	REAL(ioctl);
	va_list ap;
	va_start(ap, request);
	void *arg = va_arg(ap, void *);
	va_end(ap);
	if (request == PAGEMAP_SCAN_REQUEST &&
	    (mode("truncate-map:") || mode("grow-map:") || mode("cut-after-end:"))) {
		errno = ENOTTY;
		return -1;
	}
	return fn(fd, request, arg);
}
