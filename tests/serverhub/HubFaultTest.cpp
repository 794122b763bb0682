// Faults around the real hub: a node killed while its requests and clients wait, the hub stopped
// under load, a client that sends a frame every millisecond, and clients that come and go by the
// hundred. Everyone waiting is answered or closed with the specified code, and the hub keeps
// serving. Run under the sanitizers too, where a report in the hub (a leak under ASan) makes its
// exit status non-zero.

#include "HubProcessSupport.h"
#include "JsonTestUtils.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <signal.h>

#include "Sanitized.h"
#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace hubtest;

namespace
{
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testsupport::bSanitized;

class HubFault : public ::testing::Test
{
protected:
	// Starts the hub with extra configuration; its port, 0 when it did not come online.
	int StartHub(const std::string& extra, std::vector<std::string> env = {})
	{
		const fs::path config = mDir.Path() / "hub.conf";
		nettest::WriteFile(config, HubConfig(0, "\"threads\": 2" + (extra.empty() ? "" : ", " + extra)));
		mHub = std::make_unique<Hub>(mDir.Path(), config, std::move(env));
		return mHub->WaitForPort();
	}

	// Links a node announcing "sub" with options (JSON members); its ID, empty when it did not link.
	std::unique_ptr<TestNode> StartNode(int port, const std::string& name, const std::string& options, std::string& id)
	{
		auto node = std::make_unique<TestNode>(mDir.Path(), port, name,
		                                       R"({"subnodes": [{"name": "sub", "group": "g"}])" +
		                                           (options.empty() ? "" : ", " + options) + "}");
		id = node->WaitLinked();
		if (!id.empty() && !WaitForList(port, id + "\":{\"name\":\"" + name + "\",\"subnodes\":{\"" + KeySub))
			id.clear();
		return node;
	}

	std::string ClientPath(const std::string& id) const { return "/nodes/" + id + "/" + KeySub + "/room"; }

	// A driver script (load-clients.js or fault-clients.js) with options.
	std::unique_ptr<testsupport::ChildProcess> Driver(const std::string& script, const Json::Value& options)
	{
		return std::make_unique<testsupport::ChildProcess>(E2EScript(script, {Json::FastWriter().write(options)}),
		                                                   ChildEnv(mDir.Path(), {}));
	}

	// The driver's result line, parsed, once it has exited.
	static Json::Value Result(testsupport::ChildProcess& driver, std::chrono::milliseconds timeout)
	{
		int status = 0;
		EXPECT_TRUE(driver.WaitForExit(timeout, status)) << driver.Output();
		return Parse(driver.Output());
	}

	// Waits until the node has printed count requests holding text.
	static bool WaitForRequests(TestNode& node, const std::string& text, size_t count,
	                            std::chrono::milliseconds timeout = 20s)
	{
		const auto until = Clock::now() + timeout;
		while (CountOf(node.Output(), text) < count)
		{
			if (Clock::now() >= until)
				return false;
			node.WaitForOutput("\n\n", 50ms);
		}
		return true;
	}

	// A forwarded request and a client's echo both work.
	void ExpectServed(int port, const std::string& id)
	{
		EXPECT_EQ(StatusLine(Curl(port, "/nodes/" + id + "/" + KeySub + "/api").Output), "HTTP/1.1 200 OK");
		TestClient client(mDir.Path(), port, ClientPath(id));
		ASSERT_TRUE(client.WaitOpen()) << client.Output();
		ASSERT_TRUE(client.Send("ping"));
		EXPECT_TRUE(client.WaitForOutput("message {\"client\":", 10s)) << client.Output();
		ASSERT_TRUE(client.Send(R"({"close": 1000})"));
		EXPECT_EQ(client.WaitClosed(), "closed 1000 ");
	}

	nettest::TempDir mDir;
	std::unique_ptr<Hub> mHub;
};

// Clients between their start and their echo at once: each waits behind at most this many others
// for its node's "connect" answer, which the node protocol gives 3 s however busy the machine is.
constexpr int LoadWindow = 25;

// A node that never answers "http".
const std::string Silent = R"("http": "silent")";
const std::string HTTPRequestSeen = "\"request\":\"http\"";
const std::string WSRequestSeen = "\"request\":\"ws\"";
} // namespace

