// viredevedaza-check: checks files against checksum files that viredevedaza
// wrote, and says file by file what is intact, changed, gone or new.
#include "check.hpp"
#include "checker/events.hpp"
#include "checker/frames.hpp"
#include "checker/loader.hpp"
#include "checker/options.hpp"
#include "checker/output.hpp"
#include "checker/sink.hpp"
#include "checker/tally.hpp"
#include "checker/text.hpp"
#include "checker/update_plan.hpp"
#include "fileio.hpp"
#include "names.hpp"
#include "update.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Where every line goes; one a process.
text_output output;

// Interrupted, the progress line is erased first, then the signal does what
// it would have done.
extern "C" void on_signal(int sig)
{
	text_output::erase_progress_on_signal();
	std::signal(sig, SIG_DFL);
	std::raise(sig);
}

// What the check of one checksum file came to.
tally tally_of(const file_checklist &s)
{
	tally t;
	t.listed = s.listed;
	t.ok = s.ok;
	t.failed = s.failed;
	t.damaged = s.damaged_files;
	t.missing = s.missing;
	t.added = s.extra.names.size() - s.new_failed;
	t.other_parts = s.other_names.size();
	t.checksum_files = 1;
	t.unreadable_new = s.new_failed;
	return t;
}

// The driver: takes the outcomes in order, counts them, decides and applies
// the updates, and tells the sink what happened, checksum file by checksum
// file, as it comes.
enum class update_step : std::uint8_t { refused, done, waiting };

class driver : public check_sink {
public:
	driver(const checker_options &o, event_sink &sink) : o_(o), sink_(sink) {}

	void result(checklist &b, std::size_t i, const outcome &r) override
	{
		auto &s = static_cast<file_checklist &>(b);
		begin(s);
		if (!s.usable)
			return; // its directory could not be listed
		if (o_.update) {
			if (!b.is_listed(i)) {
				// A new file, read to be recorded: what it measured is its
				// entry's record now.
				s.new_outcomes[i - s.first_new] = {r.v, r.measured, r.err};
				if (r.measured)
					s.entries[i].r = r.found;
				return;
			}
			s.outcomes[i] = r;
		}
		file_word word = file_word::failed;
		switch (r.v) {
		case verdict::ok:
			s.ok++;
			word = file_word::ok;
			break;
		case verdict::size:
		case verdict::sample:
		case verdict::crc:
		case verdict::error:
			break;
		case verdict::outside:
			// A name of its own that a link of the directory's leads
			// outside is not read, and no failure; an absolute name or
			// one with ".." is.
			if (!leaves_directory(s.entries[i].name)) {
				s.linked_out++;
				return;
			}
			break;
		case verdict::missing:
			s.missing++;
			word = file_word::missing;
			break;
		}
		if (s.is_damage(r)) {
			word = file_word::damaged;
			s.damaged_files++;
		} else if (word == file_word::failed)
			s.failed++;
		const auto &e = s.entries[i];
		sink_.file({s, e.name, word, r.v, r.err, e.r.size, r.modified});
	}

	void finished(std::unique_ptr<checklist> b) override
	{
		auto &s = static_cast<file_checklist &>(*b);
		begin(s);
		if (!s.usable || s.damaged)
			total_.broken++;
		if (s.only_note)
			return;
		if (s.absent) { // under --strict, a directory of a tree without a checksum file
			if (!s.usable)
				return;
			if (!s.extra.names.empty()) {
				sink_.no_checksum_file(s);
				total_.unprotected++;
			}
			not_covered(s);
			return;
		}
		if (o_.update && s.usable && s.ticket.locked < 0 && s.first_new == 0 && s.extra.names.empty() &&
		    s.extra.unrecordable.empty()) {
			// Nothing to record, nothing created.
			if (!o_.recursive)
				sink_.not_created(s);
			return;
		}
		// With -u, a new file is recorded: no problem, and under --quiet
		// not shown (unless the update is refused); one that could not be
		// read is a failure, and shown.
		const bool new_later = o_.update && o_.quiet;
		new_lines(s, true, !new_later);
		bool unprotected = not_covered(s);
		if (s.linked_out) {
			sink_.linked_out(s, s.linked_out);
			unprotected = unprotected || o_.strict;
			total_.unprotected += o_.strict;
		}
		total_.add(tally_of(s));
		const bool verified = s.verified(o_) && !unprotected;
		sink_.counts(s, tally_of(s), verified);
		if (o_.update && s.usable) {
			update_done done;
			switch (update(s, done)) {
			case update_step::refused:
				break;
			case update_step::done:
				after_update(s, true, verified, unprotected);
				return;
			case update_step::waiting:
				// Its result, and what follows, once the group is committed.
				waiting_.push_back({std::move(b), done, verified, unprotected});
				output.hold_for_update();
				if (group_.size() >= group_limit_ ||
				    std::chrono::steady_clock::now() - group_start_ >= group_time)
					commit_updates();
				return;
			}
		}
		after_update(s, false, verified, unprotected);
	}

