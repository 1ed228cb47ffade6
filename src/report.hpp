// What the checker's reports are made of, apart from any I/O: which part of
// a tree a file falls in when a run checks one part of several, and JSON
// text for reports a program reads.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

// Part n of m (1 <= n <= m <= 1000) of the files of a tree. A file's part is
// (CRC-32 of its name as its checksum file records it) % m + 1: it stays
// the same when other files come and go or the tree moves, and on every
// machine.
struct part {
	unsigned n = 0, m = 0; // 0 of 0: no part asked for, every file
	bool all() const { return m == 0; }
	bool holds(std::string_view name) const;
};

// "N/M", or "today/M" for the part the date picks (days since 1970-01-01 in
// UTC, modulo M, plus 1: a daily run goes through all M parts in M days).
// False where the text is not one of these.
bool parse_part(std::string_view text, std::time_t now, part &p);

// A name (name followed by more) as a JSON value: a string where the bytes
// are valid UTF-8, else {"bytes":"BASE64"}, so that no name is lost and no
// output is invalid.
void append_json_name(std::string &out, std::string_view name, std::string_view more = {});
// Text the program wrote itself (always valid UTF-8) as a JSON string.
void append_json_string(std::string &out, std::string_view text);
// A time in nanoseconds since 1970 as an RFC 3339 string in UTC, with
// nanoseconds: "2026-12-13T09:10:11.000000123Z".
void append_json_time(std::string &out, std::int64_t ns);
