/*
 * Routes commands, pipes, sync, reboot and scheduling through a replaceable IPlatform; Platform()
 * returns the installed one or else a single SystemPlatform. Reboots, power commands and
 * scheduling requests first consult DISABLE_REBOOT_ON_EXIT and fail with EPERM if it is set. The
 * Raw methods behind them act without that check.
 */
#include "Platform.h"

#include "common/Logger.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <sys/reboot.h>
#include <unistd.h>

namespace rtfwk_sdl2
{
namespace
{
std::atomic<IPlatform*> gInstalled{nullptr};

SystemPlatform& RealMachine()
{
	// Never destroyed: background commands may still reach it during static destruction.
	static auto* real = new SystemPlatform();
	return *real;
}
} // namespace

IPlatform& Platform()
{
	IPlatform* installed = gInstalled.load();
	return installed != nullptr ? *installed : RealMachine();
}

// Returns the previous platform so that the caller can restore it; null selects the real machine
// again. Ownership is not taken.
IPlatform* SetPlatform(IPlatform* p)
{
	return gInstalled.exchange(p);
}

// Unset, empty and "0" mean not disabled; other text, even "false" or "00", disables.
bool RebootDisabledByEnvironment()
{
	const char* value = std::getenv("DISABLE_REBOOT_ON_EXIT");
	return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

// ---- the real machine ----

int SystemPlatform::System(const std::string& command)
{
	return std::system(command.c_str());
}

std::FILE* SystemPlatform::OpenReadPipe(const std::string& command)
{
	return ::popen(command.c_str(), "r");
}

int SystemPlatform::ClosePipe(std::FILE* pipe)
{
	return pipe != nullptr ? ::pclose(pipe) : -1;
}

void SystemPlatform::Sync()
{
	::sync();
}

int SystemPlatform::Reboot(int how)
{
	if (RebootDisabledByEnvironment())
	{
		KEL_LOG(LogApp, logs::Warning, "Reboot refused: DISABLE_REBOOT_ON_EXIT is set");
		errno = EPERM;
		return -1;
	}
	return RawReboot(how);
}

int SystemPlatform::PowerCommand(const std::string& command)
{
	if (RebootDisabledByEnvironment())
	{
		KEL_LOG(LogApp, logs::Warning, "Power command refused: DISABLE_REBOOT_ON_EXIT is set (%s)", command.c_str());
		errno = EPERM;
		return -1;
	}
	return RawPowerCommand(command);
}

int SystemPlatform::SetScheduler(int policy, int priority)
{
	if (RebootDisabledByEnvironment())
	{
		KEL_LOG(LogApp, logs::Info, "Real-time scheduling not requested: DISABLE_REBOOT_ON_EXIT is set");
		errno = EPERM;
		return -1;
	}
	return RawSetScheduler(policy, priority);
}

int SystemPlatform::RawSetScheduler(int policy, int priority)
{
	sched_param param{};
	param.sched_priority = priority;
	// Process ID 0 applies the policy to the calling thread.
	return ::sched_setscheduler(0, policy, &param);
}

int SystemPlatform::RawReboot(int how)
{
	return ::reboot(how);
}

int SystemPlatform::RawPowerCommand(const std::string& command)
{
	return std::system(command.c_str());
}
} // namespace rtfwk_sdl2
