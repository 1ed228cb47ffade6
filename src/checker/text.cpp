// Text for the checker's messages.
#include "checker/text.hpp"

#include <algorithm>
#include <cstdio>

std::string vprintf_string(const char *fmt, va_list ap)
{
	va_list again;
	va_copy(again, ap);
	char buf[512];
	const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
	std::string s(buf, n < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1));
	if (n >= static_cast<int>(sizeof buf)) { // a long name: again, to size
		s.resize(static_cast<std::size_t>(n));
		std::vsnprintf(s.data(), s.size() + 1, fmt, again);
	}
	va_end(again);
	return s;
}

std::string printf_string(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	std::string s = vprintf_string(fmt, ap);
	va_end(ap);
	return s;
}
