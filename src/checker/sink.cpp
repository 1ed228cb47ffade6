// The text sink: every string the checker's results and messages are made of.
#include "checker/sink.hpp"

#include "checker/text.hpp"
#include "names.hpp"
#include "report.hpp"

#include <charconv>
#include <cstring>
#include <sys/stat.h>

namespace {

// Indexed by the file_word value cast to int, so the order here must follow that enum's order.
const char *const words[] = {"OK", "FAILED", "DAMAGED", "MISSING", "NEW"};

// Why a file failed, in its line.
const char *reason_of(verdict v, int err)
{
	// ok and missing lines carry no reason in parentheses; an error's reason is the system's text
	// for err.
	switch (v) {
	case verdict::ok:
	case verdict::missing:
		return nullptr;
	case verdict::size:
		return "size";
	case verdict::sample:
		return "sample";
	case verdict::crc:
		return "crc";
	case verdict::error:
		return std::strerror(err);
	case verdict::outside:
		return "outside the checksum file's directory";
	}
	// Reached only if v holds a value outside the cases above.
	return nullptr;
}

// The counts line: DAMAGED only where there are any, the part only with
// --part, so that other runs' lines keep their words.
std::string counts_text(const tally &t, const checker_options &o)
{
	std::string c;
	// With 10 listed, 8 OK, 1 FAILED, 1 MISSING, 0 NEW and 3 in other parts, under part 2 of 4
	// this gives "part 2 of 4: 10 listed: 8 OK, 1 FAILED, 1 MISSING; 0 NEW (3 in other parts)".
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
	// Unlike the text line, damaged is always present here, even at 0.
	j += printf_string(",\"listed\":%zu,\"ok\":%zu,\"failed\":%zu,\"damaged\":%zu,\"missing\":%zu,\"new\":%zu",
			   t.listed, t.ok, t.failed, t.damaged, t.missing, t.added);
	if (!o.share.all())
		j += printf_string(",\"part\":%u,\"parts\":%u,\"in_other_parts\":%zu", o.share.n, o.share.m, t.other_parts);
}

} // namespace

void text_sink::notes(const file_checklist &s)
{
	for (const auto &n : s.notes)
		out_.say("%s", n.c_str());
}

bool text_sink::shows(const file_event &e) const
{
	// --status hides every file line, --quiet hides OK lines, and --ignore-missing hides MISSING
	// lines.
	return !((e.word == file_word::ok && o_.quiet) || (e.word == file_word::missing && o_.ignore_missing) || o_.status);
}

void text_sink::file(const file_event &e)
{
	if (shows(e))
		result_line(e.list, e.name, words[static_cast<int>(e.word)], reason_of(e.v, e.err));
}

void text_sink::not_covered(const file_checklist &s, const char *name, const char *why, bool fails, bool always)
{
	// A name that fails the run, or one marked always, is said even under --quiet or --status.
	if (always || fails || !(o_.quiet || o_.status))
		out_.say("%s: not covered: %s", shown(s.prefix + name).c_str(), why);
}

void text_sink::no_checksum_file(const file_checklist &s)
{
	// Drops the prefix's last character, its trailing separator: "a/b/" becomes "a/b". A
	// one-character prefix is kept whole, and an empty one is shown as ".".
	const std::string dir = s.prefix.size() > 1 ? s.prefix.substr(0, s.prefix.size() - 1) : s.prefix;
	out_.say("%s: no checksum file", shown(dir.empty() ? "." : dir).c_str());
}

void text_sink::not_created(const file_checklist &s)
{
	out_.say("%s: not created: no file to record", shown(s.path).c_str());
}

void text_sink::linked_out(const file_checklist &s, std::size_t n)
{
	out_.say("%s: %zu %s", shown(s.path).c_str(), n,
		 n == 1 ? "file leads out of the directory through a link and was not checked; "
			  "--allow-outside checks it"
			: "files lead out of the directory through links and were not checked; "
			  "--allow-outside checks them");
}

void text_sink::counts(const file_checklist &s, const tally &t, bool verified)
{
	// A checksum file that could not be used has no counts line, and under --quiet one that
	// verified has none either.
	if (!s.usable || o_.status || (o_.quiet && verified))
		return;
	// Its lines go out before its counts.
	if (out_.pending() && !out_.discarded())
		out_.flush();
	const std::string c = counts_text(t, o_);
	// Only when several checksum files are reported does each counts line need the path in front
	// of it.
	out_.tell(several_ ? shown(s.path) + ": " + c + "\n" : c + "\n");
}

void text_sink::not_updated(const file_checklist &s, const std::string &why)
{
	out_.say("%s: not updated: %s", shown(s.path).c_str(), why.c_str());
}

void text_sink::up_to_date(const file_checklist &s)
{
	if (!o_.quiet && !o_.status)
		out_.say("%s: up to date", shown(s.path).c_str());
}

