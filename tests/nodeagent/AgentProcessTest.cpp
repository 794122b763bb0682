// The agent as its users run it: the real serverhub-agent program linked to the real hub, with a
// local HTTP server (python3 -m http.server) and a local WebSocket echo server (npm ws) as its
// upstreams, all child processes on 127.0.0.1. Every wait is bounded; only the children started
// here are signalled, by their PIDs.

#include "HubProcessSupport.h"
#include "TestBytes.h"

#include "common/Cryptography.h"
#include "serverhub/NodeCredentials.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include "Sanitized.h"
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace hubtest;

namespace
{
using testsupport::ChildProcess;
namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path)
{
	// Binary mode keeps each byte as stored. A file that is missing or cannot be opened gives an
	// empty string, so a failed download shows up as a mismatch with the expected content, not as
	// an exception.
	std::ifstream in(path, std::ios::binary);
	return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Counts occurrences that do not overlap, because the search resumes behind each hit: "aa" is
// found twice in "aaaa", not three times. The searched text must not be empty, since an empty
// match has no length to step over and the loop would not advance.
size_t Count(const std::string& text, const std::string& what)
{
	size_t n = 0;
	for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
		++n;
	return n;
}

// Waits until the child's output holds what n times.
bool WaitForCount(const ChildProcess& child, const std::string& what, size_t n, std::chrono::milliseconds timeout)
{
	// The steady clock keeps the deadline right when the system time is changed during the wait.
	const auto end = std::chrono::steady_clock::now() + timeout;
	// The output is counted before the clock is looked at, so text that is already there counts
	// even with a timeout of zero. More than n occurrences also satisfy the wait. A failure may
	// come up to one pause of 50 ms after the deadline.
	while (Count(child.Output(), what) < n)
	{
		if (std::chrono::steady_clock::now() > end)
			return false;
		std::this_thread::sleep_for(50ms);
	}
	return true;
}

// Gives each test its own temporary directory for configurations, certificates, downloads and
// logs, so that no test sees the files of another. Tests that restart their hub or need a new one
// per case hold it in a local variable and leave mHub empty.
class AgentProcess : public ::testing::Test
{
protected:
	// Writing the same name again replaces the content. Tests depend on this to give a restarted
	// hub its fixed port, and to reuse one agent.conf for several cases.
	fs::path WriteConfig(const std::string& name, const std::string& text)
	{
		const fs::path path = mDir.Path() / name;
		nettest::WriteFile(path, text);
		return path;
	}

	// The agent runs with the environment that ChildEnv builds from the temporary directory and
	// the given NAME=value entries. It is returned as soon as it is started, so callers wait for a
	// line of its output before they count on a link.
	std::unique_ptr<ChildProcess> StartAgent(const fs::path& config, std::vector<std::string> env = {})
	{
		return std::make_unique<ChildProcess>(
		    std::vector<std::string>{SERVERHUB_AGENT_PATH, "--config", config.string()},
		    ChildEnv(mDir.Path(), std::move(env)));
	}

	// A hub whose "nodes" section is nodes, verifying client certificates against the test CA in
	// mDir/certs; its port, 0 when it did not start.
	int StartHubWithNodes(const std::string& nodes)
	{
		// The directory has to exist before the certificates are written into it, and the
		// certificates before the hub starts, because its configuration names ca.pem.
		fs::create_directories(mDir.Path() / "certs");
		nettest::MakeClientCertificates(mDir.Path() / "certs");
		// This is a fragment of JSON members without outer braces, to be placed inside the hub's
		// configuration object. The nodes argument must therefore be a complete JSON value of its
		// own.
		const std::string extra =
		    "\"cert-authority\": \"" + (mDir.Path() / "certs/ca.pem").string() + "\", \"nodes\": " + nodes;
		// Port 0 lets the system choose a free port, so test runs side by side do not collide.
		// WaitForPort then reports the port that was really taken.
		mHub = std::make_unique<Hub>(mDir.Path(), WriteConfig("hub.conf", HubConfig(0, extra, {"cert-authority"})));
		return mHub->WaitForPort();
	}

	// Declared before mHub and so destroyed after it: the hub object is gone before the directory
	// with its files is removed.
	nettest::TempDir mDir;
	std::unique_ptr<Hub> mHub;
};

TEST_F(AgentProcess, ForwardsHTTPAndWebSocketsAndLinksAgainAfterTheHubRestarts)
{
	// Every byte value, in a random order, so that nothing is taken for text.
	std::string content(256 * 1024, '\0');
	// The fixed seed makes each run send the same bytes, so a failure can be repeated.
	std::mt19937 random(7);
	// The first 256 bytes count from 0 to 255, which guarantees that each value occurs. Random
	// bytes fill the rest, the mask cutting each generated number to its low eight bits.
	for (size_t i = 0; i < content.size(); ++i)
		content[i] = static_cast<char>(i < 256 ? i : random() & 0xff);
	const fs::path files = mDir.Path() / "files";
	fs::create_directories(files);
	nettest::WriteFile(files / "file.bin", content);

	// With port 0 Python picks a free port and prints it. The -u switch turns off output
	// buffering, without which that line could stay in the child's buffer while the test waits for
	// it.
	ChildProcess http({"/usr/bin/env", "python3", "-u", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
	                   files.string(), "0"},
	                  ChildEnv(mDir.Path(), {}));
	const int httpPort = WaitForNumber(http, "port ");
	ASSERT_NE(httpPort, 0) << http.Output();
	ChildProcess echo({"/usr/bin/env", "node", std::string(SourceDir()) + "/tests/e2e/ws-echo.js"},
	                  ChildEnv(mDir.Path(), {}));
	const int echoPort = WaitForNumber(echo, "listening ");
	ASSERT_NE(echoPort, 0) << echo.Output();

	const fs::path hubConfig = WriteConfig("hub.conf", HubConfig(0));
	auto hub = std::make_unique<Hub>(mDir.Path(), hubConfig);
	const int port = hub->WaitForPort();
	ASSERT_NE(port, 0) << hub->Output();
	// Rewritten with the port, so that the hub comes back on the same one.
	WriteConfig("hub.conf", HubConfig(port));

	// The short back-off lets the agent try again within a second once the hub is back, well
	// inside the 10 s allowed for the second link. The upstream URL has the path /up, so the
	// echoes below can show how paths are joined.
	const auto config =
	    WriteConfig("agent.conf",
	                "{\"hub\": \"127.0.0.1:" + std::to_string(port) + "\", \"ca-file\": \"" +
	                    nettest::TestTlsFiles().Certificate.string() +
	                    "\", \"name\": \"agent-test\", \"subnodes\": [{\"name\": \"files\", \"group\": \"g\"}], "
	                    "\"http-upstream\": {\"port\": " +
	                    std::to_string(httpPort) + "}, \"ws-upstream\": \"ws://127.0.0.1:" + std::to_string(echoPort) +
	                    "/up\", \"backoff\": {\"initial\": 100, \"max\": 1000}}");
	const auto agent = StartAgent(config);
	ASSERT_TRUE(agent->WaitForOutput("Linked to 127.0.0.1:", 20s)) << agent->Output();

	// The hub addresses a node and its subnodes by the MD5 of their names. The test computes both
	// digests itself, for the expected list and for the request paths.
	const std::string id = crypto::HashMD5("agent-test");
	const std::string key = crypto::HashMD5("files");
	// The whole body of /list is compared as text, so the order of the members and the final
	// newline matter. It also demands that there is no other node and no open WebSocket client.
	const std::string listed = "{\"" + id + "\":{\"name\":\"agent-test\",\"subnodes\":{\"" + key +
	                           "\":{\"group\":\"g\",\"name\":\"files\"}},\"ws-clients\":0}}\n";
	// Asks up to 100 times with 100 ms between the tries, about 10 s plus the time of the
	// requests. The last body is returned even when it never matched, so the assertion at the call
	// can show what the hub really listed.
	auto waitListed = [&]
	{
		std::string body;
		for (int i = 0; i < 100 && body != listed; ++i)
		{
			body = Body(Curl(port, "/list").Output);
			if (body != listed)
				std::this_thread::sleep_for(100ms);
		}
		return body;
	};
	ASSERT_EQ(waitListed(), listed);

	auto download = [&]
	{
		const fs::path out = mDir.Path() / "out.bin";
		// Without this, a second download that fails would leave the first one's file in place and
		// the comparison would still succeed.
		fs::remove(out);
		// The -s switch hides the progress meter while -S still reports errors, so a good transfer
		// prints nothing. curl gives up after 10 s, before the 20 s limit on the command, which
		// leaves it time to print its reason.
		const auto result = nettest::RunCommand(
		    {"curl", "-k", "-s", "-S", "--max-time", "10", "-o", out.string(),
		     "https://127.0.0.1:" + std::to_string(port) + "/nodes/" + id + "/" + key + "/file.bin"},
		    20s);
		EXPECT_EQ(result.Output, "");
		return ReadFile(out);
	};
	// Compared inside EXPECT_TRUE so that a mismatch does not print 256 KiB of binary data twice.
	EXPECT_TRUE(download() == content);

	{
		// What follows the subnode's key is appended to the path of the upstream URL:
		// /nodes/<id>/<key>/room/7 arrives at the echo server as /up/room/7. The server repeats
		// the path it was asked for in its answers.
		TestClient client(mDir.Path(), port, "/nodes/" + id + "/" + key + "/room/7");
		ASSERT_TRUE(client.WaitOpen()) << client.Output();
		ASSERT_TRUE(client.Send("hello"));
		EXPECT_TRUE(client.WaitForOutput("message echo /up/room/7 hello\n", 10s)) << client.Output();
		ASSERT_TRUE(client.Send("again"));
		EXPECT_TRUE(client.WaitForOutput("message echo /up/room/7 again\n", 10s)) << client.Output();
		ASSERT_TRUE(client.Send("{\"close\": 1000}"));
		EXPECT_EQ(client.WaitClosed(), "closed 1000 ");
		// The echoes come as the node's messages only, never as answers to the frames.
		EXPECT_EQ(Count(client.Output(), "message "), 2u) << client.Output();
	}

	// The hub dies without a word and comes back on the same port.
	ASSERT_EQ(kill(hub->Pid(), SIGKILL), 0);
	int status = 0;
	// The old process must be gone before the next one starts, since both use the same port.
	// Assigning to the pointer would not ensure that: the new Hub is constructed first and the old
	// object destroyed afterwards.
	ASSERT_TRUE(hub->WaitForExit(10s, status));
	hub = std::make_unique<Hub>(mDir.Path(), hubConfig);
	ASSERT_EQ(hub->WaitForPort(), port) << hub->Output();
	// The agent's output is kept from its start, so waiting for the text alone would succeed at
	// once on the first link. Only a second occurrence proves that it linked again.
	EXPECT_TRUE(WaitForCount(*agent, "Linked to 127.0.0.1:", 2, 10s)) << agent->Output();
	// An equal list shows that the agent announced its subnode again, because the new hub process
	// began without any knowledge of it.
	EXPECT_EQ(waitListed(), listed);
	EXPECT_TRUE(download() == content);

	// A client still connected when the agent stops: its upstream is closed properly.
	TestClient last(mDir.Path(), port, "/nodes/" + id + "/" + key);
	ASSERT_TRUE(last.WaitOpen()) << last.Output();
	ASSERT_TRUE(last.Send("last"));
	// Nothing follows the subnode's key this time, so the upstream sees its configured path /up
	// unchanged.
	EXPECT_TRUE(last.WaitForOutput("message echo /up last\n", 10s)) << last.Output();
	ASSERT_EQ(kill(agent->Pid(), SIGTERM), 0);
	EXPECT_TRUE(agent->WaitForExit(15s, status)) << agent->Output();
	// Code 1001 means "going away" in the WebSocket protocol. The echo server sees it only if the
	// agent sends a close frame upstream before it exits; a connection that just broke would be
	// reported differently.
	EXPECT_TRUE(echo.WaitForOutput("closed 1001\n", 5s)) << echo.Output();
	// The framework exits with the number of the signal that stopped it.
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == SIGTERM) << status << agent->Output();
}

