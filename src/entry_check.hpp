// One entry of a checklist: opening the file it names, reading it whole
// or in pieces, and the verdict. Used by the reader pool and by the
// caller's thread alike; nothing here waits for another thread.
#pragma once

#include "check.hpp"
#include "checksums.hpp"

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

constexpr std::size_t bufsize = std::size_t{256} << 10;	     // per reader
constexpr std::uint64_t large = std::uint64_t{1} << 20;	     // where a rotational disk seeks
constexpr std::uint64_t min_piece = std::uint64_t{8} << 20;  // pieces are never smaller
constexpr std::size_t prefetch = 128; // entries left unclaimed when the next checksum file is loaded
constexpr std::size_t light_run = 512; // files of a quick check of cached data the caller's thread reads alone
#ifndef CHECK_MAP_MIN
#define CHECK_MAP_MIN (std::uint64_t{1} << 20)
#endif
constexpr std::uint64_t map_min = CHECK_MAP_MIN; // a cached file this large is read through a mapping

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

// What happened to an opened file before its content is read.
struct opened {
	int fd = -1;
	std::uint32_t size = 0; // as its status says now
	file_time modified = no_time;
	bool regular = false;
	bool done = false; // o is the outcome; fd is closed
	outcome o;
	dev_t dev = 0;
	int hot = -1; // all its pages in the page cache: -1 not yet looked up
};


bool in_cache(opened &f);
opened open_entry(int dirfd, const std::string &name, const record *want, bool allow_outside);
std::optional<std::uint32_t> read_whole(opened &f, unsigned char *buf, check_progress *pr, unsigned char (&win)[4]);
outcome measure(opened &f, unsigned char *buf, check_progress *pr);
outcome check_whole(opened &f, const record &want, bool quick, unsigned char *buf, check_progress *pr);
outcome one_entry(const checklist &b, std::size_t i, opened &f, const check_options &opt, unsigned char *buf,
		  check_progress *pr);
opened open_for(const checklist &b, std::size_t i, const check_options &opt);

} // namespace check_impl
