/*
 * Records the platform requests it receives and answers them with preset results instead of
 * carrying them out. Callers and the test may be on different threads, so the records and presets
 * are accessed under mMutex. System also signals mChanged, which lets WaitForCommands sleep until
 * enough commands have arrived. OpenReadPipe hands out a temporary file that ClosePipe closes.
 */
#include "RecordingPlatform.h"

#include <chrono>

namespace rtfwk_sdl2
{
int RecordingPlatform::System(const std::string& command)
{
	int result = 0;
	{
		std::lock_guard<std::mutex> lock(mMutex);
		mCommands.push_back(command);
		result = mSystemResult;
	}
	// Signalled after the lock is released, so a woken waiter can take the mutex at once.
	mChanged.notify_all();
	return result;
}

std::FILE* RecordingPlatform::OpenReadPipe(const std::string& command)
{
	std::string output;
	{
		std::lock_guard<std::mutex> lock(mMutex);
		// Recorded before the availability check, so a refused request still shows up in
		// PipeCommands.
		mPipeCommands.push_back(command);
		if (!bPipeAvailable)
			return nullptr;
		// Copied so that the file work below runs without the lock.
		output = mPipeOutput;
	}
	// A temporary file owns its contents, so the caller can read it like a pipe.
	std::FILE* file = std::tmpfile();
	if (file == nullptr)
		return nullptr;
	if (!output.empty() && std::fwrite(output.data(), 1, output.size(), file) != output.size())
	{
		std::fclose(file);
		return nullptr;
	}
	// Writing left the position at the end; without this the caller would read nothing.
	std::rewind(file);
	return file;
}

int RecordingPlatform::ClosePipe(std::FILE* pipe)
{
	// Gives fclose's result, 0 on success, and not a command's exit status.
	return pipe != nullptr ? std::fclose(pipe) : -1;
}

void RecordingPlatform::Sync()
{
	std::lock_guard<std::mutex> lock(mMutex);
	++mSyncs;
}

int RecordingPlatform::Reboot(int how)
{
	std::lock_guard<std::mutex> lock(mMutex);
	mReboots.push_back(how);
	return 0;
}

int RecordingPlatform::PowerCommand(const std::string& command)
{
	std::lock_guard<std::mutex> lock(mMutex);
	mPowerCommands.push_back(command);
	return 0;
}

int RecordingPlatform::SetScheduler(int policy, int priority)
{
	std::lock_guard<std::mutex> lock(mMutex);
	mSchedulerRequests.emplace_back(policy, priority);
	return 0;
}

void RecordingPlatform::SetSystemResult(int result)
{
	std::lock_guard<std::mutex> lock(mMutex);
	mSystemResult = result;
}

void RecordingPlatform::SetPipeOutput(const std::string& output)
{
	std::lock_guard<std::mutex> lock(mMutex);
	mPipeOutput = output;
}

void RecordingPlatform::SetPipeAvailable(bool available)
{
	std::lock_guard<std::mutex> lock(mMutex);
	bPipeAvailable = available;
}

std::vector<std::string> RecordingPlatform::Commands() const
{
	std::lock_guard<std::mutex> lock(mMutex);
	return mCommands;
}

std::vector<std::string> RecordingPlatform::PipeCommands() const
{
	std::lock_guard<std::mutex> lock(mMutex);
	return mPipeCommands;
}

std::vector<std::string> RecordingPlatform::PowerCommands() const
{
	std::lock_guard<std::mutex> lock(mMutex);
	return mPowerCommands;
}

std::vector<int> RecordingPlatform::Reboots() const
{
	std::lock_guard<std::mutex> lock(mMutex);
	return mReboots;
}

std::vector<std::pair<int, int>> RecordingPlatform::SchedulerRequests() const
{
	std::lock_guard<std::mutex> lock(mMutex);
	return mSchedulerRequests;
}

size_t RecordingPlatform::Syncs() const
{
	std::lock_guard<std::mutex> lock(mMutex);
	return mSyncs;
}

bool RecordingPlatform::WaitForCommands(size_t n, unsigned timeoutMs) const
{
	std::unique_lock<std::mutex> lock(mMutex);
	// Commands already recorded count too: after two, waiting for 2 returns at once and waiting
	// for one more takes n = 3. Pipe and power commands do not count.
	return mChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return mCommands.size() >= n; });
}
} // namespace rtfwk_sdl2
