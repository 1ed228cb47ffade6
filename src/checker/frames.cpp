// Frames between the processes of a shared run.
#include "checker/frames.hpp"

#include "fileio.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <type_traits>
#include <unistd.h>

namespace {

constexpr std::size_t header = 1 + sizeof(std::uint32_t);

void put(std::string &b, const void *p, std::size_t n)
{
	b.append(static_cast<const char *>(p), n);
}

template <class T> bool take(std::string_view &b, T &v)
{
	if (b.size() < sizeof v)
		return false;
	std::memcpy(&v, b.data(), sizeof v);
	b.remove_prefix(sizeof v);
	return true;
}

} // namespace

// Text for standard output right after another out frame is folded into it by rewriting that
// frame's length in place. If the sum would pass UINT32_MAX, a new frame is started instead.
void frame_buffer::add(frame_kind k, std::string_view payload)
{
	if (k == frame_kind::out && last_out_ != npos) {
		std::uint32_t n;
		std::memcpy(&n, buf_.data() + last_out_ + 1, sizeof n);
		if (payload.size() <= UINT32_MAX - n) {
			n += static_cast<std::uint32_t>(payload.size());
			std::memcpy(buf_.data() + last_out_ + 1, &n, sizeof n);
			buf_.append(payload);
			return;
		}
	}
	// Only an out frame can be extended later. Any other kind ends the merging, so text written
	// after a flush or tell frame stays after it.
	last_out_ = k == frame_kind::out ? buf_.size() : npos;
	buf_ += static_cast<char>(k);
	const auto n = static_cast<std::uint32_t>(payload.size());
	put(buf_, &n, sizeof n);
	buf_.append(payload);
}

// Consumed bytes are dropped only when more bytes are needed, and reads ask for at least 64 KiB.
// The erase and resize can move the buffer, so a payload from next() is valid only until the next
// call.
bool frame_reader::fill(std::size_t need)
{
	if (at_ > 0 && buf_.size() - at_ < need) {
		buf_.erase(0, at_);
		at_ = 0;
	}
	while (buf_.size() - at_ < need) {
		const std::size_t had = buf_.size();
		buf_.resize(std::max(had + 65536, at_ + need));
		const ssize_t n = retry([&] { return read(fd_, buf_.data() + had, buf_.size() - had); });
		buf_.resize(had + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
		if (n <= 0) {
			// End of pipe is reported as errno 0, which callers use to tell it from a read error.
			if (n == 0)
				errno = 0;
			return false;
		}
	}
	return true;
}

bool frame_reader::ready() const
{
	if (buf_.size() - at_ < header)
		return false;
	std::uint32_t n;
	std::memcpy(&n, buf_.data() + at_ + 1, sizeof n);
	return buf_.size() - at_ - header >= n;
}

bool frame_reader::next(frame_kind &k, std::string_view &payload)
{
	if (!fill(header))
		return false;
	std::uint32_t n;
	std::memcpy(&n, buf_.data() + at_ + 1, sizeof n);
	k = static_cast<frame_kind>(buf_[at_]);
	if (!fill(header + n))
		return false;
	payload = std::string_view(buf_).substr(at_ + header, n);
	at_ += header + n;
	return true;
}

// The layout is the tally's raw bytes, one found byte, then for each unverified entry a u64 unit,
// a u64 length and the path bytes. Native byte order works because both ends run on one machine.
std::string encode(const part_totals &p)
{
	static_assert(std::is_trivially_copyable_v<tally>);
	std::string b;
	put(b, &p.total, sizeof p.total);
	const char found = p.found;
	put(b, &found, 1);
	for (const auto &[unit, path] : p.unverified) {
		const std::uint64_t u = unit, n = path.size();
		put(b, &u, sizeof u);
		put(b, &n, sizeof n);
		b += path;
	}
	return b;
}

bool decode(std::string_view b, part_totals &p)
{
	char found = 0;
	if (!take(b, p.total) || !take(b, found))
		return false;
	p.found = found != 0;
	p.unverified.clear();
	while (!b.empty()) {
		std::uint64_t u, n;
		// A length larger than the remaining bytes rejects the whole input rather than reading
		// past it.
		if (!take(b, u) || !take(b, n) || n > b.size())
			return false;
		p.unverified.emplace_back(static_cast<std::size_t>(u), std::string(b.substr(0, static_cast<std::size_t>(n))));
		b.remove_prefix(static_cast<std::size_t>(n));
	}
	return true;
}
