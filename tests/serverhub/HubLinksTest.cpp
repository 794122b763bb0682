// Node links and the WebSocket clients routed to them, end to end: the real serverhub program with
// real TLS, test nodes and clients written with the npm "ws" package, and curl for /reg and /list.
// Every wait is bounded; only the children started here are signalled, by their PIDs.

#include "HubProcessSupport.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace hubtest;

namespace
{
namespace fs = std::filesystem;

const std::string AlphaID = "2c1743a391305fbf367df8e4f069f9f9";
const std::string BetaID = "987bcab01b929eb2c07877b224215c92";
const std::string KeyA = "0cc175b9c0f1b6a831c399e269772661";
const std::string KeyB = "92eb5ffee6ae2fec3ad71c777531578f";

class HubLinks : public ::testing::Test
{
protected:
	// Starts the hub with extra configuration members and environment; false when it did not come up.
	bool StartHub(const std::string& extra = "", std::vector<std::string> env = {})
	{
		const fs::path config = mDir.Path() / "hub.conf";
		nettest::WriteFile(config, HubConfig(0, extra));
		mHub = std::make_unique<Hub>(mDir.Path(), config, std::move(env));
		mPort = mHub->WaitForPort();
		return mPort != 0;
	}

	std::string List(const std::string& path = "/list")
	{
		const auto r = Curl(mPort, path);
		EXPECT_EQ(StatusLine(r.Output), "HTTP/1.1 200 OK") << r.Output;
		return Body(r.Output);
	}

	// Waits until /list answers text; the last answer otherwise.
	std::string WaitForList(const std::string& text, std::chrono::milliseconds timeout = 10s)
	{
		const auto until = std::chrono::steady_clock::now() + timeout;
		std::string body;
		do
		{
			body = List();
			if (body == text)
				break;
			std::this_thread::sleep_for(50ms);
		} while (std::chrono::steady_clock::now() < until);
		return body;
	}

	std::unique_ptr<TestNode> StartNode(const std::string& name, const std::string& options = "{}")
	{
		return std::make_unique<TestNode>(mDir.Path(), mPort, name, options);
	}

	// Stops the hub; it must end with the signal's status and no sanitizer report.
	void TearDown() override
	{
		if (mHub)
		{
			EXPECT_EQ(mHub->StopWith(SIGTERM), SIGTERM) << mHub->Output();
		}
	}

	nettest::TempDir mDir;
	std::unique_ptr<Hub> mHub;
	int mPort = 0;
};
} // namespace

TEST_F(HubLinks, NodeLinksAnnouncesSubnodesAndLeaves)
{
	ASSERT_TRUE(StartHub()) << mHub->Output();
	auto node = StartNode("alpha", R"({"subnodes": [{"name": "a", "group": "g1", "pingable": true},
	                                                {"name": "b", "group": "g2"}, {"name": "a", "group": "g3"}]})");
	ASSERT_EQ(node->WaitLinked(), AlphaID) << node->Output() << mHub->Output();
	const std::string listed = "{\"" + AlphaID + "\":{\"name\":\"alpha\",\"subnodes\":{\"" + KeyA +
	                           "\":{\"group\":\"g3\",\"name\":\"a\"},\"" + KeyB +
	                           "\":{\"group\":\"g2\",\"name\":\"b\"}},\"ws-clients\":0}}\n";
	EXPECT_EQ(WaitForList(listed), listed) << mHub->Output();
	EXPECT_EQ(List("/list/alpha"), listed);
	EXPECT_EQ(List("/list/beta"), "{}\n");

	ASSERT_TRUE(node->Command(R"({"close": 1000, "reason": "bye"})"));
	int status = 0;
	ASSERT_TRUE(node->WaitForExit(15s, status)) << node->Output();
	EXPECT_EQ(WaitForList("{}\n", 10s), "{}\n") << mHub->Output();
	EXPECT_TRUE(mHub->WaitForOutput("Removed node " + AlphaID + " (bye/bye)", 10s)) << mHub->Output();
}
