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
	// A name that is not a directory fails to open with O_DIRECTORY, so success alone marks a
	// directory; the descriptor only serves the test and is closed at once.
	if (fd >= 0) {
		(void)close(fd);
		return 2;
	}
	return 0;
}

path_parts split_path(std::string_view path)
{
	const auto slash = path.rfind('/');
	if (slash == path.npos)
		return {".", {}, path};
	// A slash at index 0 keeps "/" as the directory. A trailing slash gives an empty last part:
	// "a/" is "a", "a/" and "".
	return {path.substr(0, slash ? slash : 1), path.substr(0, slash + 1), path.substr(slash + 1)};
}

bool leaves_directory(std::string_view name)
{
	if (name.starts_with('/'))
		return true;
	while (!name.empty()) {
		const auto slash = name.find('/');
		// With no slash left, substr takes the rest, so the last component is tested too: "a/.."
		// returns true there.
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
	// The size test leaves "./" whole rather than empty; "./." becomes ".".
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

void append_shown(std::string &out, std::string_view name)
{
	std::size_t at = 0;
	for (std::size_t i = 0; i < name.size(); i++) {
		const auto u = static_cast<unsigned char>(name[i]);
		// Bytes from 0x80 up pass unchanged, so UTF-8 names stay readable.
		if (u >= 0x20 && u != 0x7F && u != '\\')
			continue;
		// The plain bytes before this one go at once.
		out.append(name, at, i - at);
		at = i + 1;
		out += '\\';
		switch (u) {
		case '\\': out += '\\'; break;
		case '\t': out += 't'; break;
		case '\n': out += 'n'; break;
		case '\r': out += 'r'; break;
		default:
			out += 'x';
			// 0x1B becomes "\x1b": high nibble, then low nibble, lowercase.
			out += "0123456789abcdef"[u >> 4];
			out += "0123456789abcdef"[u & 15];
		}
	}
	out.append(name, at, name.size() - at);
}

std::string shown(std::string_view name)
{
	std::string s;
	s.reserve(name.size());
	append_shown(s, name);
	return s;
}
