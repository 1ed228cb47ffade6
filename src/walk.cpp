// The tree walk.
#include "walk.hpp"

#include "names.hpp"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// A directory being walked: its descriptor, and what is left to visit in it,
// in order. Each child is a subdirectory, or the directory itself (at the
// place its checksum file sorts), with the key it sorts by.
struct tree_walk::frame {
	int fd = -1;
	std::string path;
	struct child {
		std::string key; // name + "/" for a subdirectory, the checksum file's name for itself
		bool self;
	};
	std::vector<child> children;
	std::size_t at = 0;
	bool has_checksum = false;
	std::vector<dir_entry> entries; // handed out with the directory itself
	~frame()
	{
		if (fd >= 0)
			(void)close(fd);
	}
};

tree_walk::tree_walk(std::vector<std::string> roots, bool every) : roots_(std::move(roots)), every_(every) {}

tree_walk::~tree_walk() = default;

// Lists the directory open as fd (taken over) onto the stack.
bool tree_walk::enter(int fd, std::string path)
{
	auto f = std::make_unique<frame>();
	f->fd = fd;
	f->path = std::move(path);
	auto listed = read_directory(fd, false); // opened just now by the walk
	if (!listed)
		return false;
	for (auto &de : *listed) {
		unsigned char type = de.type;
		if (type == DT_UNKNOWN) {
			struct stat st;
			if (fstatat(fd, de.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
				type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
			de.type = type;
		}
		if (type == DT_DIR)
			f->children.push_back({de.name + "/", false});
		else if (de.name == checksum_name && type != DT_LNK)
			f->has_checksum = true;
		else if (de.name == checksum_name) {
			// A link: followed unless it leads to a directory.
			struct stat st;
			f->has_checksum = fstatat(fd, de.name.c_str(), &st, 0) != 0 || !S_ISDIR(st.st_mode);
		}
	}
	if (f->has_checksum || every_) {
		f->children.push_back({checksum_name, true});
		f->entries = std::move(*listed);
	}
	std::sort(f->children.begin(), f->children.end(),
		  [](const frame::child &a, const frame::child &b) { return a.key < b.key; });
	stack_.push_back(std::move(f));
	return true;
}

std::optional<walk_item> tree_walk::next()
{
	for (;;) {
		if (stack_.empty()) {
			if (root_open_) {
				root_open_ = false;
				if (!found_ && !every_) {
					walk_item w;
					w.kind = walk_item::none;
					w.path = roots_[root_ - 1];
					return w;
				}
			}
			if (root_ >= roots_.size())
				return std::nullopt;
			const std::string &root = roots_[root_++];
			found_ = false;
			const int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
			// Names found under "." are shown without a "./".
			std::string shown_as = root == "." ? "" : root.ends_with('/') ? root : root + "/";
			if (fd < 0 || !enter(fd, shown_as)) {
				walk_item w;
				w.kind = walk_item::error;
				w.err = errno;
				w.path = root;
				return w; // fd, if open, went with the frame enter() let go
			}
			root_open_ = true;
			continue;
		}
		frame &f = *stack_.back();
		if (f.at == f.children.size()) {
			stack_.pop_back();
			continue;
		}
		const frame::child c = f.children[f.at++];
		if (c.self) {
			walk_item w;
			// The frame's own descriptor where no subdirectory is left to
			// open from it; a second one otherwise.
			if (f.at == f.children.size()) {
				w.dirfd = f.fd;
				f.fd = -1;
			} else
				w.dirfd = fcntl(f.fd, F_DUPFD_CLOEXEC, 0);
			if (w.dirfd < 0) {
				w.kind = walk_item::error;
				w.err = errno;
				w.path = f.path;
				return w;
			}
			w.path = f.path;
			w.has_checksum = f.has_checksum;
			w.entries = std::move(f.entries);
			found_ = found_ || f.has_checksum;
			return w;
		}
		const std::string name = c.key.substr(0, c.key.size() - 1);
		const int fd = openat(f.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
		const std::string path = f.path + c.key;
		if (fd < 0 && errno == ELOOP)
			continue; // became a link since it was listed
		if (fd < 0 || !enter(fd, path)) {
			walk_item w;
			w.kind = walk_item::error;
			w.err = errno;
			w.path = path.substr(0, path.size() - 1);
			return w;
		}
	}
}
