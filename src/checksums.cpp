// CRC pass, sample check and positioned reads.
#include "checksums.hpp"

#include "fileio.hpp"

#include <csetjmp>
#include <csignal>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22 // Linux 5.14; older C libraries lack the name
#endif

std::optional<std::uint32_t> crc32(int fd)
{
	const crc32_fn update = crc32_update();
	// Reads ask for 0x7FFF bytes, as they always have; how the reads split
	// the file does not change the CRC.
	alignas(64) unsigned char buf[0x7FFF];
	std::uint32_t reg = 0xFFFFFFFF;
	for (;;) {
		const ssize_t n = retry([&] { return read(fd, buf, sizeof buf); });
		if (n == 0)
			break;
		if (n < 0)
			return std::nullopt;
		reg = update(reg, buf, static_cast<std::size_t>(n));
	}
	return reg ^ 0xFFFFFFFF;
}

// The window's position depends on the size alone. The pick number is the
// first value glibc's random() gives after srand(1); stored checksum files
// depend on exactly this value, so it is held as a constant on every platform.
constexpr std::uint32_t pick = 1804289383;

window sample_window(std::uint32_t size)
{
	// Keep the window inside the file: the last four bytes, or the whole
	// file from its start when it is shorter than four.
	std::uint32_t offset = pick % size;
	if (size < 4)
		offset = 0;
	else if (offset > size - 4)
		offset = size - 4;
	// size + offset wraps modulo 2^32 like every other value here; it prints
	// signed, and keys of files above the pick number come out negative.
	return {offset, size < 4 ? size : 4, static_cast<std::int32_t>(size + offset)};
}

std::int32_t sample_sum(const unsigned char (&win)[4])
{
	return win[0] + win[1] + win[2] + win[3];
}

bool dadiza(int fd, std::uint32_t size, std::int32_t &key, std::int32_t &sum)
{
	const window w = sample_window(size);
	key = w.key;
	unsigned char win[4] = {0, 0, 0, 0};
	// A positioned read stands for seek-then-read. Where the file cannot
	// seek, the seek's failure is ignored and the read happens at the current
	// position, which is what the fallback does. A read that comes back short
	// is followed by another for the rest, up to end of file.
	ssize_t n = pread_full(fd, win, w.length, static_cast<off_t>(w.offset));
	if (n < 0 && errno == ESPIPE)
		n = read_full(fd, win, w.length);
	if (n < 0)
		return false;
	// Bytes the file did not deliver stay 0.
	sum = sample_sum(win);
	return true;
}

void keep_window(const window &w, std::uint64_t at, const unsigned char *p, std::size_t n, unsigned char (&win)[4])
{
	for (std::uint32_t i = 0; i < w.length; i++)
		if (w.offset + i >= at && w.offset + i < at + n)
			win[i] = p[w.offset + i - at];
}

// The one pread loop: CRC of [at, at + n) or up to end of file, keeping the
// window of w on the way when it is given.
static std::optional<std::uint32_t> pass(int fd, off_t at, std::uint64_t n, unsigned char *buf, std::size_t bufsize,
					 std::uint64_t &got, const window *w, unsigned char (&win)[4],
					 std::atomic<std::uint64_t> *count, std::uint64_t end = UINT64_MAX)
{
	const crc32_fn update = crc32_update();
	std::uint32_t reg = 0xFFFFFFFF;
	got = 0;
	while (got < n) {
		const std::size_t want = n - got < bufsize ? static_cast<std::size_t>(n - got) : bufsize;
		const ssize_t r = retry([&] { return pread(fd, buf, want, at + static_cast<off_t>(got)); });
		if (r == 0)
			break;
		if (r < 0)
			return std::nullopt;
		if (w)
			keep_window(*w, got, buf, static_cast<std::size_t>(r), win);
		reg = update(reg, buf, static_cast<std::size_t>(r));
		got += static_cast<std::uint64_t>(r);
		if (count)
			*count += static_cast<std::uint64_t>(r);
		if (got == end && static_cast<std::size_t>(r) < want)
			break;
	}
	return reg ^ 0xFFFFFFFF;
}