// curl -I through the hub and the agent reports the size of the upstream's file, as a GET of it gets.
TEST_F(AgentProcess, AHeadRequestGetsTheUpstreamsLength)
{
	constexpr size_t Size = 2 * 1024 * 1024;
	const fs::path files = mDir.Path() / "files";
	fs::create_directories(files);
	// Only the length of this file is checked, so its content can be uniform.
	nettest::WriteFile(files / "big.bin", std::string(Size, 'b'));
	ChildProcess http({"/usr/bin/env", "python3", "-u", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
	                   files.string(), "0"},
	                  ChildEnv(mDir.Path(), {}));
	const int httpPort = WaitForNumber(http, "port ");
	ASSERT_NE(httpPort, 0) << http.Output();
	mHub = std::make_unique<Hub>(mDir.Path(), WriteConfig("hub.conf", HubConfig(0)));
	const int port = mHub->WaitForPort();
	ASSERT_NE(port, 0) << mHub->Output();
	const auto agent = StartAgent(WriteConfig(
	    "agent.conf", "{\"hub\": \"127.0.0.1:" + std::to_string(port) + "\", \"ca-file\": \"" +
	                      nettest::TestTlsFiles().Certificate.string() +
	                      "\", \"name\": \"agent-test\", \"subnodes\": [{\"name\": \"files\"}], \"http-upstream\": "
	                      "{\"port\": " +
	                      std::to_string(httpPort) + "}}"));
	ASSERT_TRUE(agent->WaitForOutput("Linked to 127.0.0.1:", 20s)) << agent->Output();
	const std::string path = "/nodes/" + crypto::HashMD5("agent-test") + "/" + crypto::HashMD5("files") + "/big.bin";
	std::string head;
	// The status line of the empty string is not a 200, so the first pass always runs. Answers
	// that come before the hub knows the subnode are dropped and asked for again, up to 100 times.
	for (int i = 0; i < 100 && StatusLine(head) != "HTTP/1.1 200 OK"; ++i)
	{
		// The subnode is announced right after the link opens.
		if (i > 0)
			std::this_thread::sleep_for(100ms);
		head = Curl(port, path, {"-I"}).Output;
	}
	EXPECT_EQ(StatusLine(head), "HTTP/1.1 200 OK") << head;
	// The line breaks on both sides make the header match as a whole. Without the trailing one,
	// 20971520 would pass for the expected 2097152.
	EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(Size) + "\r\n"), std::string::npos) << head;
	// An answer to HEAD names the length but carries no body, although 2097152 bytes are
	// announced.
	EXPECT_EQ(Body(head), "");
	// The body is thrown away and curl prints only the status and the number of bytes it received,
	// here "200 2097152". That confirms the length which the HEAD request reported.
	const auto get =
	    nettest::RunCommand({"curl", "-k", "-s", "-S", "--max-time", "10", "-o", "/dev/null", "-w",
	                         "%{http_code} %{size_download}", "https://127.0.0.1:" + std::to_string(port) + path},
	                        20s);
	EXPECT_EQ(get.Output, "200 " + std::to_string(Size));
}

