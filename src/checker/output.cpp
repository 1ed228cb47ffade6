// The checker's text output and its progress line.
#include "checker/output.hpp"

#include "checker/options.hpp"
#include "checker/text.hpp"
#include "fileio.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// Back to the start of the line, which is cleared.
constexpr char erase_line[] = "\r\033[K";

constexpr std::size_t outbuf_size = 1 << 16;

// Whether the progress line is on the terminal now: one standard error a
// process, and a signal handler reads it.
std::atomic<bool> progress_shown{false};

std::string human(double bytes)
{
	const char *units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
	int u = 0;
	while (bytes >= 1024 && u < 4) {
		bytes /= 1024;
		u++;
	}
	char buf[32];
	std::snprintf(buf, sizeof buf, u ? "%.1f %s" : "%.0f %s", bytes, units[u]);
	return buf;
}

} // namespace

void text_output::start()
{
	static char outbuf[outbuf_size];
	std::setvbuf(stdout, outbuf, _IOFBF, sizeof outbuf);
	stdout_terminal_ = isatty(STDOUT_FILENO);
	// Standard output is flushed before a line on standard error, so that
	// the two are seen in order and a failing standard output ends the run
	// before anything after its lines is said; into the null device there
	// is neither order to see nor failure to find.
	struct stat o;
	const int mode = fcntl(STDOUT_FILENO, F_GETFL);
	discarded_ = mode >= 0 && (mode & O_ACCMODE) != O_RDONLY && fstat(STDOUT_FILENO, &o) == 0 &&
		     S_ISCHR(o.st_mode) && o.st_rdev == makedev(1, 3);
	last_flush_ = std::chrono::steady_clock::now();
}

void text_output::to_frames(int fd)
{
	frame_fd_ = fd;
	last_send_ = std::chrono::steady_clock::now();
}

void text_output::send_frames()
{
	const std::string &b = frames_.bytes();
	if (!b.empty() && !write_all(frame_fd_, b))
		std::_Exit(2);
	frames_.clear();
	last_send_ = std::chrono::steady_clock::now();
}

void text_output::end_unit()
{
	if (holding_) {
		held_.push_back({held_line::unit_end, {}});
		return;
	}
	frames_.add(frame_kind::unit_end);
	send_frames();
}

void text_output::send_last(const part_totals &p)
{
	frames_.add(frame_kind::last, encode(p));
	send_frames();
}

void text_output::erase_progress()
{
	if (progress_shown) {
		std::fputs(erase_line, stderr);
		progress_shown = false;
	}
}

void text_output::redraw_progress()
{
	if (progress_on_ && !progress_shown && !progress_text_.empty()) {
		std::fputs(progress_text_.c_str(), stderr);
		progress_shown = true;
	}
}

void text_output::erase_progress_on_signal()
{
	if (progress_shown.load())
		(void)!write(STDERR_FILENO, erase_line, sizeof erase_line - 1);
}

void text_output::say(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	std::string line = std::string(checker_name) + ": " + vprintf_string(fmt, ap) + "\n";
	va_end(ap);
	tell(line);
}

void text_output::tell(const std::string &line)
{
	if (holding_) {
		held_.push_back({held_line::to_stderr, line});
		return;
	}
	if (frame_fd_ >= 0) {
		frames_.add(frame_kind::tell, line);
		return;
	}
	if (gathering_) {
		told_ += line;
		return;
	}
	std::lock_guard<std::mutex> lock(err_lock_);
	erase_progress();
	std::fputs(line.c_str(), stderr);
	redraw_progress();
}

void text_output::put_told()
{
	if (told_.empty())
		return;
	std::lock_guard<std::mutex> lock(err_lock_);
	erase_progress();
	(void)write_all(STDERR_FILENO, told_);
	told_.clear();
	redraw_progress();
}

void text_output::write_error(int e)
{
	if (frame_fd_ >= 0)
		std::_Exit(2); // the first process says it
	put_told();
	gathering_ = false;
	{
		std::lock_guard<std::mutex> lock(err_lock_);
		progress_on_ = false; // the run ends here
	}
	holding_ = false;
	say("write error: %s", std::strerror(e));
	std::_Exit(2); // nothing buffered is worth another failed write
}

