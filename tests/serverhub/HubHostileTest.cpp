// Hostile peers against the real hub: connections that stall, a node that never answers, and a
// node that floods a client that does not read. Each meets a configured timeout or limit, gets a
// clear close or status, and the others are served meanwhile. Run under the sanitizers too, where
// a report in the hub fails the test through its exit status.

#include "HubProcessSupport.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <signal.h>

#include "Sanitized.h"
#include <algorithm>
#include <future>
#include <memory>
#include <string>
#include <thread>

using namespace hubtest;

namespace
{
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class HubHostile : public ::testing::Test
{
protected:
	// Starts the hub with extra configuration; its port, 0 when it did not come online.
	int StartHub(const std::string& extra)
	{
		const fs::path config = mDir.Path() / "hub.conf";
		nettest::WriteFile(config, HubConfig(0, "\"threads\": 2, " + extra));
		mHub = std::make_unique<Hub>(mDir.Path(), config);
		return mHub->WaitForPort();
	}

	// Links a node announcing "sub" with options (JSON members); its ID, empty when it did not link.
	std::string StartNode(int port, const std::string& options)
	{
		mNode = std::make_unique<TestNode>(mDir.Path(), port, "hostile",
		                                   R"({"subnodes": [{"name": "sub", "group": "g"}])" +
		                                       (options.empty() ? "" : ", " + options) + "}");
		const std::string id = mNode->WaitLinked();
		if (id.empty() || !WaitForList(port, KeySub))
			return "";
		return id;
	}

	std::unique_ptr<testsupport::ChildProcess> Peer(int port, const std::string& mode, const std::string& options,
	                                                bool bInput = false)
	{
		return std::make_unique<testsupport::ChildProcess>(
		    E2EScript("hostile-peer.js", {std::to_string(port), mode, options}), ChildEnv(mDir.Path(), {}), bInput);
	}

	nettest::TempDir mDir;
	std::unique_ptr<Hub> mHub;
	std::unique_ptr<TestNode> mNode;
};

// The "closed <ms> <bytes>" lines of a peer's output.
std::vector<std::pair<long, long>> Closes(const std::string& output)
{
	static const std::regex closed("closed (-?[0-9]+) ([0-9]+)");
	std::vector<std::pair<long, long>> closes;
	for (auto it = std::sregex_iterator(output.begin(), output.end(), closed); it != std::sregex_iterator(); ++it)
		closes.emplace_back(std::stol((*it)[1]), std::stol((*it)[2]));
	return closes;
}
} // namespace

// Connections that send nothing, or their request a byte every 100 ms, are dropped at the TLS
// handshake's bound (fixed at 5 s by the transport) or at "handshake-timeout", whichever stage
// they stall in, while the hub answers others.
TEST_F(HubHostile, StallingConnectionsAreDroppedAtTheirBound)
{
	const int port = StartHub("\"handshake-timeout\": 2000");
	ASSERT_NE(port, 0) << mHub->Output();
	const std::string request = "GET /list HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: one byte at a time\r\n\r\n";
	Json::Value drip;
	drip["count"] = 3;
	drip["text"] = request;
	drip["intervalMs"] = 100;
	struct Case
	{
		const char* Label;
		const char* Mode;
		std::string Options;
		size_t Count;
		long MinMs;
		long MaxMs;
	};
	const Case cases[] = {
	    // The TLS handshake has the same bound as the request's head.
	    {"TCP without a TLS handshake", "tcp", R"({"count": 10})", 10, 1800, 4500},
	    {"TLS without a request", "tls", R"({"count": 10})", 10, 1800, 4500},
	    {"request headers a byte every 100 ms", "drip", Json::FastWriter().write(drip), 3, 1800, 4500},
	};
	std::vector<std::unique_ptr<testsupport::ChildProcess>> peers;
	for (const auto& c : cases)
		peers.push_back(Peer(port, c.Mode, c.Options));
	// Others are served while the peers stall.
	for (int i = 0; i < 4; ++i)
	{
		EXPECT_EQ(StatusLine(Curl(port, "/list").Output), "HTTP/1.1 200 OK") << i;
		std::this_thread::sleep_for(500ms);
	}
	for (size_t i = 0; i < std::size(cases); ++i)
	{
		const Case& c = cases[i];
		SCOPED_TRACE(c.Label);
		int status = 0;
		ASSERT_TRUE(peers[i]->WaitForExit(20s, status)) << peers[i]->Output();
		const auto closes = Closes(peers[i]->Output());
		EXPECT_EQ(closes.size(), c.Count) << peers[i]->Output();
		for (const auto& [ms, bytes] : closes)
		{
			EXPECT_GE(ms, c.MinMs) << peers[i]->Output();
			EXPECT_LE(ms, c.MaxMs) << peers[i]->Output();
			// Dropped part way through: never served.
			if (std::string(c.Mode) == "drip")
			{
				EXPECT_LT(bytes, long(request.size())) << peers[i]->Output();
			}
		}
		EXPECT_EQ(peers[i]->Output().find("received"), std::string::npos) << peers[i]->Output();
		EXPECT_EQ(peers[i]->Output().find("error"), std::string::npos) << peers[i]->Output();
	}
	EXPECT_EQ(StatusLine(Curl(port, "/list").Output), "HTTP/1.1 200 OK");
	EXPECT_EQ(mHub->StopWith(SIGTERM), SIGTERM) << mHub->Output();
}

