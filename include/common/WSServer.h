#pragma once
// The WebSocket servers: WSServerBase holds what every server needs (port, listener threads,
// connection cap, start and stop) and WSServer is the plain (unencrypted) one; the TLS server is in
// WSServerTLS.h.
//
// Flow: the owner loads the configuration, calls InitServer, installs its handlers on Native(),
// binds with Listen and calls Start, which starts accepting and runs the endpoint's event loop on
// "threads" listener threads. Stop stops accepting, lets open connections finish and joins them.
// Every connection handler runs on a listener thread, inside its connection's strand.
//
// Threads other than the listener threads must not call into a connection directly, except for a
// synchronous send (websocketpp queues it under the connection's lock): close, ping and deferred
// HTTP answers go through PostClose, PostPing and PostHTTPResponse, which run them on the strand.
//
// This header pulls in websocketpp (heavy): include it only where a server is built or used.

#include "common/Logger.h"
#include "common/TConfiguration.h"

#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <thread>

namespace wsdetail
{
template <class Endpoint>
class AcceptLoop;
}

class WSServerBase : public TConfiguration, public logs::LoggingComponent
{
public:
	WSServerBase();
	// The owner calls Stop first.
	~WSServerBase() override;

	// Port, threads and connection cap; does not call TConfiguration's handler.
	void OnConfigLoaded(const std::filesystem::path& filename) override;
	// Prepares the endpoint once and sets bInitialized.
	virtual int InitServer() = 0;
	// Runs the event loop on the calling thread until it ends.
	virtual void RunServer() = 0;
	// Starts accepting.
	virtual void PreRun() {}
	// Stops accepting and lets the event loop end once the connections are gone.
	virtual void PreStop() {}
	// After Stop has joined the listener threads: ends what PreStop started. The process may end
	// right after Stop, without destructors.
	virtual void PostStop() {}
	// Binds the listening socket to mPort (0: a free port the system picks); never throws.
	virtual std::error_code Listen() = 0;
	// The port the listening socket is bound to (the system's choice for 0); 0 when not listening.
	virtual int BoundPort() const = 0;

	void SetPort(int port) { mPort = port; }
	int Port() const { return mPort; }
	void SetThreads(uint32_t threads) { mThreads = threads; }
	uint32_t Threads() const { return mThreads; }
	void SetMaxConnections(uint32_t maxConnections) { mMaxConnections = maxConnections; }
	uint32_t MaxConnections() const { return mMaxConnections; }

	// Raises the open-files limit, calls PreRun and starts mThreads listener threads named threadname
	// (cut to 15 characters). Thread creation failures propagate.
	void Start(const std::string& threadname);
	// Calls PreStop, joins the listener threads, then calls PostStop; returns at once when none runs.
	void Stop();

	std::set<std::unique_ptr<std::thread>> Listeners;

	// Schema limits and defaults of the keys this class adds.
	static constexpr uint32_t MaxThreads = 256;
	static constexpr uint32_t DefaultMaxConnections = 10000;
	static constexpr uint32_t MaxMaxConnections = 1000000;

protected:
	bool bInitialized = false;
	int mPort = 443;
	uint32_t mThreads = 1;
	// Connections served at once; further ones wait in the listen queue.
	uint32_t mMaxConnections = DefaultMaxConnections;
};

class WSServer : public WSServerBase
{
public:
	using server = websocketpp::server<websocketpp::config::asio>;
	using connection_ptr = server::connection_ptr;
	// Fills a deferred HTTP answer (status, headers, body) on the connection's strand.
	using FFillHTTPResponse = std::function<void(const connection_ptr&)>;

	WSServer();
	~WSServer() override;

	// Returns 0, also when already initialised.
	int InitServer() override;
	void RunServer() override;
	void PreRun() override;
	void PreStop() override;
	std::error_code Listen() override;
	int BoundPort() const override;

	// Each runs on the connection's strand; false when the connection is already gone.
	bool PostClose(websocketpp::connection_hdl hdl, websocketpp::close::status::value code, const std::string& reason);
	bool PostPing(websocketpp::connection_hdl hdl, const std::string& payload);
	bool PostHTTPResponse(websocketpp::connection_hdl hdl, FFillHTTPResponse fill);

	// Null when the connection is gone.
	connection_ptr ConFromHdl(websocketpp::connection_hdl hdl);
	server& Native() { return mServer; }
	bool IsSecure() const { return false; }

protected:
	server mServer;

private:
	std::shared_ptr<wsdetail::AcceptLoop<server>> mAcceptLoop;
};
