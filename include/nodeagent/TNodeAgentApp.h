#pragma once
// The agent's process: the framework application that loads the agent's configuration file and
// runs the agent until it is told to stop. The main loop does no work of its own.
//
// The configuration file: the argument after --config, else CONFIGURATION, else "serverhub-agent.conf"
// in the working directory.

#include "TApplication.h"
#include "nodeagent/TNodeAgent.h"

#include <string>
#include <vector>

class TNodeAgentApp : public rtfwk_sdl2::TApplication
{
public:
	static constexpr const char* VersionNumber = "0.1";

	TNodeAgentApp();
	~TNodeAgentApp() override;

	int LoadEnvironmentVariables() override;
	// 0 when the agent runs; -1 when its configuration did not load.
	int Init(const std::vector<std::string>& args) override;
	void Destroy() override;
	std::string Version() override { return VersionNumber; }

	nodeagent::TNodeAgent Agent;
};
