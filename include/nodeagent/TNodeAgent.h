#pragma once
// The node agent: registers a name with the hub, links to it, announces its subnodes and serves
// the hub's requests from local upstreams ("http" from an HTTP server, "connect"/"ws"/"disconnect"
// from a WebSocket server).
//
// Threads: the link loop (register, link, wait for the link's end, back off, again); the link's
// connection thread, which only hands the hub's requests to the I/O thread; the I/O thread, which
// runs every upstream operation and sends the answers. mMutex guards the loop's state and wakes its
// waits; mLinkMutex guards the current link, which is taken out under it before it is stopped.

#include "common/Logger.h"
#include "common/TConfiguration.h"
#include "nodeagent/HubRegistration.h"
#include "nodeagent/UpstreamHTTP.h"

#include <json/json.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

DECLARE_LOG_CATEGORY(LogNodeAgent, VeryVerbose);

namespace nodeagent
{
class NodeLink;
class UpstreamWS;

struct SubnodeSettings
{
	std::string Name;
	std::string Group;
	bool bPingable = false;
};

struct AgentSettings
{
	std::string HubHost;
	std::string HubPort;
	std::string CAFile;
	std::string Name;
	AgentCredentials Credentials;
	std::vector<SubnodeSettings> Subnodes;
	UpstreamSettings HTTP;
	std::string WebSocketURL;
	size_t MaxWebSockets = 64;
	// The link's largest message either way, and an upstream WebSocket's.
	size_t MaxMessageSize = 20 * 1024 * 1024;
	uint64_t BackoffInitialMs = 500;
	uint64_t BackoffMaxMs = 30000;
};

class TNodeAgent : public TConfiguration
{
public:
	TNodeAgent();
	~TNodeAgent() override;

	// Throws ConfigError for a hub address without a port, a WebSocket URL that is not ws://, a
	// client certificate without its key (or the other way round) or that does not load, or a
	// "max-message-size" too small for an answer with a body of "http-upstream.max-body" packed.
	void OnConfigLoaded(const std::filesystem::path& filename) override;
	const AgentSettings& Settings() const { return mSettings; }

	// Starts the I/O thread and the link loop.
	void Start();
	// Ends every wait at once, closes the link and the upstream connections, joins the threads.
	void Stop();

	// The value after "--config" (or of "--config=<file>") in a program's arguments; empty when absent.
	static std::string ConfigArgument(const std::vector<std::string>& args);
	// The next back-off after current: doubled, capped at max.
	static uint64_t NextBackoff(uint64_t current, uint64_t max);
	// delay with up to a quarter taken off at random, so that agents do not retry in step.
	static uint64_t Jittered(uint64_t delay, std::mt19937_64& random);

private:
	void LinkLoop();
	// One registration and the life of its link; whether the link opened and lasted. atLeastMs is
	// the shortest wait the hub asked for before the next attempt (0: none).
	bool LinkOnce(uint64_t& atLeastMs);
	// Waits ms or until Stop; false when stopping.
	bool Pause(uint64_t ms);
	void OnHubRequest(uint64_t gen, uint64_t contextID, const std::string& name, const Json::Value& data,
	                  bool bBinaryLink);
	// On the I/O thread.
	void ServeHubRequest(uint64_t gen, uint64_t contextID, const std::string& name, const Json::Value& data,
	                     bool bBinaryLink);
	void Answer(uint64_t gen, uint64_t contextID, const Json::Value& payload);
	// An upstream's answer too large for the link becomes a 502.
	void AnswerHTTP(uint64_t gen, uint64_t contextID, const Json::Value& payload);
	void AnswerError(uint64_t gen, uint64_t contextID, const std::string& type, const std::string& message);
	void PushToClient(const std::string& uid, const std::string& payload, bool bBinary);

	AgentSettings mSettings;
	std::unique_ptr<UpstreamHTTP> mHTTP;

	std::mutex mMutex;
	std::condition_variable mWake;
	bool bStopping = false;
	bool bLinkLost = false;
	std::thread mLoopThread;

	std::mutex mLinkMutex;
	std::unique_ptr<NodeLink> mLink;
	// Which link an answer belongs to: answers for an older link are dropped.
	uint64_t mLinkGen = 0;

	boost::asio::io_context mIO;
	std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> mWork;
	std::thread mIOThread;
	// After mIO: closed and destroyed before it.
	std::unique_ptr<UpstreamWS> mWS;
};
} // namespace nodeagent
