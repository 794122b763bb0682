// A minimal framework application that the process tests run as a child. Its behaviour comes
// from the environment:
//   DEMO_RUN_MS=<n>            ask for a graceful quit n ms after reaching APP_RUNNING (0: never)
//   DEMO_FAIL_INIT=1           make Init fail
//   DEMO_INIT_MS=<n>           make Init take n ms, after printing "DEMO INIT STARTED"
//   DEMO_PRESTARTUP_RESULT=<n> PreStartup returns n
//   DEMO_THROW_IN=<place>      throw from init, prestartup or run-once
//   DEMO_CRASH_SIGNAL=<sig>    raise sig once DEMO_CRASH_AFTER_MS (default 50) passed in the running
//                              state, on the thread DEMO_CRASH_IN names: run-once (default), async
//                              (a DoAsyncTask function), timed-worker (an asynchronous timed task's
//                              worker) or main-task (a normal timed task, on the main thread)
//   DEMO_DEFER_AT_SHUTDOWN=1   a background function waits for the shutdown, then makes a deferred
//                              call and waits for it
//   DEMO_NO_FILES_AT_REGISTER=1 install the signal handlers while no file can be opened
//   DEMO_SIGNAL_IN_DESTRUCTOR=1 send itself SIGTERM while the application is being destroyed
//   DEMO_REBOOT_ON_EXIT=1      turn reboot-on-exit on (the recording platform sees the request)
//   DEMO_RUNONCE_RESULT=<n>    RunOnce returns n once running
// It always installs a recording platform that prints each machine request instead of doing it,
// so no power command, reboot or real-time scheduling ever reaches the host. It prints the thread
// of "Signal ..." log lines and of Destroy, so that a test can tell where the work ran.

#include "Application.h"
#include "RecordingPlatform.h"

#include "common/KelUtils.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

namespace
{
int EnvInt(const char* name, int fallback)
{
	const char* value = std::getenv(name);
	return value != nullptr && value[0] != '\0' ? std::atoi(value) : fallback;
}

std::string EnvString(const char* name, const char* fallback)
{
	const char* value = std::getenv(name);
	return value != nullptr ? value : fallback;
}

std::string ThreadName()
{
	char name[32] = {};
	pthread_getname_np(pthread_self(), name, sizeof(name));
	return name;
}

void Print(const std::string& line)
{
	std::printf("%s\n", line.c_str());
	std::fflush(stdout);
}

void ThrowIfAsked(const char* place)
{
	if (EnvString("DEMO_THROW_IN", "") == place)
		throw std::runtime_error(std::string("demo failure in ") + place);
}

class PrintingPlatform : public rtfwk_sdl2::RecordingPlatform
{
public:
	int Reboot(int how) override
	{
		Print("DEMO PLATFORM Reboot(" + std::to_string(how) + ")");
		return RecordingPlatform::Reboot(how);
	}
	int PowerCommand(const std::string& command) override
	{
		Print("DEMO PLATFORM PowerCommand(" + command + ")");
		return RecordingPlatform::PowerCommand(command);
	}
	void Sync() override
	{
		Print("DEMO PLATFORM Sync()");
		RecordingPlatform::Sync();
	}
	int SetScheduler(int policy, int priority) override
	{
		Print("DEMO PLATFORM SetScheduler(" + std::to_string(policy) + ", " + std::to_string(priority) + ")");
		return RecordingPlatform::SetScheduler(policy, priority);
	}
};

std::atomic<long> gIterations{0};
std::atomic<long> gRunningMs{0};

bool CrashDue()
{
	return EnvInt("DEMO_CRASH_SIGNAL", 0) != 0 && gIterations.load() != 0 &&
	       gRunningMs.load() >= EnvInt("DEMO_CRASH_AFTER_MS", 50);
}

// One crash point per kind of thread, for the backtrace test to find on the crashed thread's stack.
// Out of line, each with a body of its own (so none is folded into another) and with work after the
// raise (so none is a tail call): their frames survive every optimisation level.
void RaiseIfDue(const char* place)
{
	if (EnvString("DEMO_CRASH_IN", "run-once") == place && CrashDue())
		std::raise(EnvInt("DEMO_CRASH_SIGNAL", 0));
}
[[gnu::noinline]] void DemoCrashInRunOnce()
{
	RaiseIfDue("run-once");
	asm volatile("" ::: "memory");
}
[[gnu::noinline]] void DemoCrashInAsyncTask()
{
	RaiseIfDue("async");
	asm volatile("" ::: "memory");
}
[[gnu::noinline]] void DemoCrashInTimedWorker()
{
	RaiseIfDue("timed-worker");
	asm volatile("" ::: "memory");
}
[[gnu::noinline]] void DemoCrashInMainTask()
{
	RaiseIfDue("main-task");
	asm volatile("" ::: "memory");
}

class DemoApp : public rtfwk_sdl2::TApplication
{
public:
	DemoApp() : TApplication("DEMO APP") {}
	~DemoApp() override
	{
		if (EnvInt("DEMO_SIGNAL_IN_DESTRUCTOR", 0) == 0)
			return;
		// The signal thread ends the process meanwhile.
		Print("DEMO SIGNAL IN DESTRUCTOR");
		kill(getpid(), SIGTERM);
		std::this_thread::sleep_for(std::chrono::seconds(5));
	}