	// Updates waiting in the group are committed, and the lines held after
	// them written, each update's result in its place.
	void commit_updates()
	{
		if (waiting_.empty())
			return;
		const std::vector<replace_error> done = group_.commit();
		std::vector<text_output::held_line> lines = output.release_held();
		std::size_t k = 0;
		for (auto &l : lines)
			switch (l.k) {
			case text_output::held_line::to_stdout:
				output.out(l.text);
				break;
			case text_output::held_line::to_stderr:
				output.tell(l.text);
				break;
			case text_output::held_line::flush:
				output.flush();
				break;
			case text_output::held_line::unit_end:
				output.end_unit();
				break;
			case text_output::held_line::update_done: {
				waiting &w = waiting_[k];
				auto &s = static_cast<file_checklist &>(*w.list);
				const replace_error e = done[k++];
				if (e)
					refuse(s, 2, printf_string("%s: %s", e.step, std::strerror(e.err)));
				else {
					s.update_result = s.ticket.locked < 0 ? "created" : "updated";
					sink_.updated(s, w.done);
				}
				after_update(s, !e, w.verified, w.unprotected);
				break;
			}
			}
		waiting_.clear();
	}

	// Lines held for updates waiting are written, where they have waited
	// long enough, or `now`: before a wait that may be long.
	void release(bool now)
	{
		if (!waiting_.empty() && (now || std::chrono::steady_clock::now() - group_start_ >= group_time))
			commit_updates();
	}

	// What is said of a checksum file after its update, or after its check
	// where there is none: `updated`, whether it is up to date now.
	void after_update(file_checklist &s, bool updated, bool verified, bool unprotected)
	{
		if (o_.update && s.usable && !updated && o_.quiet)
			new_lines(s, false, true);
		// Brought up to date after a check that found only gone or new
		// files, it did verify.
		if (!verified && o_.recursive && !(updated && s.failed == 0 && !s.damaged && !unprotected))
			unverified_.push_back({s.unit, s.order, s.path});
		sink_.summary(s, tally_of(s), verified);
	}

	// The new files of s: with `failures`, those that an update could not
	// read (counted as failures); with `news`, NEW.
	void new_lines(file_checklist &s, bool failures, bool news)
	{
		for (std::size_t k = 0; k < s.extra.names.size(); k++) {
			const char *const n = s.extra.names[k];
			if (o_.update && s.new_unreadable(s.listed + k)) {
				if (!failures)
					continue;
				// Read to be recorded, and the storage failed: no NEW file
				// that simply is not recorded, but a failure.
				s.new_failed++;
				s.failed++;
				sink_.file({s, n, file_word::failed, verdict::error, s.new_outcomes[k].err, std::nullopt,
					    no_time});
				continue;
			}
			if (!news)
				continue;
			// Its size where an update measured it.
			const bool measured = o_.update && s.new_outcomes[k].measured;
			sink_.file({s, n, file_word::is_new, verdict::ok, 0,
				    measured ? std::optional(s.entries[s.listed + k].r.size) : std::nullopt, no_time});
		}
	}

	// Says which names of s are not covered. True if one fails the run:
	// with --strict, one that holds data no checksum file protects.
	bool not_covered(const file_checklist &s)
	{
		bool unprotected = false;
		for (const auto &[n, why] : s.extra.unrecordable) {
			const bool fails = o_.strict && holds_data(why);
			unprotected = unprotected || fails;
			total_.unprotected += fails;
			sink_.not_covered(s, n.c_str(), why, fails, false);
		}
		return unprotected;
	}

