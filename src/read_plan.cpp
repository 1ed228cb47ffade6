// How a file is read: the plan (read_plan.hpp).
#include "read_plan.hpp"

#include <algorithm>

namespace check_impl {

bool in_cache(opened &f, const storage_probes &probes)
{
	if (f.hot < 0)
		f.hot = probes.cached(f.fd, f.size);
	return f.hot != 0;
}

namespace {

// How many pieces a large file is read in: 1 where the storage would seek;
// enough to keep every core busy where the pages are cached; one per reader
// on storage that does not seek.
unsigned pieces_for(opened &f, const check_options &opt, const storage_probes &probes)
{
	const bool hot = in_cache(f, probes);
	if (!hot && probes.rotational(f.dev))
		return 1;
	const std::uint64_t want = hot ? std::min<unsigned>(opt.jobs, 2 * probes.cpus()) : opt.jobs;
	return static_cast<unsigned>(std::max<std::uint64_t>(1, std::min(want, f.size / min_piece)));
}

// Whether a file is read through a mapping: a cached file of at least
// map_min bytes, unless its pages are small. The CRC runs straight over
// the page cache, and where the cache holds large folios their mapping
// costs little (a 2 MiB folio takes one page-table entry); where it holds
// pages of the base size (a file written a page at a time), mapping and
// unmapping them one by one costs more than positioned reads copying them.
// Where that cannot be told, the file is mapped.
bool map_it(opened &f, const storage_probes &probes)
{
	return f.size >= map_min && in_cache(f, probes) && probes.small_pages(f.fd, f.size) != 1;
}

} // namespace

read_plan plan_read(opened &f, read_for purpose, const check_options &opt, const storage_probes &probes)
{
	read_plan p;
	const bool check = purpose == read_for::check;
	if (f.size == 0) {
		p.how = read_how::empty;
		return p;
	}
	if (check && opt.quick) {
		p.how = read_how::window;
		return p;
	}
	if (!f.regular) {
		p.how = read_how::device;
		return p;
	}
	// A check with nothing to measure afresh after it, by several readers.
	if (check && !opt.measure_changed && opt.jobs > 1 && f.size >= opt.split_min) {
		if (const unsigned n = pieces_for(f, opt, probes); n > 1) {
			p.how = read_how::split;
			p.pieces = n;
			p.mapped_pieces = map_it(f, probes);
			return p;
		}
	}
	if (map_it(f, probes)) {
		p.how = read_how::mapped;
		return p;
	}
	p.how = read_how::stream;
	p.cold = f.size >= large && !in_cache(f, probes);
	p.one_per_disk = p.cold && probes.rotational(f.dev);
	return p;
}

} // namespace check_impl
