#pragma once
// What the plain and the TLS server share, for either websocketpp endpoint type: the accept loop,
// the per-connection socket set-up and the calls posted to a connection's strand. Included only by
// WSServer.cpp and WSServerTLS.cpp.
//
// Accept loop: one accept (or one retry timer) is pending at a time, so the loop's steps follow
// each other; the mutex only orders them against Stop on the owner's thread. Each step prepares a
// connection (for TLS this builds or fetches the context), accepts into it and starts it. When a
// connection cannot be prepared, the accept fails (EMFILE, ...) or the cap is reached, it waits
// RetryDelay and tries again: websocketpp's own loop stops for good on the first and spins on the
// second.

#include "common/Logger.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <websocketpp/close.hpp>
#include <websocketpp/common/connection_hdl.hpp>
#include <websocketpp/error.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace wsdetail
{
constexpr std::chrono::milliseconds RetryDelay{100};
constexpr std::chrono::seconds ReportInterval{60};

// What an accept loop reports. Each kind of line at most once a minute: under pressure a loop
// reaches the cap or fails every RetryDelay, and would flood the log. Used under the loop's mutex.
class AcceptReports
{
public:
	enum EReport
	{
		CapReached,
		AcceptFailed,
		Recovered,
		NumReports
	};

	template <class... Args>
	void Report(const logs::LoggingComponent& owner, EReport kind, logs::EVerbosity verbosity, const char* format,
	            Args... args)
	{
		const auto now = std::chrono::steady_clock::now();
		auto& last = mLastReport[kind];
		if (last != std::chrono::steady_clock::time_point() && now - last < ReportInterval)
			return;
		last = now;
		owner.Log(verbosity, format, args...);
	}

	// A failed attempt, counted until the next success.
	template <class... Args>
	void Fail(const logs::LoggingComponent& owner, const char* format, Args... args)
	{
		++mFailures;
		Report(owner, AcceptFailed, logs::Error, format, args...);
	}

	// An accepted connection: says so once after failures.
	void Succeed(const logs::LoggingComponent& owner)
	{
		if (mFailures > 0)
			Report(owner, Recovered, logs::Info, "Accepting connections again after %u failed attempts.", mFailures);
		mFailures = 0;
	}

private:
	uint32_t mFailures = 0;
	std::chrono::steady_clock::time_point mLastReport[NumReports];
};

template <class Endpoint>
class AcceptLoop : public std::enable_shared_from_this<AcceptLoop<Endpoint>>
{
public:
	using connection_ptr = typename Endpoint::connection_ptr;
	using connection_weak_ptr = std::weak_ptr<typename connection_ptr::element_type>;

	// The endpoint and the owner outlive every step: the owner stops the loop and joins the
	// listener threads before destroying either.
	AcceptLoop(Endpoint& endpoint, const logs::LoggingComponent& owner, uint32_t maxConnections)
	    : mEndpoint(endpoint), mOwner(owner), mMaxConnections(maxConnections), mRetry(endpoint.get_io_service())
	{
	}

	void Start()
	{
		std::lock_guard<std::mutex> lock(mMutex);
		bStopped = false;
		AcceptNext();
	}

	// Closes the listening socket; the pending accept then completes as cancelled.
	void Stop()
	{
		std::lock_guard<std::mutex> lock(mMutex);
		bStopped = true;
		mRetry.cancel();
		if (mEndpoint.is_listening())
		{
			websocketpp::lib::error_code ec;
			mEndpoint.stop_listening(ec);
		}
	}

private:
	// Under mMutex.
	void AcceptNext()
	{
		if (bStopped || !mEndpoint.is_listening())
			return;
		if (LiveConnections() >= mMaxConnections)
		{
			mReports.Report(mOwner, AcceptReports::CapReached, logs::Warning,
			                "Connection limit %u reached: new connections wait.", mMaxConnections);
			RetryLater();
			return;
		}
		connection_ptr con;
		try
		{
			// Builds the TLS context, which runs code of derived servers.
			con = mEndpoint.get_connection();
		}
		catch (const std::exception&)
		{
		}
		if (!con)
		{
			Fail("Could not prepare a connection: accepting again in %d ms", int(RetryDelay.count()));
			RetryLater();
			return;
		}
		websocketpp::lib::error_code ec;
		auto self = this->shared_from_this();
		mEndpoint.async_accept(
		    con, [self, con](const websocketpp::lib::error_code& acceptEc) { self->OnAccept(con, acceptEc); }, ec);
		if (ec)
		{
			con->terminate(ec);
			Fail("Could not accept connections: %s", ec.message().c_str());
			RetryLater();
		}
	}

	void OnAccept(const connection_ptr& con, const websocketpp::lib::error_code& ec)
	{
		if (ec)
		{
			con->terminate(ec);
			std::lock_guard<std::mutex> lock(mMutex);
			if (bStopped || ec == websocketpp::error::operation_canceled)
				return;
			Fail("Could not accept a connection: %s; accepting again in %d ms", ec.message().c_str(),
			     int(RetryDelay.count()));
			RetryLater();
			return;
		}
		con->start();
		std::lock_guard<std::mutex> lock(mMutex);
		mReports.Succeed(mOwner);
		mLive.push_back(con);
		AcceptNext();
	}

	// Under mMutex.
	void RetryLater()
	{
		auto self = this->shared_from_this();
		mRetry.expires_after(RetryDelay);
		mRetry.async_wait(
		    [self](const boost::system::error_code& ec)
		    {
			    if (ec)
				    return;
			    std::lock_guard<std::mutex> lock(self->mMutex);
			    self->AcceptNext();
		    });
	}

	// Under mMutex. Forgets ended connections when the list has doubled since the last scan or
	// reaches the cap: no scan per accept, and an ended connection's entry, which keeps its memory
	// (one allocation with the count), does not stay until the cap.
	size_t LiveConnections()
	{
		if (mLive.size() >= std::min<size_t>(mMaxConnections, mScanAt))
		{
			std::vector<connection_weak_ptr> alive;
			for (auto& weak : mLive)
				if (!weak.expired())
					alive.push_back(std::move(weak));
			mLive.swap(alive);
			mScanAt = std::max<size_t>(64, mLive.size() * 2);
		}
		return mLive.size();
	}

	// Under mMutex.
	template <class... Args>
	void Fail(const char* format, Args... args)
	{
		mReports.Fail(mOwner, format, args...);
	}

	Endpoint& mEndpoint;
	const logs::LoggingComponent& mOwner;
	const uint32_t mMaxConnections;
	std::mutex mMutex;
	boost::asio::steady_timer mRetry;
	std::vector<connection_weak_ptr> mLive;
	// The size of mLive that makes LiveConnections scan it.
	size_t mScanAt = 64;
	AcceptReports mReports;
	bool bStopped = false;
};

// TCP pre-init handler: Nagle with delayed ACK stalls large messages for ~40 ms.
template <class Endpoint>
void SetNoDelay(Endpoint& endpoint, websocketpp::connection_hdl hdl)
{
	websocketpp::lib::error_code ec;
	auto con = endpoint.get_con_from_hdl(hdl, ec);
	if (!con)
		return;
	boost::system::error_code bec;
	con->get_raw_socket().set_option(boost::asio::ip::tcp::no_delay(true), bec);
}

template <class Endpoint>
typename Endpoint::connection_ptr ConFromHdl(Endpoint& endpoint, websocketpp::connection_hdl hdl)
{
	websocketpp::lib::error_code ec;
	return endpoint.get_con_from_hdl(hdl, ec);
}

// Runs work(con) on the connection's strand; false when the connection is gone.
template <class Endpoint, class Work>
bool PostToStrand(Endpoint& endpoint, websocketpp::connection_hdl hdl, Work work)
{
	auto con = ConFromHdl(endpoint, hdl);
	if (!con)
		return false;
	auto strand = con->get_strand();
	if (!strand)
		return false;
	strand->post([con, work = std::move(work)]() mutable { work(con); });
	return true;
}

template <class Endpoint>
bool PostClose(Endpoint& endpoint, websocketpp::connection_hdl hdl, websocketpp::close::status::value code,
               const std::string& reason)
{
	return PostToStrand(endpoint, hdl,
	                    [code, reason](const typename Endpoint::connection_ptr& con)
	                    {
		                    websocketpp::lib::error_code ec;
		                    con->close(code, reason, ec);
	                    });
}

template <class Endpoint>
bool PostPing(Endpoint& endpoint, websocketpp::connection_hdl hdl, const std::string& payload)
{
	return PostToStrand(endpoint, hdl,
	                    [payload](const typename Endpoint::connection_ptr& con)
	                    {
		                    websocketpp::lib::error_code ec;
		                    con->ping(payload, ec);
	                    });
}

template <class Endpoint>
bool PostHTTPResponse(Endpoint& endpoint, websocketpp::connection_hdl hdl,
                      std::function<void(const typename Endpoint::connection_ptr&)> fill)
{
	return PostToStrand(endpoint, hdl,
	                    [fill = std::move(fill)](const typename Endpoint::connection_ptr& con)
	                    {
		                    if (fill)
			                    fill(con);
		                    websocketpp::lib::error_code ec;
		                    con->send_http_response(ec);
	                    });
}

// Runs the event loop until it ends; a handler's exception ends run(), and the loop goes on for the
// other connections.
template <class Endpoint>
void Run(Endpoint& endpoint, const logs::LoggingComponent& owner)
{
	for (;;)
	{
		try
		{
			endpoint.run();
			return;
		}
		catch (const std::exception& e)
		{
			owner.Log(logs::Error, "Exception in a listener thread: %s", e.what());
		}
	}
}

template <class Endpoint>
void StopAccepting(Endpoint& endpoint, const std::shared_ptr<AcceptLoop<Endpoint>>& loop)
{
	if (loop)
		loop->Stop();
	else if (endpoint.is_listening())
	{
		websocketpp::lib::error_code ec;
		endpoint.stop_listening(ec);
	}
	endpoint.stop_perpetual();
}

template <class Endpoint>
std::error_code Listen(Endpoint& endpoint, int port)
{
	if (port < 0 || port > 65535)
		return std::make_error_code(std::errc::invalid_argument);
	websocketpp::lib::error_code ec;
	endpoint.listen(static_cast<uint16_t>(port), ec);
	if (ec != websocketpp::transport::error::pass_through)
		return ec;
	// websocketpp hides the system's error behind "Underlying Transport Error": bind the same way
	// once more to learn it (such as "Address already in use").
	boost::asio::ip::tcp::acceptor probe(endpoint.get_io_service());
	boost::system::error_code cause;
	probe.open(boost::asio::ip::tcp::v6(), cause);
	if (!cause)
		probe.set_option(boost::asio::socket_base::reuse_address(true), cause);
	if (!cause)
		probe.bind(boost::asio::ip::tcp::endpoint(boost::asio::ip::tcp::v6(), uint16_t(port)), cause);
	return cause ? std::error_code(cause) : ec;
}

template <class Endpoint>
int BoundPort(const Endpoint& endpoint)
{
	if (!endpoint.is_listening())
		return 0;
	boost::system::error_code ec;
	// get_local_endpoint is not const, but only reads the acceptor.
	const auto local = const_cast<Endpoint&>(endpoint).get_local_endpoint(ec);
	return ec ? 0 : local.port();
}

// Pre-bind handler: TCP_NODELAY (and SO_KEEPALIVE when asked) on the listening socket. A failure
// is logged and fails the bind.
inline std::error_code PrepareAcceptor(boost::asio::ip::tcp::acceptor& acceptor, bool bKeepAlive,
                                       const logs::LoggingComponent& owner)
{
	boost::system::error_code ec;
	acceptor.set_option(boost::asio::ip::tcp::no_delay(true), ec);
	if (!ec && bKeepAlive)
		acceptor.set_option(boost::asio::socket_base::keep_alive(true), ec);
	if (!ec)
		return {};
	const std::error_code err = ec;
	owner.Log(logs::Error, "Error code %d setting up socket: %s (%s)", err.value(), std::system_error(err).what(),
	          err.message().c_str());
	return err;
}
} // namespace wsdetail