	void idle(bool long_wait) override
	{
		release(long_wait);
		sink_.idle(long_wait);
	}

	// Says why s is not updated, with the run's status at least st.
	update_step refuse(file_checklist &s, int st, const std::string &why)
	{
		sink_.not_updated(s, why);
		(st == 1 ? total_.refused_changed : total_.not_updated)++;
		s.update_result = "not updated";
		s.update_reason = why;
		return update_step::refused;
	}

	// Brings a checked checksum file up to date, or says why not. Its new
	// text, written, waits in the group to be committed (waiting), with
	// what is to be said of it once it is in `done`.
	update_step update(file_checklist &s, update_done &done)
	{
		update_plan p = decide_update(s, o_, [&s](const std::string &dir) {
			struct stat st;
			return fstatat(s.dirfd, dir.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
		});
		// Its lock is held: no other update of it is at work.
		if (s.ticket.refusal.empty())
			remove_stale_temporaries(s.dirfd, s.ticket.locked, s.ticket.stale);
		if (p.kind == update_plan::refuse)
			return refuse(s, p.status, p.reason);
		for (const auto &[name, why] : p.not_covered)
			sink_.not_covered(s, name, why, false, true);
		switch (p.kind) {
		case update_plan::refuse:
		case update_plan::write_new:
			break;
		case update_plan::up_to_date:
			s.update_result = "up to date";
			sink_.up_to_date(s);
			return update_step::done;
		case update_plan::nothing_to_create:
			return update_step::done;
		}
		if (waiting_.empty())
			group_start_ = std::chrono::steady_clock::now();
		const text_writer text = [&s](int fd) {
			record_writer w(fd);
			new_records(s, [&w](const record &r, const char *name) { w.add(r, name); });
			return w.finish();
		};
		if (auto e = group_.add(s.dirfd, s.name, text, s.ticket.locked, s.ticket.mode, o_.backup))
			return refuse(s, 2, printf_string("%s: %s", e.step, std::strerror(e.err)));
		done = {s.ticket.locked < 0, s.ticket.cut_off, p.records, p.kept, p.added, p.removed, p.replaced};
		return update_step::waiting;
	}

	// The closing lines; the exit status.
	int close_run()
	{
		commit_updates();
		const int status = exit_status(total_, o_);
		in_order();
		std::vector<std::string> paths;
		paths.reserve(unverified_.size());
		for (auto &u : unverified_)
			paths.push_back(std::move(u.path));
		sink_.run_summary(total_, paths, status);
		return status;
	}

	// In a process that shares a run: what its part came to, for the
	// first process to add up; `found`, whether its walk met a checksum file.
	part_totals part(bool found)
	{
		commit_updates();
		in_order();
		part_totals p{total_, found, {}};
		for (auto &u : unverified_)
			p.unverified.emplace_back(u.unit, std::move(u.path));
		return p;
	}

	// In the first process of a shared run: the part of another.
	void add(part_totals p)
	{
		total_.add(p.total);
		for (auto &[unit, path] : p.unverified)
			unverified_.push_back({unit, unverified_.size(), std::move(path)});
	}

private:
	// What loading s found to say, before anything else of it.
	void begin(file_checklist &s)
	{
		if (s.notes_said)
			return;
		// In a process that shares a run: the stretches of the walk before
		// this one's are done, each said to be after its lines (held, like
		// them, while updates wait to be committed together).
		while (next_mark_ < s.unit) {
			output.end_unit();
			next_mark_ += o_.shard.n;
		}
		s.notes_said = true;
		s.order = begun_++;
		sink_.notes(s);
	}

	const checker_options &o_;
	event_sink &sink_;
	tally total_; // of the run
	// Checksum files that did not verify, each with its stretch of the walk
	// (in a shared run) and its place in this process's run: said in that
	// order, whenever an update waiting in a group made it known.
	struct unverified {
		std::size_t unit, order;
		std::string path;
	};
	std::vector<unverified> unverified_;
	std::size_t begun_ = 0; // checksum files met so far
	void in_order()
	{
		std::sort(unverified_.begin(), unverified_.end(), [](const unverified &a, const unverified &b) {
			return a.unit != b.unit ? a.unit < b.unit : a.order < b.order;
		});
	}
	std::size_t next_mark_ = o_.shard.me; // this process's next stretch to end, in a shared run

	// Updates written and waiting to be committed together: each holds
	// its checksum file (its directory and lock) open until then, so the
	// group is kept within the descriptors there are, and short in time.
	struct waiting {
		std::unique_ptr<checklist> list;
		update_done done;
		bool verified, unprotected;
	};
	static constexpr auto group_time = std::chrono::seconds(1);
	replace_group group_;
	std::vector<waiting> waiting_;
	std::chrono::steady_clock::time_point group_start_;
	std::size_t group_limit_ = [] {
		struct rlimit files;
		if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY)
			return std::size_t{1024};
		// Three descriptors each, and plenty left for the readers and the walk.
		return std::clamp<std::size_t>(files.rlim_cur > 512 ? (files.rlim_cur - 512) / 4 : 1, 1, 1024);
	}();
};

} // namespace

