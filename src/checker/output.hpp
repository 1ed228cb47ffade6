// The checker's text output: result lines on standard output, messages on
// standard error, and the progress line that shares the terminal with
// them, erased before every line it precedes and drawn again after it.
// Standard output goes out in whole lines, gathered while results come
// quickly and flushed when the readers keep the run waiting; a write that
// fails ends the run. While updates wait to be committed together, the
// lines after the first of them are held, in order, to be written once
// they are (the driver replays them). Lines are written on the caller's
// thread only; the progress line is drawn from a thread of its own.
#pragma once

#include "check.hpp"
#include "checker/frames.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

class text_output {
public:
	// A line held while updates wait to be committed.
	struct held_line {
		enum kind : std::uint8_t {
			to_stdout,
			to_stderr,
			flush,	     // standard output flushed here
			update_done, // the result of the next update waiting
			unit_end,    // in a shared run, the end of a stretch of the walk
		} k;
		std::string text;
	};

	// Standard output buffered here, in whole lines; before any thread starts.
	void start();
	// In a process that shares a run: the lines go as frames into the pipe
	// fd, in order, for the first process to write out; none is written
	// here. A failed write to the pipe (the first process is gone) ends
	// this one without a word.
	void to_frames(int fd);
	// In a shared run: the end of this process's stretch of the walk; its
	// lines go to the pipe.
	void end_unit();
	// In a shared run: last, this process's totals; everything goes out.
	void send_last(const part_totals &p);
	// In a shared run: the frames gathered go into the pipe now.
	void send_frames();
	// In the first process of a shared run: lines for standard error are
	// gathered from here on, to go out together (the progress line erased
	// for them) before anything more of standard output does, and at
	// put_told().
	void gather_told() { gathering_ = true; }
	void put_told();

	// "viredevedaza-check: " and the message, on standard error.
	void say(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
	// A line for standard error as it is.
	void tell(const std::string &line);
	// Result text for standard output, which goes out at the next flush.
	void out(std::string_view text);
	void flush();
	bool pending() const { return pending_; }
	// Standard output goes to the null device: nothing written there is
	// seen, or can fail.
	bool discarded() const { return discarded_; }
	// The caller's thread is about to wait for the readers (`long_wait`: it
	// has waited a while already): lines that waited long enough go out.
	void idle(bool long_wait);
	// Says so and ends the run with status 2.
	[[noreturn]] void write_error(int e);
	// At the end of the run: what is buffered goes out, and a standard
	// output written to is closed, so that a failure to write shows.
	void finish();

	// Holds the lines from here on, after the mark of an update waiting.
	void hold_for_update();
	// Stops holding; the lines held, to be written in order.
	std::vector<held_line> release_held();

	// Interrupted, the progress line is erased first (async-signal-safe).
	static void erase_progress_on_signal();

	// The progress line: redrawn in place from another thread while shown.
	void progress_begin();
	void progress_end();
	// Draws the line, unless the progress line has ended (false).
	bool progress_draw(std::string line);

private:
	void erase_progress();	// with err_lock_ held
	void redraw_progress(); // with err_lock_ held

	// Under err_lock_: the progress line as last drawn, and whether it is
	// to be drawn again after a line.
	std::mutex err_lock_;
	std::string progress_text_;
	bool progress_on_ = false;
	bool stdout_terminal_ = false; // set before any thread starts
	bool discarded_ = false;       // likewise
	bool written_ = false;	       // anything for standard output
	bool pending_ = false;	       // not flushed yet
	std::chrono::steady_clock::time_point last_flush_;
	bool holding_ = false;
	std::vector<held_line> held_;
	bool gathering_ = false;
	std::string told_; // lines for standard error gathered
	// In a process that shares a run: the pipe, and the frames not yet in it.
	int frame_fd_ = -1;
	frame_buffer frames_;
	std::chrono::steady_clock::time_point last_send_;
};

// The progress line on standard error: bytes done of the total (files,
// for a quick check), the rate and the time left, redrawn a few times a
// second until it goes.
class progress_line {
public:
	progress_line(text_output &out, check_progress &p, bool by_files);
	~progress_line();
	progress_line(const progress_line &) = delete;
	progress_line &operator=(const progress_line &) = delete;

private:
	void loop();

	text_output &out_;
	check_progress &p_;
	const bool by_files_;
	std::mutex m_;
	std::condition_variable cv_;
	bool stop_ = false;
	std::thread t_;
};
