// The hub under bounded load, the real daemon with two listener threads and one test node: many
// WebSocket clients and forwarded requests at once, and the node's link reset in the middle of
// client traffic. Run under the sanitizers too, where a report in the hub fails the test through
// its exit status.

#include "HubProcessSupport.h"
#include "JsonTestUtils.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <signal.h>

#include "Sanitized.h"
#include <string>
#include <thread>

using namespace hubtest;

namespace
{
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class HubLoad : public ::testing::Test
{
protected:
	fs::path WriteConfig(const std::string& text)
	{
		const fs::path path = mDir.Path() / "hub.conf";
		nettest::WriteFile(path, text);
		return path;
	}

	// Runs the load driver with options (JSON) and returns its result line, parsed.
	Json::Value Load(const Json::Value& options, std::chrono::milliseconds timeout = 180s)
	{
		testsupport::ChildProcess driver({"/usr/bin/env", "node",
		                                  std::string(SourceDir()) + "/tests/e2e/load-clients.js",
		                                  Json::FastWriter().write(options)},
		                                 ChildEnv(mDir.Path(), {}));
		driver.WaitForOutput("\n", timeout);
		int status = 0;
		EXPECT_TRUE(driver.WaitForExit(10s, status)) << driver.Output();
		return Parse(driver.Output());
	}

	// Waits until the node has printed count requests holding text.
	static bool WaitForRequests(TestNode& node, const std::string& text, size_t count)
	{
		for (int i = 0; i < 200; ++i)
		{
			size_t found = 0;
			for (size_t at = node.Output().find(text); at != std::string::npos; at = node.Output().find(text, at + 1))
				++found;
			if (found >= count)
				return true;
			node.WaitForOutput("\n\n", 50ms);
		}
		return false;
	}

	// Waits until /list holds text (or, with bWhole, is exactly text).
	static bool WaitForList(int port, const std::string& text, bool bWhole = false)
	{
		for (int i = 0; i < 200; ++i)
		{
			const std::string body = Body(Curl(port, "/list").Output);
			if (bWhole ? body == text : body.find(text) != std::string::npos)
				return true;
			std::this_thread::sleep_for(50ms);
		}
		return false;
	}

	nettest::TempDir mDir;
};
} // namespace

// The same load on one, two and four listener threads: every connection's work stays on its strand.
class HubLoadThreads : public HubLoad, public ::testing::WithParamInterface<int>
{
};

TEST_P(HubLoadThreads, ManyClientsAndForwardedRequestsAgainstOneNode)
{
	Hub hub(mDir.Path(), WriteConfig(HubConfig(0, "\"threads\": " + std::to_string(GetParam()) +
	                                                  ", \"max-pending-requests\": 200")));
	const int port = hub.WaitForPort();
	ASSERT_NE(port, 0) << hub.Output();
	TestNode node(
	    mDir.Path(), port, "loaded",
	    R"({"quiet": true, "subnodes": [{"name": "sub", "group": "g"}], "http": {"statusCode": 203, "statusMsg": "Node's own",)"
	    R"( "body": "from the node", "utf8": true}})");
	const std::string id = node.WaitLinked();
	ASSERT_FALSE(id.empty()) << node.Output();
	ASSERT_TRUE(WaitForList(port, KeySub)) << node.Output();

	Json::Value options;
	options["port"] = port;
	options["wsPath"] = "/nodes/" + id + "/" + KeySub + "/room";
	// The node protocol gives each "connect" and "http" 3 s, however busy the machine: at most 25
	// clients wait for their echo and 25 requests for their answer at once, so that none waits
	// behind many others. All the clients are open together at the end. Half the count under the
	// sanitizers, for the run's length.
	const int clients = testsupport::bSanitized ? 100 : 200;
	const int requests = testsupport::bSanitized ? 500 : 1000;
	options["clients"] = clients;
	options["window"] = 25;
	options["httpPath"] = "/nodes/" + id + "/" + KeySub + "/api";
	options["requests"] = requests;
	options["inFlight"] = 25;
	const Json::Value result = Load(options);
	EXPECT_EQ(result["echoed"].asInt(), clients) << result.toStyledString();
	EXPECT_EQ(result["statuses"]["203"].asInt(), requests) << result.toStyledString();
	EXPECT_EQ(result["errors"].asInt(), 0) << result.toStyledString();
	EXPECT_FALSE(result["timedOut"].asBool()) << result.toStyledString();

	// The hub is sound afterwards: the node is listed without clients, and it stops cleanly.
	EXPECT_TRUE(WaitForList(port, "\"ws-clients\":0")) << hub.Output();
	EXPECT_EQ(hub.StopWith(SIGTERM), SIGTERM) << hub.Output();
}

INSTANTIATE_TEST_SUITE_P(Threads, HubLoadThreads, ::testing::Values(1, 2, 4));

