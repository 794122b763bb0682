#pragma once
// A platform double for tests: records every request and touches nothing.

#include "Platform.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace rtfwk_sdl2
{
// Pipes serve PipeOutput.
class RecordingPlatform : public IPlatform
{
public:
	int System(const std::string& command) override;
	std::FILE* OpenReadPipe(const std::string& command) override;
	int ClosePipe(std::FILE* pipe) override;
	void Sync() override;
	int Reboot(int how) override;
	int PowerCommand(const std::string& command) override;
	int SetScheduler(int policy, int priority) override;

	void SetSystemResult(int result);
	void SetPipeOutput(const std::string& output);
	// false makes OpenReadPipe return null, as when popen fails.
	void SetPipeAvailable(bool available);

	std::vector<std::string> Commands() const;
	std::vector<std::string> PipeCommands() const;
	std::vector<std::string> PowerCommands() const;
	std::vector<int> Reboots() const;
	std::vector<std::pair<int, int>> SchedulerRequests() const;
	size_t Syncs() const;

	// Waits until at least n commands went through System(); false on timeout.
	bool WaitForCommands(size_t n, unsigned timeoutMs) const;

private:
	mutable std::mutex mMutex;
	mutable std::condition_variable mChanged;
	int mSystemResult = 0;
	std::string mPipeOutput;
	bool bPipeAvailable = true;
	std::vector<std::string> mCommands;
	std::vector<std::string> mPipeCommands;
	std::vector<std::string> mPowerCommands;
	std::vector<int> mReboots;
	std::vector<std::pair<int, int>> mSchedulerRequests;
	size_t mSyncs = 0;
};

} // namespace rtfwk_sdl2
