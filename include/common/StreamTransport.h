#pragma once
// The WebSocket protocol over a connection the TLS server owns: websocketpp's iostream transport,
// fed the bytes the server reads and writing through the server's output queue, with the timers
// that transport lacks (open and close handshakes, pongs) supplied as Asio timers on the
// connection's strand.
//
// Every call into such a connection runs on its strand: the iostream transport writes inline on the
// calling thread, so its state is the strand's alone.

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <websocketpp/config/core.hpp>
#include <websocketpp/server.hpp>
#include <websocketpp/transport/iostream/connection.hpp>
#include <websocketpp/transport/iostream/endpoint.hpp>

#include "common/HTTPExchange.h"

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace wsdetail
{
class TLSSession;
using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

template <class config>
class StreamTransportCon : public websocketpp::transport::iostream::connection<config>
{
public:
	using base = websocketpp::transport::iostream::connection<config>;
	using type = StreamTransportCon<config>;
	using ptr = std::shared_ptr<type>;
	using timer_ptr = std::shared_ptr<boost::asio::steady_timer>;

	StreamTransportCon(bool bServer, const websocketpp::lib::shared_ptr<typename config::alog_type>& alog,
	                   const websocketpp::lib::shared_ptr<typename config::elog_type>& elog)
	    : base(bServer, alog, elog)
	{
	}

	// Set by the session before the connection starts.
	void Attach(const Strand& strand, std::weak_ptr<TLSSession> session)
	{
		mStrand.emplace(strand);
		mSession = std::move(session);
	}
	std::shared_ptr<TLSSession> Session() const { return mSession.lock(); }
	// Set by the session before the connection starts; read on the strand (validate, open).
	void SetPeer(PeerIdentity peer) { mPeer = std::move(peer); }
	const PeerIdentity& Peer() const { return mPeer; }

	// websocketpp calls this by qualified name; the handler runs on the strand, and a cancelled
	// timer reports operation_aborted as websocketpp's own transports do.
	timer_ptr set_timer(long duration, websocketpp::transport::timer_handler callback)
	{
		if (!mStrand)
			return nullptr;
		auto timer = std::make_shared<boost::asio::steady_timer>(*mStrand, std::chrono::milliseconds(duration));
		timer->async_wait(
		    [callback = std::move(callback)](const boost::system::error_code& ec)
		    {
			    if (ec == boost::asio::error::operation_aborted)
				    callback(websocketpp::transport::error::make_error_code(
				        websocketpp::transport::error::operation_aborted));
			    else if (ec)
				    callback(
				        websocketpp::transport::error::make_error_code(websocketpp::transport::error::pass_through));
			    else
				    callback(websocketpp::lib::error_code());
		    });
		// Forget the timers that are done, so that the list stays as short as the live ones.
		if (mTimers.size() >= 8)
		{
			std::vector<std::weak_ptr<boost::asio::steady_timer>> live;
			for (auto& weak : mTimers)
				if (auto t = weak.lock(); t && t->expiry() > boost::asio::steady_timer::clock_type::now())
					live.push_back(std::move(weak));
			mTimers.swap(live);
		}
		mTimers.push_back(timer);
		return timer;
	}

	// When the socket has gone: a pending timer would keep the connection (and the event loop) alive
	// until it expires.
	void CancelTimers()
	{
		for (auto& weak : mTimers)
			if (auto timer = weak.lock())
				timer->cancel();
		mTimers.clear();
	}

private:
	std::optional<Strand> mStrand;
	std::weak_ptr<TLSSession> mSession;
	PeerIdentity mPeer;
	std::vector<std::weak_ptr<boost::asio::steady_timer>> mTimers;
};

template <class config>
class StreamTransport : public websocketpp::transport::iostream::endpoint<config>
{
public:
	using transport_con_type = StreamTransportCon<config>;
	using transport_con_ptr = typename transport_con_type::ptr;
};

struct StreamConfig : public websocketpp::config::core
{
	using type = StreamConfig;
	using transport_type = StreamTransport<websocketpp::config::core::transport_config>;
	// What the session feeds it is copied through this buffer, a piece at a time: a large one is
	// memory that every idle connection would hold. A piece costs a call and a copied handler;
	// messages larger than this are the fewer.
	static const size_t connection_read_buffer_size = 512;
};

using StreamServer = websocketpp::server<StreamConfig>;
} // namespace wsdetail
