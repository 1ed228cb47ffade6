// The checksum-file parser on arbitrary bytes: never a crash, never an
// intact listing without a trailer, and every record it accepts prints back
// to the line it came from.
#include "format.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	const std::string_view text(reinterpret_cast<const char *>(data), size);
	const listing l = parse_listing(text);
	if (l.problems.empty() && text.find("#Veruvezav ") == text.npos)
		__builtin_trap();

	// Each line on its own: an accepted record prints back unchanged.
	std::string_view rest = text;
	while (!rest.empty()) {
		const auto nl = rest.find('\n');
		std::string_view line = rest.substr(0, nl);
		rest.remove_prefix(nl == rest.npos ? rest.size() : nl + 1);
		const parsed_line p = parse_line(line);
		if (p.kind != parsed_line::rec || p.problem)
			continue;
		if (p.name.find('\0') != p.name.npos)
			continue; // a C string cannot carry it; printing stops there
		char *buf = nullptr;
		std::size_t len = 0;
		std::FILE *f = open_memstream(&buf, &len);
		print_record(f, p.r, std::string(p.name).c_str());
		std::fclose(f);
		std::string want(line);
		if (!want.empty() && want.back() == '\r')
			want.pop_back();
		if (std::string_view(buf, len) != want + "\n")
			__builtin_trap();
		std::free(buf);
	}
	return 0;
}
