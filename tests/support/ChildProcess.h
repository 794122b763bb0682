#pragma once
// A program run as a child process with its standard output and error read through one pipe.
// A thread of its own reads the pipe all the time, so a talkative child never blocks on a full
// pipe. Every wait has a deadline; the destructor kills the child (by its PID) when it was not
// reaped.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport
{
class ChildProcess
{
public:
	// argv[0] is the program's path; env is the child's whole environment. Without bInput the
	// child's standard input is empty (/dev/null); with it, WriteInput feeds it.
	ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool bInput = false);
	ChildProcess(const ChildProcess&) = delete;
	ChildProcess& operator=(const ChildProcess&) = delete;
	~ChildProcess();

	// -1 when the child could not be started.
	pid_t Pid() const { return mPid; }
	// Everything read so far.
	std::string Output() const;

	// Writes text to the child's standard input (bInput); false when it cannot.
	bool WriteInput(const std::string& text);
	// Closes the child's standard input.
	void CloseInput();

	// Waits until text appears in the output or the time runs out.
	bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout);
	// Waits for the end of the output and reaps the child; false on timeout (the child is then
	// killed by the destructor).
	bool WaitForExit(std::chrono::milliseconds timeout, int& status);

private:
	void ReadAll();

	pid_t mPid = -1;
	int mOut = -1;
	int mIn = -1;
	bool mReaped = false;
	std::atomic<bool> bStopReading{false};
	std::thread mReader;
	mutable std::mutex mMutex;
	std::condition_variable mChanged;
	bool mEof = false;
	std::string mOutput;
};
} // namespace testsupport
