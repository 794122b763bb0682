#include "serverhub/TServerHubApp.h"

#include "MyUtils.h"
#include "TTaskMan.h"
#include "common/ServiceNotify.h"

#include <malloc.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace
{
// __DATE__ pads a one-digit day with a space ("May  1 2022"); the version shows "May 1 2022".
std::string BuildDate()
{
	std::string date = __DATE__;
	const size_t padded = date.find("  ");
	if (padded != std::string::npos)
		date.erase(padded, 1);
	return date;
}

// The ping interval: SERVERHUB_PING_INTERVAL_MS when it is a number of milliseconds within the
// bounds (tests shorten it), else the default.
uint32_t PingInterval()
{
	const char* text = std::getenv("SERVERHUB_PING_INTERVAL_MS");
	if (text == nullptr || text[0] == '\0')
		return TServerHubApp::PingIntervalMs;
	char* end = nullptr;
	errno = 0;
	const unsigned long long value = std::strtoull(text, &end, 10);
	if (errno != 0 || *end != '\0' || text[0] == '-' || value < TServerHubApp::MinPingIntervalMs ||
	    value > TServerHubApp::MaxPingIntervalMs)
	{
		KEL_LOG(LogApp, logs::Warning,
		        "Ignoring SERVERHUB_PING_INTERVAL_MS '%s': not a number of milliseconds from %u to %u",
		        logs::EscapeForLog(text).c_str(), TServerHubApp::MinPingIntervalMs, TServerHubApp::MaxPingIntervalMs);
		return TServerHubApp::PingIntervalMs;
	}
	return static_cast<uint32_t>(value);
}
} // namespace

TServerHubApp::TServerHubApp() : TApplication("SERVER HUB")
{
	SetLogicInterval(2);
	// The hub never reboots the machine when it exits, whatever the environment says.
	SetRebootOnExit(false);
}

TServerHubApp::~TServerHubApp() = default;

int TServerHubApp::LoadEnvironmentVariables()
{
	LoadParamFromEnvironment("CONFIGURATION", "Config", "serverhub.conf");
	LoadParamFromEnvironment("NETWORK_NAME", "NetworkName", "");

	std::string mac = "CAN_NOT_FETCH_MAC!";
	const std::string networkName = GetParam("NetworkName", rtfwk_sdl2::PARAM_CACHE)->AsString();
	const std::string adapter = MyUtils::GetFirstMacAddress(mac, nullptr, networkName);
	SetParam("MACAddress", mac, rtfwk_sdl2::PARAM_CACHE, "", "", false);

	std::string ip = "127.0.0.2!";
	MyUtils::GetIPAddress(adapter, ip);
	SetParam("realClientIP", ip, rtfwk_sdl2::PARAM_CACHE, "", "", false);
	return 0;
}

int TServerHubApp::Init(const std::vector<std::string>& args)
{
	const int result = TApplication::Init(args);
	if (result != 0)
		return result;
	KEL_LOG(LogApp, logs::Important, "Loading ServerHub module...");
	const uint32_t pingInterval = PingInterval();
	ServerHub.Native().set_user_agent("Orvex Server Hub " + Version());
	ServerHub.SetBuildVersion(VersionNumber);

	const int allDomains =
	    rtfwk_sdl2::PARAM_CACHE | rtfwk_sdl2::PARAM_GLOBAL | rtfwk_sdl2::PARAM_GROUP | rtfwk_sdl2::PARAM_MINE;
	const std::string config = GetParam("Config", allDomains)->AsString();
	try
	{
		// A schema error or anything else unexpected leaves Init: the start routine reports it.
		ServerHub.LoadConfiguration(std::filesystem::path(config), ESchemaScopeType::Default);
	}
	catch (const ConfigError& e)
	{
		KEL_LOG(LogApp, logs::Critical, "CONFIG FILE %s COULD NOT LOAD: %s", config.c_str(), e.what());
		return -1;
	}
	if (ServerHub.StartServer())
	{
		KEL_LOG(LogApp, logs::Critical, "ORVEX TERN SERVER COULD NOT START");
		return -1;
	}
	KEL_LOG(LogApp, logs::Important, "======= SERVER HUB v%s IS ONLINE =======", VersionNumber);
	service::Notify("READY=1\nSTATUS=Serving on port " + std::to_string(ServerHub.BoundPort()));
	setStatus(APP_STARTUP);
	AddTimedTask<rtfwk_sdl2::TAsyncTimedTaskHandler, rtfwk_sdl2::TASK_NORMAL>(
	    [this]
	    {
		    ServerHub.PingClients();
		    // Memory freed by connections that left stays in the allocator's per-thread arenas;
		    // hand it back so that the hub's resident size follows its clients after a burst.
		    malloc_trim(0);
	    },
	    pingInterval, rtfwk_sdl2::TTimedTaskHandler::ENDLESS, "client-pinger");
	AddTimedTask<rtfwk_sdl2::TAsyncTimedTaskHandler, rtfwk_sdl2::TASK_NORMAL>(
	    [this] { ReturnMemory(); }, 1000, rtfwk_sdl2::TTimedTaskHandler::ENDLESS, "memory-return");
	return 0;
}

void TServerHubApp::ReturnMemory()
{
	const auto counters = ServerHub.GetTransportCounters();
	const uint64_t releases = counters.Ended + counters.IdleReleases;
	if (releases < mReleasesSeen)
	{
		// A new run of the server counts from zero.
		mReleasesSeen = mReleasesAtTrim = 0;
	}
	const uint64_t lastSecond = releases - mReleasesSeen;
	mReleasesSeen = releases;
	// Not while connections keep coming and going: the trim would only slow their allocations.
	if (releases - mReleasesAtTrim < TrimAfterReleases || lastSecond >= TrimAfterReleases / 4)
		return;
	mReleasesAtTrim = releases;
	malloc_trim(0);
}

void TServerHubApp::Destroy()
{
	service::Notify("STOPPING=1");
	ServerHub.Stop();
	TApplication::Destroy();
}

std::string TServerHubApp::Version()
{
	return std::string(VersionNumber) + " - " + BuildDate();
}
