// Many names in little memory: a block that holds their bytes, and a set
// that finds one among them. A million names of 16 bytes take 17 MB in the
// block and 8 MB in the set, against about 100 MB as strings in a hashed
// set of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

// The bytes of many names, each followed by a NUL, in chunks that never
// move: a name added stays where it is for as long as the block lives
// (moved to another block or not), and may be read on any thread while more
// are added on one.
class name_block {
public:
	// A copy of name (without a NUL byte of its own).
	const char *add(std::string_view name);

private:
	static constexpr std::size_t first_chunk = 256, chunk = std::size_t{1} << 20;
	std::size_t last_ = 0; // the size of the last chunk made
	std::vector<std::unique_ptr<char[]>> chunks_;
	char *at_ = nullptr;
	std::size_t room_ = 0;
};

// A set of names given as indexes 0 to n - 1 into a list of them: each slot
// holds an index, the names stay where they are. At most half full, so that
// a name looked up is found, or found absent, in a probe or two; the bits of
// a slot that its index leaves free hold bits of its name's hash, so that
// the names of other slots probed are seldom read.
class name_set {
public:
	// The name of index i.
	using key_fn = std::string_view (*)(const void *ctx, std::uint32_t i);
	// A set of the n names key(ctx, 0) to key(ctx, n - 1); ctx must outlive it.
	name_set(std::size_t n, key_fn key, const void *ctx);
	bool contains(std::string_view name) const;

	static std::uint64_t hash(std::string_view name);

private:
	key_fn key_;
	const void *ctx_;
	std::vector<std::uint32_t> slots_; // hash bits above index + 1; 0: empty
	std::size_t mask_ = 0;
	unsigned index_bits_;
	std::uint32_t index_mask_;
};
