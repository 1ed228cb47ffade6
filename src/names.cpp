// Name rules, the directory test, and the open-and-size rule.
#include "names.hpp"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool skipped_by_name(std::string_view name)
{
	return name == checksum_name || name.ends_with('~') || name.ends_with(".pat");
}

int filter(const char *name)
{
	if (skipped_by_name(name))
		return 1;
	// Opened as a directory stream would be, following symbolic links; what
	// cannot be opened so goes on to the open proper, which reports it.
	int fd = open(name, O_RDONLY | O_NONBLOCK | O_DIRECTORY | O_CLOEXEC);
	if (fd >= 0) {
		(void)close(fd);
		return 2;
	}
	return 0;
}

int open_for_reading(const char *name)
{
	return open(name, O_RDONLY | O_NONBLOCK);
}

size_result filesize(int fd, std::uint32_t &size)
{
	struct stat st;
	if (fstat(fd, &st) != 0)
		return size_result::no_status;
	if (st.st_size > INT32_MAX) {
		errno = EOVERFLOW;
		return size_result::too_large;
	}
	size = static_cast<std::uint32_t>(st.st_size);
	return size_result::ok;
}
