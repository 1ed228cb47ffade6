// Runs the built tool as a user would: real files in a fresh directory,
// exact bytes of standard output and standard error, exact exit status.
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utility>
#include <vector>

struct result {
	std::string out, err;
	int status = -1; // exit status, or 128 + signal number
	long maxrss_kb = 0; // peak resident size of the process
	std::string log{};  // what a wrapper said on its own descriptor (valgrind's --log-fd=9)
};

inline bool operator==(const result &a, const result &b)
{
	return a.out == b.out && a.err == b.err && a.status == b.status;
}

inline std::ostream &operator<<(std::ostream &os, const result &r)
{
	return os << "status " << r.status << "\n--- stdout ---\n"
		  << r.out << "--- stderr ---\n"
		  << r.err << "---" << (r.log.empty() ? "" : "\n--- wrapper ---\n" + r.log + "---");
}

struct runopts {
	std::string argv0 = TOOL;	    // the path run, as the shell would pass it
	std::vector<std::string> env;	    // added to the environment
	std::string stdout_path;	    // send stdout to this file instead of a pipe
	std::string stdin_path = "/dev/null"; // standard input comes from this file
	bool close_stdout = false;	    // start with descriptor 1 closed
	bool close_stdin = false, close_stderr = false; // start with descriptor 0 or 2 closed
	bool merged = false;		    // stderr into the pipe of stdout: out holds both, in order
	bool terminal = false;		    // stdout and stderr on one pseudo-terminal (raw: bytes pass
					    // unchanged): out holds what it was sent, in order
	std::vector<std::string> wrapper;   // e.g. strace, put in front of the tool
	uid_t uid = 0;			    // when not 0 and running as root: run as this user
	std::string preload = FAULTREAD;    // the interposer a run under VDZ_SHORTREAD loads
};

// Words of VDZ_WRAPPER (say, a valgrind command line) go in front of every
// run of the tool that names no wrapper of its own.
inline std::vector<std::string> env_wrapper()
{
	std::vector<std::string> words;
	const char *w = std::getenv("VDZ_WRAPPER");
	std::string cur;
	for (const char *c = w ? w : ""; ; c++) {
		if (*c == ' ' || *c == '\0') {
			if (!cur.empty())
				words.push_back(cur);
			cur.clear();
			if (!*c)
				break;
		} else
			cur += *c;
	}
	return words;
}

// Seconds a run of a program may take before it is killed and its test
// fails: 60, or 600 under VDZ_WRAPPER (valgrind runs programs many times
// slower); VDZ_TIME_LIMIT sets another number. A hang so fails on its own,
// long before CTest's timeout for the whole test.
inline int time_limit()
{
	if (const char *t = std::getenv("VDZ_TIME_LIMIT"); t && std::atoi(t) > 0)
		return std::atoi(t);
	return env_wrapper().empty() ? 60 : 600;
}

// With VDZ_SHORTREAD set (to a FAULTREAD_SHORT mode of faultread.c: few,
// random or mixed), every run that sets up no interposer of its own reads
// every regular file in short counts, as from a file system that returns
// fewer bytes than asked: the output must not change.
inline void add_short_reads(runopts &o)
{
	const char *how = std::getenv("VDZ_SHORTREAD");
	if (!how || !*how)
		return;
	for (const auto &e : o.env)
		if (e.starts_with("LD_PRELOAD="))
			return;
	o.env.insert(o.env.end(), {"LD_PRELOAD=" + o.preload, std::string("FAULTREAD_SHORT=") + how,
				   "ASAN_OPTIONS=verify_asan_link_order=0"});
}

// A wrapper of a test's own, with VDZ_WRAPPER's words (valgrind, an
// emulator) after it, in front of the program.
inline std::vector<std::string> wrapped(std::vector<std::string> words)
{
	for (auto &w : env_wrapper())
		words.push_back(std::move(w));
	return words;
}

// Options for a run that cannot read a file of mode 0: where the tests run as
// root (who reads it anyway), the program runs as the user nobody, from a
// copy in the scratch directory `dir` that this user can reach, and so
// does the interposer of a run in short reads (the build tree may lie in a
// directory only its owner can enter).
inline runopts unprivileged(const std::string &program, const std::string &dir, const std::string &copy_name)
{
	runopts o;
	o.argv0 = program;
	if (geteuid() == 0) {
		o.uid = 65534;
		std::filesystem::copy_file(program, dir + "/" + copy_name);
		o.argv0 = dir + "/" + copy_name;
		if (const char *how = std::getenv("VDZ_SHORTREAD"); how && *how) {
			o.preload = dir + "/.interposer.so";
			std::filesystem::copy_file(FAULTREAD, o.preload);
		}
	}
	return o;
}

