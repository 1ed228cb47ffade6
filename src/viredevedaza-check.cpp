// viredevedaza-check: checks files against checksum files that viredevedaza
// wrote, and says file by file what is intact, changed, gone or new.
#include "check.hpp"
#include "checker/events.hpp"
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
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <sys/resource.h>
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
			unverified_.push_back(s.path);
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
		sink_.run_summary(total_, unverified_, status);
		return status;
	}

private:
	// What loading s found to say, before anything else of it.
	void begin(file_checklist &s)
	{
		if (s.notes_said)
			return;
		s.notes_said = true;
		sink_.notes(s);
	}

	const checker_options &o_;
	event_sink &sink_;
	tally total_; // of the run
	std::vector<std::string> unverified_;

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

	check_progress pr;
	const std::unique_ptr<text_sink> sink =
		o.json ? std::make_unique<json_sink>(output, o) : std::make_unique<text_sink>(output, o);
	driver drive(o, *sink);
	// A checksum file through a FIFO: what is found so far goes out before
	// the wait for its writer, the updates that hold lines back committed
	// first where it is the caller's thread that waits (only it writes
	// lines).
	const std::thread::id caller = std::this_thread::get_id();
	finder find(o, pr, [&drive, caller] {
		if (std::this_thread::get_id() == caller)
			drive.release(true);
		if (std::fflush(stdout) != 0)
			output.write_error(errno);
	});
	{
		const bool show = o.progress == checker_options::always || (o.progress == checker_options::auto_ && isatty(STDERR_FILENO));
		std::unique_ptr<progress_line> line;
		if (show) {
			try {
				line = std::make_unique<progress_line>(output, pr, o.check.quick);
			} catch (const std::system_error &) {
				// no thread to draw it: the run goes on without
			}
		}
		check_run(o.check, &pr, [&find] { return find.next(); }, drive);
	}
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
		(void)std::fflush(stdout);
		return 2;
	}
}
