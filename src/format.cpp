// Printing and parsing checksum-file lines.
#include "format.hpp"

#include "checksums.hpp"

#include <cinttypes>
#include <limits>

// Each total wraps modulo 2^32; key and sum are cast to unsigned first, so a negative key such as
// -1 adds 0xFFFFFFFF, which is the same as subtracting 1.
void totals::add(const record &r)
{
	files++;
	sizes += r.size;
	keys += static_cast<std::uint32_t>(r.key);
	sums += static_cast<std::uint32_t>(r.sum);
}

// The file count is left out because the trailer line does not carry it.
bool totals::same_sums(const totals &o) const
{
	return sizes == o.sizes && keys == o.keys && sums == o.sums;
}

// The writer's two line formats.
constexpr char record_format[] = "%ju %ju %s %i %i\n";
constexpr char trailer_format[] = "%s %ju %i %i\n";

int print_record(std::FILE *f, const record &r, const char *name)
{
	return std::fprintf(f, record_format, std::uintmax_t{r.crc}, std::uintmax_t{r.size}, name, r.key, r.sum);
}

// Keys and sums are kept unsigned but printed signed: a total of 0xFFFFFFFF prints as -1, and
// parse_line reads it back signed and casts it to the same bits.
int print_trailer(std::FILE *f, const totals &t)
{
	return std::fprintf(f, trailer_format, trailer_tag, std::uintmax_t{t.sizes}, static_cast<std::int32_t>(t.keys),
			    static_cast<std::int32_t>(t.sums));
}

int format_record(char *buf, std::size_t n, const record &r, const char *name)
{
	return std::snprintf(buf, n, record_format, std::uintmax_t{r.crc}, std::uintmax_t{r.size}, name, r.key, r.sum);
}

int format_trailer(char *buf, std::size_t n, const totals &t)
{
	return std::snprintf(buf, n, trailer_format, trailer_tag, std::uintmax_t{t.sizes},
			     static_cast<std::int32_t>(t.keys), static_cast<std::int32_t>(t.sums));
}

namespace {

// Decimal as the writer prints it: digits without plus sign or leading zero,
// a minus sign only on signed fields and never on 0. Sets ok to false on
// anything else or a value out of range.
std::int64_t number(std::string_view s, bool is_signed, bool &ok)
{
	// The value is built in 64 bits. Ten digits at most (9999999999) cannot overflow it, so the
	// range check that follows can see the true value.
	bool neg = false;
	if (is_signed && !s.empty() && s[0] == '-') {
		neg = true;
		s.remove_prefix(1);
	}
	// Leading zeros are rejected so that each value has only one spelling: "0" passes, but "00",
	// "05" and "-0" set ok to false.
	if (s.empty() || s.size() > 10 || (s[0] == '0' && (s.size() > 1 || neg))) {
		ok = false;
		return 0;
	}
	std::int64_t v = 0;
	for (char c : s) {
		if (c < '0' || c > '9') {
			ok = false;
			return 0;
		}
		v = v * 10 + (c - '0');
	}
	if (neg)
		v = -v;
	const std::int64_t lo = is_signed ? std::numeric_limits<std::int32_t>::min() : 0;
	const std::int64_t hi = is_signed ? std::numeric_limits<std::int32_t>::max()
					  : std::numeric_limits<std::uint32_t>::max();
	// An out-of-range value is still returned. The caller must test ok, which is only ever cleared
	// here and never set back to true.
	if (v < lo || v > hi)
		ok = false;
	return v;
}

} // namespace

const char *impossible(const record &r)
{
	if (r.size >= 0x80000000u)
		return "size of 2 GiB or more, which is never recorded";
	// An empty file must match empty_record exactly, so the key and sum checks below apply only to
	// non-empty files.
	if (r.size == 0) {
		if (r.crc != empty_record.crc || r.key != empty_record.key || r.sum != empty_record.sum)
			return "empty file with values other than 0 0 ... 0 2767";
		return nullptr;
	}
	// The key depends on the size alone.
	if (r.key != sample_window(r.size).key)
		return "sample key does not match the size";
	if (r.sum < 0 || r.sum > 1020)
		return "sample sum out of range";
	return nullptr;
}

