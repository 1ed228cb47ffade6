// Outcomes that come in any order handed out in order: a ring of slots
// indexed by each entry's place in the run, a ready flag a slot, and the
// place handed out next. Any number of threads fill in slots, each its own;
// one thread hands them out. A place may be filled in once the place a
// window's size before it has been handed out (`limit`), so the ring never
// holds two places at once in one slot.
#pragma once

#include <atomic>
#include <cstddef>
#include <utility>
#include <vector>

template <class T> class ordered_window {
public:
	explicit ordered_window(std::size_t size) : slots_(size), ready_(size)
	{
		for (auto &r : ready_)
			r.store(false, std::memory_order_relaxed);
	}

	std::size_t size() const { return slots_.size(); }

	// The place handed out next.
	std::size_t next() const { return next_.load(std::memory_order_acquire); }

	// Places below this one may be filled in now.
	std::size_t limit() const { return next() + size(); }

	// Fills in place seq (below limit(), not filled in before).
	void put(std::size_t seq, T v)
	{
		slots_[seq % size()] = std::move(v);
		ready_[seq % size()].store(true, std::memory_order_release);
	}

	// Whether place next() is filled in.
	bool ready() const { return ready_[next() % size()].load(std::memory_order_acquire); }

	// Hands out place next(), which is ready, and moves on to the next.
	T take()
	{
		const std::size_t seq = next_.load(std::memory_order_relaxed), slot = seq % size();
		T v = std::move(slots_[slot]);
		ready_[slot].store(false, std::memory_order_relaxed);
		next_.store(seq + 1, std::memory_order_release);
		return v;
	}

private:
	std::vector<T> slots_;
	std::vector<std::atomic<bool>> ready_;
	std::atomic<std::size_t> next_{0};
};