// Options for a run whose reads of `path` misbehave as `mode` says (see
// faultread.c).
inline runopts faulty(const std::string &path, const std::string &mode)
{
	runopts o;
	o.env = {"LD_PRELOAD=" FAULTREAD, "FAULTREAD_PATH=" + path, "FAULTREAD_MODE=" + mode,
		 // the sanitizer runtime would otherwise insist on coming first
		 "ASAN_OPTIONS=verify_asan_link_order=0"};
	return o;
}

// Options for a run in which the calls `calls` names (a comma-separated
// list, FAULTREAD_FAIL in faultread.c; empty, none) fail; `more` is added
// to the environment (FAULTREAD_FAIL_IN, say).
inline runopts failing(const std::string &calls, std::vector<std::string> more = {})
{
	runopts o;
	o.env = {"LD_PRELOAD=" FAULTREAD, "FAULTREAD_FAIL=" + calls, "ASAN_OPTIONS=verify_asan_link_order=0"};
	o.env.insert(o.env.end(), more.begin(), more.end());
	return o;
}

// A scratch directory, made fresh for each test and removed after it.
class scratch {
public:
	scratch()
	{
		const char *tmp = std::getenv("TMPDIR");
		std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/vdz-test.XXXXXX";
		if (!mkdtemp(tmpl.data()))
			std::abort();
		dir_ = tmpl;
	}
	~scratch()
	{
		std::error_code ec;
		std::filesystem::permissions(dir_, std::filesystem::perms::owner_all,
					     std::filesystem::perm_options::add, ec);
		std::filesystem::remove_all(dir_, ec);
	}
	scratch(const scratch &) = delete;
	scratch &operator=(const scratch &) = delete;

	const std::string &dir() const { return dir_; }
	void mkdir(const std::string &name) const { std::filesystem::create_directories(path(name)); }
	std::string path(const std::string &name) const { return dir_ + "/" + name; }

	// Writes a file. A file a test writes is an edit a user makes after
	// the checksum files of the test were written: its modification time
	// is put a day ahead, past the clock's coarse steps and any test's
	// length under a slow wrapper, so that a change found in it is never
	// taken for damage. Checksum files (names ending in .zura) keep the
	// time of their writing; a test of damage sets times of its own.
	void write(const std::string &name, const std::string &bytes) const
	{
		{
			std::ofstream f(path(name), std::ios::binary | std::ios::trunc);
			f << bytes;
		}
		if (!name.ends_with(".zura"))
			settime(name, std::time(nullptr) + 86400);
	}

	// Writes checksum.zura in dir (relative to the scratch directory) with
	// the writer, over every name there, as a user would; the writer's
	// result. The checksum file is dated a minute back, so that whatever
	// the test changes after (a write, a cut the interposer makes) comes
	// plainly after it, an edit, never within the clock's coarse step of
	// its writing.
	result record(const std::string &dir = ".") const
	{
		std::vector<std::string> names = {"-q"};
		for (const auto &e : std::filesystem::directory_iterator(path(dir)))
			names.push_back(e.path().filename().string());
		std::sort(names.begin() + 1, names.end());
		runopts o;
		o.stdout_path = path(dir + "/checksum.zura");
		o.wrapper = wrapped({"sh", "-c", "cd \"$0\" && exec \"$@\"", path(dir)});
		const result r = run(names, o);
		if (r.status == 0)
			settime(dir + "/checksum.zura", std::time(nullptr) - 60);
		return r;
	}

