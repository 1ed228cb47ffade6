// viredevedaza-check: checks files against checksum files that viredevedaza
// wrote, and says file by file what is intact, changed, gone or new.
#include "check.hpp"
#include "fileio.hpp"
#include "format.hpp"
#include "names.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <future>
#include <getopt.h>
#include <memory>
#include <mutex>
#include <string>
#include <csignal>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr char progname[] = "viredevedaza-check";
constexpr char version[] = "1.0";

void usage(std::FILE *f)
{
	std::fprintf(f,
		     "Usage: %s [OPTION]... [CHECKSUM-FILE]...\n"
		     "Check files against checksum files written by viredevedaza.\n"
		     "\n"
		     "With no CHECKSUM-FILE, check checksum.zura in the current directory;\n"
		     "with -, read a checksum file from standard input. The names in a\n"
		     "checksum file are relative to the directory that holds it.\n"
		     "\n"
		     "      --quick            compare size and sample only, without reading files whole\n"
		     "  -r, --recursive        the arguments are directories: check every checksum.zura\n"
		     "                         under them, each against its own directory\n"
		     "  -j, --jobs=N           read N files, or pieces of one, at once\n"
		     "                         (default: chosen from the storage)\n"
		     "      --quiet            do not print OK lines\n"
		     "      --status           print nothing on standard output; the exit status tells\n"
		     "      --strict           files that the checksum file does not list fail the run\n"
		     "      --ignore-missing   neither report nor fail on missing files\n"
		     "      --allow-outside    check names that are absolute or contain ..\n"
		     "      --progress=WHEN    show progress on standard error: auto (when it is\n"
		     "                         a terminal), always or never\n"
		     "  -h, --help             print this help and exit\n"
		     "      --version          print the version and exit\n"
		     "\n"
		     "Each listed file gets a line: OK, FAILED (size), FAILED (sample),\n"
		     "FAILED (crc), FAILED (reason), or MISSING; then each file the checksum\n"
		     "file does not list gets NEW.\n"
		     "\n"
		     "Exit status: 0 if every listed file is OK and every checksum file is\n"
		     "intact; 1 if a file FAILED or is MISSING (or NEW, with --strict); 2 if a\n"
		     "checksum file is damaged, unreadable or absent, on a usage error, or when\n"
		     "standard output cannot be written.\n",
		     progname);
}

[[noreturn]] void usage_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void usage_error(const char *fmt, ...)
{
	std::fprintf(stderr, "%s: ", progname);
	va_list ap;
	va_start(ap, fmt);
	std::vfprintf(stderr, fmt, ap);
	va_end(ap);
	std::fprintf(stderr, "\nTry '%s --help'.\n", progname);
	std::exit(2);
}

struct options {
	check_options check;
	bool recursive = false, quiet = false, status = false, strict = false, ignore_missing = false;
	enum { auto_, always, never } progress = auto_;
};

// Standard error is shared with the progress line, which is erased first.
std::mutex err_lock;
std::atomic<bool> progress_shown{false};

// Interrupted, the progress line is erased first, then the signal does what
// it would have done.
extern "C" void on_signal(int sig)
{
	if (progress_shown.load())
		(void)!write(STDERR_FILENO, "\r\033[K", 4);
	std::signal(sig, SIG_DFL);
	std::raise(sig);
}

void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char *fmt, ...)
{
	std::lock_guard<std::mutex> lock(err_lock);
	if (progress_shown) {
		std::fputs("\r\033[K", stderr);
		progress_shown = false;
	}
	std::fprintf(stderr, "%s: ", progname);
	va_list ap;
	va_start(ap, fmt);
	std::vfprintf(stderr, fmt, ap);
	va_end(ap);
	std::fputc('\n', stderr);
}

[[noreturn]] void write_error(int e)
{
	say("write error: %s", std::strerror(e));
	std::_Exit(2); // nothing buffered is worth another failed write
}

bool written = false; // anything for standard output

void out(const std::string &s)
{
	written = true;
	if (std::fwrite(s.data(), 1, s.size(), stdout) != s.size())
		write_error(errno);
}

// One checksum file and what was found of it.
struct source {
	std::string path;   // as named on the command line, or found under a directory
	std::string prefix; // put before each name in its output lines
	std::string dir;    // where its names are looked up
	bool usable = false; // read and its directory opened
	bool damaged = false;
	listing l;
	std::size_t listed = 0; // records, once they are let go
	std::size_t ok = 0, failed = 0, missing = 0, added = 0;
	bool verified(bool ignore_missing) const
	{
		return usable && !damaged && failed == 0 && (missing == 0 || ignore_missing);
	}
};