TEST_F(AgentProcess, RetriesWhileItsNameIsTakenThenLinks)
{
	auto hub = std::make_unique<Hub>(mDir.Path(), WriteConfig("hub.conf", HubConfig(0)));
	const int port = hub->WaitForPort();
	ASSERT_NE(port, 0) << hub->Output();
	// This node has to hold the name before the agent starts. Otherwise the agent could register
	// first and would not be refused.
	TestNode other(mDir.Path(), port, "agent-test");
	ASSERT_NE(other.WaitLinked(), "") << other.Output();

	const auto agent = StartAgent(WriteConfig(
	    "agent.conf",
	    "{\"hub\": \"127.0.0.1:" + std::to_string(port) + "\", \"ca-file\": \"" +
	        nettest::TestTlsFiles().Certificate.string() +
	        "\", \"name\": \"agent-test\", \"backoff\": {\"initial\": 100, \"max\": 400}, \"subnode\": []}"));
	const std::string refused =
	    "Registration at 127.0.0.1:" + std::to_string(port) + " refused: 406 Node with this name already exists!";
	// Three refusals show that the agent keeps trying. No pause is longer than the configured 400
	// ms, so they fit easily into 10 s.
	EXPECT_TRUE(WaitForCount(*agent, refused, 3, 10s)) << agent->Output();
	EXPECT_FALSE(agent->Output().find("Linked to") != std::string::npos) << agent->Output();
	// A misspelt key is loaded with a warning.
	EXPECT_NE(agent->Output().find("unknown key \"subnode\" (did you mean \"subnodes\"?)"), std::string::npos);

	// Closing the other node's link frees the name, and one of the agent's next tries is accepted
	// without a restart.
	ASSERT_TRUE(other.Command("{\"close\": 1000}"));
	EXPECT_TRUE(agent->WaitForOutput("Linked to 127.0.0.1:", 10s)) << agent->Output();
	ASSERT_EQ(kill(agent->Pid(), SIGTERM), 0);
	int status = 0;
	EXPECT_TRUE(agent->WaitForExit(15s, status)) << agent->Output();
}

