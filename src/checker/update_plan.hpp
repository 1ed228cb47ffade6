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
	// write_new: the records, listed files in their places (changed ones
	// anew, gone ones dropped), then the new ones in the order reported.
	std::vector<named_record> records;
	std::size_t kept = 0, added = 0, removed = 0, replaced = 0;
	// Unless refused: new names that turned out not to be recordable
	// (gone meanwhile excepted), each with why.
	std::vector<std::pair<const std::string *, const char *>> not_covered;
};

// Decides the update of s, checked; `is_directory` says whether a
// directory below s's exists (its name relative to s's directory).
update_plan decide_update(const file_checklist &s, const checker_options &o,
			  const std::function<bool(const std::string &)> &is_directory);
