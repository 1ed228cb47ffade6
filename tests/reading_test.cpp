// The checker's pure pieces of reading: the plan of how a file is read
// (with the storage probes faked), the join of a split file's pieces, the
// window that hands outcomes out in order.
#include "ordered_window.hpp"
#include "read_plan.hpp"
#include "split_read.hpp"

#include "crc32.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace check_impl;

std::uint32_t crc_of(const std::string &s)
{
	return crc32_update()(0xFFFFFFFF, reinterpret_cast<const unsigned char *>(s.data()), s.size()) ^ 0xFFFFFFFF;
}

// What piece k of pieces of `len` bytes read from a file holding `now`
// (the last piece reads on to its end).
piece_read read_of(const std::string &now, std::size_t k, std::size_t n, std::size_t len)
{
	const std::size_t at = std::min(now.size(), k * len);
	const std::string part = now.substr(at, k + 1 == n ? std::string::npos : len);
	return {crc_of(part), part.size(), 0};
}

// Storage that answers as told, and counts what it is asked.
struct fake_storage final : storage_probes {
	bool hot = false, seeks = false;
	unsigned processors = 4;
	int small = -1;
	mutable int asked_cached = 0, asked_rotational = 0, asked_small = 0;
	bool cached(int, std::uint64_t) const override { return ++asked_cached, hot; }
	bool rotational(dev_t) const override { return ++asked_rotational, seeks; }
	unsigned cpus() const override { return processors; }
	int small_pages(int, std::uint64_t) const override { return ++asked_small, small; }
};

TEST(plan_read, from_the_file_the_options_and_the_storage)
{
	constexpr std::uint32_t KiB = 1024, MiB = 1024 * KiB;
	using enum read_how;
	const auto check = read_for::check, measure = read_for::measure;
	struct row {
		const char *what;
		std::uint32_t size;
		bool regular;
		read_for purpose;
		bool quick, measure_changed;
		unsigned jobs;
		bool hot, seeks;
		unsigned cpus;
		// What is planned, and whether the storage was asked at all.
		read_how how;
		bool cold, one_per_disk;
		unsigned pieces;
		bool mapped_pieces, asked;
	} rows[] = {
		{"empty", 0, true, check, false, false, 8, false, true, 4, empty, false, false, 1, false, false},
		{"empty, measured", 0, true, measure, false, false, 8, false, true, 4, empty, false, false, 1, false, false},
		{"quick", 64 * MiB, true, check, true, false, 8, false, false, 4, window, false, false, 1, false, false},
		{"quick, measured", 100, true, measure, true, false, 8, true, false, 4, stream, false, false, 1, false, false},
		{"a device", 100, false, check, false, false, 8, false, true, 4, device, false, false, 1, false, false},
		{"small: never asks", 100 * KiB, true, check, false, false, 8, false, true, 4, stream, false, false, 1, false,
		 false},
		{"cached", 4 * MiB, true, check, false, false, 8, true, true, 4, mapped, false, false, 1, false, true},
		{"cold on a disk", 4 * MiB, true, check, false, false, 8, false, true, 4, stream, true, true, 1, false, true},
		{"cold, no seeks", 4 * MiB, true, check, false, false, 8, false, false, 4, stream, true, false, 1, false, true},
		{"large, cached", 64 * MiB, true, check, false, false, 8, true, true, 4, split, false, false, 8, true, true},
		{"large, cached, few cpus", 64 * MiB, true, check, false, false, 16, true, false, 2, split, false, false, 4, true,
		 true},
		{"large, cold on a disk", 64 * MiB, true, check, false, false, 8, false, true, 4, stream, true, true, 1, false,
		 true},
		{"large, cold, no seeks", 64 * MiB, true, check, false, false, 16, false, false, 4, split, false, false, 8,
		 false, true},
		{"large, one reader", 64 * MiB, true, check, false, false, 1, true, false, 4, mapped, false, false, 1, false,
		 true},
		{"large, measured", 64 * MiB, true, measure, false, false, 8, true, false, 4, mapped, false, false, 1, false,
		 true},
		{"large, measured if changed", 64 * MiB, true, check, false, true, 8, true, false, 4, mapped, false, false, 1,
		 false, true},
		{"too small for two pieces", 9 * MiB, true, check, false, false, 8, false, false, 4, stream, true, false, 1,
		 false, true},
	};
	for (const auto &r : rows) {
		fake_storage st;
		st.hot = r.hot;
		st.seeks = r.seeks;
		st.processors = r.cpus;
		check_options opt;
		opt.quick = r.quick;
		opt.measure_changed = r.measure_changed;
		opt.jobs = r.jobs;
		opt.split_min = r.size == 9 * MiB ? MiB : opt.split_min; // the last row: split from 1 MiB
		opened f;
		f.size = r.size;
		f.regular = r.regular;
		const read_plan p = plan_read(f, r.purpose, opt, st);
		EXPECT_EQ(p.how, r.how) << r.what;
		EXPECT_EQ(p.cold, r.cold) << r.what;
		EXPECT_EQ(p.one_per_disk, r.one_per_disk) << r.what;
		EXPECT_EQ(p.pieces, r.pieces) << r.what;
		EXPECT_EQ(p.mapped_pieces, r.mapped_pieces) << r.what;
		EXPECT_EQ(st.asked_cached + st.asked_rotational > 0, r.asked) << r.what;
		EXPECT_LE(st.asked_cached, 1) << r.what << ": the page cache is looked up once a file";
	}
}