TEST_F(AgentProcess, ExitsPromptlyOnATerminationSignalWithOrWithoutItsHub)
{
	struct Case
	{
		const char* label;
		// The hub stops first, closing the link; else the agent closes it.
		bool bHubStopsFirst;
	};
	const Case cases[] = {{"the hub closed the link", true}, {"the hub is there", false}};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.label);
		// Each case gets a new hub on a newly chosen port, so the hub stopped in the first case
		// has no effect on the second.
		Hub hub(mDir.Path(), WriteConfig("hub.conf", HubConfig(0)));
		const int port = hub.WaitForPort();
		ASSERT_NE(port, 0) << hub.Output();
		const auto agent = StartAgent(WriteConfig(
		    "agent.conf", "{\"hub\": \"127.0.0.1:" + std::to_string(port) + "\", \"ca-file\": \"" +
		                      nettest::TestTlsFiles().Certificate.string() + "\", \"name\": \"agent-test\"}"));
		ASSERT_TRUE(agent->WaitForOutput("Linked to 127.0.0.1:", 20s)) << agent->Output();
		if (c.bHubStopsFirst)
		{
			ASSERT_EQ(hub.StopWith(SIGTERM), SIGTERM) << hub.Output();
		}
		// Taken after the hub has stopped, so that only the agent's own shutdown is measured.
		const auto start = std::chrono::steady_clock::now();
		ASSERT_EQ(kill(agent->Pid(), SIGTERM), 0);
		int status = 0;
		ASSERT_TRUE(agent->WaitForExit(15s, status)) << agent->Output();
		const auto took =
		    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
		// It takes tens of milliseconds; the rest is room for a loaded machine. Waiting out the TLS
		// shutdown's timer took 5 s (about 4 s after the hub's own stop).
		EXPECT_LT(took.count(), 2500) << agent->Output();
		// A process killed by an unhandled SIGTERM fails WIFEXITED. An ordinary exit with code 15
		// shows that the agent caught the signal and ended by itself.
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == SIGTERM) << status << agent->Output();
		// A clean close: the hub got the agent's close frame.
		if (!c.bHubStopsFirst)
		{
			EXPECT_TRUE(hub.WaitForOutput("/KelClient Cancelled)", 5s)) << hub.Output();
		}
	}
}

