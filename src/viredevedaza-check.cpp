// viredevedaza-check: checks files against checksum files that viredevedaza
// wrote, and says file by file what is intact, changed, gone or new.
#include "check.hpp"
#include "checker/loader.hpp"
#include "checker/options.hpp"
#include "checker/output.hpp"
#include "checker/tally.hpp"
#include "checker/update_plan.hpp"
#include "checker/text.hpp"
#include "fileio.hpp"
#include "format.hpp"
#include "names.hpp"
#include "report.hpp"
#include "update.hpp"
#include "walk.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <stdio_ext.h>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <future>
#include <getopt.h>
#include <memory>
#include <mutex>
#include <string>
#include <csignal>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {


// Where every line goes; one a process.
text_output output;

// While updates wait to be committed, called on the caller's thread before
// a wait that may be long: the held lines are written, the updates they
// wait for committed first.
std::function<void()> release_held;
std::thread::id caller;

// Interrupted, the progress line is erased first, then the signal does what
// it would have done.
extern "C" void on_signal(int sig)
{
	text_output::erase_progress_on_signal();
	std::signal(sig, SIG_DFL);
	std::raise(sig);
}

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

// The counts line: DAMAGED only where there are any, the part only with
// --part, so that other runs' lines keep their words.
std::string counts(const tally &t, const checker_options &o)
{
	std::string c;
	if (!o.share.all())
		c = printf_string("part %u of %u: ", o.share.n, o.share.m);
	c += printf_string("%zu listed: %zu OK, %zu FAILED, ", t.listed, t.ok, t.failed);
	if (t.damaged)
		c += printf_string("%zu DAMAGED, ", t.damaged);
	c += printf_string("%zu MISSING%s; %zu NEW", t.missing, o.ignore_missing ? " (ignored)" : "", t.added);
	if (!o.share.all())
		c += printf_string(" (%zu in other parts)", t.other_parts);
	return c;
}

// The counts as JSON members, after an opening brace and type.
void append_json_counts(std::string &j, const tally &t, const checker_options &o)
{
	j += printf_string(",\"listed\":%zu,\"ok\":%zu,\"failed\":%zu,\"damaged\":%zu,\"missing\":%zu,\"new\":%zu", t.listed,
		    t.ok, t.failed, t.damaged, t.missing, t.added);
	if (!o.share.all())
		j += printf_string(",\"part\":%u,\"parts\":%u,\"in_other_parts\":%zu", o.share.n, o.share.m, t.other_parts);
}

// Says what was found, checksum file by checksum file, as it comes.
enum class update_step : std::uint8_t { refused, done, waiting };

class reporter : public check_sink {
public:
	explicit reporter(const checker_options &o) : o_(o), several_(o.several()) {}

	void result(checklist &b, std::size_t i, const outcome &r) override
	{
		auto &s = static_cast<file_checklist &>(b);
		begin(s);
		if (!s.usable)
			return; // its directory could not be listed
		if (o_.update) {
			s.outcomes[i] = r;
			if (!b.is_listed(i))
				return; // a new file, read to be recorded
		}
		const bool damage = s.is_damage(r);
		const char *word = "FAILED", *reason = nullptr;
		switch (r.v) {
		case verdict::ok:
			s.ok++;
			if (o_.quiet)
				return;
			word = "OK";
			break;
		case verdict::size:
			reason = "size";
			break;
		case verdict::sample:
			reason = "sample";
			break;
		case verdict::crc:
			reason = "crc";
			break;
		case verdict::error:
			reason = std::strerror(r.err);
			break;
		case verdict::outside:
			// A name of its own that a link of the directory's leads
			// outside is not read, and no failure; an absolute name or
			// one with ".." is.
			if (!leaves_directory(s.entries[i].name)) {
				s.linked_out++;
				return;
			}
			reason = "outside the checksum file's directory";
			break;
		case verdict::missing:
			s.missing++;
			if (o_.ignore_missing)
				return;
			word = "MISSING";
			break;
		}
		if (damage) {
			word = "DAMAGED";
			s.damaged_files++;
		} else if (r.v != verdict::ok && r.v != verdict::missing)
			s.failed++;
		if (o_.status)
			return;
		const auto &e = s.entries[i];
		if (o_.json)
			return emit(json_file(s, e.name, word, reason, e.r.size, r.modified));
		result_line(s, e.name, word, reason);
	}