	// Sets a file's modification time (seconds since 1970), not following
	// a symbolic link.
	void settime(const std::string &name, std::time_t t) const
	{
		const struct timespec ts[2] = {{0, UTIME_OMIT}, {t, 0}};
		if (utimensat(AT_FDCWD, path(name).c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0)
			ADD_FAILURE() << "utimensat " << name << ": " << std::strerror(errno);
	}

	// Runs the checker inside the scratch directory with the given arguments.
	result check(const std::vector<std::string> &args, runopts o = {}) const
	{
		if (o.argv0 == TOOL)
			o.argv0 = CHECKER;
		return run(args, o);
	}

	// Runs the tool inside the scratch directory with the given arguments.
	result run(const std::vector<std::string> &args, runopts o = {}) const
	{
		add_short_reads(o);
		std::vector<std::string> words = o.wrapper.empty() ? env_wrapper() : o.wrapper;
		// Under a wrapper, the invocation name is that of the path it runs.
		std::string exe = words.empty() ? o.argv0 : words.front();
		// Under a user-mode emulator (a cross build's VDZ_WRAPPER), the
		// added environment is the emulated program's alone: the emulator
		// is a program of this machine and must not load, say, an
		// LD_PRELOAD library built for the other.
		runopts oo = o;
		for (const auto &w : words)
			if (std::filesystem::path(w).filename().string().starts_with("qemu-")) {
				// -E splits its argument at commas: lists go with ';'.
				for (auto e : o.env) {
					std::replace(e.begin() + static_cast<std::ptrdiff_t>(e.find('=') + 1), e.end(), ',', ';');
					words.insert(words.end(), {"-E", e});
				}
				oo.env.clear();
				break;
			}
		words.push_back(o.argv0);
		words.insert(words.end(), args.begin(), args.end());
		return spawn(exe, words, oo);
	}

private:
	result spawn(const std::string &exe, std::vector<std::string> &words, const runopts &o) const
	{
		int outp[2], errp[2], logp[2] = {-1, -1};
		if (pipe2(outp, O_CLOEXEC) != 0 || pipe2(errp, O_CLOEXEC) != 0)
			std::abort();
		// A wrapper that speaks on descriptor 9 keeps its words out of the
		// program's standard error.
		bool logged = false;
		for (const auto &w : words)
			logged = logged || w == "--log-fd=9";
		if (logged && pipe2(logp, O_CLOEXEC) != 0)
			std::abort();
		// A terminal: the master end is read in place of the pipe of stdout.
		int master = -1, slave = -1;
		if (o.terminal) {
			master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
			termios t{};
			if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
			    (slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC)) < 0 || tcgetattr(slave, &t) != 0)
				std::abort();
			cfmakeraw(&t);
			tcsetattr(slave, TCSANOW, &t);
		}
		pid_t pid = fork();
		if (pid == 0) {
			// A group of its own, so that a run that overstays its time is
			// killed with whatever it started.
			setpgid(0, 0);
			if (chdir(dir_.c_str()) != 0)
				_exit(126);
			int in = open(o.stdin_path.c_str(), O_RDONLY);
			if (in < 0)
				_exit(126);
			dup2(in, 0);
			if (o.close_stdin)
				close(0);
			if (o.terminal) {
				dup2(slave, 1);
				dup2(slave, 2);
			} else if (o.close_stdout)
				close(1);
			else if (!o.stdout_path.empty()) {
				int fd = open(o.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
				dup2(fd, 1);
			} else
				dup2(outp[1], 1);
			if (o.terminal)
				; // on the terminal already
			else if (o.close_stderr)
				close(2);
			else
				dup2(o.merged ? outp[1] : errp[1], 2);
			if (logged && (logp[1] == 9 ? fcntl(9, F_SETFD, 0) : dup2(logp[1], 9)) < 0)
				_exit(126);
			for (const auto &e : o.env)
				putenv(const_cast<char *>(e.c_str()));
			if (o.uid != 0 && geteuid() == 0 &&
			    (setgroups(0, nullptr) != 0 || setgid(o.uid) != 0 || setuid(o.uid) != 0))
				_exit(125);
			std::vector<char *> av;
			for (auto &w : words)
				av.push_back(w.data());
			av.push_back(nullptr);
			execvp(exe.c_str(), av.data());
			_exit(127);
		}
		setpgid(pid, pid); // whichever of the two comes first
		close(outp[1]);
		close(errp[1]);
		if (logged)
			close(logp[1]);
		if (o.terminal) {
			// Read from the terminal; it ends (EIO) once the program and
			// all it started have let go of it.
			close(slave);
			close(outp[0]);
			outp[0] = master;
		}
		const int limit = time_limit();
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit);
		bool killed = false;
		// Milliseconds left before the run is killed; kills it when none are.
		auto left = [&]() -> int {
			const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
				deadline - std::chrono::steady_clock::now()).count();
			if (ms > 0 || killed)
				return killed ? 100 : static_cast<int>(std::min<long long>(ms, 1000));
			kill(-pid, SIGKILL);
			killed = true;
			return 100;
		};
		result r;
		pollfd fds[3] = {{outp[0], POLLIN, 0}, {errp[0], POLLIN, 0}, {logp[0], POLLIN, 0}};
		std::string *dst[3] = {&r.out, &r.err, &r.log};
		int open_fds = logged ? 3 : 2;
		while (open_fds > 0) {
			const int ready = poll(fds, 3, left());
			if (ready < 0) {
				if (errno == EINTR)
					continue;
				break;
			}
			for (int k = 0; k < 3 && ready > 0; k++) {
				if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR)))
					continue;
				char buf[65536];
				ssize_t n = read(fds[k].fd, buf, sizeof buf);
				if (n > 0)
					dst[k]->append(buf, static_cast<std::size_t>(n));
				else {
					close(fds[k].fd);
					fds[k].fd = -1;
					open_fds--;
				}
			}
		}
		int st = 0;
		rusage ru{};
		// The output may be closed before the program ends: the limit holds
		// until it has.
		while (wait4(pid, &st, WNOHANG, &ru) == 0)
			usleep(static_cast<useconds_t>(std::min(left(), 10)) * 1000);
		r.maxrss_kb = ru.ru_maxrss;
		r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
		if (killed) {
			std::string cmd;
			for (const auto &w : words)
				cmd += " " + w;
			ADD_FAILURE() << "killed after " << limit << " s without an exit:" << cmd;
			r.err += "[killed after " + std::to_string(limit) + " s without an exit]\n";
		}
		return r;
	}

	std::string dir_;
};