// A cached file is mapped unless its pages are small: then it is read with
// pread, whole or in pieces. Where that cannot be told it is mapped, as it
// is in large folios; a file too small to map, or cold, is not asked about.
TEST(plan_read, maps_a_cached_file_unless_its_pages_are_small)
{
	constexpr std::uint32_t MiB = 1024 * 1024;
	using enum read_how;
	struct row {
		const char *what;
		std::uint32_t size;
		unsigned jobs;
		bool hot;
		int small;
		read_how how;
		bool mapped_pieces;
		bool asked;
	} rows[] = {
		{"large folios", 4 * MiB, 1, true, 0, mapped, false, true},
		{"small pages", 4 * MiB, 1, true, 1, stream, false, true},
		{"cannot tell", 4 * MiB, 1, true, -1, mapped, false, true},
		{"split, large folios", 64 * MiB, 8, true, 0, split, true, true},
		{"split, small pages", 64 * MiB, 8, true, 1, split, false, true},
		{"split, cannot tell", 64 * MiB, 8, true, -1, split, true, true},
		{"too small to map", static_cast<std::uint32_t>(map_min - 1), 1, true, 1, stream, false, false},
		{"cold", 4 * MiB, 1, false, 1, stream, false, false},
	};
	for (const auto &r : rows) {
		fake_storage st;
		st.hot = r.hot;
		st.small = r.small;
		check_options opt;
		opt.jobs = r.jobs;
		opened f;
		f.size = r.size;
		f.regular = true;
		const read_plan p = plan_read(f, read_for::check, opt, st);
		EXPECT_EQ(p.how, r.how) << r.what;
		EXPECT_EQ(p.mapped_pieces, r.mapped_pieces) << r.what;
		EXPECT_EQ(p.cold, !r.hot) << r.what;
		EXPECT_EQ(st.asked_small > 0, r.asked) << r.what;
	}
}

