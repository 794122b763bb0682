#pragma once
// The hub's process: the framework application that owns the hub server, loads its configuration
// file, starts it, announces itself and pings the node links every 15 s. The main loop does no
// work of its own; everything happens on the server's threads, the "client-pinger" task and the
// "memory-return" task, which hands the allocator's free memory back to the system once a mass
// departure of connections is over.
//
// Environment: CONFIGURATION (the configuration file, default "serverhub.conf" in the working
// directory), NETWORK_NAME (the network adapter to prefer for the published MAC and IP address)
// and SERVERHUB_PING_INTERVAL_MS (the ping interval), beside the framework's own.

#include "TApplication.h"
#include "serverhub/TServerHub.h"

#include <cstdint>
#include <string>
#include <vector>

class TServerHubApp : public rtfwk_sdl2::TApplication
{
public:
	// The plain version number; Version() adds the build date.
	static constexpr const char* VersionNumber = "0.7";
	// How often the node links are pinged, unless SERVERHUB_PING_INTERVAL_MS gives another interval
	// within the bounds.
	static constexpr uint32_t PingIntervalMs = 15000;
	static constexpr uint32_t MinPingIntervalMs = 100;
	static constexpr uint32_t MaxPingIntervalMs = 3600 * 1000;
	// Connections that ended or went idle since the last return of memory that make the next one
	// worth it, once fewer than a quarter as many came in the last second.
	static constexpr uint64_t TrimAfterReleases = 256;

	TServerHubApp();
	~TServerHubApp() override;

	int LoadEnvironmentVariables() override;
	// 0 when the hub is online; the framework's code when its part failed; -1 when the configuration
	// did not load or the server did not start.
	int Init(const std::vector<std::string>& args) override;
	// Stops the server (a second call finds nothing to stop), then the framework.
	void Destroy() override;
	// "0.7 - " and the build date, e.g. "0.7 - May 10 2022".
	std::string Version() override;

	TServerHub ServerHub;

private:
	// Once a second: malloc_trim after a burst of ended and idle connections.
	void ReturnMemory();

	uint64_t mReleasesSeen = 0;
	uint64_t mReleasesAtTrim = 0;
};