// Problems beyond this many in one checksum file are counted, not shown.
constexpr std::uint64_t shown_problems = 100;

// Reads a checksum file from fd as a stream; its problems are said as they
// are found. A FIFO that gives end of file before a byte has come had no
// writer yet: it is opened again, which waits for one as any reader of a
// FIFO does (its first descriptor, held open meanwhile, kept whatever an
// earlier writer left). False, with errno set, when a read fails.
bool read_listing(int fd, source &s)
{
	struct ctx_t {
		const source &s;
		std::uint64_t n = 0;
	} ctx{s};
	listing_reader r(
		s.l.entries,
		[](void *p, std::uint64_t line, const char *what) {
			auto &c = *static_cast<ctx_t *>(p);
			if (++c.n <= shown_problems)
				say("%s:%ju: %s", shown(c.s.path).c_str(), std::uintmax_t{line}, what);
		},
		&ctx);
	struct stat st;
	const bool fifo = s.path != "-" && fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
	int again = -1;
	std::vector<char> buf(65536);
	bool any = false;
	for (;;) {
		const ssize_t n = retry([&] { return read(again >= 0 ? again : fd, buf.data(), buf.size()); });
		if (n < 0) {
			const int e = errno;
			if (again >= 0)
				(void)close(again);
			errno = e;
			return false;
		}
		if (n == 0 && fifo && !any && again < 0) {
			again = retry([&] { return open(s.path.c_str(), O_RDONLY | O_CLOEXEC); });
			if (again < 0)
				return false;
			continue;
		}
		if (n == 0)
			break;
		any = true;
		r.feed({buf.data(), static_cast<std::size_t>(n)});
	}
	if (again >= 0)
		(void)close(again);
	r.finish();
	if (ctx.n > shown_problems)
		say("%s: %ju more problems not shown: this does not look like a checksum file", shown(s.path).c_str(),
		    std::uintmax_t{ctx.n - shown_problems});
	s.damaged = ctx.n > 0;
	return true;
}

// Opens a checksum file for reading: a regular file, or a FIFO or pipe read
// as it comes. The open does not wait, so that a device cannot hold the run;
// a FIFO is then read with reads that wait. -1 with a message said when it
// cannot be read.
int open_listing(const std::string &path)
{
	int fd = retry([&] { return open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY); });
	struct stat st;
	if (fd >= 0 && fstat(fd, &st) != 0) {
		(void)close(fd);
		fd = -1;
	}
	if (fd < 0) {
		say("%s: %s", shown(path).c_str(), std::strerror(errno));
		return -1;
	}
	if (S_ISREG(st.st_mode))
		return fd;
	if (S_ISFIFO(st.st_mode) && fcntl(fd, F_SETFL, O_RDONLY) == 0)
		return fd;
	const int e = errno;
	(void)close(fd);
	say("%s: %s", shown(path).c_str(),
	    S_ISDIR(st.st_mode)	   ? std::strerror(EISDIR)
	    : S_ISFIFO(st.st_mode) ? std::strerror(e)
				   : "not a checksum file: neither a regular file nor a FIFO");
	return -1;
}

void load(source &s)
{
	int fd = STDIN_FILENO;
	if (s.path != "-") {
		fd = open_listing(s.path);
		if (fd < 0)
			return;
	}
	// Names are relative to the directory that holds the checksum file;
	// for one that comes through a pipe or FIFO (standard input, a process
	// substitution), to the current directory.
	struct stat st;
	if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
		const auto slash = s.path.rfind('/');
		if (slash != std::string::npos) {
			s.prefix = s.path.substr(0, slash + 1);
			s.dir = s.path.substr(0, slash ? slash : 1); // "/checksum.zura": the root
		}
	}
	if (s.dir.empty())
		s.dir.assign(1, '.');
	const bool read = read_listing(fd, s);
	const int e = errno;
	if (fd != STDIN_FILENO)
		(void)close(fd);
	if (!read) {
		say("%s: %s", shown(s.path).c_str(), std::strerror(e));
		return;
	}
	s.usable = true;
}

