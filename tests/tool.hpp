// Runs the built tool as a user would: real files in a fresh directory,
// exact bytes of standard output and standard error, exact exit status.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <string>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

struct result {
	std::string out, err;
	int status = -1; // exit status, or 128 + signal number
	long maxrss_kb = 0; // peak resident size of the process
};

inline bool operator==(const result &a, const result &b)
{
	return a.out == b.out && a.err == b.err && a.status == b.status;
}

inline std::ostream &operator<<(std::ostream &os, const result &r)
{
	return os << "status " << r.status << "\n--- stdout ---\n"
		  << r.out << "--- stderr ---\n"
		  << r.err << "---";
}

struct runopts {
	std::string argv0 = TOOL;	    // the path run, as the shell would pass it
	std::vector<std::string> env;	    // added to the environment
	std::string stdout_path;	    // send stdout to this file instead of a pipe
	std::string stdin_path = "/dev/null"; // standard input comes from this file
	bool close_stdout = false;	    // start with descriptor 1 closed
	std::vector<std::string> wrapper;   // e.g. strace, put in front of the tool
	uid_t uid = 0;			    // when not 0 and running as root: run as this user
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

// Options for a run that cannot read a file of mode 0: where the tests run as
// root (who reads it anyway), the program runs as the user nobody, from a
// copy in the scratch directory `dir` that this user can reach.
inline runopts unprivileged(const std::string &program, const std::string &dir, const std::string &copy_name)
{
	runopts o;
	o.argv0 = program;
	if (geteuid() == 0) {
		o.uid = 65534;
		std::filesystem::copy_file(program, dir + "/" + copy_name);
		o.argv0 = dir + "/" + copy_name;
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

	void write(const std::string &name, const std::string &bytes) const
	{
		std::ofstream f(path(name), std::ios::binary | std::ios::trunc);
		f << bytes;
	}

	// Runs the checker inside the scratch directory with the given arguments.
	result check(const std::vector<std::string> &args, runopts o = {}) const
	{
		if (o.argv0 == TOOL)
			o.argv0 = CHECKER;
		return run(args, o);
	}

	// Runs the tool inside the scratch directory with the given arguments.
	result run(const std::vector<std::string> &args, const runopts &o = {}) const
	{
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
				for (const auto &e : o.env)
					words.insert(words.end(), {"-E", e});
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
		int outp[2], errp[2];
		if (pipe2(outp, O_CLOEXEC) != 0 || pipe2(errp, O_CLOEXEC) != 0)
			std::abort();
		pid_t pid = fork();
		if (pid == 0) {
			if (chdir(dir_.c_str()) != 0)
				_exit(126);
			int in = open(o.stdin_path.c_str(), O_RDONLY);
			if (in < 0)
				_exit(126);
			dup2(in, 0);
			if (o.close_stdout)
				close(1);
			else if (!o.stdout_path.empty()) {
				int fd = open(o.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
				dup2(fd, 1);
			} else
				dup2(outp[1], 1);
			dup2(errp[1], 2);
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
		close(outp[1]);
		close(errp[1]);
		result r;
		pollfd fds[2] = {{outp[0], POLLIN, 0}, {errp[0], POLLIN, 0}};
		std::string *dst[2] = {&r.out, &r.err};
		int open_fds = 2;
		while (open_fds > 0) {
			if (poll(fds, 2, -1) < 0) {
				if (errno == EINTR)
					continue;
				break;
			}
			for (int k = 0; k < 2; k++) {
				if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP)))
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
		wait4(pid, &st, 0, &ru);
		r.maxrss_kb = ru.ru_maxrss;
		r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
		return r;
	}

	std::string dir_;
};