void text_output::out(std::string_view text)
{
	written_ = true;
	pending_ = true;
	if (holding_) {
		held_.push_back({held_line::to_stdout, std::string(text)});
		return;
	}
	if (frame_fd_ >= 0 && discarded_)
		return; // nothing to hand on
	if (frame_fd_ >= 0) {
		frames_.add(frame_kind::out, text);
		if (frames_.bytes().size() >= outbuf_size)
			send_frames();
		return;
	}
	// A full buffer would go out on its own: after the lines for standard
	// error before it, and not over the progress line.
	if (!told_.empty() && __fpending(stdout) + text.size() >= outbuf_size)
		put_told();
	if (stdout_terminal_ && __fpending(stdout) + text.size() > outbuf_size) {
		flush();
		pending_ = true;
	}
	if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size())
		write_error(errno);
}

void text_output::flush()
{
	if (holding_) {
		held_.push_back({held_line::flush, {}});
		pending_ = false;
		last_flush_ = std::chrono::steady_clock::now();
		return;
	}
	if (frame_fd_ >= 0) {
		frames_.add(frame_kind::flush);
		pending_ = false;
		last_flush_ = std::chrono::steady_clock::now();
		return;
	}
	put_told();
	std::unique_lock<std::mutex> lock(err_lock_, std::defer_lock);
	if (stdout_terminal_) { // the progress line out of the way of the lines
		lock.lock();
		erase_progress();
	}
	if (std::fflush(stdout) != 0) {
		if (lock.owns_lock())
			lock.unlock();
		write_error(errno);
	}
	if (lock.owns_lock())
		redraw_progress();
	pending_ = false;
	last_flush_ = std::chrono::steady_clock::now();
}

void text_output::idle(bool long_wait)
{
	if (pending_ && (long_wait || std::chrono::steady_clock::now() - last_flush_ > std::chrono::milliseconds(100)))
		flush();
	if (frame_fd_ >= 0 && !holding_ && !frames_.bytes().empty() &&
	    (long_wait || std::chrono::steady_clock::now() - last_send_ > std::chrono::milliseconds(100)))
		send_frames();
}

void text_output::finish()
{
	// Nothing written, nothing to lose: a closed standard output is then
	// no error.
	put_told();
	gathering_ = false;
	if (std::fflush(stdout) != 0 || (written_ && close(STDOUT_FILENO) != 0))
		write_error(errno);
}

void text_output::hold_for_update()
{
	held_.push_back({held_line::update_done, {}});
	holding_ = true;
}

std::vector<text_output::held_line> text_output::release_held()
{
	holding_ = false;
	std::vector<held_line> lines = std::move(held_);
	held_.clear();
	return lines;
}

void text_output::progress_begin()
{
	std::lock_guard<std::mutex> lock(err_lock_);
	progress_on_ = true;
}

void text_output::progress_end()
{
	std::lock_guard<std::mutex> lock(err_lock_);
	erase_progress();
	progress_on_ = false;
}

bool text_output::progress_draw(std::string line)
{
	std::lock_guard<std::mutex> lock(err_lock_);
	if (!progress_on_)
		return false;
	std::fprintf(stderr, "%s%s", erase_line, line.c_str());
	progress_text_ = std::move(line);
	progress_shown = true;
	return true;
}

progress_line::progress_line(text_output &out, check_progress &p, bool by_files) : out_(out), p_(p), by_files_(by_files)
{
	out_.progress_begin();
	t_ = std::thread([this] { loop(); });
}

progress_line::~progress_line()
{
	{
		std::lock_guard<std::mutex> lock(m_);
		stop_ = true;
	}
	cv_.notify_one();
	t_.join();
	out_.progress_end();
}

void progress_line::loop()
{
	// Signals that end the run are the main thread's to take.
	hold_ending_signals();
	const auto start = std::chrono::steady_clock::now();
	std::unique_lock<std::mutex> lock(m_);
	while (!cv_.wait_for(lock, std::chrono::milliseconds(250), [this] { return stop_; })) {
		const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
		const double done = static_cast<double>(by_files_ ? p_.files.load() : p_.bytes.load());
		const double total = static_cast<double>(p_.total.load());
		const int pct = total > 0 ? static_cast<int>(100 * std::min(done, total) / total) : 100;
		std::string line = by_files_ ? printf_string("%.0f of %.0f files (%d%%)", done, total, pct)
					     : printf_string("%s of %s (%d%%)", human(done).c_str(), human(total).c_str(), pct);
		// Rate and time left once there is a rate to tell: after a
		// second, and something done.
		if (secs >= 1 && done > 0) {
			const double rate = done / secs;
			line += by_files_ ? printf_string(", %.0f files/s", rate) : printf_string(", %s/s", human(rate).c_str());
			if (total > done) {
				const auto s = static_cast<long>((total - done) / rate);
				line += printf_string(", %ld:%02ld left", s / 60, s % 60);
			}
		}
		if (!out_.progress_draw(std::move(line)))
			break;
	}
}
