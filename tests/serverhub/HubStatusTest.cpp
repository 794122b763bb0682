// The status page end to end: the real serverhub program, test nodes (one named as markup that
// would run a script if it were inserted as HTML), and the page opened in headless Chromium
// (tests/e2e/status-page.js, puppeteer-core). Its JSON and its access are checked with curl. Every
// wait is bounded; only the children started here are signalled, by their PIDs.

#include "HubProcessSupport.h"
#include "JsonTestUtils.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <signal.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

using namespace hubtest;

namespace
{
namespace fs = std::filesystem;

const std::string EvilName = "<img src=x onerror=\"window.__pwned=true;alert(1)\">";
const std::string EvilSubnode = "<script>window.__pwned=true</script>";

// The page as Chromium showed it.
Json::Value OpenPage(int port, const std::string& expect, const std::vector<std::string>& credentials = {})
{
	std::vector<std::string> args = {std::to_string(port), expect};
	args.insert(args.end(), credentials.begin(), credentials.end());
	const nettest::CommandResult r = nettest::RunCommand(E2EScript("status-page.js", args), 90s);
	Json::Value page = Parse(r.Output.substr(0, r.Output.find('\n')));
	if (r.Status != 0 || !page.isObject())
		page["error"] = r.Output;
	return page;
}

std::string Joined(const Json::Value& list)
{
	std::string text;
	for (const auto& item : list)
		text += (item.isArray() ? Joined(item) : item.asString()) + "\n";
	return text;
}

class HubStatus : public SharedHubTest<HubStatus>
{
protected:
	static void SetUpTestSuite()
	{
		sHub.bReady =
		    sHub.Start("\"status\": {\"enabled\": true}, \"http-timeout\": 1000") &&
		    sHub.Link("alpha", R"({"subnodes": [{"name": "a", "group": "g1"}], "routes": )"
		                       R"({"slow?secret=hunter2": {"http": "silent"}}})") == AlphaID &&
		    !sHub.Link(EvilName, R"({"subnodes": [{"name": "<script>window.__pwned=true</script>"}]})").empty() &&
		    WaitForList(sHub.Port, KeyA) && WaitForList(sHub.Port, "script");
	}
};
} // namespace

// The page loads without errors under its policy, lists both nodes with their names as text, and
// shows the timed-out request without its query; the markup in names runs nothing.
TEST_F(HubStatus, ShowsNodesAndErrorsAsTextInChromium)
{
	const nettest::CommandResult slow = Curl(sHub.Port, AlphaBase + "/slow?secret=hunter2");
	ASSERT_EQ(StatusLine(slow.Output), "HTTP/1.1 408 Request Timeout") << slow.Output;

	const Json::Value page = OpenPage(sHub.Port, "408 GET " + AlphaBase + "/slow");
	ASSERT_FALSE(page.isMember("error")) << page.toStyledString();
	EXPECT_EQ(page["status"].asInt(), 200);
	EXPECT_TRUE(page["shown"].asBool()) << page.toStyledString();
	EXPECT_NE(page["csp"].asString().find("default-src 'none'; script-src 'sha256-"), std::string::npos)
	    << page["csp"].asString();
	EXPECT_EQ(page["console"].size(), 0u) << page.toStyledString();
	EXPECT_EQ(page["dialogs"].size(), 0u) << page.toStyledString();
	EXPECT_FALSE(page["pwned"].asBool());
	EXPECT_EQ(page["images"].asInt(), 0);

	const std::string rows = Joined(page["rows"]);
	EXPECT_NE(rows.find("alpha\na (g1)\n0\n"), std::string::npos) << rows;
	EXPECT_NE(rows.find(EvilName + "\n" + EvilSubnode + "\n0\n"), std::string::npos) << rows;
	const std::string errors = Joined(page["errors"]);
	EXPECT_NE(errors.find("408 GET " + AlphaBase + "/slow: node alpha gave no answer within 1000 ms"),
	          std::string::npos)
	    << errors;
	EXPECT_EQ(errors.find("hunter2"), std::string::npos) << errors;
}

TEST_F(HubStatus, TheDataBehindThePage)
{
	const nettest::CommandResult r = Curl(sHub.Port, "/status.json");
	ASSERT_EQ(StatusLine(r.Output), "HTTP/1.1 200 OK") << r.Output;
	EXPECT_NE(r.Output.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << r.Output;
	EXPECT_NE(r.Output.find("\r\nCache-Control: no-store\r\n"), std::string::npos) << r.Output;
	const Json::Value data = Parse(Body(r.Output));
	EXPECT_EQ(data["version"].asString(), "0.7");
	ASSERT_EQ(data["nodes"].size(), 2u) << data.toStyledString();
	std::vector<std::string> names;
	for (const auto& node : data["nodes"])
		names.push_back(node["name"].asString());
	EXPECT_NE(std::find(names.begin(), names.end(), EvilName), names.end());
	EXPECT_EQ(StatusLine(Curl(sHub.Port, "/status", {"-X", "POST"}).Output), "HTTP/1.1 405 Method Not Allowed");
}

// With a user configured the page needs HTTP Basic credentials, which Chromium sends once asked.
TEST_F(HubStatus, BasicCredentialsWhenAUserIsConfigured)
{
	const NewToken made = MakeToken("ops");
	ASSERT_FALSE(made.Token.empty()) << made.Output;
	const std::string& password = made.Token;
	const std::string& digest = made.Digest;

	const fs::path dir = sHub.Path() / "basic";
	fs::create_directories(dir);
	nettest::WriteFile(dir / "hub.conf",
	                   HubConfig(0, R"("status": {"enabled": true, "user": "ops", "password": ")" + digest + "\"}"));
	Hub hub(dir, dir / "hub.conf");
	const int port = hub.WaitForPort();
	ASSERT_NE(port, 0) << hub.Output();

	const nettest::CommandResult none = Curl(port, "/status");
	EXPECT_EQ(StatusLine(none.Output), "HTTP/1.1 401 Unauthorized") << none.Output;
	EXPECT_NE(none.Output.find("\r\nWWW-Authenticate: Basic realm=\"server hub status\", charset=\"UTF-8\"\r\n"),
	          std::string::npos)
	    << none.Output;
	EXPECT_EQ(StatusLine(Curl(port, "/status.json", {"-u", "ops:wrong"}).Output), "HTTP/1.1 401 Unauthorized");
	EXPECT_EQ(StatusLine(Curl(port, "/status.json", {"-u", "other:" + password}).Output), "HTTP/1.1 401 Unauthorized");
	EXPECT_EQ(StatusLine(Curl(port, "/status.json", {"-u", "ops:" + password}).Output), "HTTP/1.1 200 OK");

	const Json::Value page = OpenPage(port, "0 node(s) linked", {"ops", password});
	ASSERT_FALSE(page.isMember("error")) << page.toStyledString();
	EXPECT_EQ(page["status"].asInt(), 200);
	EXPECT_TRUE(page["shown"].asBool()) << page.toStyledString();
	EXPECT_EQ(page["console"].size(), 0u) << page.toStyledString();
	EXPECT_EQ(hub.StopWith(SIGTERM), SIGTERM) << hub.Output();
	EXPECT_EQ(hub.Output().find(password), std::string::npos);
}