	int Init(const std::vector<std::string>& args) override
	{
		const int result = TApplication::Init(args);
		if (result != 0)
			return result;
		ThrowIfAsked("init");
		if (EnvInt("DEMO_FAIL_INIT", 0) != 0)
		{
			KEL_LOG(LogApp, logs::Critical, "Demo Init failure requested");
			return -1;
		}
		if (const int initMs = EnvInt("DEMO_INIT_MS", 0))
		{
			Print("DEMO INIT STARTED");
			std::this_thread::sleep_for(std::chrono::milliseconds(initMs));
		}
		if (EnvInt("DEMO_REBOOT_ON_EXIT", 0) != 0)
			SetRebootOnExit(true);
		setStatus(APP_STARTUP);
		return 0;
	}

	int PreStartup() override
	{
		Print("DEMO PRESTARTUP");
		ThrowIfAsked("prestartup");
		return EnvInt("DEMO_PRESTARTUP_RESULT", 0);
	}

	void Startup() override
	{
		Print("DEMO STARTUP");
		TApplication::Startup();
		if (EnvInt("DEMO_DEFER_AT_SHUTDOWN", 0) != 0)
			DoAsyncTask(
			    [this]
			    {
				    waitForStatus(APP_TERMINATE, std::chrono::seconds(20));
				    Defer([] { Print("DEMO DEFERRED CALL RAN"); }, false, true);
				    Print("DEMO DEFER RETURNED");
			    });
		const std::string crashIn = EnvString("DEMO_CRASH_IN", "run-once");
		if (crashIn == "timed-worker")
			AddTimedTask<rtfwk_sdl2::TAsyncTimedTaskHandler, rtfwk_sdl2::TASK_NORMAL>(
			    [] { DemoCrashInTimedWorker(); }, 5, rtfwk_sdl2::TTimedTaskHandler::ENDLESS, "demo-worker");
		else if (crashIn == "main-task")
			AddTimedTask<rtfwk_sdl2::TtthLambda, rtfwk_sdl2::TASK_NORMAL>(
			    [] { DemoCrashInMainTask(); }, 5, rtfwk_sdl2::TTimedTaskHandler::ENDLESS, "demo-main-task");
	}

	void Destroy() override
	{
		Print("DEMO DESTROY ON " + ThreadName());
		TApplication::Destroy();
	}

	void PreRunOnce() override
	{
		if (status() == APP_RUNNING)
		{
			if (gIterations++ == 0)
				mRunningSince = std::chrono::steady_clock::now();
			gRunningMs = static_cast<long>(
			    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - mRunningSince)
			        .count());
		}
	}

	int RunOnce() override
	{
		if (status() != APP_RUNNING || gIterations.load() == 0)
			return 0;
		ThrowIfAsked("run-once");
		const long runningMs = gRunningMs.load();
		const std::string crashIn = EnvString("DEMO_CRASH_IN", "run-once");
		if (crashIn == "run-once")
			DemoCrashInRunOnce();
		else if (crashIn == "async" && CrashDue() && !mCrashTaskStarted.exchange(true))
			DoAsyncTask([] { DemoCrashInAsyncTask(); });
		const int runOnceResult = EnvInt("DEMO_RUNONCE_RESULT", 0);
		if (runOnceResult != 0)
			return runOnceResult;
		const int runMs = EnvInt("DEMO_RUN_MS", 0);
		if (runMs > 0 && runningMs >= runMs)
		{
			std::printf("DEMO ITERATIONS %ld IN %ld MS\n", gIterations.load(), runningMs);
			std::fflush(stdout);
			terminate(rtfwk_sdl2::DEFAULT, true);
		}
		return 0;
	}

private:
	std::chrono::steady_clock::time_point mRunningSince;
	std::atomic<bool> mCrashTaskStarted{false};
};

void RegisterWithoutFiles()
{
	rlimit old{};
	getrlimit(RLIMIT_NOFILE, &old);
	rlimit none = old;
	none.rlim_cur = 0;
	setrlimit(RLIMIT_NOFILE, &none);
	rtfwk_sdl2::RegisterSignalHandlers();
	setrlimit(RLIMIT_NOFILE, &old);
}
} // namespace

int main(int argc, const char** argv)
{
	kelutils::SetCurrentThreadName("demo-main");
	static PrintingPlatform platform;
	rtfwk_sdl2::SetPlatform(&platform);
	LogApp.OnLog += [](const logs::LogEntry& entry)
	{
		if (entry.Message.rfind("Signal ", 0) == 0)
			Print("DEMO LOG ON " + ThreadName() + ": " + entry.Message);
	};
	if (EnvInt("DEMO_NO_FILES_AT_REGISTER", 0) != 0)
		RegisterWithoutFiles();
	return rtfwk_sdl2::mainMethod<DemoApp>(argc, argv);
}
