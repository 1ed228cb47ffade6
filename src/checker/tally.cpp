// What a run came to, and its exit status.
#include "checker/tally.hpp"

void tally::add(const tally &t)
{
	for (std::size_t tally::*n : {&tally::listed, &tally::ok, &tally::failed, &tally::damaged, &tally::missing,
				      &tally::added, &tally::other_parts, &tally::checksum_files, &tally::broken,
				      &tally::unprotected, &tally::unreadable_new, &tally::refused_changed,
				      &tally::not_updated})
		this->*n += t.*n;
}

bool none_verified(const tally &t, const checker_options &o)
{
	return o.ignore_missing && t.listed > 0 && t.ok + t.failed + t.damaged == 0;
}

int exit_status(const tally &t, const checker_options &o)
{
	// A tree without a checksum file is an error, unless they are created.
	if (t.broken > 0 || t.not_updated > 0 || (o.recursive && t.checksum_files == 0 && !(o.update && o.create)))
		return 2;
	// With -u, what a check finds is the update's to judge: it refuses
	// changed files, or records them when asked; what --strict finds
	// unprotected, no update protects.
	if (o.update)
		return t.refused_changed > 0 || t.unreadable_new > 0 || t.unprotected > 0;
	return t.failed > 0 || t.damaged > 0 || (t.missing > 0 && !o.ignore_missing) || (o.strict && t.added > 0) ||
	       t.unprotected > 0 || none_verified(t, o);
}
