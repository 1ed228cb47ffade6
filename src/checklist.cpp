// The parts of checking every room shares.
#include "checklist.hpp"

#include <sys/stat.h>
#include <unistd.h>

checklist::~checklist()
{
	if (dirfd >= 0)
		(void)close(dirfd);
}

file_time time_of(const struct stat &st)
{
	return static_cast<file_time>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

file_time modified_time(int fd)
{
	struct stat st;
	return fstat(fd, &st) == 0 ? time_of(st) : no_time;
}