// A node that never answers leaves its requests to "http-timeout" (408); one that answers late,
// after "handshake-timeout" has passed, still reaches its client: a deferred response is not
// bound by the handshake's timer.
TEST_F(HubHostile, SilentNodeGets408AndALateAnswerOutlivesTheHandshakeTimeout)
{
	const int port = StartHub("\"handshake-timeout\": 1000, \"http-timeout\": 2500");
	ASSERT_NE(port, 0) << mHub->Output();
	const std::string id =
	    StartNode(port, R"("quiet": true, "routes": {"silent": {"http": "silent"}, "late": {"delayMs": 2000, "http": )"
	                    R"({"statusCode": 200, "statusMsg": "Late", "body": "late answer", "utf8": true}}})");
	ASSERT_FALSE(id.empty()) << mHub->Output() << mNode->Output();
	const std::string base = "/nodes/" + id + "/" + KeySub + "/";

	const auto start = Clock::now();
	auto silent = std::async(std::launch::async, [&] { return Curl(port, base + "silent"); });
	auto late = std::async(std::launch::async, [&] { return Curl(port, base + "late"); });
	EXPECT_EQ(StatusLine(Curl(port, "/list").Output), "HTTP/1.1 200 OK");
	const auto lateResponse = late.get().Output;
	EXPECT_EQ(StatusLine(lateResponse), "HTTP/1.1 200 Late");
	EXPECT_EQ(Body(lateResponse), "late answer");
	EXPECT_EQ(StatusLine(silent.get().Output), "HTTP/1.1 408 Request Timeout");
	const auto elapsed = Clock::now() - start;
	EXPECT_GE(elapsed, 2400ms);
	EXPECT_LT(elapsed, 6s);
	EXPECT_EQ(mHub->StopWith(SIGTERM), SIGTERM) << mHub->Output();
}

