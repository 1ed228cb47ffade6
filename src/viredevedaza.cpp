// viredevedaza: writes a checksum file for the files named on the command line.
#include "checksums.hpp"
#include "fileio.hpp"
#include "format.hpp"
#include "names.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <unistd.h>

constexpr char progname[] = "viredevedaza";
constexpr char version[] = "1.0";
constexpr char credit[] = "Written by the viredevedaza developers; MIT licence.";

static bool qflag; // quiet: no banner, progress, skip or count lines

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

// Every line of the checksum file is checked: a checksum file cut short by a
// full disk must not leave with status 0.
static void checked(int printed)
{
	if (printed < 0)
		err(1, "write error");
}

int main(int argc, char *argv[])
{
	hold_standard_descriptors();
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

	totals sums; // wrap modulo 2^32; the count prints signed
	// Standard output goes out in large blocks, and after a record whenever
	// a second or more has passed since it last went out (so always after a
	// file that took that long to read): an interrupted run keeps all its
	// records but those of its last moment.
	auto last_flush = std::chrono::steady_clock::now();
	for (int i = first; i < argc; i++) {
		const char *name = argv[i];
		if (filter(name) != 0) {
			if (!qflag)
				std::fprintf(stderr, "Ignoring %s.\n", name);
			continue;
		}
		// A name the checksum file cannot hold would damage it: better no
		// checksum file than one that cannot be read back.
		if (const char *why = unrecordable(name))
			errx(1, "%s: %s", shown(name).c_str(), why);
		if (!qflag)
			std::fprintf(stderr, "Processing %s ..\n", name);
		// Non-blocking: a FIFO without a writer would hold the open forever.
		// Its status size is 0, so it is never read either way.
		int fd = open_readonly(AT_FDCWD, name, false);
		if (fd < 0)
			err(1, "%s", name);
		record r = empty_record;
		switch (filesize(fd, r.size)) {
		case size_result::ok:
			break;
		case size_result::no_status:
			err(1, "Cannot determine file size.");
		case size_result::too_large: // sizes are 32-bit throughout
			err(1, "%s", name);
		}
		// The test is on the status size, not the content: files that report
		// 0 (empty files, most devices, FIFOs) are never read.
		if (r.size > 0) {
			auto c = crc32(fd);
			if (!c || !dadiza(fd, r.size, r.key, r.sum))
				err(1, "%s", name);
			r.crc = *c;
		}
		checked(print_record(stdout, r, name));
		if (const auto now = std::chrono::steady_clock::now(); now - last_flush >= std::chrono::seconds(1)) {
			if (std::fflush(stdout) != 0)
				err(1, "write error");
			last_flush = now;
		}
		sums.add(r);
		if (close(fd) != 0)
			warn("%s", name);
	}
	checked(print_trailer(stdout, sums));
	// Some file systems report a failed write only when the file is closed.
	if (std::fflush(stdout) != 0 || close(STDOUT_FILENO) != 0)
		err(1, "write error");
	if (!qflag)
		std::fprintf(stderr, "%i files processed.\n", static_cast<std::int32_t>(sums.files));
	return 0;
}
