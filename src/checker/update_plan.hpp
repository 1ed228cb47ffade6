// The update plan: what bringing one checked checksum file up to date
// comes to, decided from its outcomes without touching a file: refused
// (and why), up to date, nothing to create, or the records to write. The
// driver applies it (update.hpp writes the file).
#pragma once

#include "checker/loader.hpp"
#include "checker/options.hpp"
#include "update.hpp"

#include <functional>
#include <string>
#include <utility>
#include <vector>

struct update_plan {
	enum kind_t {
		refuse,		   // not updated: `status` and `reason` say why
		up_to_date,	   // nothing to change, nothing written
		nothing_to_create, // a new checksum file without a file to record: none is written
		write_new,	   // `records` are its new text
	} kind = write_new;
	int status = 2; // refuse: 1 where files changed (the --accept-* options record them), else 2
	std::string reason;
	// write_new: how many records it has (new_records gives them).
	std::size_t records = 0;
	std::size_t kept = 0, added = 0, removed = 0, replaced = 0;
	// Unless refused: new names that turned out not to be recordable
	// (gone meanwhile excepted), each with why.
	std::vector<std::pair<const char *, const char *>> not_covered;
};

// Decides the update of s, checked; `is_directory` says whether a
// directory below s's exists (its name relative to s's directory).
update_plan decide_update(const file_checklist &s, const checker_options &o,
			  const std::function<bool(const std::string &)> &is_directory);

// The records of the new text of s, decided to be written: f(record, name)
// for each, listed files in their places (changed ones anew, gone ones
// dropped), then the new ones in the order reported.
template <class F> void new_records(const file_checklist &s, F f)
{
	for (std::size_t i = 0; i < s.entries.size(); i++) {
		const auto &e = s.entries[i];
		if (s.is_listed(i)) {
			const outcome &r = s.outcomes[i];
			if (r.v != verdict::missing)
				f(r.v == verdict::ok || r.v == verdict::outside ? e.r : r.found, e.name);
		} else if (const auto &r = s.new_outcomes[i - s.first_new]; r.v == verdict::ok && r.measured)
			f(e.r, e.name);
	}
}
