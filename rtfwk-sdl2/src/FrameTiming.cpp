/*
 * Keeps frame durations per type, and runs calls that other threads hand to the main loop. Timings
 * are pushed into one record per type bit plus a record for ALL, each with its own lock; queries
 * copy or sum them, and the profiling report prints them and starts a new period. Deferred calls
 * wait in a locked queue until ExecuteDeferredMethods drains it, and closing the queue either runs
 * or releases what is left. The remaining functions read the binary's path, a command's output and
 * the command line.
 */
#include "Platform.h"
#include "TApplication.h"

#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace rtfwk_sdl2
{
std::vector<std::string> mCommandLineArguments;

namespace
{
using Clock = std::chrono::steady_clock;

// One-based position of the highest set bit. Zero is handled apart because __builtin_clzll is
// undefined for it.
size_t Msb64(uint64_t v)
{
	return v == 0 ? 0 : 64 - static_cast<size_t>(__builtin_clzll(v));
}

// Visits the single-bit records named by mask, highest bit first.
template <class F>
void ForEachBit(uint64_t mask, F&& f)
{
	while (mask != 0)
	{
		const size_t m = Msb64(mask);
		const uint64_t bit = uint64_t(1) << (m - 1);
		f(m - 1);
		mask &= ~bit;
	}
}
} // namespace

// A combined type is filed under its highest bit only: 0x14 gives Msb64 5, so index 4. ALL is
// tested first because it has record 9 to itself; higher bits are capped to that index too.
size_t FrameRecordIndex(uint64_t type)
{
	if (type == ALL)
		return 9;
	const size_t m = Msb64(type);
	if (m == 0)
		return 0;
	return m - 1 < 9 ? m - 1 : 9;
}

// Updates a single record: a push for one type does not add to ALL, which needs its own push.
void TApplication::PushNewFrame(EFrameType type, float durationMs)
{
	FrameDurationDataInternal& record = FrameDurations[FrameRecordIndex(type)];
	std::lock_guard<std::shared_mutex> lock(record.native());
	record.Total += durationMs;
	if (durationMs > record.Max)
		record.Max = durationMs;
	++record.NumFramesElapsed;
	record.Last = durationMs;
}

void TApplication::ResetFrameTimes()
{
	// One timestamp for all records, so their periods start together although they are locked one
	// by one.
	const Clock::time_point now = Clock::now();
	for (FrameDurationDataInternal& record : FrameDurations)
	{
		std::lock_guard<std::shared_mutex> lock(record.native());
		record.Max = 0;
		record.Total = 0;
		record.NumFramesElapsed = 0;
		record.LastResetTS = now;
		record.Last = 0;
	}
}

TApplication::FrameDurationData TApplication::FrameDurationSnapshot(EFrameType type) const
{
	const FrameDurationDataInternal& record = FrameDurations[FrameRecordIndex(type)];
	std::shared_lock<std::shared_mutex> lock(record.native());
	// The cast copies only the data part, leaving the mutex behind; the copy is made while the
	// lock is still held.
	return static_cast<const FrameDurationData&>(record);
}

float TApplication::ElapsedSinceReset(EFrameType type) const
{
	const FrameDurationDataInternal& record = FrameDurations[FrameRecordIndex(type)];
	std::shared_lock<std::shared_mutex> lock(record.native());
	return static_cast<float>(
	           std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - record.LastResetTS).count()) *
	       0.001f;
}

// Body of the mask queries: splits the mask into bits and adds expr for each record r. ALL is
// split as well, unlike in FrameRecordIndex. Records are locked in turn, so the sum is not a
// snapshot of one instant.
#define RTFWK_MASK_SUM(expr)                                                                                           \
	float sum = 0.f;                                                                                                   \
	ForEachBit(static_cast<uint64_t>(mask) & ALL,                                                                      \
	           [&](size_t index)                                                                                       \
	           {                                                                                                       \
		           const FrameDurationDataInternal& r = FrameDurations[index];                                         \
		           std::shared_lock<std::shared_mutex> lock(r.native());                                               \
		           sum += (expr);                                                                                      \
	           });                                                                                                     \
	return sum

float TApplication::LastFrameDuration(EFrameType mask) const
{
	RTFWK_MASK_SUM(r.Last);
}
float TApplication::TotalFrameDuration(EFrameType mask) const
{
	RTFWK_MASK_SUM(r.Total);
}
float TApplication::MaxFrameDuration(EFrameType mask) const
{
	// Adds up the maxima of the types, which may stem from different frames.
	RTFWK_MASK_SUM(r.Max);
}
float TApplication::AvgFrameDuration(EFrameType mask) const
{
	// Sum of the averages, not an average over all frames: 10 ms in 2 frames and 30 ms in 3 give 5
	// + 10 = 15 ms.
	RTFWK_MASK_SUM(r.NumFramesElapsed != 0 ? r.Total / static_cast<float>(r.NumFramesElapsed) : 0.f);
}
#undef RTFWK_MASK_SUM

