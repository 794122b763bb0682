#pragma once
// A minimal node-protocol server for the client suites, on the project's WebSocket servers (plain or
// TLS) at 127.0.0.1 port 0. It greets every connection with "init" (uid "u-<n>"), answers the
// request "echo" with its data, leaves "silent" unanswered, and records the context ID of every
// request it gets.

#include <gtest/gtest.h>
#include <json/json.h>
#include <websocketpp/common/connection_hdl.hpp>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

template <class Server>
class KelTestServer
{
public:
	// The clients are stopped first: a connection still open would keep the server running.
	~KelTestServer() { Stop(); }

	// Ends the listener threads; a body that exits its process calls it first, so that no server
	// thread is still reading websocketpp's statics while exit destroys them.
	void Stop()
	{
		CloseAll();
		mServer.Stop();
	}

	// Loads the settings, installs the handlers and starts one listener thread.
	void Start(const Json::Value& settings)
	{
		mServer.LoadSubconfiguration(settings, "test.conf");
		ASSERT_GE(mServer.InitServer(), 0);
		auto& native = mServer.Native();
		native.clear_access_channels(websocketpp::log::alevel::all);
		native.clear_error_channels(websocketpp::log::elevel::all);
		native.set_open_handler([this](websocketpp::connection_hdl hdl) { OnOpen(hdl); });
		native.set_message_handler([this](websocketpp::connection_hdl hdl, typename Server::server::message_ptr msg)
		                           { OnMessage(hdl, msg->get_payload()); });
		ASSERT_FALSE(mServer.Listen());
		mPort = mServer.BoundPort();
		ASSERT_GT(mPort, 0);
		mServer.Start("kel-test-server");
	}

	Server& Get() { return mServer; }
	int Port() const { return mPort; }
	// Whether new connections get the greeting.
	void SetGreeting(bool bGreet) { bGreeting = bGreet; }
	std::string Address() const { return "127.0.0.1:" + std::to_string(mPort); }

	// Closes every open connection with 1000 "bye".
	void CloseAll()
	{
		std::vector<websocketpp::connection_hdl> open;
		{
			std::lock_guard<std::mutex> lock(mMutex);
			open = mOpen;
		}
		for (const auto& hdl : open)
			mServer.PostClose(hdl, websocketpp::close::status::normal, "bye");
	}

	int Connections() const
	{
		std::lock_guard<std::mutex> lock(mMutex);
		return mConnections;
	}
	std::vector<uint64_t> RequestIDs() const
	{
		std::lock_guard<std::mutex> lock(mMutex);
		return mRequestIDs;
	}

	static std::string Envelope(const std::string& type, uint64_t contextID, const Json::Value& payload)
	{
		Json::Value message(Json::objectValue);
		message["type"] = type;
		message["contextID"] = Json::UInt64(contextID);
		message["sentTS"] = Json::UInt64(1000);
		message["payload"] = payload;
		return Json::FastWriter().write(message);
	}

private:
	void OnOpen(websocketpp::connection_hdl hdl)
	{
		int n;
		{
			std::lock_guard<std::mutex> lock(mMutex);
			mOpen.push_back(hdl);
			n = ++mConnections;
		}
		if (!bGreeting)
			return;
		Json::Value greeting(Json::objectValue);
		greeting["uid"] = "u-" + std::to_string(n);
		Send(hdl, Envelope("init", 0, greeting));
	}

	void OnMessage(websocketpp::connection_hdl hdl, const std::string& text)
	{
		Json::Value message;
		if (!Json::Reader().parse(text, message) || message["type"].asString() != "request")
			return;
		const uint64_t id = message["contextID"].asUInt64();
		{
			std::lock_guard<std::mutex> lock(mMutex);
			mRequestIDs.push_back(id);
		}
		const Json::Value& payload = message["payload"];
		if (payload["request"].asString() == "echo")
			Send(hdl, Envelope("response", id, payload["data"]));
	}

	void Send(websocketpp::connection_hdl hdl, const std::string& text)
	{
		std::error_code ec;
		mServer.Native().send(hdl, text, websocketpp::frame::opcode::text, ec);
	}

	Server mServer;
	int mPort = 0;
	std::atomic<bool> bGreeting{true};
	mutable std::mutex mMutex;
	std::vector<websocketpp::connection_hdl> mOpen;
	int mConnections = 0;
	std::vector<uint64_t> mRequestIDs;
};
