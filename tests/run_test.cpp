// A run over many checksum files: each handed to the sink once, in order,
// on the caller's thread, with its directory listed once, whatever the
// number of readers and however the loading goes (some checksum files
// slow to come); a source that fails part of the way through.
#include "check.hpp"
#include "entry_check.hpp"

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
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

namespace {

// Where processes share a run, a read that takes the turn of a rotational
// disk waits while another process holds it, and goes once it is let go;
// each process locks through its own open of the shared file.
TEST(disk_turn, one_at_a_time_among_processes)
{
	const int shared = memfd_create("turns", MFD_CLOEXEC);
	ASSERT_GE(shared, 0);
	auto own = [shared] {
		const std::string path = "/proc/self/fd/" + std::to_string(shared);
		return open(path.c_str(), O_RDWR | O_CLOEXEC);
	};
	struct stat st;
	ASSERT_EQ(stat("/", &st), 0);
	int held[2], go[2];
	ASSERT_EQ(pipe(held), 0);
	ASSERT_EQ(pipe(go), 0);
	const pid_t child = fork();
	ASSERT_GE(child, 0);
	if (child == 0) {
		const int mine = own();
		if (mine < 0)
			_exit(3);
		share_disk_turns(mine);
		char c = 0;
		{
			check_impl::disk_turn turn(st.st_dev);
			if (write(held[1], "h", 1) != 1 || read(go[0], &c, 1) != 1)
				_exit(4);
		}
		_exit(0);
	}
	const int mine = own();
	ASSERT_GE(mine, 0);
	share_disk_turns(mine);
	char c = 0;
	ASSERT_EQ(read(held[0], &c, 1), 1);
	std::atomic<bool> got{false};
	std::thread t([&] {
		check_impl::disk_turn turn(st.st_dev);
		got = true;
	});
	std::this_thread::sleep_for(std::chrono::milliseconds(200));
	EXPECT_FALSE(got) << "took the turn another process holds";
	ASSERT_EQ(write(go[1], "g", 1), 1);
	t.join();
	EXPECT_TRUE(got);
	int status = -1;
	ASSERT_EQ(waitpid(child, &status, 0), child);
	EXPECT_EQ(status, 0);
	share_disk_turns(-1);
	for (int fd : {held[0], held[1], go[0], go[1], mine, shared})
		close(fd);
}

} // namespace