std::optional<std::uint32_t> crc32_range(int fd, off_t at, std::uint64_t n, unsigned char *buf,
					 std::size_t bufsize, std::uint64_t &got, std::atomic<std::uint64_t> *count)
{
	unsigned char unused[4];
	return pass(fd, at, n, buf, bufsize, got, nullptr, unused, count);
}

std::optional<std::uint32_t> crc32_with_window(int fd, std::uint32_t size, unsigned char *buf, std::size_t bufsize,
					       std::uint64_t &got, unsigned char (&win)[4],
					       std::atomic<std::uint64_t> *count, bool size_ends)
{
	const window w = sample_window(size);
	win[0] = win[1] = win[2] = win[3] = 0;
	return pass(fd, 0, UINT64_MAX, buf, bufsize, got, &w, win, count, size_ends ? size : UINT64_MAX);
}

namespace {

// Mapped a window at a time: little address space (a 32-bit process has
// room), few page-table entries at once.
constexpr std::uint64_t map_window = std::uint64_t{64} << 20;

// Where this thread goes back to when the pages it reads are gone (SIGBUS);
// null while it reads no mapped pages.
thread_local sigjmp_buf *volatile bus_return = nullptr;
struct sigaction bus_before;

extern "C" void on_bus(int sig, siginfo_t *info, void *ctx)
{
	if (sigjmp_buf *j = bus_return)
		siglongjmp(*j, 1);
	// Not a mapped read of ours: as it would have been without us. Back from
	// here the access faults again and the action taken is that one.
	(void)sigaction(SIGBUS, &bus_before, nullptr);
	if (bus_before.sa_flags & SA_SIGINFO && bus_before.sa_sigaction)
		bus_before.sa_sigaction(sig, info, ctx);
	else if (bus_before.sa_handler != SIG_DFL && bus_before.sa_handler != SIG_IGN)
		bus_before.sa_handler(sig);
}

void catch_bus()
{
	static std::once_flag once;
	std::call_once(once, [] {
		struct sigaction sa = {};
		sa.sa_sigaction = on_bus;
		sa.sa_flags = SA_SIGINFO;
		sigemptyset(&sa.sa_mask);
		(void)sigaction(SIGBUS, &sa, &bus_before);
	});
}

} // namespace

mapped crc32_mapped(int fd, std::uint64_t at, std::uint64_t n, std::uint32_t &crc, const window *w,
		    unsigned char (&win)[4])
{
	catch_bus();
	const crc32_fn update = crc32_update();
	const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
	std::uint32_t reg = 0xFFFFFFFF;
	for (std::uint64_t done = 0; done < n;) {
		const std::uint64_t from = at + done;
		const std::uint64_t base = from / page * page; // mappings start on a page
		const std::uint64_t len = std::min(n - done, map_window - (from - base));
		const std::size_t maplen = static_cast<std::size_t>(from - base + len);
		void *const map = mmap(nullptr, maplen, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(base));
		if (map == MAP_FAILED)
			return mapped::failed;
		// Its pages brought in at once, where the kernel can. Never with
		// MAP_POPULATE: over a page whose read fails, that retries in the
		// kernel without end, deaf to signals; this call fails at once
		// (EFAULT), and the file is then read as a stream, which says what
		// is wrong. A kernel without it (EINVAL) faults the pages in as they
		// are read.
		if (madvise(map, maplen, MADV_POPULATE_READ) != 0 && errno != EINVAL) {
			(void)munmap(map, maplen);
			return mapped::fault;
		}
		const unsigned char *const p = static_cast<const unsigned char *>(map) + (from - base);
		sigjmp_buf back;
		if (sigsetjmp(back, 1)) {
			bus_return = nullptr;
			(void)munmap(map, maplen);
			return mapped::fault;
		}
		bus_return = &back;
		if (w)
			keep_window(*w, from, p, static_cast<std::size_t>(len), win);
		reg = update(reg, p, static_cast<std::size_t>(len));
		bus_return = nullptr;
		(void)munmap(map, maplen);
		done += len;
	}
	crc = reg ^ 0xFFFFFFFF;
	return mapped::ok;
}
