#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace testsupport
{
using Clock = std::chrono::steady_clock;

namespace
{
long long MsLeft(Clock::time_point deadline)
{
	return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
}
} // namespace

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
		dup2(out[1], STDOUT_FILENO);
		dup2(out[1], STDERR_FILENO);
		const int input = bInput ? in[0] : open("/dev/null", O_RDONLY | O_CLOEXEC);
		if (input >= 0)
			dup2(input, STDIN_FILENO);
		execve(args[0], args.data(), envp.data());
		_exit(127);
	}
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
	if (mOut >= 0)
		close(mOut);
}

bool ChildProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout)
{
	const auto deadline = Clock::now() + timeout;
	while (mOutput.find(text) == std::string::npos)
	{
		const long long left = MsLeft(deadline);
		if (left <= 0 || !ReadSome(static_cast<int>(left)))
			return mOutput.find(text) != std::string::npos;
	}
	return true;
}

bool ChildProcess::WaitForExit(std::chrono::milliseconds timeout, int& status)
{
	if (mPid <= 0)
		return false;
	const auto deadline = Clock::now() + timeout;
	for (;;)
	{
		const long long left = MsLeft(deadline);
		if (left <= 0)
			return false;
		if (!ReadSome(static_cast<int>(std::min<long long>(left, 100))) && mEof)
			break;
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

bool ChildProcess::ReadSome(int timeoutMs)
{
	if (mEof || mOut < 0)
		return false;
	pollfd p{mOut, POLLIN, 0};
	if (poll(&p, 1, timeoutMs) <= 0)
		return false;
	char buffer[4096];
	const ssize_t n = read(mOut, buffer, sizeof(buffer));
	if (n <= 0)
	{
		mEof = true;
		return false;
	}
	mOutput.append(buffer, static_cast<size_t>(n));
	return true;
}
} // namespace testsupport
