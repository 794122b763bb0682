/*
 * Runs the node agent as an application: Init finds and loads the configuration and starts the
 * agent's threads, and Destroy stops them before the base class shuts down.
 */
#include "nodeagent/TNodeAgentApp.h"

#include <exception>
#include <filesystem>

TNodeAgentApp::TNodeAgentApp() : TApplication("NODE AGENT")
{
	SetLogicInterval(2);
	// The agent never reboots the machine when it exits, whatever the environment says.
	SetRebootOnExit(false);
}

TNodeAgentApp::~TNodeAgentApp() = default;

int TNodeAgentApp::LoadEnvironmentVariables()
{
	LoadParamFromEnvironment("CONFIGURATION", "Config", "serverhub-agent.conf");
	return 0;
}

int TNodeAgentApp::Init(const std::vector<std::string>& args)
{
	const int result = TApplication::Init(args);
	if (result != 0)
		return result;
	const int allDomains =
	    rtfwk_sdl2::PARAM_CACHE | rtfwk_sdl2::PARAM_GLOBAL | rtfwk_sdl2::PARAM_GROUP | rtfwk_sdl2::PARAM_MINE;
	// The command line wins; an empty result falls back to the Config parameter.
	std::string config = nodeagent::TNodeAgent::ConfigArgument(args);
	if (config.empty())
		config = GetParam("Config", allDomains)->AsString();
	try
	{
		// A configuration that throws ends Init with -1 before Start has made any thread.
		Agent.LoadConfiguration(std::filesystem::path(config), ESchemaScopeType::Default);
	}
	catch (const std::exception& e)
	{
		KEL_LOG(LogApp, logs::Critical, "CONFIG FILE %s COULD NOT LOAD: %s", config.c_str(), e.what());
		return -1;
	}
	KEL_LOG(LogApp, logs::Important, "Node agent v%s for '%s' starting, hub %s:%s", VersionNumber,
	        Agent.Settings().Name.c_str(), Agent.Settings().HubHost.c_str(), Agent.Settings().HubPort.c_str());
	Agent.Start();
	setStatus(APP_STARTUP);
	return 0;
}

void TNodeAgentApp::Destroy()
{
	// Works after a failed Init too, since Stop joins only threads that were started.
	Agent.Stop();
	TApplication::Destroy();
}