// The node dies (SIGKILL) while 20 clients and 10 forwarded requests wait for it: the clients are
// closed 1001 "Node went offline", the requests answered 408 at "http-timeout" (their node
// requests died with the link), and the next node is served.
TEST_F(HubFault, KilledNodeAnswersItsRequestsAndClosesItsClients)
{
	const int port = StartHub("\"http-timeout\": 2000");
	ASSERT_NE(port, 0) << mHub->Output();
	std::string id;
	auto node = StartNode(port, "doomed", Silent, id);
	ASSERT_FALSE(id.empty()) << mHub->Output() << node->Output();

	Json::Value options;
	options["port"] = port;
	options["wsPath"] = ClientPath(id);
	options["clients"] = 20;
	options["waitClose"] = true;
	options["httpPath"] = "/nodes/" + id + "/" + KeySub + "/api";
	options["requests"] = 10;
	options["inFlight"] = 10;
	options["deadlineMs"] = 30000;
	auto driver = Driver("load-clients.js", options);
	ASSERT_TRUE(WaitForRequests(*node, WSRequestSeen, 20)) << node->Output();
	ASSERT_TRUE(WaitForRequests(*node, HTTPRequestSeen, 10)) << node->Output();
	ASSERT_EQ(kill(node->Pid(), SIGKILL), 0);

	const Json::Value result = Result(*driver, 40s);
	EXPECT_EQ(result["closes"]["1001 Node went offline"].asInt(), 20) << result.toStyledString();
	EXPECT_EQ(result["statuses"]["408"].asInt(), 10) << result.toStyledString();
	EXPECT_EQ(result["errors"].asInt(), 0) << result.toStyledString();
	EXPECT_FALSE(result["timedOut"].asBool()) << result.toStyledString();
	EXPECT_TRUE(WaitForList(port, "{}\n")) << mHub->Output();

	std::string nextID;
	auto next = StartNode(port, "next", "\"quiet\": true", nextID);
	ASSERT_FALSE(nextID.empty()) << mHub->Output() << next->Output();
	ExpectServed(port, nextID);
	EXPECT_EQ(mHub->StopWith(SIGTERM), SIGTERM) << mHub->Output();
}

// SIGTERM while 100 clients are open and 20 forwarded requests wait: the requests are answered 408
// at once, the clients closed 1001 "Server Hub closing", the node 1001 "Server Hub canceled", and
// the hub exits 15 within 10 s.
TEST_F(HubFault, TerminatedUnderLoadAnswersEveryoneAndExits)
{
	const int port = StartHub("\"http-timeout\": 60000");
	ASSERT_NE(port, 0) << mHub->Output();
	std::string id;
	auto node = StartNode(port, "busy", Silent, id);
	ASSERT_FALSE(id.empty()) << mHub->Output() << node->Output();

	Json::Value options;
	options["port"] = port;
	options["wsPath"] = ClientPath(id);
	options["clients"] = 100;
	options["window"] = LoadWindow;
	options["waitClose"] = true;
	options["deadlineMs"] = 60000;
	auto clients = Driver("load-clients.js", options);
	ASSERT_TRUE(WaitForRequests(*node, WSRequestSeen, 100)) << node->Output();
	// The requests come last, and the stop right after the node has seen them all.
	Json::Value requestOptions;
	requestOptions["port"] = port;
	requestOptions["httpPath"] = "/nodes/" + id + "/" + KeySub + "/api";
	requestOptions["requests"] = 20;
	requestOptions["inFlight"] = 20;
	requestOptions["deadlineMs"] = 60000;
	auto requests = Driver("load-clients.js", requestOptions);
	ASSERT_TRUE(WaitForRequests(*node, HTTPRequestSeen, 20)) << node->Output();

	const auto start = Clock::now();
	EXPECT_EQ(mHub->StopWith(SIGTERM, 10s), SIGTERM) << mHub->Output();
	EXPECT_LT(Clock::now() - start, 10s);
	// Those still waiting get 408. On a slow machine the first may have waited out the node
	// protocol's 3 s before the last reached the node: they have its 500 already.
	const Json::Value answered = Result(*requests, 20s);
	const Json::Value& statuses = answered["statuses"];
	EXPECT_GE(statuses["408"].asInt(), 1) << answered.toStyledString();
	EXPECT_EQ(statuses["408"].asInt() + statuses["500"].asInt(), 20) << answered.toStyledString();
	EXPECT_EQ(answered["errors"].asInt(), 0) << answered.toStyledString();
	const Json::Value closed = Result(*clients, 20s);
	EXPECT_EQ(closed["closes"]["1001 Server Hub closing"].asInt(), 100) << closed.toStyledString();
	EXPECT_EQ(closed["errors"].asInt(), 0) << closed.toStyledString();
	EXPECT_FALSE(closed["timedOut"].asBool()) << closed.toStyledString();
	int status = 0;
	EXPECT_TRUE(node->WaitForExit(10s, status)) << node->Output();
	EXPECT_NE(node->Output().find("closed 1001 Server Hub canceled\n"), std::string::npos) << node->Output();
}

