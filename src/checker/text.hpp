// Text for the checker's messages: printf into a std::string.
#pragma once

#include <cstdarg>
#include <string>

// What printf would print, as a string of any length.
std::string printf_string(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string vprintf_string(const char *fmt, va_list ap) __attribute__((format(printf, 1, 0)));
