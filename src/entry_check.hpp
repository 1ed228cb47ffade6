// One entry of a checklist: opening the file it names, reading it whole
// or in pieces, and the verdict. Used by the reader pool and by the
// caller's thread alike; nothing here waits for another thread.
#pragma once

#include "check.hpp"
#include "checksums.hpp"
#include "read_plan.hpp"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace check_impl {

constexpr std::size_t bufsize = std::size_t{256} << 10; // per reader

// A read buffer, aligned for the vector kernels.
struct buffer {
	buffer() : p(static_cast<unsigned char *>(std::aligned_alloc(64, bufsize)))
	{
		if (!p)
			throw std::bad_alloc();
	}
	~buffer() { std::free(p); }
	buffer(const buffer &) = delete;
	buffer &operator=(const buffer &) = delete;
	unsigned char *p;
};

outcome failed(int e);
outcome plain(verdict v);
outcome compare(const record &want, std::int32_t key, std::int32_t sum, std::uint32_t crc, bool quick);
std::mutex &disk_lock(dev_t dev);
file_time time_of(const struct stat &st);

opened open_entry(int dirfd, const std::string &name, const record *want, bool allow_outside);
// Entry i of b, opened as f, checked or measured whole on this thread.
// The file is closed after.
outcome one_entry(const checklist &b, std::size_t i, opened &f, const check_options &opt, const storage_probes &probes,
		  unsigned char *buf, check_progress *pr);
opened open_for(const checklist &b, std::size_t i, const check_options &opt);

} // namespace check_impl
