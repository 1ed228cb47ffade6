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
	bool checksum_regular = false;
	std::optional<std::vector<dir_entry>> entries; // handed out with the directory itself, unless too many
	std::string name;		// in its parent's directory (the root's: as given)
	dev_t dev = 0;			// the directory's identity, to know it again when
	ino_t ino = 0;			// its descriptor is opened anew
	~frame()
	{
		if (fd >= 0)
			(void)close(fd);
	}
};

tree_walk::tree_walk(std::vector<std::string> roots, bool every) : roots_(std::move(roots)), every_(every) {}

tree_walk::~tree_walk() = default;

tree_walk::tree_walk(tree_walk &&) noexcept = default;

void tree_walk::share(walk_share s)
{
	share_ = s;
	cut_stretches();
}

// Stretches small enough that the processes take turns often.
void tree_walk::cut_stretches()
{
	if (!stack_.empty())
		stretch_ = std::max<std::size_t>(1, stack_.front()->children.size() / (std::size_t{64} * share_.n));
}

bool tree_walk::prime()
{
	if (!stack_.empty())
		return true;
	if (root_open_ || root_ >= roots_.size())
		return false;
	const std::string &root = roots_[root_];
	const int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	// Names found under "." are shown without a "./".
	std::string shown_as = root == "." ? "" : root.ends_with('/') ? root : root + "/";
	if (fd < 0 || !enter(fd, shown_as, root))
		return false; // fd, if open, went with the frame enter() let go
	root_++;
	found_ = false;
	root_open_ = true;
	unit_ = 0;
	cut_stretches();
	return true;
}

std::size_t tree_walk::root_directories() const
{
	if (stack_.size() != 1)
		return 0;
	const auto &c = stack_.front()->children;
	return static_cast<std::size_t>(std::count_if(c.begin(), c.end(), [](const frame::child &k) { return !k.self; }));
}