TEST_F(AgentProcess, ExitsWhenItsConfigurationDoesNotLoad)
{
	// The path stays the same for all runs because the argument lists and environments below are
	// built from it. Only the file's content changes.
	const fs::path config = mDir.Path() / "agent.conf";
	const std::vector<std::pair<std::string, std::string>> cases = {
	    {"{\"hub\": \"nowhere\", \"name\": \"n\"}", "'hub' must be host:port, not 'nowhere'"},
	    {"{\"hub\": \"h:1\", \"name\": \"n\", \"client-certificate\": \"node.pem\"}",
	     "'client-certificate' is set without 'client-key'"},
	};
	// The file named by --config, else by CONFIGURATION.
	const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> ways = {
	    {{SERVERHUB_AGENT_PATH, "--config", config.string()}, {"CONFIGURATION=" + (mDir.Path() / "none").string()}},
	    {{SERVERHUB_AGENT_PATH}, {"CONFIGURATION=" + config.string()}},
	};
	// Two broken configurations times two ways of naming the file give four runs. In the first way
	// CONFIGURATION points to a different path, so finding the right path in the error shows that
	// --config takes precedence.
	for (const auto& [text, error] : cases)
		for (const auto& [argv, env] : ways)
		{
			// The number of arguments tells the ways apart in a failure message: 3 with --config,
			// 1 with the environment variable alone.
			SCOPED_TRACE(error + " " + std::to_string(argv.size()));
			nettest::WriteFile(config, text);
			ChildProcess agent(argv, ChildEnv(mDir.Path(), env));
			int status = 0;
			ASSERT_TRUE(agent.WaitForExit(20s, status)) << agent.Output();
			// An error code is required, but not a particular one. A crash by a signal does not
			// count, since WIFEXITED is false then.
			EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
			EXPECT_NE(agent.Output().find("CONFIG FILE " + config.string() + " COULD NOT LOAD: " + error),
			          std::string::npos)
			    << agent.Output();
		}
}

