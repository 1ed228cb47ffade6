// Walking trees of directories for their checksum files, with directory
// descriptors: no depth is too deep and no path too long.
#pragma once

#include "fileio.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

struct walk_item {
	enum kind_t {
		dir,	// a directory: dirfd is open on it, and the caller's to close
		error,	// a directory that could not be read: err says why
		none,	// a root below which no checksum file was found
		loop,	// a directory that is one already on the way down to it (a bind mount of a tree into itself): skipped
	} kind = dir;
	int dirfd = -1;
	std::string path; // as shown: the root as given, then the names below it, each with a '/'
	bool has_checksum = false; // holds a file named checksum.zura (not followed if a link to a directory)
	bool checksum_regular = false; // and the listing said it is a regular file (not a link)
	int err = 0;
	// kind dir: what the directory held when it was read, where it held
	// few enough entries to be worth keeping (a few thousand)
	std::optional<std::vector<dir_entry>> entries;
	// In a shared walk: the stretch of the root's entries it comes from.
	std::size_t unit = 0;
};

// A walk shared among processes: the entries of the root (its
// subdirectories, and its own checksum file where it sorts among them) go
// in stretches, stretch k to process k % n, so that each walks only its own
// subtrees. Together they come out as one walk would, stretch by stretch.
struct walk_share {
	unsigned me = 0, n = 1;
	bool shared() const { return n > 1; }
};

// The directories below each root in turn, in the byte order of the paths of
// their checksum files (path + "checksum.zura"), so that a run over a tree
// goes as sorted paths would. Links to directories are not followed. Only
// directories holding a checksum file come out, unless `every` is set.
// A root "." is shown as "", so that names below it have no "./".
class tree_walk {
public:
	tree_walk(std::vector<std::string> roots, bool every);
	~tree_walk();
	tree_walk(const tree_walk &) = delete;
	tree_walk &operator=(const tree_walk &) = delete;
	tree_walk(tree_walk &&) noexcept;

	std::optional<walk_item> next();

	// Opens and lists the first root now, before anything is walked: true
	// if it could be (its subdirectories are then counted), false if not
	// (next() says why).
	bool prime();
	std::size_t root_directories() const;

	// Walks only this process's stretches of a single root, and says
	// nothing of a root without a checksum file: found() tells, and the
	// processes together decide. The processes that share a walk list its
	// root once, together (prime, then each a copy): so they agree on the
	// stretches even where the root changes meanwhile.
	void share(walk_share s);
	bool found() const { return found_; }

private:
	struct frame;
	std::optional<walk_item> step();
	bool enter(int fd, std::string path, std::string name);
	void cut_stretches();
	bool release();
	int level_fd(std::size_t i);
	std::vector<std::string> roots_;
	std::size_t root_ = 0;
	bool every_;
	bool found_ = false; // a checksum file below the current root
	bool root_open_ = false;
	walk_share share_;
	std::size_t stretch_ = 1; // entries of the root a stretch
	std::size_t unit_ = 0;	  // the stretch walked now
	std::vector<std::unique_ptr<frame>> stack_;
};