TEST(join_pieces, follows_the_file_to_where_it_ended)
{
	const std::string ten = "0123456789";
	struct row {
		const char *what;
		std::string now;    // what the file held when the pieces were read
		std::size_t n, len; // pieces, and bytes a piece
		std::string want;   // what the joined CRC covers
	} rows[] = {
		{"one piece", ten, 1, 10, ten},
		{"even pieces", ten, 2, 5, ten},
		{"short last piece", ten, 3, 4, ten},
		{"tiny pieces", ten, 10, 1, ten},
		{"grown: the last piece reads on", ten + "abc", 3, 4, ten + "abc"},
		{"shrunk into the middle piece", "012345", 3, 4, "012345"},
		{"shrunk to a piece's end", "01234567", 3, 4, "01234567"},
		{"shrunk to nothing", "", 3, 4, ""},
	};
	for (const auto &r : rows) {
		std::vector<piece_read> pieces;
		for (std::size_t k = 0; k < r.n; k++)
			pieces.push_back(read_of(r.now, k, r.n, r.len));
		const joined_crc j = join_pieces(pieces, r.len);
		EXPECT_EQ(j.err, 0) << r.what;
		EXPECT_EQ(j.crc, crc_of(r.want)) << r.what;
	}
}

TEST(join_pieces, ignores_what_came_after_a_short_piece)
{
	// The file shrank to 6 bytes while the middle piece was read, then grew
	// again before the last: what the last piece saw is of another file.
	std::vector<piece_read> pieces = {{crc_of("0123"), 4, 0}, {crc_of("45"), 2, 0}, {crc_of("zz"), 2, 0}};
	EXPECT_EQ(join_pieces(pieces, 4).crc, crc_of("012345"));
	// Nor does an error there count.
	pieces[2] = {0, 0, EIO};
	EXPECT_EQ(join_pieces(pieces, 4).err, 0);
}

TEST(join_pieces, the_first_error_wins)
{
	const std::vector<piece_read> pieces = {{crc_of("0123"), 4, 0}, {0, 0, EIO}, {0, 0, ENOMEM}};
	const joined_crc j = join_pieces(pieces, 4);
	EXPECT_EQ(j.err, EIO);
	EXPECT_EQ(j.crc, 0u);
}

TEST(ordered_window, hands_out_in_order_whatever_order_they_come_in)
{
	// Every order of a window's worth of places, many times round the ring.
	ordered_window<std::string> w(8);
	std::mt19937 rng(1);
	std::size_t seq = 0;
	for (int round = 0; round < 50; round++) {
		std::vector<std::size_t> order(w.size());
		for (std::size_t k = 0; k < order.size(); k++)
			order[k] = seq + k;
		std::shuffle(order.begin(), order.end(), rng);
		// No place may be filled in while the one sharing its slot waits.
		ASSERT_EQ(w.limit(), seq + w.size());
		for (std::size_t k : order) {
			ASSERT_LT(k, w.limit());
			EXPECT_EQ(w.next(), seq);
			w.put(k, std::to_string(k));
			// Handed out as soon as the place due is in.
			while (w.ready())
				ASSERT_EQ(w.take(), std::to_string(seq++));
		}
		ASSERT_EQ(seq, (round + 1) * w.size());
		EXPECT_FALSE(w.ready());
	}
}

TEST(ordered_window, several_threads_fill_it_in)
{
	// Readers claim places from a counter and fill them in after a random
	// delay; one thread takes them out: every one comes once, in order.
	constexpr std::size_t total = 20000;
	ordered_window<std::size_t> w(64);
	std::atomic<std::size_t> claim{0};
	std::vector<std::thread> readers;
	for (unsigned t = 0; t < 4; t++)
		readers.emplace_back([&, t] {
			std::mt19937 rng(t);
			for (std::size_t k; (k = claim.fetch_add(1)) < total;) {
				while (k >= w.limit())
					std::this_thread::yield();
				if (rng() % 8 == 0)
					std::this_thread::yield();
				w.put(k, k * 3);
			}
		});
	for (std::size_t seq = 0; seq < total; seq++) {
		while (!w.ready())
			std::this_thread::yield();
		ASSERT_EQ(w.take(), seq * 3);
	}
	for (auto &t : readers)
		t.join();
	EXPECT_FALSE(w.ready());
}

} // namespace
