// The input filter on arbitrary argument bytes: never a crash, the name rules
// read plainly give the same answer, and only directories get code 2.
#include "names.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	// Relative names resolve in a scratch directory holding a directory, a
	// file and a link to each.
	static std::string dir;
	const char *tmp = std::getenv("TMPDIR");
	dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/vdz-fuzz.XXXXXX";
	if (!mkdtemp(dir.data()) || chdir(dir.c_str()) != 0 || mkdir("d", 0755) != 0 || symlink("d", "ld") != 0 ||
	    symlink("f", "lf") != 0)
		std::abort();
	int fd = open("f", O_WRONLY | O_CREAT, 0644);
	if (fd < 0)
		std::abort();
	close(fd);
	std::atexit([] {
		std::error_code ec;
		std::filesystem::remove_all(dir, ec);
	});
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	// An argument is a C string: it ends at the first NUL.
	std::string name(reinterpret_cast<const char *>(data), size);
	name.resize(std::strlen(name.c_str()));

	const bool by_name = name == "checksum.zura" || name.ends_with('~') || name.ends_with(".pat");
	const int code = filter(name.c_str());
	if (by_name) {
		if (code != 1)
			__builtin_trap();
		return 0;
	}
	struct stat st;
	const bool is_dir = stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
	if (code == 1 || (code == 2 && !is_dir) || code < 0 || code > 2)
		__builtin_trap();
	return 0;
}
