// The reader pool: readers that check the entries of a run's checklists
// several at once, and hand the outcomes to the sink on the caller's
// thread, in order.
#pragma once

#include "check.hpp"
#include "storage.hpp"

#include <memory>

namespace check_impl {

// Runs with opt.jobs readers at most: `light` where readers are to come
// only once the run shows itself large.
void run_pool(std::unique_ptr<checklist> first, const check_options &opt, const storage_probes &probes, bool light,
	      check_progress *progress, const checklist_source &next, check_sink &sink);

} // namespace check_impl
