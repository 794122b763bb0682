// Flow: Open puts the UID in the table as "opening" and starts the handshake; the open handler
// reports success, the fail handler failure and removes it; close removes it. Whoever removes
// a UID from the table under its lock is the one that closes the connection. Every handler holds
// the table weakly, so a handler that runs after the agent has gone does nothing.

#include "nodeagent/UpstreamWS.h"

#include "nodeagent/TNodeAgent.h"

#include "common/WebsocketppStatics.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>

#include <deque>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace nodeagent
{
using websocketpp::connection_hdl;
using WSClient = websocketpp::client<websocketpp::config::asio_client>;

struct UpstreamWS::Impl : std::enable_shared_from_this<UpstreamWS::Impl>
{
	Impl(boost::asio::io_context& ioc, std::string baseURL, size_t maxConnections, size_t maxMessageSize,
	     MessageHandler onMessage)
	    : IO(ioc), BaseURL(std::move(baseURL)), MaxConnections(maxConnections), OnMessage(std::move(onMessage))
	{
		wsstatics::SettleByteOrder();
		Client.clear_access_channels(websocketpp::log::alevel::all);
		Client.clear_error_channels(websocketpp::log::elevel::all);
		Client.init_asio(&ioc);
		Client.set_max_message_size(maxMessageSize);
		// Below the hub's 3-second wait for the answer to "connect".
		Client.set_open_handshake_timeout(2000);
		Client.set_close_handshake_timeout(1000);
	}

	boost::asio::io_context& IO;
	const std::string BaseURL;
	const size_t MaxConnections;
	const MessageHandler OnMessage;
	WSClient Client;
	struct Entry
	{
		connection_hdl Hdl;
		bool bOpen = false;
		// The client's frames that came before the upstream opened, with their opcodes: the hub does
		// not wait for the answer to "connect" before it forwards them.
		std::deque<std::pair<std::string, websocketpp::frame::opcode::value>> Pending;
	};

	mutable std::mutex Mutex;
	std::map<std::string, Entry> Connections;

	bool Take(const std::string& uid, connection_hdl* hdl = nullptr)
	{
		std::lock_guard<std::mutex> lock(Mutex);
		const auto found = Connections.find(uid);
		if (found == Connections.end())
			return false;
		if (hdl)
			*hdl = found->second.Hdl;
		Connections.erase(found);
		return true;
	}

	// Marks uid open and sends what was held back for it.
	void Opened(const std::string& uid)
	{
		std::deque<std::pair<std::string, websocketpp::frame::opcode::value>> pending;
		connection_hdl hdl;
		{
			std::lock_guard<std::mutex> lock(Mutex);
			const auto found = Connections.find(uid);
			if (found == Connections.end())
				return;
			found->second.bOpen = true;
			pending.swap(found->second.Pending);
			hdl = found->second.Hdl;
		}
		// On the I/O thread, before any later Send can run there.
		for (const auto& [payload, opcode] : pending)
		{
			std::error_code ec;
			Client.send(hdl, payload, opcode, ec);
		}
	}

	void CloseConnection(connection_hdl hdl)
	{
		std::error_code ec;
		Client.close(hdl, websocketpp::close::status::going_away, "client gone", ec);
	}
};

UpstreamWS::UpstreamWS(boost::asio::io_context& ioc, std::string baseURL, size_t maxConnections, size_t maxMessageSize,
                       MessageHandler onMessage)
    : mImpl(std::make_shared<Impl>(ioc, std::move(baseURL), maxConnections, maxMessageSize, std::move(onMessage)))
{
}

UpstreamWS::~UpstreamWS()
{
	CloseAll();
}

std::string UpstreamWS::JoinURL(const std::string& base, const std::string& uri)
{
	if (uri.empty())
		return base;
	std::string url = base;
	while (!url.empty() && url.back() == '/')
		url.pop_back();
	size_t start = 0;
	while (start < uri.size() && uri[start] == '/')
		++start;
	return url + "/" + uri.substr(start);
}

void UpstreamWS::Open(const std::string& uid, const std::string& uri, OpenHandler handler)
{
	const auto impl = mImpl;
	auto refuse = [&](const std::string& reason)
	{ boost::asio::post(impl->IO, [handler, reason] { handler(false, reason); }); };

	const std::string url = JoinURL(impl->BaseURL, uri);
	std::error_code ec;
	WSClient::connection_ptr con = impl->Client.get_connection(url, ec);
	if (ec)
		return refuse("bad upstream URL " + url + ": " + ec.message());
	{
		std::lock_guard<std::mutex> lock(impl->Mutex);
		if (impl->Connections.size() >= impl->MaxConnections)
			return refuse("too many upstream connections");
		if (!impl->Connections.emplace(uid, Impl::Entry{con->get_handle(), false, {}}).second)
			return refuse("client already connected");
	}
	const std::weak_ptr<Impl> weak = impl;
	// Told once: open or fail, whichever comes.
	auto told = std::make_shared<bool>(false);
	con->set_open_handler(
	    [weak, uid, handler, told](connection_hdl)
	    {
		    const auto self = weak.lock();
		    if (!self || *told)
			    return;
		    self->Opened(uid);
		    *told = true;
		    handler(true, "");
	    });
	con->set_fail_handler(
	    [weak, uid, url, handler, told](connection_hdl hdl)
	    {
		    const auto self = weak.lock();
		    std::string reason = "upstream unreachable";
		    if (self)
		    {
			    std::error_code ec;
			    if (const auto c = self->Client.get_con_from_hdl(hdl, ec))
				    reason = "upstream " + url + ": " + c->get_ec().message();
			    self->Take(uid);
		    }
		    KEL_LOG(LogNodeAgent, logs::Warning, "WebSocket upstream for client %s failed: %s", uid.c_str(),
		            reason.c_str());
		    if (!*told)
		    {
			    *told = true;
			    handler(false, reason);
		    }
	    });
	con->set_close_handler(
	    [weak, uid](connection_hdl)
	    {
		    if (const auto self = weak.lock())
			    if (self->Take(uid))
				    KEL_LOG(LogNodeAgent, logs::Info, "WebSocket upstream closed client %s", uid.c_str());
	    });
	con->set_message_handler(
	    [weak, uid](connection_hdl, WSClient::message_ptr msg)
	    {
		    if (const auto self = weak.lock())
			    if (self->OnMessage)
				    self->OnMessage(uid, msg->get_payload(), msg->get_opcode() == websocketpp::frame::opcode::binary);
	    });
	impl->Client.connect(con);
}

bool UpstreamWS::Send(const std::string& uid, const std::string& payload, bool bBinary)
{
	const auto opcode = bBinary ? websocketpp::frame::opcode::binary : websocketpp::frame::opcode::text;
	connection_hdl hdl;
	{
		std::lock_guard<std::mutex> lock(mImpl->Mutex);
		const auto found = mImpl->Connections.find(uid);
		if (found == mImpl->Connections.end())
			return false;
		if (!found->second.bOpen)
		{
			if (found->second.Pending.size() >= MaxPending)
				return false;
			found->second.Pending.emplace_back(payload, opcode);
			return true;
		}
		hdl = found->second.Hdl;
	}
	std::error_code ec;
	mImpl->Client.send(hdl, payload, opcode, ec);
	return !ec;
}

void UpstreamWS::Close(const std::string& uid)
{
	connection_hdl hdl;
	if (mImpl->Take(uid, &hdl))
		mImpl->CloseConnection(hdl);
}

void UpstreamWS::CloseAll()
{
	std::vector<connection_hdl> all;
	{
		std::lock_guard<std::mutex> lock(mImpl->Mutex);
		for (const auto& entry : mImpl->Connections)
			all.push_back(entry.second.Hdl);
		mImpl->Connections.clear();
	}
	for (const auto& hdl : all)
		mImpl->CloseConnection(hdl);
}

size_t UpstreamWS::Count() const
{
	std::lock_guard<std::mutex> lock(mImpl->Mutex);
	return mImpl->Connections.size();
}
} // namespace nodeagent
