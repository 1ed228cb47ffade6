// A run over many checksum files: each handed to the sink once, in order,
// on the caller's thread, with its directory listed once, whatever the
// number of readers and however the loading goes (some checksum files
// slow to come); a source that fails part of the way through.
#include "check.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

struct numbered final : checklist {
	explicit numbered(std::size_t k) : n(k) {}
	std::size_t n;
	int listed = 0;
protected:
	void list_directory() override { listed++; }
};

struct order_sink final : check_sink {
	std::vector<std::size_t> seen;
	std::thread::id caller = std::this_thread::get_id();
	bool elsewhere = false, listed_once = true;
	void result(checklist &, std::size_t, const outcome &) override {}
	void finished(std::unique_ptr<checklist> b) override
	{
		elsewhere = elsewhere || std::this_thread::get_id() != caller;
		const auto &c = static_cast<const numbered &>(*b);
		listed_once = listed_once && c.listed == 1;
		seen.push_back(c.n);
	}
};

// `count` checklists without records, the `fail_at`-th thrown instead of
// given, every `slow`-th given after a wait.
checklist_source counting(std::size_t &at, std::size_t count, std::size_t fail_at, std::size_t slow)
{
	return [&at, count, fail_at, slow]() -> std::unique_ptr<checklist> {
		if (at == fail_at)
			throw std::runtime_error("source failed");
		if (at == count)
			return nullptr;
		if (slow && at % slow == slow - 1)
			std::this_thread::sleep_for(std::chrono::milliseconds(3));
		return std::make_unique<numbered>(at++);
	};
}

TEST(check_run, every_checksum_file_once_in_order)
{
	for (unsigned jobs : {0u, 1u, 2u, 4u})
		for (std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{1000}})
			for (std::size_t slow : {std::size_t{0}, std::size_t{97}}) {
				SCOPED_TRACE(testing::Message() << "jobs " << jobs << ", " << count << " lists, slow " << slow);
				check_options opt;
				opt.jobs = jobs;
				std::size_t at = 0;
				order_sink sink;
				const checklist_source src = counting(at, count, SIZE_MAX, slow);
				check_run(opt, nullptr, src, sink);
				std::vector<std::size_t> want(count);
				for (std::size_t i = 0; i < count; i++)
					want[i] = i;
				EXPECT_EQ(sink.seen, want);
				EXPECT_FALSE(sink.elsewhere);
				EXPECT_TRUE(sink.listed_once);
			}
}

TEST(check_run, a_failing_source_ends_the_run_after_what_it_gave)
{
	for (unsigned jobs : {0u, 1u, 2u})
		for (std::size_t fail_at : {std::size_t{0}, std::size_t{2}, std::size_t{5}, std::size_t{300}}) {
			SCOPED_TRACE(testing::Message() << "jobs " << jobs << ", failing at " << fail_at);
			check_options opt;
			opt.jobs = jobs;
			std::size_t at = 0;
			order_sink sink;
			const checklist_source src = counting(at, 1000, fail_at, 0);
			EXPECT_THROW(check_run(opt, nullptr, src, sink), std::runtime_error);
			ASSERT_LE(sink.seen.size(), fail_at);
			for (std::size_t i = 0; i < sink.seen.size(); i++)
				EXPECT_EQ(sink.seen[i], i);
		}
}

} // namespace
