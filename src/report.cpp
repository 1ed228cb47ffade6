#include "report.hpp"

#include "crc32.hpp"

#include <charconv>

bool part::holds(std::string_view name) const
{
	if (all())
		return true;
	const auto *p = reinterpret_cast<const unsigned char *>(name.data());
	const std::uint32_t crc = crc32_update()(0xFFFFFFFF, p, name.size()) ^ 0xFFFFFFFF;
	return crc % m + 1 == n;
}

namespace {

bool number(std::string_view s, unsigned &v)
{
	if (s.empty() || s.size() > 4)
		return false;
	const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
	return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

} // namespace

bool parse_part(std::string_view text, std::time_t now, part &p)
{
	const auto slash = text.find('/');
	if (slash == std::string_view::npos)
		return false;
	const std::string_view left = text.substr(0, slash);
	unsigned n = 0, m = 0;
	if (!number(text.substr(slash + 1), m) || m < 1 || m > 1000)
		return false;
	if (left == "today") {
		// Days since 1970-01-01 in UTC, rounded down, also before it.
		const std::int64_t days = (now >= 0 ? now : now - 86399) / 86400;
		n = static_cast<unsigned>(((days % m) + m) % m) + 1;
	} else if (!number(left, n) || n < 1 || n > m)
		return false;
	p = {n, m};
	return true;
}

namespace {

// The length of the UTF-8 sequence at p (at most n bytes), or 0 where it is
// not one: overlong forms, surrogates and code points above U+10FFFF
// included.
std::size_t utf8_length(const unsigned char *p, std::size_t n)
{
	const unsigned c = p[0];
	std::size_t len;
	std::uint32_t cp;
	if (c < 0x80)
		return 1;
	if (c >= 0xC2 && c <= 0xDF)
		len = 2, cp = c & 0x1F;
	else if (c >= 0xE0 && c <= 0xEF)
		len = 3, cp = c & 0x0F;
	else if (c >= 0xF0 && c <= 0xF4)
		len = 4, cp = c & 0x07;
	else
		return 0;
	if (n < len)
		return 0;
	for (std::size_t i = 1; i < len; i++) {
		if ((p[i] & 0xC0) != 0x80)
			return 0;
		cp = cp << 6 | (p[i] & 0x3F);
	}
	if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
		return 0;
	return len;
}

void base64(std::string &out, std::string_view s)
{
	static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
	const auto *p = reinterpret_cast<const unsigned char *>(s.data());
	std::size_t i = 0;
	for (; i + 3 <= s.size(); i += 3) {
		const std::uint32_t v = std::uint32_t{p[i]} << 16 | std::uint32_t{p[i + 1]} << 8 | p[i + 2];
		out += digits[v >> 18];
		out += digits[(v >> 12) & 63];
		out += digits[(v >> 6) & 63];
		out += digits[v & 63];
	}
	if (const std::size_t rest = s.size() - i) {
		const std::uint32_t v = std::uint32_t{p[i]} << 16 | (rest == 2 ? std::uint32_t{p[i + 1]} << 8 : 0);
		out += digits[v >> 18];
		out += digits[(v >> 12) & 63];
		out += rest == 2 ? digits[(v >> 6) & 63] : '=';
		out += '=';
	}
}

} // namespace

namespace {

// What a byte needs in a JSON string: 0 nothing, 1 an escape, 2 a look at
// whether it starts valid UTF-8.
constexpr auto byte_class = [] {
	struct table {
		unsigned char c[256];
	} t{};
	for (unsigned i = 0; i < 256; i++)
		t.c[i] = i >= 0x80 ? 2 : i < 0x20 || i == 0x7F || i == '"' || i == '\\' ? 1 : 0;
	return t;
}();

void escape(std::string &out, unsigned char c)
{
	switch (c) {
	case '"':
		out += "\\\"";
		break;
	case '\\':
		out += "\\\\";
		break;
	case '\n':
		out += "\\n";
		break;
	case '\r':
		out += "\\r";
		break;
	case '\t':
		out += "\\t";
		break;
	default: {
		static const char hex[] = "0123456789abcdef";
		const char u[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
		out.append(u, sizeof u);
	}
	}
}

// Appends the bytes of text with escapes where JSON needs them; false
// (and out as it was) where they are not valid UTF-8.
bool append_escaped(std::string &out, std::string_view text)
{
	const auto *p = reinterpret_cast<const unsigned char *>(text.data());
	const std::size_t n = text.size(), was = out.size();
	std::size_t plain = 0; // bytes from here on go as they are, in one append
	for (std::size_t i = 0; i < n;) {
		const unsigned k = byte_class.c[p[i]];
		if (k == 0) {
			i++;
			continue;
		}
		if (k == 2) {
			const std::size_t len = utf8_length(p + i, n - i);
			if (!len) {
				out.resize(was);
				return false;
			}
			i += len;
			continue;
		}
		out.append(text, plain, i - plain);
		escape(out, p[i]);
		plain = ++i;
	}
	out.append(text, plain, n - plain);
	return true;
}

} // namespace

void append_json_string(std::string &out, std::string_view text)
{
	out += '"';
	if (!append_escaped(out, text)) {
		// Text of the program's own is UTF-8; what is not, byte by byte.
		for (const char c : text) {
			if (byte_class.c[static_cast<unsigned char>(c)])
				escape(out, static_cast<unsigned char>(c));
			else
				out += c;
		}
	}
	out += '"';
}

void append_json_name(std::string &out, std::string_view name, std::string_view more)
{
	const std::size_t was = out.size();
	out += '"';
	if (append_escaped(out, name) && append_escaped(out, more)) {
		out += '"';
		return;
	}
	out.resize(was);
	out += "{\"bytes\":\"";
	if (more.empty())
		base64(out, name);
	else
		base64(out, std::string(name).append(more));
	out += "\"}";
}

namespace {

// Digits of v, zero-filled to width.
void digits(char *at, unsigned v, int width)
{
	for (int i = width - 1; i >= 0; i--, v /= 10)
		at[i] = static_cast<char>('0' + v % 10);
}

} // namespace

void append_json_time(std::string &out, std::int64_t ns)
{
	// Whole seconds and nanoseconds, rounded down also before 1970.
	std::int64_t secs = ns / 1000000000, frac = ns % 1000000000;
	if (frac < 0)
		secs--, frac += 1000000000;
	std::int64_t days = secs / 86400, rest = secs % 86400;
	if (rest < 0)
		days--, rest += 86400;
	// The civil date of a day number (Howard Hinnant's days-to-civil, for
	// the proleptic Gregorian calendar): eras of 400 years from 0000-03-01.
	const std::int64_t z = days + 719468;
	const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
	const auto doe = static_cast<unsigned>(z - era * 146097);
	const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
	const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
	const unsigned mp = (5 * doy + 2) / 153;
	const unsigned day = doy - (153 * mp + 2) / 5 + 1, month = mp < 10 ? mp + 3 : mp - 9;
	const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2);
	if (year < 0 || year > 9999) {
		out += "null";
		return;
	}
	char b[] = "\"YYYY-MM-DDTHH:MM:SS.NNNNNNNNNZ\"";
	digits(b + 1, static_cast<unsigned>(year), 4);
	digits(b + 6, month, 2);
	digits(b + 9, day, 2);
	digits(b + 12, static_cast<unsigned>(rest / 3600), 2);
	digits(b + 15, static_cast<unsigned>(rest / 60 % 60), 2);
	digits(b + 18, static_cast<unsigned>(rest % 60), 2);
	digits(b + 21, static_cast<unsigned>(frac), 9);
	out.append(b, sizeof b - 1);
}