TEST_F(HubLoad, ResettingTheNodeLinkClosesItsClients)
{
	Hub hub(mDir.Path(), WriteConfig(HubConfig(0, "\"threads\": 2")));
	const int port = hub.WaitForPort();
	ASSERT_NE(port, 0) << hub.Output();
	for (int round = 0; round < 20; ++round)
	{
		SCOPED_TRACE("round " + std::to_string(round));
		// A node that must register again after each reset, as its link took its registration.
		TestNode node(mDir.Path(), port, "reset", R"({"subnodes": [{"name": "sub", "group": "g"}]})");
		const std::string id = node.WaitLinked();
		ASSERT_FALSE(id.empty()) << node.Output();
		ASSERT_TRUE(WaitForList(port, KeySub)) << node.Output();

		// Ten clients whose "connect" was answered (each got the echo of its frame), then the reset.
		testsupport::ChildProcess driver({"/usr/bin/env", "node",
		                                  std::string(SourceDir()) + "/tests/e2e/load-clients.js",
		                                  R"({"port": )" + std::to_string(port) + R"(, "wsPath": "/nodes/)" + id + "/" +
		                                      KeySub + R"(", "clients": 10, "waitClose": true, "deadlineMs": 20000})"},
		                                 ChildEnv(mDir.Path(), {}));
		ASSERT_TRUE(WaitForList(port, "\"ws-clients\":10")) << node.Output();
		// Every client's "connect" went before its "ws" on the link, and was answered at once.
		ASSERT_TRUE(WaitForRequests(node, "\"request\":\"ws\"", 10)) << node.Output();
		ASSERT_TRUE(node.Command(R"({"terminate": true})"));

		int status = 0;
		ASSERT_TRUE(driver.WaitForExit(30s, status)) << driver.Output();
		const Json::Value result = Parse(driver.Output());
		EXPECT_EQ(result["closes"]["1001 Node went offline"].asInt(), 10) << driver.Output();
		EXPECT_LE(result["closeWithinMs"].asInt(), 5000) << driver.Output();
		EXPECT_FALSE(result["timedOut"].asBool()) << driver.Output();
		ASSERT_TRUE(node.WaitForExit(10s, status)) << node.Output();
		ASSERT_TRUE(WaitForList(port, "{}\n", true)) << hub.Output();
	}
	EXPECT_EQ(hub.StopWith(SIGTERM), SIGTERM) << hub.Output();
}

// A thousand idle secure WebSocket clients cost the hub little memory each: a connection without
// I/O gives back its TLS record buffers and its input and keeps no empty queues, and the hub hands
// the freed memory back to the system. The bound is generous (the figure itself is the
// benchmark's); keeping the idle buffers (some 35 KiB a connection) breaks it.
TEST_F(HubLoad, IdleClientsCostLittleMemoryEach)
{
	if (testsupport::bSanitized)
		GTEST_SKIP() << "the sanitizers' allocators keep memory their own way";
	constexpr size_t Clients = 1000;
	constexpr long BoundKiB = 40;
	// One TLS context shared by every connection.
	const auto& tls = nettest::TestTlsFiles();
	const std::string section = "\"threads\": 2, \"tls\": {\"certificate\": \"" + tls.Certificate.string() +
	                            "\", \"private-key\": \"" + tls.Key.string() + "\", \"dh-params\": \"" +
	                            tls.DH2048.string() + "\", \"single-context\": true}";
	// Every byte the allocator hands out is written (and every freed one): the figure is what the
	// connections hold allocated, not only the pages they happened to touch.
	Hub hub(mDir.Path(), WriteConfig(HubConfig(0, section, {"tls"})), {"MALLOC_PERTURB_=85"});
	const int port = hub.WaitForPort();
	ASSERT_GT(port, 0) << hub.Output();
	std::vector<std::unique_ptr<nettest::TestClient>> clients;
	auto open = [&](size_t count)
	{
		for (size_t i = 0; i < count; ++i)
		{
			auto client = std::make_unique<nettest::TestClient>(port, true);
			ASSERT_TRUE(client->Ok()) << client->Error();
			ASSERT_TRUE(client->WsHandshake("/idle/" + std::to_string(clients.size())));
			clients.push_back(std::move(client));
		}
	};
	// The hub's threads, pools and first allocations are made before the count starts.
	open(20);
	std::this_thread::sleep_for(3s);
	const long before = ResidentKiB(hub.Pid());
	ASSERT_GT(before, 0);
	open(Clients);
	// Idle buffers go back a few seconds after the last I/O.
	long perClient = 0;
	for (int i = 0; i < 30; ++i)
	{
		std::this_thread::sleep_for(500ms);
		perClient = (ResidentKiB(hub.Pid()) - before) / static_cast<long>(Clients);
		if (i >= 6 && perClient <= BoundKiB)
			break;
	}
	std::printf("%ld KiB per idle client\n", perClient);
	EXPECT_LE(perClient, BoundKiB) << "KiB per idle client";
	clients.clear();
	EXPECT_EQ(hub.StopWith(SIGTERM), SIGTERM) << hub.Output();
}