// Every file named checksum.zura under dir, without following links to
// directories.
void walk(const std::string &dir, const std::string &display, std::vector<std::string> &found, bool &trouble)
{
	DIR *d = opendir(dir.c_str());
	if (!d) {
		say("%s: %s", shown(dir).c_str(), std::strerror(errno));
		trouble = true;
		return;
	}
	std::vector<std::string> subdirs;
	while (const dirent *de = readdir(d)) {
		const std::string name = de->d_name;
		if (name == "." || name == "..")
			continue;
		unsigned char type = de->d_type;
		const std::string path = dir + "/" + name;
		if (type == DT_UNKNOWN) {
			struct stat st;
			if (lstat(path.c_str(), &st) == 0)
				type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
		}
		if (type == DT_DIR)
			subdirs.push_back(name);
		else if (name == checksum_name)
			found.push_back(display + name);
	}
	closedir(d);
	for (const auto &sub : subdirs)
		walk(dir + "/" + sub, display + sub + "/", found, trouble);
}

std::string human(double bytes)
{
	const char *units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
	int u = 0;
	while (bytes >= 1024 && u < 4) {
		bytes /= 1024;
		u++;
	}
	char buf[32];
	std::snprintf(buf, sizeof buf, u ? "%.1f %s" : "%.0f %s", bytes, units[u]);
	return buf;
}

// The progress line, redrawn in place a few times a second until stopped.
class progress_line {
public:
	progress_line(check_progress &p, bool by_files) : p_(p), by_files_(by_files)
	{
		t_ = std::thread([this] { loop(); });
	}
	~progress_line()
	{
		{
			std::lock_guard<std::mutex> lock(m_);
			stop_ = true;
		}
		cv_.notify_one();
		t_.join();
		std::lock_guard<std::mutex> lock(err_lock);
		if (progress_shown)
			std::fputs("\r\033[K", stderr);
		progress_shown = false;
	}
	progress_line(const progress_line &) = delete;
	progress_line &operator=(const progress_line &) = delete;

private:
	void loop()
	{
		const auto start = std::chrono::steady_clock::now();
		std::unique_lock<std::mutex> lock(m_);
		while (!cv_.wait_for(lock, std::chrono::milliseconds(250), [this] { return stop_; })) {
			const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
			const double done = static_cast<double>(by_files_ ? p_.files.load() : p_.bytes.load());
			const double total = static_cast<double>(p_.total.load());
			const double rate = secs > 0 ? done / secs : 0;
			char line[160];
			const int pct = total > 0 ? static_cast<int>(100 * std::min(done, total) / total) : 100;
			std::string left = "--";
			if (rate > 0 && total > done) {
				const auto s = static_cast<long>((total - done) / rate);
				left = std::to_string(s / 60) + ":" + (s % 60 < 10 ? "0" : "") + std::to_string(s % 60);
			}
			if (by_files_)
				std::snprintf(line, sizeof line, "%.0f of %.0f files (%d%%), %.0f files/s, %s left", done,
					      total, pct, rate, left.c_str());
			else
				std::snprintf(line, sizeof line, "%s of %s (%d%%), %s/s, %s left", human(done).c_str(),
					      human(total).c_str(), pct, human(rate).c_str(), left.c_str());
			std::lock_guard<std::mutex> elock(err_lock);
			std::fprintf(stderr, "\r\033[K%s", line);
			progress_shown = true;
		}
	}

	check_progress &p_;
	const bool by_files_;
	std::mutex m_;
	std::condition_variable cv_;
	bool stop_ = false;
	std::thread t_;
};

std::string counts(std::size_t listed, const source &s, const options &o)
{
	char buf[200];
	std::snprintf(buf, sizeof buf, "%zu listed: %zu OK, %zu FAILED, %zu MISSING%s; %zu NEW", listed, s.ok,
		      s.failed, s.missing, o.ignore_missing ? " (ignored)" : "", s.added);
	return buf;
}

