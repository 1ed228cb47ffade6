// The calls a quick check has to make for each file, and nothing else: the
// file opened beneath its directory, its status asked, 4 bytes of it read,
// the file closed, on N threads. The directories are walked and their
// names gathered first, outside the timing; no checksum file is read, no
// result put in order, no directory looked at for new files. What is timed
// is the least time `viredevedaza-check --quick` could take over the same
// files, and what it can be held to against a listing with sizes (one status
// call per file, with the walk included).
//
//   open_floor [-j N] [--rounds R] DIR...
//
// Prints the minimum and the median of R timed rounds (after one round
// that is not timed, to fill the caches) and the number of files.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

struct file {
	int dirfd;
	std::string name;
};

// Every regular file below the directory dirfd (kept open), depth first.
void gather(int dirfd, std::vector<file> &files, std::vector<int> &dirs)
{
	const int fd = dup(dirfd);
	DIR *d = fd < 0 ? nullptr : fdopendir(fd);
	if (!d) {
		std::perror("open_floor: a directory");
		if (fd >= 0)
			(void)close(fd);
		return;
	}
	std::vector<std::string> subdirs;
	while (const dirent *e = readdir(d)) {
		if (e->d_name[0] == '.' && (!e->d_name[1] || (e->d_name[1] == '.' && !e->d_name[2])))
			continue;
		unsigned char type = e->d_type;
		if (type == DT_UNKNOWN) {
			struct stat st;
			if (fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
				continue;
			type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
		}
		if (type == DT_DIR)
			subdirs.emplace_back(e->d_name);
		else if (type == DT_REG)
			files.push_back({dirfd, e->d_name});
	}
	(void)closedir(d);
	for (const auto &s : subdirs) {
		const int sub = openat(dirfd, s.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
		if (sub < 0) {
			std::perror(s.c_str());
			continue;
		}
		dirs.push_back(sub);
		gather(sub, files, dirs);
	}
}

int open_beneath(int dirfd, const char *name)
{
	open_how how{};
	how.flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
	how.resolve = RESOLVE_BENEATH;
	const long fd = syscall(SYS_openat2, dirfd, name, &how, sizeof how);
	if (fd < 0 && errno == ENOSYS)
		return openat(dirfd, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
	return static_cast<int>(fd);
}

// One round: the threads take runs of 64 files until none are left.
double round_of(const std::vector<file> &files, unsigned jobs, unsigned long &sum)
{
	std::atomic<std::size_t> next{0};
	std::atomic<unsigned long> total{0};
	auto work = [&] {
		unsigned long s = 0;
		for (;;) {
			const std::size_t from = next.fetch_add(64);
			if (from >= files.size())
				break;
			const std::size_t to = std::min(files.size(), from + 64);
			for (std::size_t i = from; i < to; i++) {
				const int fd = open_beneath(files[i].dirfd, files[i].name.c_str());
				if (fd < 0)
					continue;
				struct stat st;
				unsigned char b[4] = {0, 0, 0, 0};
				if (fstat(fd, &st) == 0) {
					const off_t at = st.st_size > 4 ? st.st_size - 4 : 0;
					if (pread(fd, b, sizeof b, at) >= 0)
						s += b[0] + b[1] + b[2] + b[3];
				}
				(void)close(fd);
			}
		}
		total += s;
	};
	const auto t0 = std::chrono::steady_clock::now();
	std::vector<std::thread> threads;
	for (unsigned k = 1; k < jobs; k++)
		threads.emplace_back(work);
	work();
	for (auto &t : threads)
		t.join();
	const auto t1 = std::chrono::steady_clock::now();
	sum = total;
	return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

} // namespace

int main(int argc, char **argv)
{
	unsigned jobs = 1, rounds = 5;
	int i = 1;
	for (; i + 1 < argc; i += 2) {
		if (std::strcmp(argv[i], "-j") == 0)
			jobs = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
		else if (std::strcmp(argv[i], "--rounds") == 0)
			rounds = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
		else
			break;
	}
	if (i == argc || jobs == 0 || rounds == 0) {
		std::fprintf(stderr, "usage: open_floor [-j N] [--rounds R] DIR...\n");
		return 2;
	}
	// A descriptor per directory is kept open.
	rlimit nofile;
	if (getrlimit(RLIMIT_NOFILE, &nofile) == 0) {
		nofile.rlim_cur = nofile.rlim_max;
		(void)setrlimit(RLIMIT_NOFILE, &nofile);
	}
	std::vector<file> files;
	std::vector<int> dirs;
	for (; i < argc; i++) {
		const int fd = open(argv[i], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		if (fd < 0) {
			std::perror(argv[i]);
			return 1;
		}
		dirs.push_back(fd);
		gather(fd, files, dirs);
	}
	unsigned long sum = 0;
	(void)round_of(files, jobs, sum);
	std::vector<double> ms;
	for (unsigned r = 0; r < rounds; r++)
		ms.push_back(round_of(files, jobs, sum));
	std::sort(ms.begin(), ms.end());
	const double median = rounds % 2 ? ms[rounds / 2] : (ms[rounds / 2 - 1] + ms[rounds / 2]) / 2;
	std::printf("open, status, 4-byte read, close of %zu files on %u threads: min %.1f ms, median %.1f ms (%lu)\n",
		    files.size(), jobs, ms.front(), median, sum);
	for (const int d : dirs)
		(void)close(d);
	return 0;
}