void text_sink::updated(const file_checklist &s, const update_done &u)
{
	const std::string path = shown(s.path);
	// A created file reports its record count. A finished one with nothing removed or replaced
	// gets the short form; every other case gives all four counts.
	if (u.created)
		out_.say("%s: created: %zu %s", path.c_str(), u.records, u.records == 1 ? "file" : "files");
	else if (u.finished && u.removed + u.replaced == 0)
		out_.say("%s: finished: %zu kept, %zu added", path.c_str(), u.kept, u.added);
	else
		out_.say("%s: %s: %zu kept, %zu added, %zu removed, %zu replaced", path.c_str(),
			 u.finished ? "finished" : "updated", u.kept, u.added, u.removed, u.replaced);
}

// The text sink reports only counts for each checksum file; the JSON sink overrides this to write
// a summary object.
void text_sink::summary(const file_checklist &, const tally &, bool) {}

void text_sink::run_summary(const tally &t, const std::vector<std::string> &unverified, int status)
{
	(void)status;
	if (out_.pending())
		out_.flush(); // the lines before the total
	// The total line is skipped when no checksum file was checked, because it would add nothing to
	// a single counts line.
	if (t.checksum_files > 0 && several_ && !o_.status)
		out_.tell("total: " + counts_text(t, o_) + "\n");
	if (none_verified(t, o_))
		out_.say("no file verified: every listed file is missing");
	for (const auto &p : unverified)
		out_.say("%s: did not verify", shown(p).c_str());
}

// NAME: WORD (REASON), names escaped and ended by a line feed; with
// --zero, names as they are and ended by a NUL byte.
void text_sink::result_line(const file_checklist &s, const char *name, const char *word, const char *reason)
{
	// line_ is reused for every result, so its capacity is not allocated again for each file.
	line_.clear();
	// With --zero, names go out unescaped, because the NUL byte at the end marks where each line
	// stops.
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
	out_.out(line_);
}


void json_sink::notes(const file_checklist &s)
{
	// A freed checklist's address can be reused by the next one, so the cached head must not be
	// matched by address alone.
	json_list_ = nullptr; // another checksum file may have been where s is
	text_sink::notes(s);
	// Under --status the notes still reach standard error; only the JSON damage lines are left
	// out.
	if (o_.status)
		return;
	auto damage = [&](const std::string &line, const std::string &problem) {
		std::string j = "{\"type\":\"damage\",\"checksum_file\":";
		append_json_name(j, s.path);
		j += ",\"line\":" + line + ",\"problem\":";
		append_json_string(j, problem);
		j += "}\n";
		out_.out(j);
	};
	for (const auto &[line, what] : s.problems)
		damage(std::to_string(line), what);
	// Problems beyond those listed are summed in one object whose line is null.
	if (s.more_problems)
		damage("null", printf_string("%ju more problems not shown", std::uintmax_t{s.more_problems}));
}

void json_sink::file(const file_event &e)
{
	if (!shows(e))
		return;
	file_time modified = e.modified;
	// A new file has no recorded time, so its modification time is read now, in nanoseconds. If
	// fstatat fails, the time becomes no_time and is written as null.
	if (e.word == file_word::is_new) { // its time now
		struct stat st;
		modified = fstatat(e.list.dirfd, e.name, &st, 0) == 0
				   ? static_cast<file_time>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec
				   : no_time;
	}
	out_.out(json_file(e.list, e.name, words[static_cast<int>(e.word)], reason_of(e.v, e.err), e.size, modified));
}

void json_sink::summary(const file_checklist &s, const tally &t, bool verified)
{
	json_list_ = nullptr; // s goes after this, and another may come where it was
	if (o_.status)
		return;
	std::string j = "{\"type\":\"checksum_file\",\"checksum_file\":";
	append_json_name(j, s.path);
	append_json_counts(j, t, o_);
	j += printf_string(",\"readable\":%s,\"intact\":%s,\"verified\":%s", s.usable ? "true" : "false",
			   s.usable && !s.damaged ? "true" : "false", verified ? "true" : "false");
	// The update and update_reason members are present only with -u, and they are null when there
	// is no result or no reason.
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
	out_.out(j);
}

void json_sink::run_summary(const tally &t, const std::vector<std::string> &unverified, int status)
{
	// The text messages and the total line go to standard error first, and then the run object
	// goes to standard output.
	text_sink::run_summary(t, unverified, status);
	if (o_.status)
		return;
	std::string j = printf_string("{\"type\":\"run\",\"checksum_files\":%zu", t.checksum_files);
	append_json_counts(j, t, o_);
	j += printf_string(",\"status\":%d}\n", status);
	out_.out(j);
}

// One file as a JSON line, put together in line_.
const std::string &json_sink::json_file(const file_checklist &s, const char *name, const char *word,
					const char *reason, std::optional<std::uint32_t> size, file_time modified)
{
	// The checksum file's part of the line, once for all its files.
	if (json_list_ != &s) {
		// The head is built once for each checksum file and copied at the start of each of its
		// file lines.
		json_list_ = &s;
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
		// A 32-bit size has at most 10 digits, so 16 bytes always hold it.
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