// Checks the files of one checksum file and prints their lines.
void check_source(source &s, const options &o, check_progress *pr)
{
	int dirfd = open(s.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (dirfd < 0) {
		say("%s: %s", shown(s.dir).c_str(), std::strerror(errno));
		s.usable = false;
		return;
	}
	std::string line;
	auto emit = [&](std::size_t i, const outcome &r) {
		const char *what = nullptr;
		switch (r.v) {
		case verdict::ok:
			s.ok++;
			if (o.quiet)
				return true;
			what = "OK";
			break;
		case verdict::size:
			what = "FAILED (size)";
			break;
		case verdict::sample:
			what = "FAILED (sample)";
			break;
		case verdict::crc:
			what = "FAILED (crc)";
			break;
		case verdict::error:
			what = std::strerror(r.err);
			break;
		case verdict::outside:
			what = "FAILED (outside the checksum file's directory)";
			break;
		case verdict::missing:
			s.missing++;
			if (o.ignore_missing)
				return true;
			what = "MISSING";
			break;
		}
		if (r.v != verdict::ok && r.v != verdict::missing)
			s.failed++;
		if (o.status)
			return true;
		line.assign(shown(s.prefix + s.l.entries[i].name)).append(": ");
		if (r.v == verdict::error)
			line.append("FAILED (").append(what).append(")\n");
		else
			line.append(what).append("\n");
		out(line);
		return true;
	};
	// The directory is listed while the files are read: neither waits for
	// the other, and a processor the readers leave idle does the listing.
	auto list = [&s, dirfd] {
		std::unordered_set<std::string_view> listed;
		listed.reserve(s.l.entries.size());
		for (const auto &e : s.l.entries)
			listed.insert(entry_name(e.name));
		auto added = unlisted_names(dirfd, listed);
		return std::make_pair(std::move(added), added ? 0 : errno);
	};
	std::future<decltype(list())> scan;
	try {
		scan = std::async(std::launch::async, list);
	} catch (const std::system_error &) {
		scan = std::async(std::launch::deferred, list); // no thread to be had
	}
	check_options opt = o.check;
	if (opt.jobs == 0)
		opt.jobs = default_jobs(dirfd, s.l.entries, opt.quick);
	check_entries(dirfd, s.l.entries, opt, pr, emit);

	auto [added, err] = scan.get();
	if (added) {
		s.added = added->size();
		if (!o.status)
			for (const auto &n : *added)
				out(shown(s.prefix + n) + ": NEW\n");
	} else {
		say("%s: %s", shown(s.dir).c_str(), std::strerror(err));
		s.usable = false;
	}
	(void)close(dirfd);
}

} // namespace