	void finished(std::unique_ptr<checklist> b) override
	{
		auto &s = static_cast<file_checklist &>(*b);
		json_source_ = nullptr; // s goes after this, and another may come where it was
		begin(s);
		if (!s.usable || s.damaged)
			total_.broken++;
		if (s.only_note)
			return;
		if (s.absent) { // under --strict, a directory of a tree without a checksum file
			if (!s.usable)
				return;
			if (!s.extra.names.empty()) {
				std::string dir = s.prefix.size() > 1 ? s.prefix.substr(0, s.prefix.size() - 1) : s.prefix;
				output.say("%s: no checksum file", shown(dir.empty() ? "." : dir).c_str());
				total_.unprotected++;
			}
			not_covered(s);
			return;
		}
		if (o_.update && s.usable && s.ticket.locked < 0 && s.first_new == 0 && s.extra.names.empty() &&
		    s.extra.unrecordable.empty()) {
			// Nothing to record, nothing created.
			if (!o_.recursive)
				output.say("%s: not created: no file to record", shown(s.path).c_str());
			return;
		}
		// With -u, a new file is recorded: no problem, and under --quiet
		// not shown (unless the update is refused); one that could not be
		// read is a failure, and shown.
		const bool new_later = o_.update && o_.quiet;
		new_lines(s, true, !new_later);
		bool unprotected = not_covered(s);
		if (s.linked_out) {
			output.say("%s: %zu %s", shown(s.path).c_str(), s.linked_out,
			    s.linked_out == 1 ? "file leads out of the directory through a link and was not checked; "
						"--allow-outside checks it"
					      : "files lead out of the directory through links and were not checked; "
						"--allow-outside checks them");
			unprotected = unprotected || o_.strict;
			total_.unprotected += o_.strict;
		}
		total_.add(tally_of(s));
		const bool verified = s.verified(o_) && !unprotected;
		if (s.usable && !o_.status && !(o_.quiet && verified)) {
			// Its lines go out before its counts.
			if (output.pending())
				output.flush();
			const std::string c = counts(tally_of(s), o_);
			output.tell(several_ ? shown(s.path) + ": " + c + "\n" : c + "\n");
		}
		if (o_.update && s.usable) {
			std::string done_line;
			switch (update(s, done_line)) {
			case update_step::refused:
				break;
			case update_step::done:
				after_update(s, true, verified, unprotected);
				return;
			case update_step::waiting:
				// Its result, and what follows, once the group is committed.
				waiting_.push_back({std::move(b), std::move(done_line), verified, unprotected});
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
					output.say("%s", w.done_line.c_str());
				}
				after_update(s, !e, w.verified, w.unprotected);
				json_source_ = nullptr; // s goes, and another may come where it was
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
		if (o_.update && s.usable && !updated && o_.quiet && !o_.status)
			new_lines(s, false, true);
		// Brought up to date after a check that found only gone or new
		// files, it did verify.
		if (!verified && o_.recursive && !(updated && s.failed == 0 && !s.damaged && !unprotected))
			unverified_.push_back(s.path);
		if (o_.json && !o_.status) {
			std::string j = "{\"type\":\"checksum_file\",\"checksum_file\":";
			append_json_name(j, s.path);
			append_json_counts(j, tally_of(s), o_);
			j += printf_string(",\"readable\":%s,\"intact\":%s,\"verified\":%s", s.usable ? "true" : "false",
				    s.usable && !s.damaged ? "true" : "false", verified ? "true" : "false");
			if (o_.update) {
				j += ",\"update\":";
				if (s.update_result)
					append_json_string(j, s.update_result);
				else
					j += "null";
				j += ",\"update_reason\":";
				if (s.update_reason.empty())
					j += "null";
				else
					append_json_name(j, s.update_reason);
			}
			j += "}\n";
			emit(j);
		}
	}

	// The lines of the new files of s: with `failures`, those that an
	// update could not read (counted as failures); with `news`, NEW.
	void new_lines(file_checklist &s, bool failures, bool news)
	{
		for (std::size_t k = 0; k < s.extra.names.size(); k++) {
			const std::string &n = s.extra.names[k];
			if (o_.update && s.new_unreadable(s.listed + k)) {
				if (!failures)
					continue;
				// Read to be recorded, and the storage failed: no NEW file
				// that simply is not recorded, but a failure.
				s.new_failed++;
				s.failed++;
				const char *why = std::strerror(s.outcomes[s.listed + k].err);
				if (o_.status)
					continue;
				if (!o_.json)
					result_line(s, n, "FAILED", why);
				else
					emit(json_file(s, n, "FAILED", why, std::nullopt, no_time));
				continue;
			}
			if (!news || o_.status)
				continue;
			if (!o_.json) {
				result_line(s, n, "NEW", nullptr);
				continue;
			}
			// Its size where an update measured it; its time now.
			const outcome *m = o_.update ? &s.outcomes[s.listed + k] : nullptr;
			struct stat st;
			const file_time t = fstatat(s.dirfd, n.c_str(), &st, 0) == 0
						    ? static_cast<file_time>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec
						    : no_time;
			emit(json_file(s, n, "NEW", nullptr, m && m->measured ? std::optional(m->found.size) : std::nullopt,
				       t));
		}
	}

	// Says which names of s are not covered: under --quiet or --status only
	// those that fail the run, with --strict, as they hold data that no
	// checksum file protects. True if there is one.
	bool not_covered(const file_checklist &s)
	{
		bool unprotected = false;
		for (const auto &[n, why] : s.extra.unrecordable) {
			const bool fails = o_.strict && holds_data(why);
			unprotected = unprotected || fails;
			total_.unprotected += fails;
			if (fails || !(o_.quiet || o_.status))
				output.say("%s: not covered: %s", shown(s.prefix + n).c_str(), why);
		}
		return unprotected;
	}

	void idle(bool long_wait) override
	{
		release(long_wait);
		output.idle(long_wait);
	}

	// Says why s is not updated, with the run's status at least st.
	update_step refuse(file_checklist &s, int st, const std::string &why)
	{
		output.say("%s: not updated: %s", shown(s.path).c_str(), why.c_str());
		(st == 1 ? total_.refused_changed : total_.not_updated)++;
		s.update_result = "not updated";
		s.update_reason = why;
		return update_step::refused;
	}

	// Brings a checked checksum file up to date, or says why not. Its new
	// text, written, waits in the group to be committed (waiting), with the
	// line that says so once it is in `done_line`.
	update_step update(file_checklist &s, std::string &done_line)
	{
		const std::string shown_path = shown(s.path);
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
			output.say("%s: not covered: %s", shown(s.prefix + *name).c_str(), why);
		switch (p.kind) {
		case update_plan::refuse:
		case update_plan::write:
			break;
		case update_plan::up_to_date:
			s.update_result = "up to date";
			if (!o_.quiet && !o_.status)
				output.say("%s: up to date", shown_path.c_str());
			return update_step::done;
		case update_plan::nothing_to_create:
			return update_step::done;
		}
		if (waiting_.empty())
			group_start_ = std::chrono::steady_clock::now();
		if (auto e = group_.add(s.dirfd, s.name, render(p.records), s.ticket.locked, s.ticket.mode, o_.backup))
			return refuse(s, 2, printf_string("%s: %s", e.step, std::strerror(e.err)));
		if (s.ticket.locked < 0)
			done_line = printf_string("%s: created: %zu %s", shown_path.c_str(), p.records.size(),
						  p.records.size() == 1 ? "file" : "files");
		else if (s.ticket.cut_off && p.removed + p.replaced == 0)
			done_line = printf_string("%s: finished: %zu kept, %zu added", shown_path.c_str(), p.kept, p.added);
		else
			done_line = printf_string("%s: %s: %zu kept, %zu added, %zu removed, %zu replaced", shown_path.c_str(),
						  s.ticket.cut_off ? "finished" : "updated", p.kept, p.added, p.removed,
						  p.replaced);
		return update_step::waiting;
	}

	// The closing lines; the exit status.
	int close_run()
	{
		commit_updates();
		const tally &t = total_;
		if (output.pending())
			output.flush(); // the lines before the total
		if (t.checksum_files > 0 && several_ && !o_.status)
			output.tell("total: " + counts(t, o_) + "\n");
		if (none_verified(t, o_))
			output.say("no file verified: every listed file is missing");
		for (const auto &p : unverified_)
			output.say("%s: did not verify", shown(p).c_str());
		const int status = exit_status(t, o_);
		if (o_.json && !o_.status) {
			std::string j = printf_string("{\"type\":\"run\",\"checksum_files\":%zu", t.checksum_files);
			append_json_counts(j, t, o_);
			j += printf_string(",\"status\":%d}\n", status);
			emit(j);
		}
		return status;
	}

private:
	void begin(file_checklist &s)
	{
		if (s.notes_said)
			return;
		s.notes_said = true;
		for (const auto &n : s.notes)
			output.say("%s", n.c_str());
		if (!o_.json || o_.status)
			return;
		auto damage = [&](const std::string &line, const std::string &problem) {
			std::string j = "{\"type\":\"damage\",\"checksum_file\":";
			append_json_name(j, s.path);
			j += ",\"line\":" + line + ",\"problem\":";
			append_json_string(j, problem);
			j += "}\n";
			emit(j);
		};
		for (const auto &[line, what] : s.problems)
			damage(std::to_string(line), what);
		if (s.more_problems)
			damage("null", printf_string("%ju more problems not shown", std::uintmax_t{s.more_problems}));
	}

	void emit(const std::string &text) { output.out(text); }

	// NAME: WORD (REASON), names escaped and ended by a line feed; with
	// --zero, names as they are and ended by a NUL byte.
	void result_line(const file_checklist &s, const std::string &name, const char *word, const char *reason)
	{
		line_.clear();
		if (o_.zero)
			line_.append(s.prefix).append(name);
		else {
			append_shown(line_, s.prefix);
			append_shown(line_, name);
		}
		line_.append(": ").append(word);
		if (reason)
			line_.append(" (").append(reason).append(")");
		line_ += o_.zero ? '\0' : '\n';
		emit(line_);
	}

	// One file as a JSON line, put together in line_.
	const std::string &json_file(const file_checklist &s, const std::string &name, const char *word, const char *reason,
				     std::optional<std::uint32_t> size, file_time modified)
	{
		// The checksum file's part of the line, once for all its files.
		if (json_source_ != &s) {
			json_source_ = &s;
			json_head_.assign("{\"type\":\"file\",\"checksum_file\":");
			append_json_name(json_head_, s.path);
			json_head_ += ",\"name\":";
		}
		std::string &j = line_;
		j.assign(json_head_);
		append_json_name(j, s.prefix, name);
		j += ",\"verdict\":\"";
		j += word;
		j += "\",\"reason\":";
		if (reason)
			append_json_string(j, reason);
		else
			j += "null";
		j += ",\"size\":";
		if (size) {
			char n[16];
			j.append(n, std::to_chars(n, n + sizeof n, *size).ptr);
		} else
			j += "null";
		j += ",\"modified\":";
		if (modified != no_time)
			append_json_time(j, modified);
		else
			j += "null";
		j += "}\n";
		return j;
	}

	const checker_options &o_;
	const bool several_;
	std::string line_;
	tally total_; // of the run
	const file_checklist *json_source_ = nullptr;
	std::string json_head_;
	std::vector<std::string> unverified_;

	// Updates written and waiting to be committed together: each holds
	// its checksum file (its directory and lock) open until then, so the
	// group is kept within the descriptors there are, and short in time.
	struct waiting {
		std::unique_ptr<checklist> list;
		std::string done_line;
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
	// A checksum file through a FIFO: what is found so far goes out before
	// the wait for its writer.
	finder find(o, pr, [] {
		if (release_held && std::this_thread::get_id() == caller)
			release_held();
		if (std::fflush(stdout) != 0)
			output.write_error(errno);
	});
	reporter report(o);
	caller = std::this_thread::get_id();
	release_held = [&report] { report.release(true); };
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
		check_run(o.check, &pr, [&find] { return find.next(); }, report);
	}
	const int status = report.close_run();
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
