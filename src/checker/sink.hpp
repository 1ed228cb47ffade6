// The sinks: the run's events as the lines of the checker's output. The
// text sink writes results on standard output (NUL-ended names with
// --zero), messages and counts on standard error; the JSON sink (--json)
// writes results, damage and summaries as JSON objects on standard output
// instead, and the same messages on standard error. What --quiet and
// --status leave out is decided here.
#pragma once

#include "checker/events.hpp"
#include "checker/options.hpp"
#include "checker/output.hpp"

#include <string>

class text_sink : public event_sink {
public:
	text_sink(text_output &out, const checker_options &o) : out_(out), o_(o), several_(o.several()) {}

	void notes(const file_checklist &s) override;
	void file(const file_event &e) override;
	void not_covered(const file_checklist &s, const char *name, const char *why, bool fails,
			 bool always) override;
	void no_checksum_file(const file_checklist &s) override;
	void not_created(const file_checklist &s) override;
	void linked_out(const file_checklist &s, std::size_t n) override;
	void counts(const file_checklist &s, const tally &t, bool verified) override;
	void not_updated(const file_checklist &s, const std::string &why) override;
	void up_to_date(const file_checklist &s) override;
	void updated(const file_checklist &s, const update_done &u) override;
	void summary(const file_checklist &s, const tally &t, bool verified) override;
	void run_summary(const tally &t, const std::vector<std::string> &unverified, int status) override;
	void idle(bool long_wait) override { out_.idle(long_wait); }

protected:
	// Whether a file's line is shown at all.
	bool shows(const file_event &e) const;

	text_output &out_;
	const checker_options &o_;

private:
	void result_line(const file_checklist &s, const char *name, const char *word, const char *reason);

	const bool several_;
	std::string line_;
};

class json_sink : public text_sink {
public:
	using text_sink::text_sink;

	void notes(const file_checklist &s) override;
	void file(const file_event &e) override;
	void summary(const file_checklist &s, const tally &t, bool verified) override;
	void run_summary(const tally &t, const std::vector<std::string> &unverified, int status) override;

private:
	// One file as a JSON line, put together in line_.
	const std::string &json_file(const file_checklist &s, const char *name, const char *word,
				     const char *reason, std::optional<std::uint32_t> size, file_time modified);

	std::string line_;
	// The checksum file whose part of a JSON line json_head_ holds.
	const file_checklist *json_list_ = nullptr;
	std::string json_head_;
};