int run(int argc, char *argv[])
{
	options o;
	o.check.jobs = 0;
	enum { opt_quick = 256, opt_quiet, opt_status, opt_strict, opt_ignore_missing, opt_allow_outside, opt_progress, opt_version };
	static const option longopts[] = {
		{"quick", no_argument, nullptr, opt_quick},
		{"recursive", no_argument, nullptr, 'r'},
		{"jobs", required_argument, nullptr, 'j'},
		{"quiet", no_argument, nullptr, opt_quiet},
		{"status", no_argument, nullptr, opt_status},
		{"strict", no_argument, nullptr, opt_strict},
		{"ignore-missing", no_argument, nullptr, opt_ignore_missing},
		{"allow-outside", no_argument, nullptr, opt_allow_outside},
		{"progress", required_argument, nullptr, opt_progress},
		{"help", no_argument, nullptr, 'h'},
		{"version", no_argument, nullptr, opt_version},
		{nullptr, 0, nullptr, 0},
	};
	opterr = 0;
	for (int c; (c = getopt_long(argc, argv, ":rj:h", longopts, nullptr)) != -1;) {
		switch (c) {
		case opt_quick:
			o.check.quick = true;
			break;
		case 'r':
			o.recursive = true;
			break;
		case 'j': {
			char *end = nullptr;
			errno = 0;
			const long n = std::strtol(optarg, &end, 10);
			if (errno || end == optarg || *end || n < 1 || n > 1024)
				usage_error("invalid number of jobs: '%s' (1 to 1024)", optarg);
			o.check.jobs = static_cast<unsigned>(n);
			break;
		}
		case opt_quiet:
			o.quiet = true;
			break;
		case opt_status:
			o.status = true;
			break;
		case opt_strict:
			o.strict = true;
			break;
		case opt_ignore_missing:
			o.ignore_missing = true;
			break;
		case opt_allow_outside:
			o.check.allow_outside = true;
			break;
		case opt_progress:
			if (std::strcmp(optarg, "auto") == 0)
				o.progress = options::auto_;
			else if (std::strcmp(optarg, "always") == 0)
				o.progress = options::always;
			else if (std::strcmp(optarg, "never") == 0)
				o.progress = options::never;
			else
				usage_error("invalid argument '%s' for '--progress' (auto, always or never)", optarg);
			break;
		case 'h':
			usage(stdout);
			return std::fflush(stdout) == 0 ? 0 : 2;
		case opt_version:
			std::printf("%s %s\n", progname, version);
			return std::fflush(stdout) == 0 ? 0 : 2;
		case ':':
			usage_error("option '%s' needs an argument", argv[optind - 1]);
		default:
			if (optopt)
				usage_error("unknown option '-%c'", optopt);
			usage_error("unknown option '%s'", argv[optind - 1]);
		}
	}
	static char outbuf[1 << 16];
	std::setvbuf(stdout, outbuf, _IOFBF, sizeof outbuf);

	int status = 0;
	std::vector<source> sources;
	if (o.recursive) {
		std::vector<std::string> dirs(argv + optind, argv + argc);
		if (dirs.empty())
			dirs.push_back(".");
		for (const auto &d : dirs) {
			std::vector<std::string> found;
			bool trouble = false;
			struct stat st;
			if (stat(d.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
				say("%s: %s", shown(d).c_str(), std::strerror(errno ? errno : ENOTDIR));
				status = 2;
				continue;
			}
			// Names found under "." are shown without a "./".
			walk(d, d == "." ? "" : d.ends_with('/') ? d : d + "/", found, trouble);
			if (trouble)
				status = 2;
			if (found.empty()) {
				say("%s: no %s found", shown(d).c_str(), checksum_name);
				status = 2;
			}
			std::sort(found.begin(), found.end());
			for (auto &f : found)
				sources.emplace_back().path = std::move(f);
		}
	} else {
		// A directory stands for the checksum file in it.
		for (int i = optind; i < argc; i++) {
			std::string path = argv[i];
			struct stat st;
			if (path != "-" && stat(argv[i], &st) == 0 && S_ISDIR(st.st_mode))
				path += path.ends_with('/') ? checksum_name : std::string("/") + checksum_name;
			sources.emplace_back().path = std::move(path);
		}
		if (sources.empty())
			sources.emplace_back().path = checksum_name;
	}

	check_progress pr;
	{
		const bool show = o.progress == options::always || (o.progress == options::auto_ && isatty(STDERR_FILENO));
		std::unique_ptr<progress_line> line;
		if (show) {
			try {
				line = std::make_unique<progress_line>(pr, o.check.quick);
			} catch (const std::system_error &) {
				// no thread to draw it: the run goes on without
			}
		}
		// One checksum file at a time: its records are let go once checked.
		for (auto &s : sources) {
			load(s);
			if (!s.usable || s.damaged)
				status = 2;
			for (const auto &e : s.l.entries)
				pr.total += o.check.quick ? 1 : e.r.size;
			if (s.usable)
				check_source(s, o, &pr);
			s.listed = s.l.entries.size();
			std::vector<listing::entry>().swap(s.l.entries);
		}
	}
	// Nothing written, nothing to lose: a closed standard output is then
	// no error.
	if (std::fflush(stdout) != 0 || (written && close(STDOUT_FILENO) != 0))
		write_error(errno);

	source all;
	all.usable = true;
	std::size_t listed = 0;
	for (const auto &s : sources) {
		if (!s.usable)
			status = 2;
		listed += s.listed;
		all.ok += s.ok;
		all.failed += s.failed;
		all.missing += s.missing;
		all.added += s.added;
	}
	int fail = all.failed > 0 || (all.missing > 0 && !o.ignore_missing) || (o.strict && all.added > 0);
	if (!o.status) {
		const bool several = sources.size() > 1;
		for (const auto &s : sources) {
			if (!s.usable)
				continue;
			if (several)
				std::fprintf(stderr, "%s: %s\n", shown(s.path).c_str(), counts(s.listed, s, o).c_str());
			else
				std::fprintf(stderr, "%s\n", counts(s.listed, s, o).c_str());
		}
		if (several) {
			std::fprintf(stderr, "total: %s\n", counts(listed, all, o).c_str());
		}
	}
	if (o.ignore_missing && listed > 0 && all.ok + all.failed == 0) {
		say("no file verified: every listed file is missing");
		fail = 1;
	}
	if (o.recursive)
		for (const auto &s : sources)
			if (!s.verified(o.ignore_missing) || (o.strict && s.added > 0))
				say("%s: did not verify", shown(s.path).c_str());
	return status ? status : fail;
}

int main(int argc, char *argv[])
{
	for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
		struct sigaction sa = {};
		sa.sa_handler = on_signal;
		sigemptyset(&sa.sa_mask);
		(void)sigaction(sig, &sa, nullptr);
	}
	try {
		return run(argc, argv);
	} catch (const std::bad_alloc &) {
		say("memory exhausted");
		(void)std::fflush(stdout);
		return 2;
	}
}
