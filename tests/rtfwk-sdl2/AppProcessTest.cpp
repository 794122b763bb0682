// Runs the demo application as a child process and checks what it logs and how it exits.
// Every child runs with DISABLE_REBOOT_ON_EXIT=1 and a recording platform; every wait is
// bounded, and only the child started here is ever signalled, by its PID.

#include "ChildProcess.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Sanitized.h"
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#ifndef RTFWK_DEMO_APP_PATH
#error "RTFWK_DEMO_APP_PATH must name the demo application"
#endif

namespace
{
using Clock = std::chrono::steady_clock;

// The demo application as a child, with reboots disabled and its log in a scratch folder.
class Child : public testsupport::ChildProcess
{
public:
	Child(const std::vector<std::string>& env, const std::vector<std::string>& args = {})
	    : ChildProcess(Argv(args), Env(env))
	{
	}

	static std::string LogDir()
	{
		static const std::string dir = []
		{
			std::string templ = (std::filesystem::temp_directory_path() / "rtfwk-app-XXXXXX").string();
			const char* made = mkdtemp(templ.data());
			return std::string(made != nullptr ? made : "/tmp");
		}();
		return dir;
	}

private:
	static std::vector<std::string> Argv(const std::vector<std::string>& args)
	{
		std::vector<std::string> argv{RTFWK_DEMO_APP_PATH};
		argv.insert(argv.end(), args.begin(), args.end());
		return argv;
	}
	static std::vector<std::string> Env(std::vector<std::string> env)
	{
		env.push_back("DISABLE_REBOOT_ON_EXIT=1");
		env.push_back("LOG_FILENAME=" + LogDir() + "/demo.log");
		if (const char* path = std::getenv("PATH"))
			env.push_back(std::string("PATH=") + path);
		return env;
	}
};

constexpr std::chrono::milliseconds Timeout{30000};

bool UnderSanitizer()
{
	return testsupport::bSanitized;
}
// Checks that every text of present is in out and none of absent.
void ExpectOutput(const std::string& out, const std::vector<std::string>& present,
                  const std::vector<std::string>& absent)
{
	for (const std::string& text : present)
		EXPECT_NE(out.find(text), std::string::npos) << "missing: " << text << "\n" << out;
	for (const std::string& text : absent)
		EXPECT_EQ(out.find(text), std::string::npos) << "unexpected: " << text << "\n" << out;
}

// The environment that lets a sanitised child handle the crash signals itself.
std::vector<std::string> CrashEnv(std::vector<std::string> env)
{
	env.push_back("ASAN_OPTIONS=handle_segv=0:handle_abort=0:handle_sigfpe=0:detect_leaks=0");
	env.push_back("TSAN_OPTIONS=handle_segv=0:handle_sigfpe=0:report_signal_unsafe=0");
	return env;
}
} // namespace

TEST(AppProcess, ExitStatuses)
{
	struct Case
	{
		const char* label;
		std::vector<std::string> env;
		int status;
		std::vector<std::string> present;
		std::vector<std::string> absent;
	};
	const Case cases[] = {
	    {"clean run",
	     {"DEMO_RUN_MS=100"},
	     0,
	     {"========== APP EXITED SUCCESSFULLY ==========", "App state changed to 7", "App state changed to 8",
	      "DEMO PLATFORM SetScheduler(2, 8)"},
	     {"PowerCommand"}},
	    {"reboot on exit reaches only the recorder",
	     {"DEMO_RUN_MS=50", "DEMO_REBOOT_ON_EXIT=1"},
	     0,
	     {"DEMO PLATFORM PowerCommand(/sbin/init 6)", "========== APP EXITED SUCCESSFULLY =========="},
	     {}},
	    {"invalid CPU_FPS",
	     {"DEMO_RUN_MS=50", "CPU_FPS=0"},
	     0,
	     {"Invalid CPU_FPS '0'; using 1000 iterations per second"},
	     {}},
	    {"failing Init",
	     {"DEMO_FAIL_INIT=1"},
	     254,
	     {"========== APP EXITED WITH FAILURE (-2) =========="},
	     {"App state changed to 6", "DEMO PRESTARTUP"}},
	    {"exception in Init",
	     {"DEMO_THROW_IN=init"},
	     253,
	     {"Unhadled exception occoured while loading application: demo failure in init",
	      "========== APP EXITED WITH FAILURE (-3) =========="},
	     {"DEMO PRESTARTUP"}},
	    {"exception out of Run",
	     {"DEMO_THROW_IN=prestartup"},
	     252,
	     {"Unhadled exception occoured while running application: demo failure in prestartup",
	      "========== APP EXITED WITH FAILURE (-4) =========="},
	     {"DEMO STARTUP"}},
	    {"exception in the main loop",
	     {"DEMO_THROW_IN=run-once"},
	     6,
	     {"Uncaught exception in main loop: demo failure in run-once",
	      "========== APP EXITED WITH FAILURE (6) =========="},
	     {}},
	    {"RunOnce result", {"DEMO_RUNONCE_RESULT=3"}, 3, {"========== APP EXITED WITH FAILURE (3) =========="}, {}},
	    {"failing PreStartup",
	     {"DEMO_PRESTARTUP_RESULT=5"},
	     5,
	     {"Error on PreStartup!", "========== APP EXITED WITH FAILURE (5) =========="},
	     {"DEMO STARTUP", "App state changed to 6"}},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.label);
		Child child(c.env);
		int status = 0;
		ASSERT_TRUE(child.WaitForExit(Timeout, status)) << child.Output();
		ASSERT_TRUE(WIFEXITED(status)) << child.Output();
		EXPECT_EQ(WEXITSTATUS(status), c.status) << child.Output();
		ExpectOutput(child.Output(), c.present, c.absent);
	}
}

