/*
 * Holds the life cycle common to the servers, and the plain server built on it. Start raises the
 * open files limit, calls PreRun and launches the listener threads, which sit in RunServer; Stop
 * calls PreStop, joins them and ends with PostStop. The plain server maps these hooks to the
 * accept loop and the event loop, and its Post calls hand work to a connection's strand.
 * InitServer and Listen must come before Start, since the accept loop does nothing on an endpoint
 * that is not listening.
 */
#include "common/WSServer.h"

#include "WSServerDetail.h"
#include "common/KelUtils.h"
#include "common/WebsocketppStatics.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace
{
const JsonSchema& ServerSchema()
{
	// Function-local: constructors of static servers elsewhere may need it.
	static const JsonSchema schema(
	    {{"port-wss", JsonSchema(Json::uintValue, "The port to run the server on")
	                      .AddConstraint(ValueLimit(ELimitType::LessThanOrEqual, 65535))},
	     {"threads", JsonSchema(Json::uintValue, "Number of HTTP listener threads to start", 1, false)
	                     .AddConstraint(ValueLimit(ELimitType::MoreThanOrEqual, 1))
	                     .AddConstraint(ValueLimit(ELimitType::LessThanOrEqual, WSServerBase::MaxThreads))},
	     {"max-connections",
	      JsonSchema(Json::uintValue,
	                 "Most connections served at once; further ones wait to be accepted until one ends",
	                 WSServerBase::DefaultMaxConnections, false)
	          .AddConstraint(ValueLimit(ELimitType::MoreThanOrEqual, 1))
	          .AddConstraint(ValueLimit(ELimitType::LessThanOrEqual, WSServerBase::MaxMaxConnections))}});
	return schema;
}

// Every connection holds a descriptor, and the usual soft limit (1024) is far below what a server
// needs; the hard limit is what the administrator allows.
void RaiseOpenFilesLimit(const logs::LoggingComponent& owner)
{
	rlimit limit{};
	if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max)
		return;
	const rlim_t before = limit.rlim_cur;
	limit.rlim_cur = limit.rlim_max;
	if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
	{
		owner.Log(logs::Warning, "Could not raise the open files limit from %llu: %s", (unsigned long long)before,
		          std::strerror(errno));
		return;
	}
	owner.Log(logs::Info, "Open files limit raised from %llu to %llu.", (unsigned long long)before,
	          (unsigned long long)limit.rlim_cur);
}
} // namespace

WSServerBase::WSServerBase()
{
	wsstatics::SettleByteOrder();
	Schema() += ServerSchema();
}

WSServerBase::~WSServerBase() = default;

void WSServerBase::OnConfigLoaded(const std::filesystem::path&)
{
	mPort = GetConfigOptional(JsonPath("port-wss"), mPort).asInt();
	mThreads = GetConfig(JsonPath("threads")).asUInt();
	mMaxConnections = GetConfigOptional(JsonPath("max-connections"), mMaxConnections).asUInt();
	// With no threads Start would launch nothing and no connection would be served.
	if (mThreads == 0)
		throw ConfigError("Server cannot work on 0 threads!");
	if (mThreads == 1)
		Log(logs::Info, "Server will run in SINGLE threaded mode.");
	else
		Log(logs::Info, "Server will use %u threads.", mThreads);
}

void WSServerBase::Start(const std::string& threadname)
{
	RaiseOpenFilesLimit(*this);
	// Comes before the threads: the plain server queues its first accept here, and an event loop
	// without work returns at once.
	PreRun();
	for (uint32_t i = 0; i < mThreads; ++i)
	{
		auto thread = std::make_unique<std::thread>([this] { RunServer(); });
		if (!threadname.empty())
			kelutils::SetThreadName(*thread, threadname);
		Listeners.insert(std::move(thread));
	}
}

void WSServerBase::Stop()
{
	// Must precede the joins, as a pending accept would keep the event loop running. Each join
	// then waits until the loop has no work left, open connections included.
	PreStop();
	for (const auto& thread : Listeners)
	{
		if (!thread->joinable())
			continue;
		// A handler that stops the server would otherwise join its own thread.
		if (thread->get_id() == std::this_thread::get_id())
		{
			Log(logs::Error, "Stop called from a listener thread: that thread is left running.");
			// Clearing Listeners destroys the thread object, and destroying a joinable std::thread
			// terminates the process.
			thread->detach();
			continue;
		}
		thread->join();
	}
	Listeners.clear();
	PostStop();
}

// ---- plain server ----

WSServer::WSServer() = default;

WSServer::~WSServer() = default;

int WSServer::InitServer()
{
	// websocketpp rejects a second init_asio on the same endpoint.
	if (bInitialized)
		return 0;
	mServer.set_tcp_pre_bind_handler([this](const auto& acceptor)
	                                 { return wsdetail::PrepareAcceptor(*acceptor, false, *this); });
	mServer.set_tcp_pre_init_handler([this](websocketpp::connection_hdl hdl) { wsdetail::SetNoDelay(mServer, hdl); });
	mServer.init_asio();
	bInitialized = true;
	return 0;
}

void WSServer::RunServer()
{
	wsdetail::Run(mServer, *this);
}

void WSServer::PreRun()
{
	// The cap is copied here, so a configuration loaded later does not affect a running loop.
	mAcceptLoop = std::make_shared<wsdetail::AcceptLoop<server>>(mServer, *this, mMaxConnections);
	mAcceptLoop->Start();
}

void WSServer::PreStop()
{
	// If the server never started, the loop is null and the listening socket is closed directly.
	wsdetail::StopAccepting(mServer, mAcceptLoop);
}

std::error_code WSServer::Listen()
{
	// Port 0 lets the system pick a free port, which BoundPort then reports.
	return wsdetail::Listen(mServer, mPort);
}

int WSServer::BoundPort() const
{
	return wsdetail::BoundPort(mServer);
}

// True only means that the close was posted; an error from the close itself is dropped on the
// strand.
bool WSServer::PostClose(websocketpp::connection_hdl hdl, websocketpp::close::status::value code,
                         const std::string& reason)
{
	return wsdetail::PostClose(mServer, hdl, code, reason);
}

bool WSServer::PostPing(websocketpp::connection_hdl hdl, const std::string& payload)
{
	return wsdetail::PostPing(mServer, hdl, payload);
}

// The filler runs later on the strand, so whatever it captures must live until then.
bool WSServer::PostHTTPResponse(websocketpp::connection_hdl hdl, FFillHTTPResponse fill)
{
	return wsdetail::PostHTTPResponse(mServer, hdl, std::move(fill));
}

// Gives null once the connection is gone, so callers must check the result.
WSServer::connection_ptr WSServer::ConFromHdl(websocketpp::connection_hdl hdl)
{
	return wsdetail::ConFromHdl(mServer, hdl);
}
