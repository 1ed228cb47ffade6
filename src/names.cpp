// Name rules and the directory test.
#include "names.hpp"

#include <fcntl.h>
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

bool leaves_directory(std::string_view name)
{
	if (name.starts_with('/'))
		return true;
	while (!name.empty()) {
		const auto slash = name.find('/');
		if (name.substr(0, slash) == "..")
			return true;
		if (slash == name.npos)
			break;
		name.remove_prefix(slash + 1);
	}
	return false;
}

std::string_view entry_name(std::string_view name)
{
	while (name.size() > 2 && name.starts_with("./"))
		name.remove_prefix(2);
	return name;
}

const char *unrecordable(std::string_view name)
{
	if (name.find('\n') != name.npos)
		return "a name with a line feed cannot be recorded";
	if (name.ends_with('\r'))
		return "a name ending in a carriage return cannot be recorded";
	return nullptr;
}

std::string shown(std::string_view name)
{
	std::string s;
	s.reserve(name.size());
	for (const char c : name) {
		const auto u = static_cast<unsigned char>(c);
		if (u >= 0x20 && u != 0x7F && c != '\\') {
			s += c;
			continue;
		}
		s += '\\';
		switch (c) {
		case '\\': s += '\\'; break;
		case '\t': s += 't'; break;
		case '\n': s += 'n'; break;
		case '\r': s += 'r'; break;
		default:
			s += 'x';
			s += "0123456789abcdef"[u >> 4];
			s += "0123456789abcdef"[u & 15];
		}
	}
	return s;
}
