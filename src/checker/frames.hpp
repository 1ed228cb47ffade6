// Frames: how a process that shares a run hands its lines, in order, to
// the process that writes them out, and at its end what its part of the
// run came to. Both ends are the same program on the same machine.
#pragma once

#include "checker/tally.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

enum class frame_kind : char {
	out = 'o',	// text for standard output
	flush = 'f',	// standard output flushed here
	tell = 't',	// a line for standard error
	unit_end = 'u', // the end of this process's current stretch of the walk
	last = 'l',	// the process's totals: nothing follows
};

// Frames gathered to be written: a kind, a length and the bytes. Text for
// standard output that follows text goes into the same frame.
class frame_buffer {
public:
	void add(frame_kind k, std::string_view payload = {});
	const std::string &bytes() const { return buf_; }
	void clear()
	{
		buf_.clear();
		last_out_ = npos;
	}

private:
	static constexpr std::size_t npos = ~std::size_t{0};
	std::string buf_;
	std::size_t last_out_ = npos; // where the last frame begins, if it is text for standard output
};

// Reads frames from a pipe, one at a time.
class frame_reader {
public:
	explicit frame_reader(int fd) : fd_(fd) {}
	// The next frame; false at the end of the pipe (errno 0) or where
	// reading it fails (errno set).
	bool next(frame_kind &k, std::string_view &payload);
	// Whether a whole frame is here already: next() will not wait.
	bool ready() const;

private:
	bool fill(std::size_t need);
	int fd_;
	std::string buf_;
	std::size_t at_ = 0;
};

// What a process's part of a shared run came to.
struct part_totals {
	tally total;
	bool found = false; // a checksum file below the root
	// Checksum files that did not verify, each with its stretch of the walk.
	std::vector<std::pair<std::size_t, std::string>> unverified;
};

std::string encode(const part_totals &p);
// False if the bytes are not what encode() makes.
bool decode(std::string_view bytes, part_totals &p);