namespace {

std::unique_ptr<text_sink> make_sink(const checker_options &o)
{
	return o.json ? std::make_unique<json_sink>(output, o) : std::make_unique<text_sink>(output, o);
}

// The progress line, where it is shown; none where no thread can draw it.
std::unique_ptr<progress_line> progress_if(bool show, check_progress &pr, bool quick)
{
	if (show) {
		try {
			return std::make_unique<progress_line>(output, pr, quick);
		} catch (const std::system_error &) {
			// no thread to draw it: the run goes on without
		}
	}
	return nullptr;
}

// Checks every checksum file of the run (this process's part of it, in a
// shared run), the progress line drawn where it is shown. Whether the walk
// met a checksum file.
bool check_all(const checker_options &o, driver &drive, bool show, tree_walk walk, check_progress &pr)
{
	// A checksum file through a FIFO: what is found so far goes out before
	// the wait for its writer, the updates that hold lines back committed
	// first where it is the caller's thread that waits (only it writes
	// lines).
	const std::thread::id caller = std::this_thread::get_id();
	finder find(
		o, pr,
		[&drive, caller] {
			if (std::this_thread::get_id() == caller)
				drive.release(true);
			if (std::fflush(stdout) != 0)
				output.write_error(errno);
		},
		std::move(walk));
	const std::unique_ptr<progress_line> line = progress_if(show, pr, o.check.quick);
	check_run(o.check, &pr, [&find] { return find.next(); }, drive);
	return find.found();
}

// A tree whose root holds at least this many directories is shared among
// processes, where there are processors for them.
constexpr std::size_t share_from = 8;
constexpr unsigned most_processes = 8;

// How many processes share the run: one, unless it walks a single tree
// whose root holds many directories (`walk`, primed here where it may be
// shared), with the readers left to choose, on a machine with processors
// to spare. Each process has its own descriptors and memory, so that
// opening, listing and reading in one never waits on another, as threads
// of one process do.
unsigned processes_for(const checker_options &o, bool show, tree_walk &walk)
{
	// The progress line counts what every process does, in memory they
	// share, where its counters need no lock.
	if (!o.recursive || o.args.size() != 1 || o.check.jobs != 0 ||
	    (show && !std::atomic<std::uint64_t>::is_always_lock_free))
		return 1;
	// Each process holds a few descriptors more (its pipe, the turns): not
	// where they are counted out.
	struct rlimit files;
	if (getrlimit(RLIMIT_NOFILE, &files) != 0 || (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < 256))
		return 1;
	cpu_set_t set;
	const unsigned cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<unsigned>(CPU_COUNT(&set)) : 1;
	if (cpus < 2 || !walk.prime() || walk.root_directories() < share_from)
		return 1;
	return std::min(cpus, most_processes);
}

// An open of its own of the file open as fd, or -1.
int reopen(int fd)
{
	char path[40];
	std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
	return open(path, O_RDWR | O_CLOEXEC);
}

// One process's part of a shared run: its stretches of the walk, its lines
// as frames into the pipe `to`, and last its totals.
[[noreturn]] void run_part(checker_options o, tree_walk walk, check_progress &progress, unsigned me, unsigned n, int to,
			  int gate, int turns)
{
	// Nothing is done before every process of the run has started: where
	// one could not be, the run is the first process's alone.
	char go = 0;
	if (retry([&] { return read(gate, &go, 1); }) != 1)
		std::_Exit(0);
	(void)close(gate);
	const int own = reopen(turns);
	if (own < 0)
		std::_Exit(2); // the first process could; so can this one
	(void)close(turns);
	share_disk_turns(own);
	o.shard = {me, n};
	o.check.processes = n;
	output.to_frames(to);
	int status = 0;
	try {
		const std::unique_ptr<text_sink> sink = make_sink(o);
		driver drive(o, *sink);
		const bool found = check_all(o, drive, false, std::move(walk), progress);
		output.send_last(drive.part(found));
	} catch (const std::bad_alloc &) {
		output.say("memory exhausted");
		output.send_frames();
		status = 2;
	}
	std::_Exit(status);
}

struct part_process {
	pid_t pid;
	int from; // the read end of its pipe
};

// How a process of a shared run ended, where it failed; empty if it did not.
std::string ending_of(int st)
{
	if (WIFSIGNALED(st))
		return strsignal(WTERMSIG(st));
	if (WIFEXITED(st) && WEXITSTATUS(st) != 0)
		return printf_string("exit status %d", WEXITSTATUS(st));
	return {};
}

// Waits for the processes of a shared run; with `lost` (the index of one
// whose lines ended before its totals), for that one first, and the others
// are ended. How the first of them to fail ended, if one did.
std::string end_parts(std::vector<part_process> &parts, std::optional<std::size_t> lost = std::nullopt)
{
	std::string failed;
	auto wait_for = [](const part_process &p) {
		int st = 0;
		return retry([&] { return waitpid(p.pid, &st, 0); }) < 0 ? 0 : st;
	};
	if (lost) {
		// Its pipe closed first: one still at work ends at its next write.
		(void)close(parts[*lost].from);
		failed = ending_of(wait_for(parts[*lost]));
		if (failed.empty())
			failed = "its lines ended before its totals";
	}
	for (std::size_t k = 0; k < parts.size(); k++) {
		if (lost && k == *lost)
			continue;
		if (lost)
			(void)kill(parts[k].pid, SIGTERM);
		const int st = wait_for(parts[k]);
		if (failed.empty() && !lost)
			failed = ending_of(st);
		(void)close(parts[k].from);
	}
	parts.clear();
	return failed;
}

// The run shared among n processes, each walking its stretches of the
// tree; their lines are written here, stretch by stretch, as one process
// would have written them, and their totals added up. -1 if the processes
// could not be started: the run is then this process's alone.
int run_shared(const checker_options &o, unsigned n, tree_walk &walk, bool show)
{
	// What every process has done, for the progress line.
	void *const counts = mmap(nullptr, sizeof(check_progress), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	if (counts == MAP_FAILED)
		return -1;
	check_progress &progress = *new (counts) check_progress;
	struct unmap {
		void *p;
		~unmap() { (void)munmap(p, sizeof(check_progress)); }
	} unmapped{counts};
	const pid_t self = getpid();
	std::vector<part_process> parts;
	// The turns on rotational disks, each process's through its own open.
	const int turns = memfd_create("disk turns", MFD_CLOEXEC);
	const int tried = turns >= 0 ? reopen(turns) : -1;
	if (tried < 0) {
		if (turns >= 0)
			(void)close(turns);
		return -1;
	}
	(void)close(tried);
	int gate[2];
	if (pipe2(gate, O_CLOEXEC) != 0) {
		(void)close(turns);
		return -1;
	}
	for (unsigned me = 0; me < n; me++) {
		int p[2];
		if (pipe2(p, O_CLOEXEC) != 0)
			break;
		// Room for a process's stretches while the lines of another's are
		// written.
		(void)fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
		const pid_t pid = fork();
		if (pid == 0) {
			(void)close(p[0]);
			(void)close(gate[1]);
			for (const auto &q : parts)
				(void)close(q.from);
			// Not to go on alone should the first process be killed.
			(void)prctl(PR_SET_PDEATHSIG, SIGTERM);
			if (getppid() != self)
				std::_Exit(2);
			run_part(o, std::move(walk), progress, me, n, p[1], gate[0], turns);
		}
		(void)close(p[1]);
		if (pid < 0) {
			(void)close(p[0]);
			break;
		}
		parts.push_back({pid, p[0]});
	}
	(void)close(gate[0]);
	(void)close(turns);
	const bool started = parts.size() == n && write_all(gate[1], std::string(n, 'g'));
	(void)close(gate[1]);
	if (!started) {
		(void)end_parts(parts);
		return -1;
	}
	const std::unique_ptr<text_sink> sink = make_sink(o);
	driver drive(o, *sink);
	output.gather_told();
	std::unique_ptr<progress_line> line = progress_if(show, progress, o.check.quick);
	std::vector<frame_reader> from;
	for (const auto &p : parts)
		from.emplace_back(p.from);
	std::vector<bool> ended(n);
	unsigned ending = 0;
	bool found = false;
	std::optional<std::size_t> lost;
	// Stretch u of the walk is process u % n's; a process that has ended
	// has no more.
	for (std::size_t u = 0; ending < n && !lost; u++) {
		const std::size_t k = u % n;
		for (bool more = !ended[k]; more;) {
			frame_kind kind;
			std::string_view text;
			if (!from[k].ready())
				output.put_told(); // what came so far, before the wait for more
			if (!from[k].next(kind, text)) {
				lost = k;
				break;
			}
			switch (kind) {
			case frame_kind::out:
				output.out(text);
				break;
			case frame_kind::flush:
				output.flush();
				break;
			case frame_kind::tell:
				output.tell(std::string(text));
				break;
			case frame_kind::unit_end:
				more = false;
				break;
			case frame_kind::last: {
				part_totals p;
				if (!decode(text, p))
					lost = k;
				found = found || p.found;
				drive.add(std::move(p));
				ended[k] = true;
				ending++;
				more = false;
				break;
			}
			default:
				lost = k;
				more = false;
			}
		}
	}
	line.reset();
	const std::string failed = end_parts(parts, lost);
	if (lost || !failed.empty()) {
		output.say("a process checking part of the tree ended early (%s)", failed.c_str());
		output.finish();
		return 2;
	}
	if (!found && !((o.update && o.create) || o.strict))
		drive.finished(finder::nothing_found(o.args[0]));
	const int status = drive.close_run();
	output.finish();
	return status;
}

} // namespace

int run(int argc, char *argv[])
{
	command_line cl = parse_command_line(argc, argv, std::time(nullptr));
	switch (cl.action) {
	case command_line::run:
		break;
	case command_line::help:
		std::fputs(usage_text().c_str(), stdout);
		return std::fflush(stdout) == 0 ? 0 : 2;
	case command_line::version:
		std::printf("%s %s\n", checker_name, checker_version);
		return std::fflush(stdout) == 0 ? 0 : 2;
	case command_line::usage_error:
		std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", checker_name, cl.error.c_str(), checker_name);
		return 2;
	}
	// A new checksum file gets what the umask leaves; read while there is
	// one thread.
	const mode_t mask = umask(0);
	umask(mask);
	cl.options.new_file_mode = 0666 & ~mask;
	const checker_options &o = cl.options;
	output.start();
	const bool show =
		o.progress == checker_options::always || (o.progress == checker_options::auto_ && isatty(STDERR_FILENO));
	tree_walk walk = finder::walk_for(o);
	if (const unsigned n = processes_for(o, show, walk); n > 1)
		if (const int status = run_shared(o, n, walk, show); status >= 0)
			return status;
	const std::unique_ptr<text_sink> sink = make_sink(o);
	driver drive(o, *sink);
	check_progress pr;
	(void)check_all(o, drive, show, std::move(walk), pr);
	const int status = drive.close_run();
	output.finish();
	return status;
}

int main(int argc, char *argv[])
{
	hold_standard_descriptors();
	// A file-size limit fails a write (EFBIG), which removes the temporary
	// file, instead of killing the run and leaving it behind.
	std::signal(SIGXFSZ, SIG_IGN);
	// As many descriptors as may be had: a deep tree holds one per level,
	// and the readers one per file in flight.
	struct rlimit files;
	if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
		files.rlim_cur = files.rlim_max;
		(void)setrlimit(RLIMIT_NOFILE, &files);
	}
	for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
		struct sigaction sa = {};
		sa.sa_handler = on_signal;
		sigemptyset(&sa.sa_mask);
		(void)sigaction(sig, &sa, nullptr);
	}
	try {
		return run(argc, argv);
	} catch (const std::bad_alloc &) {
		output.say("memory exhausted");
		output.put_told();
		(void)std::fflush(stdout);
		return 2;
	}
}
