#pragma once
// What a stop of the hub needs beside its tables: the WebSockets it opened (so that each can be
// closed, including those no table holds) and a watch that ends the event loop outright when
// connections still keep it running after a grace time, so that a stop always returns.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace serverhub
{
// Any thread. Each is forgotten when it closes: a weak handle kept after that would keep the
// connection's whole allocation (made with its count) until the next sweep.
class OpenWebSockets
{
public:
	using Handle = std::weak_ptr<void>;

	// Remembers one; false once a stop has begun (the caller closes it).
	bool Add(Handle hdl);
	// It closed.
	void Remove(const Handle& hdl);
	size_t Size() const;
	bool Stopping() const;
	// A stop begins: no more are added; those that may still be open are handed out.
	std::vector<Handle> BeginStop();
	// A new start.
	void Restart();

private:
	mutable std::mutex mMutex;
	// By owner: an expired handle is still found.
	std::set<Handle, std::owner_less<Handle>> mHandles;
	bool bStopping = false;
};

class StopWatch
{
public:
	~StopWatch() { Cancel(); }

	// On a thread of its own: polls ended() until it is true or grace has passed, then calls late()
	// once. A watch already running is cancelled first.
	void Start(std::chrono::milliseconds grace, std::function<bool()> ended, std::function<void()> late);
	// Stops the watch and joins its thread (unless called on it).
	void Cancel();

private:
	std::mutex mMutex;
	std::condition_variable mWake;
	bool bCancelled = false;
	std::thread mThread;
};
} // namespace serverhub
