// A large file read in pieces by several readers at once: the pieces, the
// read of one piece, the join of their CRCs in file order, and the outcome
// once every piece is in.
#pragma once

#include "checklist.hpp"
#include "entry_check.hpp"
#include "read_plan.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace check_impl {

// What one piece read: its CRC and length, or the error that ended it.
struct piece_read {
	std::uint32_t crc = 0;
	std::uint64_t got = 0;
	int err = 0;
};

// The pieces' CRCs joined in file order (pieces of piece_len bytes, the
// last reading on to end of file), or the first piece's error. A piece that
// came up short is where the file ended while it was read; what later
// pieces saw is not part of it.
struct joined_crc {
	std::uint32_t crc = 0;
	int err = 0;
};
joined_crc join_pieces(const std::vector<piece_read> &pieces, std::uint64_t piece_len);

// A file being read in pieces; the file is closed when the last reference
// to it goes.
struct split {
	split() = default;
	~split();
	split(const split &) = delete;
	split &operator=(const split &) = delete;

	int fd = -1;
	std::size_t seq = 0;	 // the entry's place in the run
	record want;		 // what it should hold
	file_time modified = no_time; // when opened
	std::uint32_t size = 0;	 // its size when opened
	bool hot = false;	 // its pages are cached: pieces are read through mappings
	std::uint64_t piece = 0; // bytes per piece; the last reads on to end of file
	std::vector<piece_read> pieces; // each written by the reader of that piece alone
	std::atomic<std::size_t> left{0};
	std::atomic<bool> changed{false}; // a piece found the file's size changed
};

// Piece k of s, to hand to a reader.
struct piece {
	std::shared_ptr<split> s;
	std::size_t k;
};

// An opened file of the recorded size, to be read in pieces as planned:
// its sample window is read first, and a file whose sample differs (or
// cannot be read) is not split but done with: nothing is returned, `o` is
// its outcome and the file is closed.
std::shared_ptr<split> start_split(opened &f, const record &want, std::size_t seq, const read_plan &plan, outcome &o);

// Reads piece k of s; true where it was the last of its pieces to come in.
bool read_piece(split &s, std::size_t k, unsigned char *buf, check_progress *pr);

// The outcome of a file whose pieces are all in; the file is closed.
outcome finish_split(split &s, unsigned char *buf);

} // namespace check_impl