// A node floods "client-ws" events at a client that completed its upgrade and then stopped
// reading: past "max-send-buffer" that client is closed, the other client of the node keeps
// getting its messages, and the hub's memory stays bounded.
TEST_F(HubHostile, FloodAtAClientThatDoesNotReadClosesItAtTheSendBuffer)
{
	const int port = StartHub("\"max-send-buffer\": 1048576");
	ASSERT_NE(port, 0) << mHub->Output();
	const std::string id = StartNode(port, "");
	ASSERT_FALSE(id.empty()) << mHub->Output() << (mNode ? mNode->Output() : "");
	const std::string path = "/nodes/" + id + "/" + KeySub + "/room";
	static const std::regex ref("\"ref\":\"([0-9a-zA-Z]+)\"");
	const auto NextRef = [&](size_t count) -> std::string
	{
		for (int i = 0; i < 200 && CountOf(mNode->Output(), "\"ref\":") < count; ++i)
			mNode->WaitForOutput("\n\n", 50ms);
		std::string last;
		const std::string output = mNode->Output();
		for (auto it = std::sregex_iterator(output.begin(), output.end(), ref); it != std::sregex_iterator(); ++it)
			last = (*it)[1];
		return CountOf(output, "\"ref\":") == count ? last : "";
	};

	TestClient reader(mDir.Path(), port, path);
	ASSERT_TRUE(reader.WaitOpen()) << reader.Output();
	const std::string readerRef = NextRef(1);
	ASSERT_FALSE(readerRef.empty()) << mNode->Output();
	auto stalled = Peer(port, "noread", R"({"path": ")" + path + R"("})", true);
	ASSERT_TRUE(stalled->WaitForOutput("upgraded", 20s)) << stalled->Output();
	const std::string stalledRef = NextRef(2);
	ASSERT_FALSE(stalledRef.empty()) << mNode->Output();
	ASSERT_TRUE(WaitForList(port, "\"ws-clients\":2")) << mHub->Output();
	const long before = ResidentKiB(mHub->Pid());
	// Without its connection's; the least of a few looks, as the answer to /list may still be closing.
	long files = OpenFiles(mHub->Pid());
	for (int i = 0; i < 5; ++i, std::this_thread::sleep_for(100ms))
		files = std::min(files, OpenFiles(mHub->Pid()));
	--files;

	// 3.2 MB a command, until the hub gives up on the stalled client (the kernel's socket buffers
	// take several MB first); at most 64 MB in all.
	const std::string flood = R"({"event": "client-ws", "data": {"client": ")" + stalledRef + R"(", "msg": ")" +
	                          std::string(16 * 1024, 'x') + R"("}, "repeat": 200})";
	const std::string hello =
	    R"({"event": "client-ws", "data": {"client": ")" + readerRef + R"(", "msg": "still served"}})";
	bool bClosed = false;
	size_t hellos = 0;
	for (int i = 0; i < 20 && !bClosed; ++i)
	{
		ASSERT_TRUE(mNode->Command(flood));
		ASSERT_TRUE(mNode->Command(hello));
		++hellos;
		bClosed = mHub->WaitForOutput("send buffer full", 500ms);
	}
	ASSERT_TRUE(bClosed) << mHub->Output();
	EXPECT_TRUE(WaitForCount(reader, "message still served\n", hellos, 10s)) << reader.Output();
	// Closed after its close handshake's timeout: the close frame cannot reach a peer that does not
	// read either.
	EXPECT_TRUE(WaitForList(port, "\"ws-clients\":1", 20s)) << mHub->Output();
	// Its socket is released although the peer neither reads nor sends.
	for (int i = 0; i < 100 && OpenFiles(mHub->Pid()) > files; ++i)
		std::this_thread::sleep_for(50ms);
	EXPECT_LE(OpenFiles(mHub->Pid()), files);
	ASSERT_TRUE(stalled->WriteInput("read\n"));
	int status = 0;
	EXPECT_TRUE(stalled->WaitForExit(20s, status)) << stalled->Output() << mHub->Output();
	EXPECT_EQ(Closes(stalled->Output()).size(), 1u) << stalled->Output();
	// The other client is still served.
	ASSERT_TRUE(mNode->Command(hello));
	EXPECT_TRUE(WaitForCount(reader, "message still served\n", hellos + 1, 10s)) << reader.Output();
	// The sanitizers' own allocators hold freed memory back: only the plain run measures it.
	if (!testsupport::bSanitized)
	{
		EXPECT_LT(ResidentKiB(mHub->Pid()) - before, 64 * 1024) << before;
	}
	EXPECT_EQ(mHub->StopWith(SIGTERM), SIGTERM) << mHub->Output();
}
