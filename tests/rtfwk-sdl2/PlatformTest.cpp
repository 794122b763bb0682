/*
 * Checks the object through which the program runs shell commands, opens pipes, reboots and
 * changes scheduling. Code under test reaches it through Platform(), and ScopedPlatform swaps in a
 * RecordingPlatform that notes requests and gives back preset results. GuardedMachine instead
 * keeps the real machine's public calls and replaces the raw ones below them, so a test can tell a
 * refused request from one that got through. Whether a request is refused hangs on an environment
 * variable, which the tests set through ScopedEnv.
 */
#include "MyUtils.h"
#include "QuietLogTest.h"
#include "RecordingPlatform.h"
#include "TestUtils.h"

#include "common/AsyncTaskRunner.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <sched.h>
#include <string>
#include <sys/reboot.h>
#include <utility>
#include <vector>

using namespace rtfwk_sdl2;

namespace
{
// The real machine with its raw calls replaced: proves what the guards let through without
// ever reaching the kernel or the shell.
class GuardedMachine : public SystemPlatform
{
public:
	// An entry here means the public call passed the guard; an empty vector after a call means it
	// was refused.
	std::vector<int> RawReboots;
	std::vector<std::string> RawPowerCommands;
	std::vector<std::pair<int, int>> RawSchedulers;

protected:
	int RawReboot(int how) override
	{
		// Returning 0 keeps a request that got through distinct from the guard's -1.
		RawReboots.push_back(how);
		return 0;
	}
	int RawPowerCommand(const std::string& command) override
	{
		RawPowerCommands.push_back(command);
		return 0;
	}
	int RawSetScheduler(int policy, int priority) override
	{
		RawSchedulers.emplace_back(policy, priority);
		return 0;
	}
};

class PlatformTest : public QuietLogTest
{
};
} // namespace

TEST_F(PlatformTest, RealMachineUnlessAnotherIsInstalled)
{
	EXPECT_NE(dynamic_cast<SystemPlatform*>(&Platform()), nullptr);
	RecordingPlatform outer, inner;
	{
		ScopedPlatform installOuter(outer);
		EXPECT_EQ(&Platform(), &outer);
		{
			ScopedPlatform installInner(inner);
			EXPECT_EQ(&Platform(), &inner);
		}
		EXPECT_EQ(&Platform(), &outer);
		// Installing null brings back the real machine, and the return value is whatever was
		// installed before.
		EXPECT_EQ(SetPlatform(nullptr), &outer);
		EXPECT_NE(dynamic_cast<SystemPlatform*>(&Platform()), nullptr);
		// The previous value comes back as null, not as the real machine's address. Putting outer
		// back leaves installOuter to end with the object it installed.
		EXPECT_EQ(SetPlatform(&outer), nullptr);
	}
	EXPECT_NE(dynamic_cast<SystemPlatform*>(&Platform()), nullptr);
}

TEST_F(PlatformTest, DoubleRecordsEveryRequest)
{
	RecordingPlatform recorder;
	ScopedPlatform install(recorder);
	EXPECT_EQ(Platform().System("echo one"), 0);
	// The preset result holds for later System calls: the one above gave the default 0, and
	// PowerCommand below still gives 0, not 3.
	recorder.SetSystemResult(3);
	EXPECT_EQ(Platform().System("echo two"), 3);
	EXPECT_EQ(Platform().PowerCommand("/sbin/init 6"), 0);
	EXPECT_EQ(Platform().Reboot(RB_AUTOBOOT), 0);
	EXPECT_EQ(Platform().SetScheduler(SCHED_RR, 8), 0);
	Platform().Sync();

	EXPECT_EQ(recorder.Commands(), (std::vector<std::string>{"echo one", "echo two"}));
	EXPECT_EQ(recorder.PowerCommands(), (std::vector<std::string>{"/sbin/init 6"}));
	EXPECT_EQ(recorder.Reboots(), (std::vector<int>{RB_AUTOBOOT}));
	EXPECT_EQ(recorder.SchedulerRequests(), (std::vector<std::pair<int, int>>{{SCHED_RR, 8}}));
	EXPECT_EQ(recorder.Syncs(), 1u);
}

TEST_F(PlatformTest, DoublePipesServeTheirOutput)
{
	RecordingPlatform recorder;
	recorder.SetPipeOutput("hello\n");
	std::FILE* pipe = recorder.OpenReadPipe("anything");
	ASSERT_NE(pipe, nullptr);
	char buffer[16] = "";
	ASSERT_NE(std::fgets(buffer, sizeof(buffer), pipe), nullptr);
	EXPECT_STREQ(buffer, "hello\n");
	EXPECT_EQ(recorder.ClosePipe(pipe), 0);
	// A failed open is still noted, which is why "again" appears among the pipe commands below.
	recorder.SetPipeAvailable(false);
	EXPECT_EQ(recorder.OpenReadPipe("again"), nullptr);
	EXPECT_EQ(recorder.PipeCommands(), (std::vector<std::string>{"anything", "again"}));
}

