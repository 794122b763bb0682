/*
 * Forks and executes a program, gathers its output on a reader thread and lets a test wait for
 * that output or for the exit. The constructor starts ReadAll last, once mOut is set. ReadAll
 * appends to mOutput and finally sets mEof, both under mMutex, and signals mChanged, on which the
 * two wait methods sleep. WaitForExit sets mReaped so that the destructor does not signal a PID
 * already collected.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace testsupport
{
using Clock = std::chrono::steady_clock;

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool bInput)
{
	int out[2];
	int in[2] = {-1, -1};
	if (argv.empty() || pipe2(out, O_CLOEXEC) != 0)
		return;
	// A child that has gone must not end the test when it is written to.
	if (bInput)
		signal(SIGPIPE, SIG_IGN);
	if (bInput && pipe2(in, O_CLOEXEC) != 0)
	{
		close(out[0]);
		close(out[1]);
		return;
	}
	// Built before fork: in a child forked from a threaded process, allocating could block on a
	// heap lock that another thread held.
	std::vector<std::string> envStrings = env, argStrings = argv;
	std::vector<char*> envp, args;
	for (auto& e : envStrings)
		envp.push_back(e.data());
	envp.push_back(nullptr);
	for (auto& a : argStrings)
		args.push_back(a.data());
	args.push_back(nullptr);
	mPid = fork();
	if (mPid == 0)
	{
		// dup2 clears close-on-exec on the copy, so the standard descriptors survive execve while
		// the pipe's own ones close.
		dup2(out[1], STDOUT_FILENO);
		dup2(out[1], STDERR_FILENO);
		const int input = bInput ? in[0] : open("/dev/null", O_RDONLY | O_CLOEXEC);
		if (input >= 0)
			dup2(input, STDIN_FILENO);
		execve(args[0], args.data(), envp.data());
		// Reached only when execve fails; _exit skips the exit handlers and stdio buffers
		// inherited from the parent.
		_exit(127);
	}
	// While the parent held this write end, the reader would never see the end of the output.
	close(out[1]);
	if (bInput)
		close(in[0]);
	if (mPid < 0)
	{
		close(out[0]);
		if (bInput)
			close(in[1]);
		return;
	}
	mOut = out[0];
	mIn = bInput ? in[1] : -1;
	mReader = std::thread([this] { ReadAll(); });
}

bool ChildProcess::WriteInput(const std::string& text)
{
	size_t written = 0;
	while (mIn >= 0 && written < text.size())
	{
		const ssize_t n = write(mIn, text.data() + written, text.size() - written);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		// A write may be partial: if 4 of 10 bytes go out, the next call starts at offset 4 with 6
		// left.
		written += static_cast<size_t>(n);
	}
	return mIn >= 0;
}

void ChildProcess::CloseInput()
{
	if (mIn >= 0)
		close(mIn);
	mIn = -1;
}

ChildProcess::~ChildProcess()
{
	if (mPid > 0 && !mReaped)
	{
		kill(mPid, SIGKILL);
		int status = 0;
		waitpid(mPid, &status, 0);
	}
	CloseInput();
	// A grandchild may still hold the pipe open: the reader stops on the flag, not on its end.
	bStopReading = true;
	if (mReader.joinable())
		mReader.join();
	if (mOut >= 0)
		close(mOut);
}

std::string ChildProcess::Output() const
{
	std::lock_guard<std::mutex> lock(mMutex);
	return mOutput;
}

bool ChildProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout)
{
	std::unique_lock<std::mutex> lock(mMutex);
	// The end of the output also ends the wait, so the second search tells a match from a child
	// that finished without one.
	return mChanged.wait_for(lock, timeout, [&] { return mOutput.find(text) != std::string::npos || mEof; }) &&
	       mOutput.find(text) != std::string::npos;
}

bool ChildProcess::WaitForExit(std::chrono::milliseconds timeout, int& status)
{
	if (mPid <= 0)
		return false;
	// Both phases share this deadline: of 500 ms, output ending after 300 leaves 200 for reaping.
	const auto deadline = Clock::now() + timeout;
	{
		std::unique_lock<std::mutex> lock(mMutex);
		if (!mChanged.wait_until(lock, deadline, [this] { return mEof; }))
			return false;
	}
	while (Clock::now() < deadline)
	{
		if (waitpid(mPid, &status, WNOHANG) == mPid)
		{
			mReaped = true;
			return true;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	return false;
}

void ChildProcess::ReadAll()
{
	char buffer[4096];
	while (!bStopReading)
	{
		pollfd p{mOut, POLLIN, 0};
		// The 100 ms limit bounds how long the destructor's join waits for the flag to be noticed.
		const int ready = poll(&p, 1, 100);
		if (ready < 0 && errno != EINTR)
			break;
		if (ready <= 0)
			continue;
		const ssize_t n = read(mOut, buffer, sizeof(buffer));
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		std::lock_guard<std::mutex> lock(mMutex);
		mOutput.append(buffer, static_cast<size_t>(n));
		mChanged.notify_all();
	}
	std::lock_guard<std::mutex> lock(mMutex);
	mEof = true;
	mChanged.notify_all();
}
} // namespace testsupport
