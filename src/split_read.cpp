// A large file read in pieces, and the join of their CRCs (split_read.hpp).
#include "split_read.hpp"

#include "checksums.hpp"
#include "crc32.hpp"

#include <cerrno>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace check_impl {

joined_crc join_pieces(const std::vector<piece_read> &pieces, std::uint64_t piece_len)
{
	joined_crc j;
	for (std::size_t k = 0; k < pieces.size(); k++) {
		const piece_read &p = pieces[k];
		if (p.err)
			return {0, p.err};
		j.crc = k == 0 ? p.crc : crc32_combine(j.crc, p.crc, p.got);
		if (k + 1 < pieces.size() && p.got < piece_len)
			break;
	}
	return j;
}

split::~split()
{
	if (fd >= 0)
		(void)close(fd);
}

std::shared_ptr<split> start_split(opened &f, const record &want, std::size_t seq, const read_plan &plan, outcome &o)
{
	const unsigned n = plan.pieces;
	// The window first: a file whose sample differs is not read.
	std::int32_t key = 0, sum = 0;
	const bool read = dadiza(f.fd, f.size, key, sum);
	if (!read || want.key != key || want.sum != sum) {
		o = read ? plain(verdict::sample) : failed(errno);
		o.modified = read ? modified_time(f.fd) : f.modified;
		(void)close(f.fd);
		return nullptr;
	}
	auto s = std::make_shared<split>();
	s->fd = f.fd;
	s->seq = seq;
	s->modified = f.modified;
	s->want = want;
	s->size = f.size;
	s->hot = plan.mapped_pieces;
	s->piece = (std::uint64_t{f.size} + n - 1) / n;
	s->pieces.assign(n, piece_read{});
	s->left = n;
	return s;
}

bool read_piece(split &s, std::size_t k, unsigned char *buf, check_progress *pr)
{
	const std::size_t n = s.pieces.size();
	const bool last = k + 1 == n;
	const std::uint64_t at = s.piece * k;
	// The last piece reads on to end of file, as the writer's pass does.
	const std::uint64_t len = last ? UINT64_MAX - at : s.piece;
	std::uint64_t got = 0;
	std::optional<std::uint32_t> c;
	if (s.hot) {
		// Through a mapping, up to the size it had; the last piece then
		// reads on from there to end of file, as a stream would.
		const std::uint64_t mapped_len = last ? s.size - at : s.piece;
		std::uint32_t crc = 0;
		unsigned char unused[4];
		struct stat st;
		// Its size after: shrunk within the last page of the piece,
		// the file raised no SIGBUS; grown, it holds more.
		if (crc32_mapped(s.fd, at, mapped_len, crc, nullptr, unused) == mapped::ok && fstat(s.fd, &st) == 0 &&
		    st.st_size == static_cast<off_t>(s.size)) {
			c = crc;
			got = mapped_len;
			if (pr) // mapped, counted when done
				pr->bytes += got;
		} else
			s.changed.store(true, std::memory_order_relaxed);
	}
	// Changed while mapped (or not to be mapped): read as a stream,
	// which says what the piece holds now, counted as the reads deliver.
	if (!c)
		c = crc32_range(s.fd, static_cast<off_t>(at), len, buf, bufsize, got, pr ? &pr->bytes : nullptr);
	piece_read &p = s.pieces[k];
	if (c)
		p.crc = *c;
	else
		p.err = errno ? errno : EIO;
	p.got = got;
	return s.left.fetch_sub(1) == 1;
}

// Each piece saw the file at its own moment: where the file changed size
// meanwhile (a piece saw it, or its size now says so), the pieces may hold
// parts of two different files, and none of them alone can tell (the piece
// that holds the end may have passed before the change came). Such a file
// is read again whole, as a stream, as the one-reader path reads a file
// that changed under its mapping.
outcome finish_split(split &s, unsigned char *buf)
{
	outcome o;
	struct stat st;
	const bool changed = s.changed.load(std::memory_order_relaxed) || fstat(s.fd, &st) != 0 ||
			     st.st_size != static_cast<off_t>(s.size);
	if (!changed) {
		if (auto e = join_pieces(s.pieces, s.piece); e.err)
			o = failed(e.err);
		else if (e.crc != s.want.crc)
			o = plain(verdict::crc);
	} else {
		unsigned char win[4] = {};
		std::uint64_t got = 0;
		if (auto c = crc32_with_window(s.fd, s.size, buf, bufsize, got, win))
			o = compare(s.want, sample_window(s.size).key, sample_sum(win), *c, false);
		else
			o = failed(errno);
	}
	o.modified = o.v == verdict::sample || o.v == verdict::crc ? modified_time(s.fd) : s.modified;
	(void)close(s.fd);
	s.fd = -1;
	return o;
}

} // namespace check_impl
