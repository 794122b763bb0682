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
	if (mHandles.size() >= mSweepAt)
	{
		mHandles.erase(std::remove_if(mHandles.begin(), mHandles.end(), [](const Handle& h) { return h.expired(); }),
		               mHandles.end());
		mSweepAt = std::max<size_t>(64, mHandles.size() * 2);
	}
	mHandles.push_back(std::move(hdl));
	return true;
}

bool OpenWebSockets::Stopping() const
{
	std::lock_guard<std::mutex> lock(mMutex);
	return bStopping;
}

std::vector<OpenWebSockets::Handle> OpenWebSockets::BeginStop()
{
	std::vector<Handle> handles;
	std::lock_guard<std::mutex> lock(mMutex);
	bStopping = true;
	handles.swap(mHandles);
	mSweepAt = 64;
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
		    while (!bCancelled && !ended())
		    {
			    if (std::chrono::steady_clock::now() >= until)
			    {
				    late();
				    return;
			    }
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