parsed_line parse_line(std::string_view line)
{
	parsed_line p;
	// A CRLF file parses the same as an LF file, and max_line allows for the carriage return.
	if (!line.empty() && line.back() == '\r')
		line.remove_suffix(1);
	bool ok = true;
	const std::string_view tag = trailer_tag;
	// The tag counts only when a space follows it; otherwise the line is parsed as a record. The
	// third trailer field takes the rest of the line, so an extra space makes number() fail.
	if (line.starts_with(tag) && line.size() > tag.size() && line[tag.size()] == ' ') {
		std::string_view rest = line.substr(tag.size() + 1);
		auto a = rest.find(' ');
		auto b = a == rest.npos ? a : rest.find(' ', a + 1);
		if (a == rest.npos || b == rest.npos) {
			p.problem = "malformed trailer line";
			return p;
		}
		p.t.sizes = static_cast<std::uint32_t>(number(rest.substr(0, a), false, ok));
		p.t.keys = static_cast<std::uint32_t>(number(rest.substr(a + 1, b - a - 1), true, ok));
		p.t.sums = static_cast<std::uint32_t>(number(rest.substr(b + 1), true, ok));
		if (!ok) {
			p.problem = "malformed trailer line";
			return p;
		}
		p.kind = parsed_line::trailer;
		return p;
	}
	// CRC and size from the left, key and sum from the right; the name is
	// everything between, spaces and all.
	auto s1 = line.find(' ');
	auto s2 = s1 == line.npos ? s1 : line.find(' ', s1 + 1);
	auto s4 = line.rfind(' ');
	// s3 is the space before the last one. For "1 2 3", s1=1, s2=3, s4=3 and s3=1, so s3<=s2
	// rejects a line with fewer than four fields.
	auto s3 = s4 == line.npos || s4 == 0 ? line.npos : line.rfind(' ', s4 - 1);
	if (s2 == line.npos || s3 == line.npos || s3 <= s2) {
		p.problem = "not a record line";
		return p;
	}
	p.r.crc = static_cast<std::uint32_t>(number(line.substr(0, s1), false, ok));
	p.r.size = static_cast<std::uint32_t>(number(line.substr(s1 + 1, s2 - s1 - 1), false, ok));
	p.r.key = static_cast<std::int32_t>(number(line.substr(s3 + 1, s4 - s3 - 1), true, ok));
	p.r.sum = static_cast<std::int32_t>(number(line.substr(s4 + 1), true, ok));
	if (!ok) {
		p.problem = "not a record line";
		return p;
	}
	p.name = line.substr(s2 + 1, s3 - s2 - 1);
	// For "1 2  3 4", s2=3 and s3=4, which leaves a name of zero bytes.
	if (p.name.empty()) {
		p.problem = "record with an empty name";
		return p;
	}
	p.kind = parsed_line::rec;
	// The kind stays rec even when the values are impossible, so the caller still lists the
	// record.
	p.problem = impossible(p.r);
	return p;
}

void listing_reader::problem(std::uint64_t line, const char *what)
{
	problems_++;
	report_(ctx_, line, what);
}

void listing_reader::line(std::string_view text)
{
	lineno_++;
	// Only the first line after the trailer is reported. Later lines are still parsed, and any
	// records among them are still added.
	if (trailer_ != 0) {
		if (!after_reported_)
			problem(lineno_, "line after the trailer line");
		after_reported_ = true;
	}
	if (text.find('\0') != text.npos) {
		hopeless_ = hopeless_ || lineno_ == 1;
		problem(lineno_, "line with a NUL byte");
		return;
	}
	const parsed_line p = parse_line(text);
	hopeless_ = hopeless_ || (lineno_ == 1 && p.kind == parsed_line::bad);
	// A second trailer line is neither rec nor bad, so it is dropped without a report of its own.
	if (p.kind == parsed_line::trailer && trailer_ == 0) {
		trailer_ = lineno_;
		// The trailer is compared with the totals of the records read before it.
		if (!p.t.same_sums(sum_))
			problem(lineno_, "trailer totals do not match the records");
	} else if (p.kind == parsed_line::rec) {
		// Checked against the file all the same, damaged or not.
		if (p.problem)
			problem(lineno_, p.problem);
		entries_.push_back({p.r, names_.add(p.name)});
		if (lines_)
			lines_->push_back(lineno_);
		records_++;
		sum_.add(p.r);
	} else if (p.kind == parsed_line::bad) {
		problem(lineno_, p.problem);
	}
}

void listing_reader::feed(std::string_view text)
{
	while (!text.empty()) {
		const auto nl = text.find('\n');
		const std::string_view part = text.substr(0, nl);
		text.remove_prefix(nl == text.npos ? text.size() : nl + 1);
		// A line split across feed calls builds up in partial_. Past max_line, the buffer is freed
		// and the rest of the line is skipped. The report uses lineno_+1 because this line has not
		// been counted yet.
		if (!overlong_ && partial_.size() + part.size() > max_line) {
			overlong_ = true;
			hopeless_ = hopeless_ || records_ == 0;
			partial_.clear();
			partial_.shrink_to_fit();
			problem(lineno_ + 1, "line longer than any checksum file holds");
		}
		if (nl == std::string_view::npos) {
			if (!overlong_)
				partial_.append(part);
			return;
		}
		// The end of a skipped line only counts it; it is never parsed.
		if (overlong_) {
			lineno_++;
			overlong_ = false;
		} else if (partial_.empty()) {
			line(part);
		} else {
			partial_.append(part);
			line(partial_);
			partial_.clear();
		}
	}
}

void listing_reader::finish()
{
	// cut_off is computed before the problems that finish() itself reports, so an unfinished last
	// line or a missing trailer does not spoil it.
	cut_off_ = trailer_ == 0 && problems_ == 0;
	if (overlong_ || !partial_.empty()) {
		// An unfinished line is still read, and said to be unfinished.
		if (!overlong_)
			line(partial_);
		else
			lineno_++;
		partial_.clear();
		overlong_ = false;
		unfinished_ = true;
		problem(lineno_, "last line has no line feed");
	}
	if (trailer_ == 0)
		problem(lineno_ + 1, "no trailer line: the checksum file is incomplete");
}

listing parse_listing(std::string_view text)
{
	listing l;
	// The callback reaches the listing through ctx and copies each message into a std::string.
	listing_reader r(
		l.entries, l.names, &l.lines,
		[](void *ctx, std::uint64_t line, const char *what) {
			static_cast<listing *>(ctx)->problems.push_back({line, what});
		},
		&l);
	r.feed(text);
	r.finish();
	return l;
}
