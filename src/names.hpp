// Name rules: which names the writer leaves out of a checksum file, which
// names leave the checksum file's directory, when a listed name and a
// directory entry are the same file, and how a name is shown.
#pragma once

#include <string>
#include <string_view>

// Where the checksum file conventionally goes.
constexpr char checksum_name[] = "checksum.zura";

// The rules on the name alone: the checksum file's own name, and names ending
// in "~" or ".pat" (case-sensitive). True if the name is left out.
bool skipped_by_name(std::string_view name);

// Says why an argument stays out of the checksum file: 0 keep it, 1 by its
// name, 2 it is a directory (symbolic links followed).
int filter(const char *name);

// True if the name is absolute or has a ".." component.
bool leaves_directory(std::string_view name);

// A path's directory, the part before its last part, and its last part:
// "a/b/c" is "a/b", "a/b/" and "c"; "/c" is the root "/", "/" and "c"; "c",
// without a slash, is ".", "" and "c".
struct path_parts {
	std::string_view dir, prefix, last;
};
path_parts split_path(std::string_view path);

// The name as a directory entry has it: "./a" and "././a" are "a".
std::string_view entry_name(std::string_view name);

// Why a checksum file cannot hold this name (a line feed; a carriage return
// at its end, which a file read with CR LF line ends loses), or nullptr.
const char *unrecordable(std::string_view name);

// The name as it may be shown on a terminal: control bytes (below 0x20, and
// 0x7F) and the backslash become escapes: \\ \t \n \r, and \xHH for the
// others. A name without them comes back unchanged.
std::string shown(std::string_view name);
// The same, appended to out.
void append_shown(std::string &out, std::string_view name);
