// The pieces reports are made of: the part a name falls in, the --part
// argument, and JSON text for names and times.
#include "report.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <ctime>
#include <random>

namespace {

TEST(part, falls_by_the_crc_of_the_name)
{
	// CRC-32 of "123456789" is 3421780262: part 3421780262 % 7 + 1 = 6 of 7.
	for (unsigned n = 1; n <= 7; n++)
		EXPECT_EQ((part{n, 7}.holds("123456789")), n == 6) << n;
	EXPECT_TRUE((part{263, 1000}.holds("123456789")));
	EXPECT_TRUE(part{}.holds("anything"));
	// Every name falls in exactly one part.
	for (const char *name : {"", "a", "dir/photo.jpg", "./x", "\xff\xfe"}) {
		int in = 0;
		for (unsigned n = 1; n <= 13; n++)
			in += part{n, 13}.holds(name);
		EXPECT_EQ(in, 1) << name;
	}
}

TEST(part, argument)
{
	const std::time_t noon = 1797152400 + 3 * 3600; // 2026-12-13 12:00 UTC: day 20800
	struct row {
		const char *text;
		bool ok;
		unsigned n, m;
	} rows[] = {
		{"1/1", true, 1, 1},	   {"3/7", true, 3, 7},	      {"1000/1000", true, 1000, 1000},
		{"today/7", true, 4, 7},   {"today/1", true, 1, 1},   {"today/1000", true, 801, 1000},
		{"0/7", false, 0, 0},	   {"8/7", false, 0, 0},      {"1/0", false, 0, 0},
		{"1/1001", false, 0, 0},   {"3", false, 0, 0},	      {"3/7/", false, 0, 0},
		{"-1/7", false, 0, 0},	   {" 3/7", false, 0, 0},     {"3/7x", false, 0, 0},
		{"yesterday/7", false, 0, 0}, {"/7", false, 0, 0},   {"3/", false, 0, 0},
	};
	for (const auto &r : rows) {
		part p;
		ASSERT_EQ(parse_part(r.text, noon, p), r.ok) << r.text;
		if (r.ok) {
			EXPECT_EQ(p.n, r.n) << r.text;
			EXPECT_EQ(p.m, r.m) << r.text;
		}
	}
	// The next day the next part, round to the first after the last; the
	// part changes at midnight UTC, not before.
	part a, b, c;
	ASSERT_TRUE(parse_part("today/7", noon + 86400, a));
	ASSERT_TRUE(parse_part("today/7", noon + 6 * 86400, b));
	ASSERT_TRUE(parse_part("today/7", noon + 12 * 3600 - 1, c));
	EXPECT_EQ(a.n, 5u);
	EXPECT_EQ(b.n, 3u);
	EXPECT_EQ(c.n, 4u);
}

TEST(json, names_and_times)
{
	struct row {
		std::string name, json;
	} rows[] = {
		{"plain.txt", "\"plain.txt\""},
		{"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb7", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb7\""},
		{"quote\" back\\slash", "\"quote\\\" back\\\\slash\""},
		{"tab\tline\nCR\r\x01\x7f", "\"tab\\tline\\nCR\\r\\u0001\\u007f\""},
		{"\xff\xfe" "ab", "{\"bytes\":\"//5hYg==\"}"},
		{"a\x80", "{\"bytes\":\"YYA=\"}"},
		{"\xc0\xaf", "{\"bytes\":\"wK8=\"}"},	       // overlong '/'
		{"\xed\xa0\x80", "{\"bytes\":\"7aCA\"}"},      // a surrogate
		{"\xe2\x82", "{\"bytes\":\"4oI=\"}"},	       // cut short
		{std::string("nul\0x", 5), "\"nul\\u0000x\""},
	};
	for (const auto &r : rows) {
		std::string out;
		append_json_name(out, r.name);
		EXPECT_EQ(out, r.json) << r.name;
	}
	std::string t;
	append_json_time(t, std::int64_t{1797152400} * 1000000000 + 123);
	EXPECT_EQ(t, "\"2026-12-13T09:00:00.000000123Z\"");
	t.clear();
	append_json_time(t, -1);
	EXPECT_EQ(t, "\"1969-12-31T23:59:59.999999999Z\"");
	// The calendar against the C library's, over the times nanoseconds in
	// 64 bits can hold (1677 to 2262), leap days and the year 2000 among
	// them; where time_t has 32 bits (armhf), over what it holds.
	std::mt19937_64 g(7);
	const std::int64_t span = sizeof(std::time_t) < 8 ? INT32_MAX : 9200000000;
	std::uniform_int_distribution<std::int64_t> secs(-span, span);
	for (int i = 0; i < 20000; i++) {
		const std::int64_t s = i < 4 ? std::int64_t{951782400} + (i - 2) * 86400 : secs(g); // about 2000-02-29
		const auto tt = static_cast<std::time_t>(s);
		std::tm tm{};
		ASSERT_TRUE(gmtime_r(&tt, &tm));
		char want[64];
		std::strftime(want, sizeof want, "\"%Y-%m-%dT%H:%M:%S.000000042Z\"", &tm);
		t.clear();
		append_json_time(t, s * 1000000000 + 42);
		ASSERT_EQ(t, want) << s;
	}
}

} // namespace