// A client sends a frame every millisecond for 5 s; meanwhile another client and forwarded
// requests are served, and the sender is echoed and stays open until it closes.
TEST_F(HubFault, ClientSendingAFrameEveryMillisecondDoesNotStarveOthers)
{
	const int port = StartHub("");
	ASSERT_NE(port, 0) << mHub->Output();
	std::string id;
	auto node = StartNode(port, "echo", "\"quiet\": true", id);
	ASSERT_FALSE(id.empty()) << mHub->Output() << node->Output();

	Json::Value options;
	options["port"] = port;
	options["wsPath"] = ClientPath(id);
	options["mode"] = "rapid";
	options["durationMs"] = 5000;
	auto rapid = Driver("fault-clients.js", options);
	for (int i = 0; i < 3; ++i)
	{
		SCOPED_TRACE(i);
		ExpectServed(port, id);
	}
	const Json::Value result = Result(*rapid, 30s);
	EXPECT_GE(result["sent"].asInt(), 1000) << result.toStyledString();
	// Past "max-waiting-ws" the oldest waiting answers are dropped: never more echoes than frames.
	EXPECT_GT(result["echoed"].asInt(), 0) << result.toStyledString();
	EXPECT_LE(result["echoed"].asInt(), result["sent"].asInt()) << result.toStyledString();
	EXPECT_EQ(result["closes"]["1000 "].asInt(), 1) << result.toStyledString();
	EXPECT_EQ(result["errors"].asInt(), 0) << result.toStyledString();
	EXPECT_FALSE(result["timedOut"].asBool()) << result.toStyledString();
	EXPECT_TRUE(WaitForList(port, "\"ws-clients\":0")) << mHub->Output();
	EXPECT_EQ(mHub->StopWith(SIGTERM), SIGTERM) << mHub->Output();
}

// Rounds of 500 clients that open, get an echo and leave, for 20 s, twice after a warm-up (10 s
// under the sanitizers, which slow every handshake several times): every client is served, the hub serves
// afterwards, and in the plain run its resident memory after the second period is at most 10%
// above that after the first.
TEST_F(HubFault, ChurnOfFiveHundredClientsLeavesTheHubAsItWas)
{
	// The ping pass also hands freed memory back to the system: a short one, so that each
	// measure below follows one.
	const int port = StartHub("", {"SERVERHUB_PING_INTERVAL_MS=1000"});
	ASSERT_NE(port, 0) << mHub->Output();
	std::string id;
	auto node = StartNode(port, "churn", "\"quiet\": true", id);
	ASSERT_FALSE(id.empty()) << mHub->Output() << node->Output();

	Json::Value options;
	options["port"] = port;
	options["wsPath"] = ClientPath(id);
	options["mode"] = "churn";
	options["clients"] = 500;
	options["window"] = LoadWindow;
	// A warm-up first, not measured: the first thousands of connections grow the allocator's
	// per-thread arenas and the tables' spare room to their working size.
	const int durations[] = {bSanitized ? 5000 : 10000, bSanitized ? 10000 : 20000, bSanitized ? 10000 : 20000};
	long resident[3] = {0, 0, 0};
	int lastOpened = 0;
	for (int period = 0; period < 3; ++period)
	{
		SCOPED_TRACE("period " + std::to_string(period));
		long& kib = resident[period];
		options["durationMs"] = durations[period];
		auto churn = Driver("fault-clients.js", options);
		const Json::Value result = Result(*churn, 120s);
		EXPECT_GE(result["rounds"].asInt(), 1) << result.toStyledString();
		EXPECT_EQ(result["opened"].asInt(), result["rounds"].asInt() * 500) << result.toStyledString();
		EXPECT_EQ(result["echoed"].asInt(), result["opened"].asInt()) << result.toStyledString();
		EXPECT_EQ(result["closes"]["1000 "].asInt(), result["opened"].asInt()) << result.toStyledString();
		EXPECT_EQ(result["errors"].asInt(), 0) << result.toStyledString();
		EXPECT_FALSE(result["timedOut"].asBool()) << result.toStyledString();
		lastOpened = result["opened"].asInt();
		EXPECT_TRUE(WaitForList(port, "\"ws-clients\":0")) << mHub->Output();
		// The least of a few looks, each after a ping pass: what the hub holds, not what a
		// connection that is still being torn down holds for a moment.
		for (int look = 0; look < 4; ++look)
		{
			std::this_thread::sleep_for(1200ms);
			const long now = ResidentKiB(mHub->Pid());
			kib = look == 0 ? now : std::min(kib, now);
		}
	}
	if (!bSanitized)
	{
		// A connection that leaks leaves tens of kibibytes (its buffers, its TLS state); on a busy
		// machine, where a period makes few connections, the allocator's spread and the TLS session
		// cache (bounded) reach a tenth and a KiB or two per connection.
		EXPECT_LE(resident[2], resident[1] + resident[1] / 10 + 2 * lastOpened)
		    << resident[1] << " KiB after the first period, " << lastOpened << " connections in the last";
	}
	ExpectServed(port, id);
	EXPECT_EQ(mHub->StopWith(SIGTERM), SIGTERM) << mHub->Output();
}
