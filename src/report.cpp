#include "report.hpp"

#include "crc32.hpp"

#include <charconv>
#include <cstdio>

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

bool valid_utf8(std::string_view s)
{
	const auto *p = reinterpret_cast<const unsigned char *>(s.data());
	for (std::size_t i = 0, n = s.size(); i < n;) {
		const std::size_t len = utf8_length(p + i, n - i);
		if (!len)
			return false;
		i += len;
	}
	return true;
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

void append_json_string(std::string &out, std::string_view text)
{
	out += '"';
	for (const char ch : text) {
		const auto c = static_cast<unsigned char>(ch);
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
		default:
			if (c < 0x20 || c == 0x7F) {
				char u[8];
				std::snprintf(u, sizeof u, "\\u%04x", c);
				out += u;
			} else
				out += ch;
		}
	}
	out += '"';
}

void append_json_name(std::string &out, std::string_view name)
{
	if (valid_utf8(name))
		return append_json_string(out, name);
	out += "{\"bytes\":\"";
	base64(out, name);
	out += "\"}";
}

void append_json_time(std::string &out, std::int64_t ns)
{
	std::int64_t secs = ns / 1000000000, frac = ns % 1000000000;
	if (frac < 0)
		secs--, frac += 1000000000;
	const auto t = static_cast<std::time_t>(secs);
	std::tm tm{};
	char buf[64];
	if (!gmtime_r(&t, &tm) || tm.tm_year + 1900 < 0 || tm.tm_year + 1900 > 9999) {
		out += "null";
		return;
	}
	std::snprintf(buf, sizeof buf, "\"%04d-%02d-%02dT%02d:%02d:%02d.%09dZ\"", tm.tm_year + 1900, tm.tm_mon + 1,
		      tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(frac));
	out += buf;
}
