// The update plan of a checked checksum file.
#include "checker/update_plan.hpp"

#include "checker/text.hpp"
#include "names.hpp"

#include <cstring>
#include <string_view>
#include <unordered_map>

namespace {

update_plan refused(int status, std::string reason)
{
	update_plan p;
	p.kind = update_plan::refuse;
	p.status = status;
	p.reason = std::move(reason);
	return p;
}

} // namespace

update_plan decide_update(const file_checklist &s, const checker_options &o,
			  const std::function<bool(const std::string &)> &is_directory)
{
	if (!s.ticket.refusal.empty())
		return refused(2, s.ticket.refusal);
	if (s.damaged)
		return refused(2, "it is damaged");
	// Finishing it would record every file its lost lines listed as new,
	// however they have changed since: only when asked.
	if (s.ticket.cut_off && !o.resume)
		return refused(2, "it is cut off (no trailer line); --resume finishes it");
	std::size_t changed = 0, damaged = 0, gone = 0, unreadable = 0, outside = 0;
	for (std::size_t i = 0; i < s.listed; i++)
		switch (s.outcomes[i].v) {
		case verdict::ok:
			break;
		case verdict::size:
		case verdict::sample:
		case verdict::crc:
			changed++;
			damaged += s.is_damage(s.outcomes[i]);
			if ((o.accept_changes || o.accept_damaged) && !s.outcomes[i].measured)
				unreadable++; // changed, and not to be recorded (2 GiB or more)
			break;
		case verdict::missing:
			gone++;
			break;
		case verdict::error:
			unreadable++;
			break;
		case verdict::outside:
			if (leaves_directory(s.entries[i].name))
				outside++;
			break; // else led out through a link: its record is kept
		}
	if (outside)
		return refused(2, "it names files outside its directory");
	if (unreadable)
		return refused(2, printf_string("%zu listed %s cannot be read", unreadable, unreadable == 1 ? "file" : "files"));
	// Files whose very directory is gone (a disk not mounted, a
	// directory moved away) are not taken as deleted: their records stay.
	std::size_t below_missing = 0;
	std::vector<std::string_view> missing_dirs;
	std::unordered_map<std::string_view, bool> dir_there;
	for (std::size_t i = 0; i < s.listed && gone > 0; i++) {
		if (s.outcomes[i].v != verdict::missing)
			continue;
		const path_parts parts = split_path(entry_name(s.entries[i].name));
		if (parts.prefix.empty())
			continue;
		auto [at, first] = dir_there.try_emplace(parts.dir, true);
		if (first) {
			at->second = is_directory(std::string(parts.dir));
			if (!at->second)
				missing_dirs.push_back(parts.dir);
		}
		if (!at->second)
			below_missing++;
	}
	if (below_missing) {
		std::string dirs;
		for (std::size_t k = 0; k < missing_dirs.size() && k < 3; k++)
			dirs += (k ? ", " : "") + shown(s.prefix + std::string(missing_dirs[k]));
		if (missing_dirs.size() > 3)
			dirs += ", ...";
		return refused(2, printf_string("%zu listed %s in %s: %s", below_missing,
						below_missing == 1 ? "file is" : "files are",
						missing_dirs.size() == 1 ? "a missing directory" : "missing directories",
						dirs.c_str()));
	}
	if (s.listed > 0 && gone == s.listed)
		return refused(2, "none of the files it lists exists any more");
	if (damaged && !o.accept_damaged)
		return refused(1, printf_string("%zu %s damaged; restore %s from a copy, or --accept-damaged records %s as %s now",
						damaged, damaged == 1 ? "file" : "files", damaged == 1 ? "it" : "them",
						damaged == 1 ? "it" : "them", damaged == 1 ? "it is" : "they are"));
	if (changed > damaged && !o.accept_changes)
		return refused(1, printf_string("%zu %s changed; --accept-changes records the new contents", changed - damaged,
						changed - damaged == 1 ? "file" : "files"));
	update_plan p;
	for (std::size_t i = 0; i < s.listed; i++)
		p.records += s.outcomes[i].v != verdict::missing;
	for (std::size_t i = s.listed; i < s.entries.size(); i++) {
		const auto &r = s.new_outcomes[i - s.first_new];
		if (r.v == verdict::ok && r.measured) {
			p.records++;
			p.added++;
		} else if (r.v != verdict::missing && !s.new_unreadable(i)) // gone since it was listed: nothing to say
			p.not_covered.emplace_back(s.entries[i].name, r.v == verdict::error     ? std::strerror(r.err)
								    : r.v == verdict::outside ? "symbolic link leading out of the directory"
											  : "cannot be read");
	}
	p.kept = s.listed - changed - gone;
	p.removed = gone;
	p.replaced = changed;
	if (changed + gone + p.added == 0 && !s.ticket.cut_off && s.ticket.locked >= 0)
		p.kind = update_plan::up_to_date;
	else if (p.records == 0 && s.ticket.locked < 0)
		p.kind = update_plan::nothing_to_create;
	return p;
}
