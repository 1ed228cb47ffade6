// Every kernel computes right when it is the very first thing a program
// does: each fills the table itself if nothing has yet. This is a program of
// its own so that nothing can touch the table before it: main forks one
// child per kernel before GoogleTest starts; each child checks that the
// table is still empty, runs its kernel once and exits with the verdict,
// and the test reads the verdicts. The reference shares nothing with the
// table. However the binary is run (whole, one test, under an emulator),
// the children run first.
#include "crc32.hpp"
#include "reference.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

enum : int { right = 0, wrong_crc = 1, table_was_filled = 2, no_child = -1 };

struct verdict {
	std::string kernel;
	int status; // as waitpid gives it, or no_child
};

std::vector<verdict> verdicts;

void run_children()
{
	const auto v = noise(3000, 9);
	const std::uint32_t want = bitwise_crc(v.data(), v.size());
	for (const auto &k : crc32_kernels()) {
		if (!k.usable)
			continue;
		const pid_t pid = fork();
		if (pid == 0) {
			if (crc_tab[1] != 0)
				std::_Exit(table_was_filled);
			std::_Exit((k.update(0xFFFFFFFF, v.data(), v.size()) ^ 0xFFFFFFFF) == want ? right : wrong_crc);
		}
		int st = no_child;
		if (pid < 0 || waitpid(pid, &st, 0) != pid)
			st = no_child;
		verdicts.push_back({k.name, st});
	}
}

TEST(crc32, first_call_fills_the_table)
{
	ASSERT_FALSE(verdicts.empty());
	for (const auto &v : verdicts) {
		SCOPED_TRACE(v.kernel);
		ASSERT_NE(v.status, no_child) << "the child could not be started";
		ASSERT_TRUE(WIFEXITED(v.status)) << "the child died of signal " << WTERMSIG(v.status);
		EXPECT_NE(WEXITSTATUS(v.status), table_was_filled) << "the table was filled before the kernel ran";
		EXPECT_EQ(WEXITSTATUS(v.status), right);
	}
}

} // namespace

int main(int argc, char **argv)
{
	run_children();
	::testing::InitGoogleTest(&argc, argv);
	return RUN_ALL_TESTS();
}