TEST(AppProcess, TerminationSignalsShutDownThroughTheMainLoop)
{
	for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT})
	{
		SCOPED_TRACE("signal " + std::to_string(sig));
		Child child({"DEMO_RUN_MS=0", "DEMO_REBOOT_ON_EXIT=1"});
		ASSERT_TRUE(child.WaitForOutput("App state changed to 6", Timeout)) << child.Output();
		ASSERT_EQ(kill(child.Pid(), sig), 0);
		int status = 0;
		ASSERT_TRUE(child.WaitForExit(Timeout, status)) << child.Output();
		ASSERT_TRUE(WIFEXITED(status)) << child.Output();
		EXPECT_EQ(WEXITSTATUS(status), sig) << child.Output();
		// Logged by the signal thread, not by a handler on whichever thread the signal hit; the
		// shutdown pass and Destroy ran on the main thread's loop. The signal path never runs the
		// power command, even with reboot-on-exit on, nor the start routine's own exit.
		ExpectOutput(child.Output(),
		             {"DEMO LOG ON signals: Signal " + std::to_string(sig) + " received. Exiting...",
		              "App state changed to 7", "App state changed to 8", "App state changed to 9",
		              "DEMO DESTROY ON demo-main", "Successfully destroyed all modules."},
		             {"PowerCommand", "APP EXITED"});
	}
}

TEST(AppProcess, TerminationDuringInitStopsTheStartUp)
{
	Child child({"DEMO_INIT_MS=1500"});
	ASSERT_TRUE(child.WaitForOutput("DEMO INIT STARTED", Timeout)) << child.Output();
	ASSERT_EQ(kill(child.Pid(), SIGTERM), 0);
	int status = 0;
	ASSERT_TRUE(child.WaitForExit(Timeout, status)) << child.Output();
	ASSERT_TRUE(WIFEXITED(status)) << child.Output();
	EXPECT_EQ(WEXITSTATUS(status), SIGTERM) << child.Output();
	ExpectOutput(child.Output(),
	             {"Start-up cancelled: the application is shutting down", "Successfully destroyed all modules."},
	             {"SetScheduler", "DEMO PRESTARTUP", "DEMO STARTUP", "App state changed to 6"});
}

