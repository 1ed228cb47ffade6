// The checksum file: record and trailer lines, printing and parsing, the
// values of an empty file, and the run totals.
#pragma once

#include "name_store.hpp"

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
// The same lines into buf, of n bytes, as snprintf puts them: the line's
// length is returned, whether it fitted or not.
int format_record(char *buf, std::size_t n, const record &r, const char *name);
int format_trailer(char *buf, std::size_t n, const totals &t);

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

// The longest line the writer can print: the five fields around the longest
// name the system opens (PATH_MAX - 1 bytes), and a carriage return. A longer
// line is damage, whatever it holds.
constexpr std::size_t max_line = 10 + 1 + 10 + 1 + 4095 + 1 + 11 + 1 + 11 + 1;

// A whole checksum file, parsed.
struct listing {
	struct entry {
		record r;
		const char *name; // in a name_block: its names are kept once, in little room
	};
	struct problem {
		std::uint64_t line;
		std::string what;
	};
	std::vector<entry> entries;   // every record that parses, in file order
	name_block names;	       // their names
	std::vector<std::uint64_t> lines; // the line of each entry
	std::vector<problem> problems; // in line order; empty for an intact file
};

// Reads a checksum file as it comes, in pieces of any size: records go into
// a listing, problems to a callback as they are found, so memory grows with
// the records alone, never with the length of a line or the number of
// problems.
class listing_reader {
public:
	using report = void (*)(void *ctx, std::uint64_t line, const char *what);
	// Each record's name goes to `names`, and its line number to `lines`
	// where given.
	listing_reader(std::vector<listing::entry> &entries, name_block &names, std::vector<std::uint64_t> *lines,
		       report r, void *ctx)
		: entries_(entries), names_(names), lines_(lines), report_(r), ctx_(ctx)
	{
	}
	void feed(std::string_view text);
	// End of input: an unfinished last line and a missing trailer line are
	// reported here.
	void finish();

	std::uint64_t problems() const { return problems_; }
	// After finish: the file is as a writer run that stopped leaves it, and
	// nothing else is wrong with it: no trailer line, every complete line a
	// sound record, the last line possibly without its line feed.
	bool cut_off() const { return cut_off_; }
	// After finish: the last line had no line feed; if it parsed as a
	// record, that record is the last entry, from line unfinished_line().
	bool unfinished() const { return unfinished_; }
	std::uint64_t unfinished_line() const { return lineno_; }
	// Plainly no checksum file, whatever follows: its first line is no
	// record (nor the trailer line), or a line too long for one came before
	// any record. A reader of such a file may stop here.
	bool hopeless() const { return hopeless_; }

private:
	void line(std::string_view s);
	void problem(std::uint64_t line, const char *what);

	std::vector<listing::entry> &entries_;
	name_block &names_;
	std::vector<std::uint64_t> *lines_;
	report report_;
	void *ctx_;
	totals sum_;
	std::uint64_t lineno_ = 0, trailer_ = 0, problems_ = 0;
	std::string partial_;	  // the start of a line not yet ended
	bool overlong_ = false;	  // the line being read is too long: skipped to its end
	bool after_reported_ = false;
	bool unfinished_ = false; // the last line had no line feed
	bool cut_off_ = false;
	bool hopeless_ = false;
	std::uint64_t records_ = 0;
};

// A whole checksum file in memory, parsed.
listing parse_listing(std::string_view text);