TEST_F(AgentProcess, LinksWithTheCredentialsOfItsEntryOnly)
{
	// A new token is made for each run. The hub's configuration receives only its hash, while the
	// agent is given the token itself.
	const std::string token = serverhub::NewToken();
	// The entry holds a token and a certificate subject, and the cases below link with either one
	// alone. Both are tied to the name agent-test.
	const int port = StartHubWithNodes("{\"entries\": {\"agent-test\": {\"token\": \"" + serverhub::HashToken(token) +
	                                   "\", \"subject\": \"CN=node-a,O=Example\"}}}");
	ASSERT_NE(port, 0) << mHub->Output();
	const fs::path certs = mDir.Path() / "certs";
	const std::string common = "\"hub\": \"127.0.0.1:" + std::to_string(port) + "\", \"ca-file\": \"" +
	                           nettest::TestTlsFiles().Certificate.string() +
	                           "\", \"name\": \"agent-test\", \"backoff\": {\"initial\": 100, \"max\": 400}";
	// The prefix makes sure that this differs from the right token. It is also distinctive enough
	// to be searched for in the output and the logs.
	const std::string wrong = "wrong-" + serverhub::NewToken();
	// One way of giving credentials and whether the hub accepts it. In the second case the file
	// holds the wrong token and the environment the right one, so a link proves that the
	// environment wins.
	struct Case
	{
		std::string Label;
		std::string Keys;
		std::vector<std::string> Env;
		bool bLinks;
	};
	// The refused one last: its failures get the address refused for a while.
	const std::vector<Case> cases = {
	    {"token", ", \"token\": \"" + token + "\"", {}, true},
	    {"token from the environment", ", \"token\": \"" + wrong + "\"", {"SERVERHUB_NODE_TOKEN=" + token}, true},
	    {"client certificate",
	     ", \"client-certificate\": \"" + (certs / "node.pem").string() + "\", \"client-key\": \"" +
	         (certs / "node.key").string() + "\"",
	     {},
	     true},
	    {"another node's client certificate",
	     ", \"client-certificate\": \"" + (certs / "node-b.pem").string() + "\", \"client-key\": \"" +
	         (certs / "node-b.key").string() + "\"",
	     {},
	     false},
	    {"wrong token", ", \"token\": \"" + wrong + "\"", {}, false},
	};
	const std::string refused =
	    "The hub at 127.0.0.1:" + std::to_string(port) + " refused the credentials of node 'agent-test'";
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.Label);
		std::vector<std::string> env = c.Env;
		// Sends the log into the test's directory, where it can be read once the agent has ended.
		env.push_back("LOG_FILENAME=" + (mDir.Path() / "agent.log").string());
		const auto agent = StartAgent(WriteConfig("agent.conf", "{" + common + c.Keys + "}"), env);
		if (c.bLinks)
		{
			EXPECT_TRUE(agent->WaitForOutput("Linked to 127.0.0.1:", 20s)) << agent->Output();
			EXPECT_TRUE(WaitForList(port, "\"name\":\"agent-test\"")) << agent->Output();
		}
		else
		{
			// Two refusals are awaited because the agent goes on trying after the first. The check
			// that follows then covers more than one attempt.
			EXPECT_TRUE(WaitForCount(*agent, refused, 2, 10s)) << agent->Output();
			EXPECT_EQ(agent->Output().find("Linked to"), std::string::npos) << agent->Output();
		}
		// The agent must have ended before its output and log are searched, so that messages
		// written during shutdown are covered too. The next case also needs the name to be free.
		ASSERT_EQ(kill(agent->Pid(), SIGTERM), 0);
		int status = 0;
		EXPECT_TRUE(agent->WaitForExit(15s, status)) << agent->Output();
		// A sanitizer's report ends the program otherwise.
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == SIGTERM) << status << agent->Output();
		EXPECT_EQ(agent->Output().find(wrong), std::string::npos);
		EXPECT_EQ(agent->Output().find(token), std::string::npos);
		// The logger writes dated files: agent_<date>.log.
		std::string log;
		// Only names that begin with "agent_" are taken, which leaves out agent.conf. Each log is
		// removed after reading, so that the next case sees its own lines and no older ones.
		for (const auto& entry : fs::directory_iterator(mDir.Path()))
			if (entry.path().filename().string().rfind("agent_", 0) == 0)
			{
				log += ReadFile(entry.path());
				fs::remove(entry.path());
			}
		// Proves that a log was found and reaches to the end of the run. With an empty text the
		// two searches below would succeed without having checked anything.
		EXPECT_NE(log.find("Link loop stopped"), std::string::npos) << log;
		EXPECT_EQ(log.find(wrong), std::string::npos);
		EXPECT_EQ(log.find(token), std::string::npos);
	}
}

TEST_F(AgentProcess, WaitsOutTheRetryAfterOfARefusal)
{
	// Credentials are required but no entries are given, and the agent is started with neither
	// token nor certificate. Its attempts are therefore refused until the hub limits them.
	const int port = StartHubWithNodes("{\"require-credentials\": true}");
	ASSERT_NE(port, 0) << mHub->Output();
	const auto agent = StartAgent(
	    WriteConfig("agent.conf", "{\"hub\": \"127.0.0.1:" + std::to_string(port) + "\", \"ca-file\": \"" +
	                                  nettest::TestTlsFiles().Certificate.string() +
	                                  "\", \"name\": \"agent-test\", \"backoff\": {\"initial\": 50, \"max\": 100}}"));
	// The text stops before the waiting time, which varies, so each such message is counted
	// whatever number follows.
	const std::string limited = "The hub at 127.0.0.1:" + std::to_string(port) +
	                            " refused node 'agent-test' for now (too many failed attempts): next try in ";
	ASSERT_TRUE(agent->WaitForOutput(limited, 20s)) << agent->Output();
	EXPECT_NE(agent->Output().find("refused the credentials of node 'agent-test': it has none"), std::string::npos)
	    << agent->Output();
	// Without the wait, the back-off of 100 ms would have asked again meanwhile.
	std::this_thread::sleep_for(1500ms);
	// This text does not appear and the result is ignored: the call only spends another 10 ms on
	// the child's output before the messages are counted.
	agent->WaitForOutput("\x01 not in the output", 10ms);
	// During the 1.5 s above, a back-off of at most 100 ms would have led to about fifteen more
	// attempts. A single message means that the agent kept to the time the hub gave.
	EXPECT_EQ(Count(agent->Output(), limited), 1u) << agent->Output();
	ASSERT_EQ(kill(agent->Pid(), SIGTERM), 0);
	int status = 0;
	// The wait ends at once on a stop.
	EXPECT_TRUE(agent->WaitForExit(15s, status)) << agent->Output();
}

