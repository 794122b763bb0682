#pragma once
// A program run as a child process with its standard output and error read through one pipe.
// Every wait has a deadline; the destructor kills the child (by its PID) when it was not reaped.

#include <sys/types.h>

#include <chrono>
#include <string>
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
	const std::string& Output() const { return mOutput; }

	// Writes text to the child's standard input (bInput); false when it cannot.
	bool WriteInput(const std::string& text);
	// Closes the child's standard input.
	void CloseInput();

	// Reads output until text appears or the time runs out.
	bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout);
	// Reads all output and reaps the child; false on timeout (the child is then killed by the
	// destructor).
	bool WaitForExit(std::chrono::milliseconds timeout, int& status);

private:
	// False at end of file or when nothing came within timeoutMs.
	bool ReadSome(int timeoutMs);

	pid_t mPid = -1;
	int mOut = -1;
	int mIn = -1;
	bool mEof = false;
	bool mReaped = false;
	std::string mOutput;
};
} // namespace testsupport