TEST(AppProcess, CrashOnAnyThreadWritesBacktraceAndExitsWithSignalNumber)
{
	struct Case
	{
		const char* place;
		int sig;
		// What shows that the teardown ran to its end, or that it was cut short in time.
		std::string teardown;
		// The demo's crash point on the crashed thread, named by addr2line from a module-relative
		// address. It is never inlined, unlike the framework's functions around it in a Release build.
		std::string frame;
	};
	const Case cases[] = {
	    {"run-once", SIGSEGV, "Successfully destroyed all modules.", "DemoCrashInRunOnce"},
	    {"run-once", SIGABRT, "Successfully destroyed all modules.", "DemoCrashInRunOnce"},
	    {"run-once", SIGFPE, "Successfully destroyed all modules.", "DemoCrashInRunOnce"},
	    {"async", SIGSEGV, "Successfully destroyed all modules.", "DemoCrashInAsyncTask"},
	    {"timed-worker", SIGSEGV, "Successfully destroyed all modules.", "DemoCrashInTimedWorker"},
	    // The crashed main thread holds the task's lock, which the teardown needs.
	    {"main-task", SIGSEGV, "The teardown after the crash did not end within 5000 ms", "DemoCrashInMainTask"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(std::string(c.place) + " signal " + std::to_string(c.sig));
		Child child(CrashEnv({"DEMO_RUN_MS=0", "DEMO_CRASH_SIGNAL=" + std::to_string(c.sig),
		                      std::string("DEMO_CRASH_IN=") + c.place, "DEMO_REBOOT_ON_EXIT=1"}));
		const auto start = Clock::now();
		int status = 0;
		ASSERT_TRUE(child.WaitForExit(Timeout, status)) << child.Output();
		EXPECT_LT(Clock::now() - start, std::chrono::seconds(20)) << child.Output();
		ASSERT_TRUE(WIFEXITED(status)) << child.Output();
		EXPECT_EQ(WEXITSTATUS(status), c.sig) << child.Output();
		// The reboot request reached the recording platform only; no power command ran.
		ExpectOutput(
		    child.Output(),
		    {"DEMO LOG ON signals: Signal " + std::to_string(c.sig) + " received. Exiting...",
		     "================== BACKTRACE ==================", "================ BACKTRACE END ================",
		     "================ WILL REBOOT ON EXIT!!!!! ================", c.teardown, "DEMO PLATFORM Reboot(",
		     c.frame},
		    {"PowerCommand", "APP EXITED"});
	}
}

TEST(AppProcess, DeferredCallOfABackgroundTaskDuringShutdownIsNotLeftWaiting)
{
	Child child({"DEMO_RUN_MS=50", "DEMO_DEFER_AT_SHUTDOWN=1"});
	int status = 0;
	ASSERT_TRUE(child.WaitForExit(Timeout, status)) << child.Output();
	ASSERT_TRUE(WIFEXITED(status)) << child.Output();
	EXPECT_EQ(WEXITSTATUS(status), 0) << child.Output();
	ExpectOutput(child.Output(), {"DEMO DEFER RETURNED", "========== APP EXITED SUCCESSFULLY =========="}, {});
}

TEST(AppProcess, SignalDuringTheApplicationsDestructionDoesNotReachIt)
{
	Child child({"DEMO_RUN_MS=50", "DEMO_SIGNAL_IN_DESTRUCTOR=1"});
	int status = 0;
	ASSERT_TRUE(child.WaitForExit(Timeout, status)) << child.Output();
	ASSERT_TRUE(WIFEXITED(status)) << child.Output();
	EXPECT_EQ(WEXITSTATUS(status), SIGTERM) << child.Output();
	// With no application to hand the signal to, the signal thread only syncs and exits.
	const size_t destroying = child.Output().find("DEMO SIGNAL IN DESTRUCTOR");
	ASSERT_NE(destroying, std::string::npos) << child.Output();
	EXPECT_NE(child.Output().find("DEMO PLATFORM Sync()", destroying), std::string::npos) << child.Output();
}

TEST(AppProcess, SignalSetUpFailureIsLogged)
{
#if defined(__SANITIZE_ADDRESS__)
	// Its memory checks open pipes too: without files they fail and report false errors.
	GTEST_SKIP() << "needs a process that can run without any free file descriptor";
#endif
	Child child({"DEMO_RUN_MS=50", "DEMO_NO_FILES_AT_REGISTER=1"});
	int status = 0;
	ASSERT_TRUE(child.WaitForExit(Timeout, status)) << child.Output();
	ASSERT_TRUE(WIFEXITED(status)) << child.Output();
	EXPECT_EQ(WEXITSTATUS(status), 0) << child.Output();
	ExpectOutput(child.Output(), {"Signals are not handled: no wake-up pipe: Too many open files"}, {});
}

TEST(AppProcess, CpuFps100GivesAbout100IterationsPerSecond)
{
	if (UnderSanitizer())
		GTEST_SKIP() << "loop rate is not measured under sanitizers";
	Child child({"DEMO_RUN_MS=1000", "CPU_FPS=100"});
	int status = 0;
	ASSERT_TRUE(child.WaitForExit(Timeout, status)) << child.Output();
	std::smatch m;
	const std::string out = child.Output();
	ASSERT_TRUE(std::regex_search(out, m, std::regex("DEMO ITERATIONS (\\d+) IN (\\d+) MS"))) << out;
	const double iterations = std::stod(m[1]);
	const double ms = std::stod(m[2]);
	ASSERT_GT(ms, 0);
	const double perSecond = iterations * 1000.0 / ms;
	EXPECT_GT(perSecond, 50) << out;
	EXPECT_LT(perSecond, 130) << out;
}

TEST(AppProcess, ProfilingReportsAtItsInterval)
{
	Child child({"DEMO_RUN_MS=700", "CPU_FPS=200"}, {"profiling=200"});
	int status = 0;
	ASSERT_TRUE(child.WaitForExit(Timeout, status)) << child.Output();
	const std::string& out = child.Output();
	size_t reports = 0;
	for (size_t at = out.find("======================= PROFILING ======================="); at != std::string::npos;
	     at = out.find("======================= PROFILING =======================", at + 1))
		++reports;
	EXPECT_GE(reports, 2u) << out;
	EXPECT_LE(reports, 5u) << out;
	EXPECT_NE(out.find("Main loop runnning at "), std::string::npos) << out;
	EXPECT_NE(out.find("Frame type 1: total "), std::string::npos) << out;
}