namespace {

// Entries of one directory handed out with it, at most.
constexpr std::size_t hand_over_max = 4096;

bool too_many(int e)
{
	return e == EMFILE || e == ENFILE;
}

// Opens the directory name in the directory open as dirfd, not by way of a
// symbolic link.
int open_below(int dirfd, const std::string &name)
{
	return openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Is fd open on the directory with this identity? Closed if not.
int same_or_closed(int fd, dev_t dev, ino_t ino)
{
	struct stat st;
	if (fd >= 0 && (fstat(fd, &st) != 0 || st.st_dev != dev || st.st_ino != ino)) {
		(void)close(fd);
		errno = ENOENT; // moved away since it was listed
		return -1;
	}
	return fd;
}

} // namespace

// Descriptors run short: every level but the deepest lets its own go (one
// per level is what the walk holds); each is opened anew when it is needed.
bool tree_walk::release()
{
	bool any = false;
	for (std::size_t i = 0; i + 1 < stack_.size(); i++)
		if (stack_[i]->fd >= 0) {
			(void)close(stack_[i]->fd);
			stack_[i]->fd = -1;
			any = true;
		}
	return any;
}

// The descriptor of level i, opened anew where it was let go: by name from
// the nearest level above that has one (or from the root as given), each
// level on the way checked to be the directory that was listed.
int tree_walk::level_fd(std::size_t i)
{
	if (stack_[i]->fd >= 0)
		return stack_[i]->fd;
	std::size_t k = i;
	while (k > 0 && stack_[k - 1]->fd < 0)
		k--;
	int fd = -1;
	for (std::size_t at = k; at <= i; at++) {
		frame &f = *stack_[at];
		int next = -1;
		for (int attempt = 0; attempt < 2; attempt++) {
			next = at == 0 ? open(f.name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
				       : open_below(at == k ? stack_[at - 1]->fd : fd, f.name);
			if (next >= 0 || !too_many(errno) || !release())
				break;
		}
		if (at > k && fd >= 0)
			(void)close(fd);
		fd = same_or_closed(next, f.dev, f.ino);
		if (fd < 0)
			return -1;
	}
	stack_[i]->fd = fd;
	return fd;
}

// Lists the directory open as fd (taken over) onto the stack.
bool tree_walk::enter(int fd, std::string path, std::string name)
{
	auto f = std::make_unique<frame>();
	f->fd = fd;
	f->path = std::move(path);
	f->name = std::move(name);
	struct stat me;
	if (fstat(fd, &me) != 0)
		return false;
	// A directory that is one already on the way down to it (a bind mount
	// of a tree into itself): told by ELOOP, which neither the status nor
	// the listing of a directory open as fd can fail with.
	for (const auto &up : stack_)
		if (up->dev == me.st_dev && up->ino == me.st_ino) {
			errno = ELOOP;
			return false;
		}
	f->dev = me.st_dev;
	f->ino = me.st_ino;
	// The entries are handed out with the directory, so that its checksum
	// file's names are looked up without listing it again; a directory of
	// more than hand_over_max entries is listed again instead, as it is
	// read, so that a directory of a million files is not held twice.
	std::vector<dir_entry> listed;
	bool all_kept = true;
	const bool read = read_directory(
		fd,
		[&](const char *n, unsigned char type) {
			const std::string_view de_name = n;
			bool regular = type == DT_REG;
			if (type == DT_UNKNOWN) {
				struct stat st;
				if (fstatat(fd, n, &st, AT_SYMLINK_NOFOLLOW) == 0) {
					type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
					regular = S_ISREG(st.st_mode);
				}
			}
			if (type == DT_DIR)
				f->children.push_back({std::string(de_name) + "/", false});
			else if (de_name == checksum_name && type != DT_LNK) {
				f->has_checksum = true;
				f->checksum_regular = regular;
			} else if (de_name == checksum_name) {
				// A link: followed unless it leads to a directory.
				struct stat st;
				f->has_checksum = fstatat(fd, n, &st, 0) != 0 || !S_ISDIR(st.st_mode);
			}
			if (!all_kept)
				return;
			if (listed.size() == hand_over_max) {
				all_kept = false;
				std::vector<dir_entry>().swap(listed);
				return;
			}
			listed.push_back({std::string(de_name), type});
		},
		false); // opened just now by the walk
	if (!read)
		return false;
	if (f->has_checksum || every_) {
		f->children.push_back({checksum_name, true});
		if (all_kept)
			f->entries = std::move(listed);
	}
	std::sort(f->children.begin(), f->children.end(),
		  [](const frame::child &a, const frame::child &b) { return a.key < b.key; });
	stack_.push_back(std::move(f));
	return true;
}

std::optional<walk_item> tree_walk::next()
{
	std::optional<walk_item> w = step();
	if (w)
		w->unit = unit_;
	return w;
}

std::optional<walk_item> tree_walk::step()
{
	for (;;) {
		if (stack_.empty()) {
			if (root_open_) {
				root_open_ = false;
				if (!found_ && !every_ && !share_.shared()) {
					walk_item w;
					w.kind = walk_item::none;
					w.path = roots_[root_ - 1];
					return w;
				}
			}
			if (root_ >= roots_.size())
				return std::nullopt;
			if (prime())
				continue;
			const int e = errno;
			const std::string &root = roots_[root_++];
			found_ = false;
			walk_item w;
			w.kind = walk_item::error;
			w.err = e;
			w.path = root;
			return w;
		}
		frame &f = *stack_.back();
		if (f.at == f.children.size()) {
			// The level above, if it let its descriptor go and has more
			// to visit, opened again from here while this one is open.
			if (stack_.size() > 1 && f.fd >= 0) {
				frame &up = *stack_[stack_.size() - 2];
				if (up.fd < 0 && up.at < up.children.size())
					up.fd = same_or_closed(openat(f.fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC), up.dev,
							       up.ino);
			}
			stack_.pop_back();
			continue;
		}
		if (share_.shared() && stack_.size() == 1) {
			const std::size_t unit = f.at / stretch_;
			if (unit % share_.n != share_.me) {
				f.at++; // another process's
				continue;
			}
			unit_ = unit;
		}
		const frame::child c = f.children[f.at++];
		if (level_fd(stack_.size() - 1) < 0) {
			walk_item w;
			w.kind = walk_item::error;
			w.err = errno;
			w.path = f.path.empty() ? "." : f.path.substr(0, f.path.size() - 1);
			f.at = f.children.size();
			return w;
		}
		if (c.self) {
			walk_item w;
			// The frame's own descriptor where no subdirectory is left to
			// open from it; a second one otherwise.
			if (f.at == f.children.size()) {
				w.dirfd = f.fd;
				f.fd = -1;
			} else {
				w.dirfd = fcntl(f.fd, F_DUPFD_CLOEXEC, 0);
				if (w.dirfd < 0 && too_many(errno) && release())
					w.dirfd = fcntl(f.fd, F_DUPFD_CLOEXEC, 0);
			}
			if (w.dirfd < 0) {
				w.kind = walk_item::error;
				w.err = errno;
				w.path = f.path;
				return w;
			}
			w.path = f.path;
			w.has_checksum = f.has_checksum;
			w.checksum_regular = f.checksum_regular;
			w.entries = std::move(f.entries);
			found_ = found_ || f.has_checksum;
			return w;
		}
		std::string name = c.key.substr(0, c.key.size() - 1);
		int fd = open_below(f.fd, name);
		if (fd < 0 && too_many(errno) && release())
			fd = open_below(f.fd, name);
		const std::string path = f.path + c.key;
		if (fd < 0 && errno == ELOOP)
			continue; // became a link since it was listed
		if (fd < 0 || !enter(fd, path, std::move(name))) {
			walk_item w;
			w.kind = fd >= 0 && errno == ELOOP ? walk_item::loop : walk_item::error;
			w.err = w.kind == walk_item::error ? errno : 0;
			w.path = path.substr(0, path.size() - 1);
			return w;
		}
	}
}
