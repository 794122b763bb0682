/*
 * Helps the hub to stop: OpenWebSockets hands out the open connections for closing, and StopWatch
 * calls late() if ended() is still false after the grace period. BeginStop sets the flag and
 * empties the set under one lock, so a connection is either in its list or refused by Add until
 * Restart.
 */
#include "serverhub/HubShutdown.h"

#include "common/KelUtils.h"

#include <algorithm>
#include <utility>

namespace serverhub
{
bool OpenWebSockets::Add(Handle hdl)
{
	std::lock_guard<std::mutex> lock(mMutex);
	if (bStopping)
		return false;
	mHandles.insert(std::move(hdl));
	return true;
}

void OpenWebSockets::Remove(const Handle& hdl)
{
	std::lock_guard<std::mutex> lock(mMutex);
	mHandles.erase(hdl);
}

size_t OpenWebSockets::Size() const
{
	std::lock_guard<std::mutex> lock(mMutex);
	return mHandles.size();
}

bool OpenWebSockets::Stopping() const
{
	std::lock_guard<std::mutex> lock(mMutex);
	return bStopping;
}

std::vector<OpenWebSockets::Handle> OpenWebSockets::BeginStop()
{
	std::lock_guard<std::mutex> lock(mMutex);
	bStopping = true;
	std::vector<Handle> handles(mHandles.begin(), mHandles.end());
	mHandles.clear();
	return handles;
}

void OpenWebSockets::Restart()
{
	std::lock_guard<std::mutex> lock(mMutex);
	bStopping = false;
}

void StopWatch::Start(std::chrono::milliseconds grace, std::function<bool()> ended, std::function<void()> late)
{
	Cancel();
	bCancelled = false;
	mThread = std::thread(
	    [this, grace, ended = std::move(ended), late = std::move(late)]
	    {
		    const auto until = std::chrono::steady_clock::now() + grace;
		    std::unique_lock<std::mutex> lock(mMutex);
		    // ended() and late() run with mMutex held, so a Cancel from another thread waits for
		    // them to return; wait_for gives the lock up while it sleeps.
		    while (!bCancelled && !ended())
		    {
			    if (std::chrono::steady_clock::now() >= until)
			    {
				    late();
				    return;
			    }
			    // Nothing wakes the thread when ended() turns true, so it is asked again every 50
			    // ms.
			    mWake.wait_for(lock, std::chrono::milliseconds(50));
		    }
	    });
	kelutils::SetThreadName(mThread, "hub-stopwatch");
}

void StopWatch::Cancel()
{
	{
		std::lock_guard<std::mutex> lock(mMutex);
		bCancelled = true;
	}
	mWake.notify_all();
	if (mThread.joinable() && mThread.get_id() != std::this_thread::get_id())
		mThread.join();
}
} // namespace serverhub
