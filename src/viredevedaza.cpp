// viredevedaza: writes a checksum file for the files named on the command line.
#include "checksums.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

constexpr char progname[] = "viredevedaza";
constexpr char version[] = "1.0";
constexpr char credit[] = "Written by the viredevedaza developers; MIT licence.";
constexpr char ownname[] = "checksum.zura"; // where the output conventionally goes

static bool qflag; // quiet: no banner, progress, skip or count lines

// Says why an argument stays out of the checksum file: 0 keep it, 1 by its
// name (rules that look at the string alone), 2 it is a directory.
static int filter(const char *name)
{
	std::size_t n = std::strlen(name);
	if (std::strcmp(name, ownname) == 0)
		return 1;
	if (n >= 1 && name[n - 1] == '~')
		return 1;
	if (n >= 4 && std::memcmp(name + n - 4, ".pat", 4) == 0)
		return 1;
	// Opened as a directory stream would be, following symbolic links; what
	// cannot be opened so goes on to the open proper, which reports it.
	int fd = open(name, O_RDONLY | O_NONBLOCK | O_DIRECTORY | O_CLOEXEC);
	if (fd >= 0) {
		(void)close(fd);
		return 2;
	}
	return 0;
}

[[noreturn]] static void usage()
{
	std::fprintf(stderr, "\n%s %s -- %s\n\n%s\n\n", progname, version,
		     "Calculates checksum.zura files.", credit);
	std::fprintf(stderr, "Usage: %s [-q] <file1> [<file2> ...]\n\n", progname);
	std::fprintf(stderr,
		     "Computes the checksums of the files given on the command line and\n"
		     "outputs a checksum.zura file on stdout.\n"
		     "\n"
		     "Files matching \"checksum.zura\", \"*.pat\" and \"*~\", as well as\n"
		     "directories, are ignored.\n"
		     "\n"
		     "Therefore, '%s * > checksum.zura' creates and updates\n"
		     "the checksum file.\n"
		     "\n"
		     "The -q flag (as the first argument) enables quiet operation.\n"
		     "\n"
		     "The programme returns %i on success and %i on errors.\n",
		     progname, 0, 1);
	std::fputs("\n"
		   "This is free software under the MIT licence: you may use, copy,\n"
		   "modify and share it. It comes with no warranty. The full terms\n"
		   "come with every copy.\n"
		   "\n",
		   stderr);
	std::exit(1);
}

// Every line of the checksum file goes through here: a checksum file cut
// short by a full disk must not leave with status 0.
static void out(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void out(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int r = vprintf(fmt, ap);
	va_end(ap);
	if (r < 0)
		err(1, "write error");
}

// Size from the file's status, without moving the file position. Sizes are
// 32-bit throughout, so a file of 2 GiB or more ends the run as an open
// without large-file support would.
static std::uint32_t filesize(int fd, const char *name)
{
	struct stat st;
	if (fstat(fd, &st) != 0)
		err(1, "Cannot determine file size.");
	if (st.st_size > INT32_MAX) {
		errno = EOVERFLOW;
		err(1, "%s", name);
	}
	return static_cast<std::uint32_t>(st.st_size);
}

#ifndef VIREDEVEDAZA_NO_MAIN // tests include this file to reach its helpers
int main(int argc, char *argv[])
{
	int first = 1;
	if (argc > 1 && std::strcmp(argv[1], "-q") == 0) {
		qflag = true;
		first = 2;
	}
	if (argc <= first) {
		// Said even after -q: a run with nothing to do is worth a word.
		std::fprintf(stderr, "%s %s -- %s\n", progname, version, credit);
		std::fprintf(stderr, "Try '%s -h'.\n", progname);
		return 1;
	}
	if (std::strcmp(argv[first], "-h") == 0)
		usage();
	if (!qflag)
		std::fprintf(stderr, "%s %s -- %s\n", progname, version, credit);
	crc32gentab();

	// Totals wrap modulo 2^32; the count and the key and sum totals print signed.
	std::uint32_t nfiles = 0, sizes = 0, keys = 0, sums = 0;
	for (int i = first; i < argc; i++) {
		const char *name = argv[i];
		if (filter(name) != 0) {
			if (!qflag)
				std::fprintf(stderr, "Ignoring %s.\n", name);
			continue;
		}
		if (!qflag)
			std::fprintf(stderr, "Processing %s ..\n", name);
		int fd = open(name, O_RDONLY);
		if (fd < 0)
			err(1, "%s", name);
		std::uint32_t size = filesize(fd, name);
		std::uint32_t crc = 0;
		// The test is on the status size, not the content: files that report
		// 0 (empty files, most devices, FIFOs) are never read. 2767 is the
		// sample sum an empty file has always been recorded with.
		std::int32_t key = 0, sum = 2767;
		if (size > 0) {
			auto c = crc32(fd);
			if (!c || !dadiza(fd, size, key, sum))
				err(1, "%s", name);
			crc = *c;
		}
		out("%ju %ju %s %i %i\n", std::uintmax_t{crc}, std::uintmax_t{size}, name, key, sum);
		nfiles++;
		sizes += size;
		keys += static_cast<std::uint32_t>(key);
		sums += static_cast<std::uint32_t>(sum);
		if (close(fd) != 0)
			warn("%s", name);
	}
	out("#Veruvezav %ju %i %i\n", std::uintmax_t{sizes}, static_cast<std::int32_t>(keys),
	    static_cast<std::int32_t>(sums));
	if (std::fflush(stdout) != 0)
		err(1, "write error");
	if (!qflag)
		std::fprintf(stderr, "%i files processed.\n", static_cast<std::int32_t>(nfiles));
	return 0;
}
#endif