TEST_F(AgentProcess, TheJavaScriptExampleLinksWithItsCredentials)
{
	const std::string token = serverhub::NewToken();
	// Each name accepts one kind of credential only: js-token has no subject and js-cert has no
	// token. A link therefore shows which of the two the example used.
	const int port =
	    StartHubWithNodes("{\"require-credentials\": true, \"entries\": {\"js-token\": {\"token\": \"" +
	                      serverhub::HashToken(token) + "\"}, \"js-cert\": {\"subject\": \"CN=node-a,O=Example\"}}}");
	ASSERT_NE(port, 0) << mHub->Output();
	const fs::path certs = mDir.Path() / "certs";
	const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
	    {"js-token", {"SERVERHUB_NODE_TOKEN=" + token}},
	    {"js-cert",
	     {"SERVERHUB_NODE_CERT=" + (certs / "node.pem").string(),
	      "SERVERHUB_NODE_KEY=" + (certs / "node.key").string()}},
	};
	// The pair is copied, not bound by reference, because the environment is extended below while
	// the list of cases is constant.
	for (auto [name, env] : cases)
	{
		SCOPED_TRACE(name);
		// Node.js adds this certificate to the authorities it trusts already, so the example can
		// verify the hub without a change to its code.
		env.push_back("NODE_EXTRA_CA_CERTS=" + nettest::TestTlsFiles().Certificate.string());
		// The example lies outside the directory tree in which the modules are installed.
		// NODE_PATH gives Node.js that further place to look for them.
		env.push_back("NODE_PATH=" + std::string(SourceDir()) + "/tests/e2e/node_modules");
		ChildProcess node({"/usr/bin/env", "node", std::string(SourceDir()) + "/examples/minimal-node.js", "127.0.0.1",
		                   std::to_string(port), name},
		                  ChildEnv(mDir.Path(), env));
		EXPECT_TRUE(node.WaitForOutput("linked as ", 20s)) << node.Output();
		EXPECT_TRUE(WaitForList(port, "\"name\":\"" + name + "\"")) << node.Output();
		ASSERT_EQ(kill(node.Pid(), SIGTERM), 0);
		int status = 0;
		EXPECT_TRUE(node.WaitForExit(10s, status)) << node.Output();
	}
}
} // namespace

