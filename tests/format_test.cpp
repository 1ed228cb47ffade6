// The checksum-file format without a file system: what is printed parses
// back to the same record, damaged lines are named, totals wrap, and a new
// file's text written through a buffer is what the writer prints.
#include "format.hpp"
#include "update.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

std::string printed(const record &r, const char *name)
{
	char *buf = nullptr;
	std::size_t len = 0;
	std::FILE *f = open_memstream(&buf, &len);
	print_record(f, r, name);
	std::fclose(f);
	std::string s(buf, len);
	std::free(buf);
	return s;
}

std::string printed(const totals &t)
{
	char *buf = nullptr;
	std::size_t len = 0;
	std::FILE *f = open_memstream(&buf, &len);
	print_trailer(f, t);
	std::fclose(f);
	std::string s(buf, len);
	std::free(buf);
	return s;
}

// Records as the writer prints them parse back unchanged, names with spaces
// and at the limits of each field included.
TEST(format, round_trip)
{
	struct {
		record r;
		const char *name;
		const char *line;
	} cases[] = {
		{{3421780262u, 9, 10, 206}, "a.bin", "3421780262 9 a.bin 10 206\n"},
		{{0, 0, 0, 2767}, "e", "0 0 e 0 2767\n"},
		{{1, 1804289384, -686388532, 0}, "huge", "1 1804289384 huge -686388532 0\n"},
		{{4294967295u, 2147483647, -343194266, 1020}, " two  spaces ", "4294967295 2147483647  two  spaces  -343194266 1020\n"},
		{{7, 5, 6, 270}, "-", "7 5 - 6 270\n"},
		{{7, 5, 6, 270}, "1 2 3 4", "7 5 1 2 3 4 6 270\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		const std::string line = printed(c.r, c.name);
		EXPECT_EQ(line, c.line);
		for (const std::string &l : {line.substr(0, line.size() - 1), line.substr(0, line.size() - 1) + "\r"}) {
			const parsed_line p = parse_line(l);
			ASSERT_EQ(p.kind, parsed_line::rec);
			EXPECT_EQ(p.problem, nullptr);
			EXPECT_EQ(p.name, c.name);
			EXPECT_EQ(p.r.crc, c.r.crc);
			EXPECT_EQ(p.r.size, c.r.size);
			EXPECT_EQ(p.r.key, c.r.key);
			EXPECT_EQ(p.r.sum, c.r.sum);
		}
	}
	totals t;
	t.sizes = 4294967295u;
	t.keys = 2147483648u;
	t.sums = 2767;
	const std::string line = printed(t);
	EXPECT_EQ(line, "#Veruvezav 4294967295 -2147483648 2767\n");
	const parsed_line p = parse_line(line.substr(0, line.size() - 1));
	ASSERT_EQ(p.kind, parsed_line::trailer);
	EXPECT_TRUE(p.t.same_sums(t));
}

// Totals wrap modulo 2^32 and print the key and sum totals signed.
TEST(format, totals_wrap)
{
	struct {
		std::vector<record> recs;
		const char *trailer;
	} cases[] = {
		{{}, "#Veruvezav 0 0 0\n"},
		{{{0, 0, 0, 2767}, {0, 0, 0, 2767}, {0, 0, 0, 2767}}, "#Veruvezav 0 0 8301\n"},
		// The largest accepted size: its key is past 2^31 and prints negative.
		{{{0, 2147483647, -343194266, 0}}, "#Veruvezav 2147483647 -343194266 0\n"},
		// Three of them: the sizes pass 2^32, the keys pass it twice.
		{{{0, 2147483647, -343194266, 0}, {0, 2147483647, -343194266, 0}, {0, 2147483647, -343194266, 1}},
		 "#Veruvezav 2147483645 -1029582798 1\n"},
		// Two keys below 2^31 whose total is not.
		{{{0, 1804289383, 1804289383, 0}, {0, 1804289383, 1804289383, 0}}, "#Veruvezav 3608578766 -686388530 0\n"},
	};
	for (const auto &c : cases) {
		totals t;
		for (const auto &r : c.recs)
			t.add(r);
		EXPECT_EQ(printed(t), c.trailer);
		EXPECT_EQ(t.files, c.recs.size());
	}
}

// Lines that are not what the writer prints, each with the reason given.
TEST(format, damaged_lines)
{
	struct {
		const char *line;
		const char *problem;
	} cases[] = {
		{"", "not a record line"},
		{"garbage", "not a record line"},
		{"1 2 name 3", "not a record line"},
		{"1 2 3 4", "not a record line"}, // no name at all
		{"1 9  10 206", "record with an empty name"},
		{"01 9 a 10 206", "not a record line"},	  // leading zero
		{"+1 9 a 10 206", "not a record line"},	  // plus sign
		{"-1 9 a 10 206", "not a record line"},	  // CRC is unsigned
		{"4294967296 9 a 10 206", "not a record line"}, // CRC too large
		{"1 9 a 10 -0", "not a record line"},
		{"1 9 a 2147483648 206", "not a record line"}, // key out of 32-bit range
		{"1 9 a 10 206 ", "not a record line"},	// trailing space
		{"1 9 a 10 0x10", "not a record line"},
		{"1 9\ta 10 206", "not a record line"},
		{"1 0 e 0 2767x", "not a record line"},
		{"5 0 e 0 2767", "empty file with values other than 0 0 ... 0 2767"},
		{"0 0 e 1 2767", "empty file with values other than 0 0 ... 0 2767"},
		{"0 0 e 0 0", "empty file with values other than 0 0 ... 0 2767"},
		{"1 2147483648 a -1 0", "size of 2 GiB or more, which is never recorded"},
		{"1 9 a 11 206", "sample key does not match the size"},
		{"1 9 a 10 1021", "sample sum out of range"},
		{"1 9 a 10 -1", "sample sum out of range"},
		{"#Veruvezav 1 2", "malformed trailer line"},
		{"#Veruvezav 1 2 3 4", "malformed trailer line"},
		{"#Veruvezav -1 0 0", "malformed trailer line"},
	};
	for (const auto &c : cases) {
		const parsed_line p = parse_line(c.line);
		ASSERT_NE(p.problem, nullptr) << '"' << c.line << '"';
		EXPECT_STREQ(p.problem, c.problem) << '"' << c.line << '"';
	}
}

// A whole file: records parse, every problem is named with its line, and a
// file without a correct trailer is never intact.
TEST(format, listings)
{
	struct {
		const char *text;
		std::size_t entries;
		std::vector<std::pair<std::uint32_t, std::string>> problems;
	} cases[] = {
		{"3421780262 9 a.bin 10 206\n0 0 e 0 2767\n#Veruvezav 9 10 2973\n", 2, {}},
		{"#Veruvezav 0 0 0\n", 0, {}},
		{"3421780262 9 a.bin 10 206\r\n#Veruvezav 9 10 206\r\n", 1, {}},
		{"", 0, {{1, "no trailer line: the checksum file is incomplete"}}},
		{"3421780262 9 a.bin 10 206\n", 1, {{2, "no trailer line: the checksum file is incomplete"}}},
		{"3421780262 9 a.bin 10 206\n#Veruvezav 9 10 206", 1, {{2, "last line has no line feed"}}},
		{"3421780262 9 a.bin 10 206\n#Veruvezav 9 10 207\n", 1, {{2, "trailer totals do not match the records"}}},
		{"3421780262 9 a.bin 10 206\n#Veruvezav 9 11 206\n", 1, {{2, "trailer totals do not match the records"}}},
		{"3421780262 9 a.bin 10 206\n#Veruvezav 10 10 206\n", 1, {{2, "trailer totals do not match the records"}}},
		{"#Veruvezav 0 0 0\n0 0 e 0 2767\n#Veruvezav 0 0 2767\n", 1, {{2, "line after the trailer line"}}},
		{"x\n0 0 e 0 2767\n1 9 a 11 206\n#Veruvezav 9 11 2973\n", 2,
		 {{1, "not a record line"}, {3, "sample key does not match the size"}}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		const listing l = parse_listing(c.text);
		EXPECT_EQ(l.entries.size(), c.entries);
		ASSERT_EQ(l.problems.size(), c.problems.size());
		for (std::size_t i = 0; i < c.problems.size(); i++) {
			EXPECT_EQ(l.problems[i].line, c.problems[i].first);
			EXPECT_EQ(l.problems[i].what, c.problems[i].second);
		}
	}
}

// A line too long to be a record is skipped as one line: those after it
// keep their numbers, however the text comes in, and so does an overlong
// last line without its line feed.
TEST(format, line_numbers_after_an_overlong_line)
{
	using found = std::vector<std::pair<std::uint64_t, std::string>>;
	const std::string overlong(max_line + 1, 'x');
	const std::string text = "garbage\n" + overlong + "\n3421780262 9 a 10 206\nx\n#Veruvezav 9 10 206\n";
	for (const std::size_t chunk : {text.size(), std::size_t{4096}, std::size_t{1}}) {
		SCOPED_TRACE(chunk);
		for (const bool cut : {false, true}) {
			const std::string t = cut ? text.substr(0, text.rfind('#')) + overlong : text;
			std::vector<listing::entry> entries;
			name_block names;
			std::vector<std::uint64_t> lines;
			found problems;
			listing_reader r(
				entries, names, &lines,
				[](void *ctx, std::uint64_t line, const char *what) {
					static_cast<found *>(ctx)->emplace_back(line, what);
				},
				&problems);
			for (std::size_t at = 0; at < t.size(); at += chunk)
				r.feed(std::string_view(t).substr(at, chunk));
			r.finish();
			ASSERT_EQ(entries.size(), 1u);
			EXPECT_EQ(lines, std::vector<std::uint64_t>{3});
			EXPECT_STREQ(entries[0].name, "a");
			found want = {{1, "not a record line"}, {2, "line longer than any checksum file holds"}, {4, "not a record line"}};
			if (cut)
				want.insert(want.end(), {{5, "line longer than any checksum file holds"},
							 {5, "last line has no line feed"},
							 {6, "no trailer line: the checksum file is incomplete"}});
			EXPECT_EQ(problems, want);
		}
	}
}

// A new checksum file's text, written through a buffer, is what the writer
// prints, byte for byte: lines across the buffer's edges, names of any bytes
// but NUL, as long as a line holds and longer than the buffer, and the
// trailer. A write that fails is said, with errno.
TEST(record_writer, as_the_writer_prints)
{
	std::vector<std::pair<record, std::string>> records;
	for (std::uint32_t i = 0; i < 5000; i++) {
		std::string name(1 + i % 97, '\0');
		for (std::size_t k = 0; k < name.size(); k++)
			name[k] = static_cast<char>(1 + (i + k * 53) % 255);
		records.push_back({record{i * 2654435761u, i, -static_cast<std::int32_t>(i), static_cast<std::int32_t>(i % 1021)},
				   name});
		if (i == 1000 || i == 1001)
			records.push_back({record{4294967295u, 2147483647u, INT32_MIN, INT32_MAX}, std::string(4095, 'N')});
		if (i == 3000)
			records.push_back({record{1, 2, 3, 4}, std::string(70000, 'B')}); // longer than the buffer
	}
	std::string want;
	totals t;
	for (const auto &[r, name] : records) {
		want += printed(r, name.c_str());
		t.add(r);
	}
	want += printed(t);

	const int fd = memfd_create("record_writer", MFD_CLOEXEC);
	ASSERT_GE(fd, 0);
	record_writer w(fd);
	for (const auto &[r, name] : records)
		w.add(r, name.c_str());
	ASSERT_TRUE(w.finish());
	std::string got(want.size() + 1, '\0');
	got.resize(static_cast<std::size_t>(pread(fd, got.data(), got.size(), 0)));
	(void)close(fd);
	EXPECT_TRUE(got == want) << got.size() << " bytes written, " << want.size() << " printed";

	const int ro = open("/dev/null", O_RDONLY | O_CLOEXEC);
	ASSERT_GE(ro, 0);
	record_writer bad(ro);
	bad.add(records[0].first, records[0].second.c_str());
	errno = 0;
	EXPECT_FALSE(bad.finish());
	EXPECT_EQ(errno, EBADF);
	(void)close(ro);
}

} // namespace