TEST_F(PlatformTest, EnvironmentDecidesWhetherRebootIsDisabled)
{
	struct Case
	{
		const char* value;
		bool disabled;
	};
	// Unset, empty and "0" leave rebooting enabled. "yes" disables it although it is no number, so
	// the value must not be judged by converting it to an integer.
	const Case cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"1", true}, {"yes", true}};
	for (const auto& c : cases)
	{
		// A std::string cannot be built from a null pointer, so the unset case gets its own label;
		// the quotes make the empty value visible.
		SCOPED_TRACE(c.value != nullptr ? std::string("'") + c.value + "'" : std::string("unset"));
		ScopedEnv env("DISABLE_REBOOT_ON_EXIT", c.value);
		EXPECT_EQ(RebootDisabledByEnvironment(), c.disabled);
	}
}

TEST_F(PlatformTest, RealMachineRefusesRebootPowerAndSchedulingWhenDisabled)
{
	ScopedEnv env("DISABLE_REBOOT_ON_EXIT", "1");
	GuardedMachine machine;
	// Cleared before each call, so that EPERM must come from that call and not from the one
	// before.
	errno = 0;
	EXPECT_EQ(machine.Reboot(RB_AUTOBOOT), -1);
	EXPECT_EQ(errno, EPERM);
	errno = 0;
	EXPECT_EQ(machine.PowerCommand("/sbin/init 0"), -1);
	EXPECT_EQ(errno, EPERM);
	errno = 0;
	EXPECT_EQ(machine.SetScheduler(SCHED_RR, 8), -1);
	EXPECT_EQ(errno, EPERM);
	EXPECT_TRUE(machine.RawReboots.empty());
	EXPECT_TRUE(machine.RawPowerCommands.empty());
	EXPECT_TRUE(machine.RawSchedulers.empty());
	EXPECT_EQ(CountLines("app", logs::Warning, "Reboot refused: DISABLE_REBOOT_ON_EXIT is set"), 1u);
	// This warning also carries the refused command in parentheses, unlike the reboot warning.
	EXPECT_EQ(CountLines("app", logs::Warning, "Power command refused: DISABLE_REBOOT_ON_EXIT is set (/sbin/init 0)"),
	          1u);
}

TEST_F(PlatformTest, GuardLetsThroughWhenNotDisabled)
{
	// Only the overridden raw calls can be reached here.
	GuardedMachine machine;
	{
		// Set explicitly, so a value inherited from the shell that runs the tests cannot decide
		// the outcome.
		ScopedEnv env("DISABLE_REBOOT_ON_EXIT", "0");
		EXPECT_EQ(machine.Reboot(RB_AUTOBOOT), 0);
		EXPECT_EQ(machine.PowerCommand("/sbin/init 6"), 0);
		EXPECT_EQ(machine.SetScheduler(SCHED_RR, 8), 0);
	}
	EXPECT_EQ(machine.RawReboots, (std::vector<int>{RB_AUTOBOOT}));
	EXPECT_EQ(machine.RawPowerCommands, (std::vector<std::string>{"/sbin/init 6"}));
	EXPECT_EQ(machine.RawSchedulers, (std::vector<std::pair<int, int>>{{SCHED_RR, 8}}));
}

TEST_F(PlatformTest, RealMachineRunsHarmlessCommands)
{
	SystemPlatform machine;
	EXPECT_EQ(machine.System("true"), 0);
	EXPECT_NE(machine.System("false"), 0);
	std::FILE* pipe = machine.OpenReadPipe("printf hi");
	ASSERT_NE(pipe, nullptr);
	char buffer[8] = "";
	ASSERT_NE(std::fgets(buffer, sizeof(buffer), pipe), nullptr);
	EXPECT_STREQ(buffer, "hi");
	EXPECT_EQ(machine.ClosePipe(pipe), 0);
	// A null pipe is answered with -1, so a caller may pass on the result of a failed open.
	EXPECT_EQ(machine.ClosePipe(nullptr), -1);
}

TEST_F(PlatformTest, ShellCommandsOfTheUtilitiesGoThroughTheSeam)
{
	RecordingPlatform recorder;
	ScopedPlatform install(recorder);
	// The final newline ends the second line and must not yield a third, empty one.
	recorder.SetPipeOutput("x\ny\n");
	std::vector<std::string> lines;
	MyUtils::SystemExec("list things", lines);
	EXPECT_EQ(lines, (std::vector<std::string>{"x", "y"}));

	MyUtils::SystemAsync("/sbin/init 0");
	// The command runs in the background, so the test waits for one recorded command before it
	// looks at the list.
	ASSERT_TRUE(recorder.WaitForCommands(1, 3000));
	// Drains the runner while the recorder is still installed, so that no task is left that could
	// use it after the test ends.
	MyUtils::FallbackAsyncRunner().ClearAllTasks();
	EXPECT_EQ(recorder.Commands(), (std::vector<std::string>{"/sbin/init 0"}));
	EXPECT_EQ(recorder.PipeCommands(), (std::vector<std::string>{"list things"}));
}
