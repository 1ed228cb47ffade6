// The readers of a run: the checklists' entries are checked several at once
// by a pool of reader threads (or, with one job, on the caller's thread
// alone), and the outcomes are handed to the sink on the caller's thread,
// in order: checksum file after checksum file, entry after entry.
//
// One pool serves a whole run: the checksum files are loaded one after
// another by whichever reader runs out of work, and the readers go on from
// one checksum file to the next without waiting for the outcomes of the
// last to be handed out. The caller's thread reads too while it waits.
#pragma once

#include "checklist.hpp"
#include "storage.hpp"

#include <memory>

namespace check_impl {

// Checks every entry of `first` and of the checklists `next` gives after
// it, with opt.jobs readers at most; `start_late`: readers start only once
// the run shows itself large (a quick check of cached data).
void run_readers(std::unique_ptr<checklist> first, const check_options &opt, const storage_probes &probes,
		 bool start_late, check_progress *progress, const checklist_source &next, check_sink &sink);

} // namespace check_impl