void TApplication::WriteProfilingReport(Clock::time_point reportTime)
{
	KEL_LOG(LogApp, logs::Info, "======================= PROFILING =======================");
	const FrameDurationData all = FrameDurationSnapshot(ALL);
	const float elapsed =
	    static_cast<float>(
	        std::chrono::duration_cast<std::chrono::microseconds>(reportTime - all.LastResetTS).count()) *
	    0.001f;
	const float frames = static_cast<float>(all.NumFramesElapsed);
	// With 600 loops totalling 9000 ms in 10000 ms elapsed: 60 LPS, 15 ms on average, 10% loss.
	KEL_LOG(LogApp, logs::Info,
	        "Main loop runnning at %.0f LPS with an average loop duration of %.03fms (time loss is %.01f%%)",
	        elapsed > 0.f ? frames * 1000.f / elapsed : 0.f, frames > 0.f ? all.Total / frames : 0.f,
	        elapsed > 0.f ? (elapsed - all.Total) * 100.f / elapsed : 0.f);
	for (size_t bit = 0; bit < 9; ++bit)
	{
		const FrameDurationData d = FrameDurationSnapshot(static_cast<EFrameType>(uint64_t(1) << bit));
		if (d.NumFramesElapsed == 0)
			continue;
		KEL_LOG(LogApp, logs::Info, "Frame type %d: total %.02fms | avg %.02fms | max %.02fms | relative %.02f%%",
		        static_cast<int>(bit + 1), d.Total, d.Total / static_cast<float>(d.NumFramesElapsed), d.Max,
		        all.Total > 0.f ? d.Total * 100.f / all.Total : 0.f);
	}
	// Each report therefore covers only the time since the last reset.
	ResetFrameTimes();
	KEL_LOG(LogApp, logs::Info, "=========================================================");
}

void TApplication::Defer(const DeferredType& method, bool evenIfAlreadyInMain, bool waitForExecution)
{
	// During a drain even the main thread queues, so a nested call runs after those already
	// waiting instead of inside the current handler.
	if (!evenIfAlreadyInMain && IsInMainThread() && !mIsExecutingMainDeferredMethods)
	{
		method();
		return;
	}
	auto member = std::make_shared<DeferredQueueMember>(method);
	bool queued = false;
	{
		ScopedLock lock(mDeferredQueue);
		if (!bDeferredQueueClosed)
		{
			mDeferredQueue->push(member);
			queued = true;
		}
	}
	if (queued)
	{
		// Blocks until the drain releases the member, so the waiter must not be the thread that
		// drains the queue.
		if (waitForExecution)
			member->semaphore.Acquire();
		return;
	}
	// Once the queue is closed, the main thread runs the call at once; other threads lose it and
	// return without waiting.
	if (!IsInMainThread())
	{
		KEL_LOG(LogApp, logs::Warning, "Deferred call dropped: the main loop has ended");
		return;
	}
	try
	{
		method();
	}
	catch (...)
	{
		logman::WriteLog(0, "TApplication: ExecuteDefreredMethods unhandled exception");
	}
}

void TApplication::CloseDeferredQueue(bool runPending)
{
	std::queue<std::shared_ptr<DeferredQueueMember>> left;
	{
		ScopedLock lock(mDeferredQueue);
		if (bDeferredQueueClosed)
			return;
		// Set under the lock Defer checks it with, so nothing can be pushed afterwards. A call
		// deferred on the main thread by a pending handler then runs immediately.
		bDeferredQueueClosed = true;
		if (!runPending)
			left.swap(&mDeferredQueue);
	}
	if (runPending)
	{
		// Under the application lock, as in the main loop.
		ScopedLock lock(this);
		ExecuteDeferredMethods();
		return;
	}
	// These handlers are discarded unrun; the release only wakes callers waiting in Defer.
	for (; !left.empty(); left.pop())
		left.front()->semaphore.Release();
}

void TApplication::ExecuteDeferredMethods()
{
	mIsExecutingMainDeferredMethods = true;
	mDeferredQueue.Lock();
	while (!mDeferredQueue->empty())
	{
		std::shared_ptr<DeferredQueueMember> member = mDeferredQueue->front();
		mDeferredQueue->pop();
		// Unlocked while the handler runs, so it and other threads can call Defer. The loop checks
		// the queue again afterwards, so calls added meanwhile run in the same pass.
		mDeferredQueue.Unlock();
		if (member->handler)
		{
			try
			{
				member->handler();
			}
			catch (...)
			{
				logman::WriteLog(0, "TApplication: ExecuteDefreredMethods unhandled exception");
			}
		}
		mDeferredQueue.Lock();
		// Reached even when the handler threw or was empty, so a waiter learns that its call is
		// over, not that it succeeded.
		member->semaphore.Release();
	}
	mDeferredQueue.Unlock();
	mIsExecutingMainDeferredMethods = false;
}

std::string TApplication::GetBinaryPath()
{
	char buffer[256] = {};
	const ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
	if (n <= 0)
		return {};
	// readlink adds no terminator, so the length comes from its result, at most 255 bytes.
	return std::string(buffer, static_cast<size_t>(n));
}

// Blocks until the command's output ends. Lines over 127 characters arrive in pieces and are
// rejoined; the exit status is not reported.
std::string SystemCmdResult(const std::string& command)
{
	IPlatform& platform = Platform();
	std::FILE* pipe = platform.OpenReadPipe(command);
	if (pipe == nullptr)
		throw std::runtime_error("popen() failed!");
	std::string result;
	char buffer[128];
	while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr)
		result += buffer;
	platform.ClosePipe(pipe);
	return result;
}

int InitCommandLineArguments(int argc, const char** argv)
{
	// Appends, so a second call would add to the earlier arguments.
	for (int i = 0; i < argc; ++i)
		mCommandLineArguments.emplace_back(argv[i]);
	return argc;
}

const std::vector<std::string>& CommandLineArguments()
{
	return mCommandLineArguments;
}
} // namespace rtfwk_sdl2
