// Access to files: the read-only open both programs use, a file's size from
// its status, and reads that go on until they have what they asked for.
#pragma once

#include <cerrno>
#include <cstddef>
#include <csignal>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

// Calls f again for as long as it fails with EINTR.
template <class F> auto retry(F f)
{
	decltype(f()) r;
	do
		r = f();
	while (r < 0 && errno == EINTR);
	return r;
}

// Reads n bytes into p, going on after a short count until all n are in or
// a read returns 0 (end of file): a count below n is never taken as the end.
// Returns the bytes read, or -1 with errno set.
ssize_t read_full(int fd, void *p, std::size_t n);
// The same with positioned reads from offset `at`.
ssize_t pread_full(int fd, void *p, std::size_t n, off_t at);
// Writes all of text to fd, going on after a short count. False, with
// errno set, if a write fails.
bool write_all(int fd, std::string_view text);

// Opens name, relative to dirfd, read-only and non-blocking. With `beneath`,
// the name and every symbolic link met on the way must stay inside dirfd's
// directory; a name that leads outside fails with EXDEV, and what it leads
// to is never opened (locate, then reopen_readonly). The descriptor is
// close-on-exec only with `beneath`, as the writer has always opened plainly.
// Returns the descriptor, or -1 with errno set.
int open_readonly(int dirfd, const char *name, bool beneath);

// Finds where name, relative to dirfd, leads, without opening it for
// reading or writing: an O_PATH descriptor (a FIFO is not joined, a device
// not started). The name and every symbolic link met on the way must stay
// inside dirfd's directory (openat2 with RESOLVE_BENEATH where the kernel
// has it; else the descriptor's path, or its parents by "..", are looked
// at): a name that leads outside fails with EXDEV. Returns the descriptor
// (close-on-exec), or -1 with errno set.
int locate(int dirfd, const char *name);

// Opens the file that the O_PATH descriptor pathfd stands for, read-only,
// non-blocking, close-on-exec, by way of /proc/self/fd. Where /proc is not
// mounted, by name (relative to dirfd) if given, only if the name still
// leads to the same file and that is no FIFO or device. -1 with errno set.
int reopen_readonly(int pathfd, int dirfd, const char *name);

// The size of an open file from its status, without moving the file position.
enum class size_result {
	ok,
	no_status, // fstat failed; errno says why
	too_large, // 2^31 bytes or more: sizes are 32-bit; errno is EOVERFLOW
};
size_result filesize(int fd, std::uint32_t &size);

// One entry of a directory, as reading the directory tells it.
struct dir_entry {
	std::string name;
	unsigned char type; // DT_REG, DT_DIR, DT_LNK, ... (<dirent.h>); DT_UNKNOWN where the file system does not say
};

// The entries of the directory open as dirfd (without "." and ".."), in
// the order it gives them, read from its start (`rewind`: the descriptor
// may have been read before; a descriptor just opened need not be); dirfd
// stays open. Nothing, with errno set, when it cannot be read.
std::optional<std::vector<dir_entry>> read_directory(int dirfd, bool rewind = true);
// The same, an entry at a time, as it is read: each(name, type) for every
// entry, with nothing kept. False, with errno set, when it cannot be read
// (each may have been called for some entries by then).
bool read_directory(int dirfd, const std::function<void(const char *name, unsigned char type)> &each,
		    bool rewind = true);

// Holds, on the calling thread, the signals that end a run (SIGINT, SIGTERM,
// SIGHUP, SIGQUIT): a thread that must not be cut short, or that leaves
// them to another, calls it. The mask before is stored in `before` if given.
void hold_ending_signals(sigset_t *before = nullptr);

// At the start of a program: each of descriptors 0, 1 and 2 that is closed
// is taken by /dev/null (or, without it, the root directory), so that no
// file the program opens gets its number and receives what is meant for
// standard output or error. Opened the wrong way round (standard input for
// writing, standard output and error for reading), each still fails as a
// closed descriptor would: a closed standard output remains a write error.
void hold_standard_descriptors();