// Binary data through the real hub and the real agent: uploads of any bytes come back from an
// upstream that echoes them, whole, and a client's binary WebSocket messages come back from an
// upstream that echoes them with their opcode.
TEST_F(AgentProcess, BinaryDataCrossesTheHubAndTheAgentWhole)
{
	// One server takes both the uploads and the WebSocket connections, so the agent's two upstream
	// settings below have the same port.
	ChildProcess upstream({"/usr/bin/env", "node", std::string(SourceDir()) + "/tests/e2e/agent-upstream.js"},
	                      ChildEnv(mDir.Path(), {}));
	const int upstreamPort = WaitForNumber(upstream, "listening ");
	ASSERT_NE(upstreamPort, 0) << upstream.Output();
	mHub = std::make_unique<Hub>(mDir.Path(), WriteConfig("hub.conf", HubConfig(0)));
	const int port = mHub->WaitForPort();
	ASSERT_NE(port, 0) << mHub->Output();
	const auto agent = StartAgent(WriteConfig(
	    "agent.conf", "{\"hub\": \"127.0.0.1:" + std::to_string(port) + "\", \"ca-file\": \"" +
	                      nettest::TestTlsFiles().Certificate.string() +
	                      "\", \"name\": \"alpha\", \"subnodes\": [{\"name\": \"a\"}], \"http-upstream\": {\"port\": " +
	                      std::to_string(upstreamPort) +
	                      "}, \"ws-upstream\": \"ws://127.0.0.1:" + std::to_string(upstreamPort) + "\"}"));
	// Being linked is not enough here: binary frames that are not UTF-8 need the relaying to be
	// agreed with the hub first. The line awaited reports that.
	ASSERT_TRUE(agent->WaitForOutput("Binary relaying is on", 20s)) << agent->Output();
	ASSERT_TRUE(WaitForList(port, KeyA)) << mHub->Output();

	const std::string everyByte = testsupport::EveryByteThenRandom(256);
	// The node protocol gives the whole round trip 3 s. Under the sanitizers, on a machine busy
	// with other work, the hub and the agent took longer than that for megabytes: 256 KiB there,
	// which still spans many records, frames and chunks.
	const std::string random = testsupport::EveryByteThenRandom(testsupport::bSanitized ? 256 * 1024 : 3 * 1024 * 1024);
	struct Case
	{
		const char* Label;
		std::string Bytes;
		bool bChunked;
	};
	// The single byte 0x80 is not valid UTF-8 by itself, so it would be altered wherever the body
	// was treated as text. The last two cases send the same data with and without a length known
	// in advance.
	const std::vector<Case> cases = {
	    {"no body", "", false},
	    {"one byte", "\x80", false},
	    {"every byte value", everyByte, false},
	    {"megabytes at random", random, false},
	    {"megabytes at random, chunked", random, true},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.Label);
		const fs::path file = mDir.Path() / "upload";
		nettest::WriteFile(file, c.Bytes);
		// The empty "Expect:" keeps curl from asking for "100 Continue" before it sends a large
		// body. With --data-binary the file goes out unchanged, whereas --data would drop its line
		// breaks.
		std::vector<std::string> extra = {"-H", "Expect:", "--data-binary", "@" + file.string()};
		// With this header curl sends the body in chunks and leaves out Content-Length.
		if (c.bChunked)
			extra.insert(extra.end(), {"-H", "Transfer-Encoding: chunked"});
		const auto r = Curl(port, AlphaBase + "/echo", extra);
		ASSERT_EQ(StatusLine(r.Output), "HTTP/1.1 200 OK") << r.Output.substr(0, 300) << agent->Output();
		// Comparing digests keeps a failure readable: it shows two short texts and the size
		// received, not megabytes of data. Equal digests also cover the length.
		EXPECT_EQ(crypto::HashMD5(Body(r.Output)), crypto::HashMD5(c.Bytes)) << Body(r.Output).size() << " bytes";
	}

	TestClient client(mDir.Path(), port, AlphaBase + "/ws");
	ASSERT_TRUE(client.WaitOpen()) << client.Output();
	size_t frames = 0;
	// A WebSocket frame stores lengths up to 125 in 7 bits, from 126 to 65535 in 16 bits and
	// larger ones in 64. The values lie on both sides of these borders, with the empty message and
	// 1 MiB as the extremes.
	for (const size_t n : {0, 1, 125, 126, 65535, 65536, 1024 * 1024})
	{
		SCOPED_TRACE(n);
		ASSERT_TRUE(client.Send("{\"random\": " + std::to_string(n) + "}"));
		// Each echo is awaited before the next message is sent. The counter is raised within the
		// call, so the first pass waits for one "binary" line and the seventh for seven.
		ASSERT_TRUE(WaitForCount(client, "\nbinary ", ++frames, 10s)) << client.Output() << agent->Output();
	}
	const std::string output = client.Output();
	// Captures the length and the 32 hexadecimal digits that the client prints for each message it
	// sends. An echo is reported with the same two values after "binary".
	static const std::regex sent("sent ([0-9]+ [0-9a-f]{32})\n");
	size_t echoed = 0;
	for (auto it = std::sregex_iterator(output.begin(), output.end(), sent); it != std::sregex_iterator();
	     ++it, ++echoed)
		EXPECT_NE(output.find("\nbinary " + (*it)[1].str() + "\n"), std::string::npos) << (*it)[1].str();
	// Guards the loop above: if the pattern matched nothing, no echo would have been compared and
	// the test would still pass.
	EXPECT_EQ(echoed, frames);
	// Text sent after binary data must still arrive as text. The two-byte character would show if
	// it had been packed or converted on the way.
	ASSERT_TRUE(client.Send("h\xc3\xa9llo"));
	EXPECT_TRUE(client.WaitForOutput("message h\xc3\xa9llo\n", 5s)) << client.Output();
	EXPECT_EQ(mHub->StopWith(SIGTERM), SIGTERM) << mHub->Output();
}
