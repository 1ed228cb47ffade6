// The block of names and the set of names.
#include "name_store.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

const char *name_block::add(std::string_view name)
{
	const std::size_t need = name.size() + 1;
	if (need > room_) {
		// Chunks grow from a few names' worth to 1 MiB, so that a list of
		// a few names takes little; a name longer than that (none the tools
		// meet) gets one of its own.
		last_ = std::min(chunk, std::max(first_chunk, 2 * last_));
		const std::size_t size = std::max(need, last_);
		chunks_.push_back(std::make_unique_for_overwrite<char[]>(size));
		at_ = chunks_.back().get();
		room_ = size;
	}
	char *const p = at_;
	std::memcpy(p, name.data(), name.size());
	p[name.size()] = '\0';
	at_ += need;
	room_ -= need;
	return p;
}

std::uint64_t name_set::hash(std::string_view name)
{
	// Eight bytes at a time, multiplied in; the length too, so that names
	// that differ only in trailing bytes of an unfinished word still differ.
	constexpr std::uint64_t mul = 0x9E3779B97F4A7C15u;
	std::uint64_t h = name.size() * mul;
	const char *p = name.data();
	std::size_t n = name.size();
	for (; n >= 8; p += 8, n -= 8) {
		std::uint64_t w;
		std::memcpy(&w, p, 8);
		h = std::rotl((h ^ w) * mul, 29);
	}
	if (n > 0) {
		std::uint64_t w = 0;
		std::memcpy(&w, p, n);
		h = std::rotl((h ^ w) * mul, 29);
	}
	h ^= h >> 32;
	h *= mul;
	return h ^ (h >> 29);
}

name_set::name_set(std::size_t n, key_fn key, const void *ctx) : key_(key), ctx_(ctx)
{
	if (n >= UINT32_MAX)
		throw std::bad_alloc();
	const std::size_t size = std::bit_ceil(2 * n + 2);
	slots_.assign(size, 0);
	mask_ = size - 1;
	index_bits_ = static_cast<unsigned>(std::bit_width(n));
	index_mask_ = static_cast<std::uint32_t>((std::uint64_t{1} << index_bits_) - 1);
	for (std::uint32_t i = 0; i < n; i++) {
		const std::uint64_t h = hash(key_(ctx_, i));
		std::size_t at = h & mask_;
		while (slots_[at] != 0)
			at = (at + 1) & mask_;
		slots_[at] = (static_cast<std::uint32_t>(h >> 32) & ~index_mask_) | (i + 1);
	}
}

bool name_set::contains(std::string_view name) const
{
	const std::uint64_t h = hash(name);
	const std::uint32_t tag = static_cast<std::uint32_t>(h >> 32) & ~index_mask_;
	for (std::size_t at = h & mask_;; at = (at + 1) & mask_) {
		const std::uint32_t s = slots_[at];
		if (s == 0)
			return false;
		if ((s & ~index_mask_) == tag && key_(ctx_, (s & index_mask_) - 1) == name)
			return true;
	}
}
