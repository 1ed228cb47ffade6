// The checksum file: record and trailer lines, printing and parsing, the
// values of an empty file, and the run totals.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

// The five values of a record line, but the name.
struct record {
	std::uint32_t crc = 0;
	std::uint32_t size = 0;
	std::int32_t key = 0; // sample key, printed signed
	std::int32_t sum = 0; // sample sum, printed signed
};

// A file whose status reports size 0 is never read; it is recorded with CRC 0,
// key 0 and sum 2767 (0xACF), as empty files always have been.
constexpr record empty_record{0, 0, 0, 2767};

constexpr char trailer_tag[] = "#Veruvezav";

// Run totals, each modulo 2^32.
struct totals {
	std::uint32_t files = 0;
	std::uint32_t sizes = 0;
	std::uint32_t keys = 0;
	std::uint32_t sums = 0;
	void add(const record &r);
	// Compares what a trailer line holds: sizes, keys and sums.
	bool same_sums(const totals &o) const;
};

// One formatted write each; the result is that of fprintf.
int print_record(std::FILE *f, const record &r, const char *name);
int print_trailer(std::FILE *f, const totals &t);

// What a line (without its line feed) holds.
struct parsed_line {
	enum kind_t { bad, rec, trailer } kind = bad;
	record r;		// kind rec
	std::string_view name;	// kind rec: everything between size and key
	totals t;		// kind trailer: sizes, keys, sums
	const char *problem = nullptr; // kind bad, or a rec the writer cannot have written
};
parsed_line parse_line(std::string_view line);

// Why the writer cannot have written this record, or nullptr if it can.
const char *impossible(const record &r);

// A whole checksum file, parsed.
struct listing {
	struct entry {
		record r;
		std::string name;
		std::uint32_t line;
	};
	struct problem {
		std::uint32_t line;
		std::string what;
	};
	std::vector<entry> entries;   // every record that parses, in file order
	std::vector<problem> problems; // in line order; empty for an intact file
};
listing parse_listing(std::string_view text);
