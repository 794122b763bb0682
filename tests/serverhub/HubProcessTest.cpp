// The hub as its users run it: the real serverhub program as a child process with a configuration
// in a scratch folder, real TLS on 127.0.0.1 and real clients (curl, the npm "ws" package). Also
// the start script of the README, which makes a development setup and starts the hub. Every wait
// is bounded; only the children started here are signalled, by their PIDs.

#include "HubProcessSupport.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

using namespace hubtest;

namespace
{
using nettest::CommandResult;
using nettest::RunCommand;
using testsupport::ChildProcess;
namespace fs = std::filesystem;

// Gives each test a scratch folder of its own. The children are locals of the test bodies, so they
// are gone before mDir is destroyed with the fixture.
class HubProcess : public ::testing::Test
{
protected:
	fs::path WriteConfig(const std::string& name, const std::string& text)
	{
		const fs::path path = mDir.Path() / name;
		nettest::WriteFile(path, text);
		return path;
	}

	nettest::TempDir mDir;
};
} // namespace

TEST_F(HubProcess, ServesThenStopsOnSignalClosingIdleWebSockets)
{
	// Both signals must lead to the same orderly stop. Each round overwrites hub.conf and starts a
	// fresh hub on a new port.
	for (const int sig : {SIGTERM, SIGINT})
	{
		SCOPED_TRACE("signal " + std::to_string(sig));
		// A misspelt key is loaded with a warning; the hub still starts.
		// So is a ping interval out of bounds.
		Hub hub(mDir.Path(), WriteConfig("hub.conf", HubConfig(0, "\"treads\": 2")), {"SERVERHUB_PING_INTERVAL_MS=50"});
		const int port = hub.WaitForPort();
		ASSERT_NE(port, 0) << hub.Output();
		EXPECT_NE(hub.Output().find("\"" + (mDir.Path() / "hub.conf").string() + "\", Line 1, Column "),
		          std::string::npos)
		    << hub.Output();
		EXPECT_NE(hub.Output().find("unknown key \"treads\" (did you mean \"threads\"?)"), std::string::npos)
		    << hub.Output();
		EXPECT_NE(hub.Output().find("======= SERVER HUB v0.7 IS ONLINE ======="), std::string::npos);
		// 50 lies below the lower bound of 100, so the hub reports the value and goes on without
		// it.
		EXPECT_NE(hub.Output().find("Ignoring SERVERHUB_PING_INTERVAL_MS '50': not a number of milliseconds from 100 "
		                            "to 3600000"),
		          std::string::npos);

		const CommandResult list = Curl(port, "/list");
		EXPECT_EQ(StatusLine(list.Output), "HTTP/1.1 200 OK") << list.Output;
		EXPECT_EQ(Body(list.Output), "{}\n");
		// Kept alive, framed by its length.
		EXPECT_EQ(list.Output.find("\r\nConnection: close\r\n"), std::string::npos) << list.Output;
		// The 3 bytes are the two braces and the line feed of the body checked above.
		EXPECT_NE(list.Output.find("\r\nContent-Length: 3\r\n"), std::string::npos) << list.Output;
		// The search must succeed before server[1] is read, which the order of the && operands
		// ensures.
		std::smatch server;
		EXPECT_TRUE(std::regex_search(list.Output, server, std::regex("\r\nServer: ([^\r]*)\r\n")) &&
		            std::regex_match(server[1].str(), ServerName()))
		    << list.Output;

		// An idle WebSocket on a path the hub does not route must not keep it from stopping.
		ChildProcess idle({"/usr/bin/env", "node", std::string(SourceDir()) + "/tests/e2e/ws-idle.js",
		                   std::to_string(port), "/unrouted/path", "30"},
		                  ChildEnv(mDir.Path(), {}));
		// The socket has to be open before the signal is sent, or the close code checked below
		// would say nothing about the shutdown. The line feed is awaited too, so that the server
		// name has arrived in full.
		ASSERT_TRUE(idle.WaitForOutput("open server=", 20s)) << idle.Output();
		ASSERT_TRUE(idle.WaitForOutput("\n", 5s));
		EXPECT_TRUE(std::regex_search(idle.Output(), std::regex("open server=Orvex Server Hub 0\\.7 - ")))
		    << idle.Output();

		// The exit status is the signal's own number, 15 for SIGTERM and 2 for SIGINT.
		EXPECT_EQ(hub.StopWith(sig), sig) << hub.Output();
		int status = 0;
		ASSERT_TRUE(idle.WaitForExit(10s, status)) << idle.Output();
		// 1001 is the WebSocket code for an endpoint that is going away. It shows that the client
		// received a close frame with a reason instead of losing its connection.
		EXPECT_NE(idle.Output().find("closed 1001 Server Hub closing"), std::string::npos) << idle.Output();
		EXPECT_NE(hub.Output().find("Signal " + std::to_string(sig) + " received"), std::string::npos) << hub.Output();
	}
}

TEST_F(HubProcess, StartUpFailuresExitWithTheirStatus)
{
	// A port that is taken for the whole test.
	const int taken = socket(AF_INET, SOCK_STREAM, 0);
	ASSERT_GE(taken, 0);
	// The port stays 0 from the zero initialization, so bind takes a free one and getsockname
	// tells which. length must hold the size of address when getsockname is called.
	sockaddr_in address{};
	address.sin_family = AF_INET;
	address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t length = sizeof(address);
	ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
	ASSERT_EQ(listen(taken, 1), 0);
	ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length), 0);
	const int takenPort = ntohs(address.sin_port);

	struct Case
	{
		const char* Label;
		// Null: no file at all.
		const char* Config;
		// The system keeps the low 8 bits of an exit code, so -2 arrives as 254 and -3 as 253.
		int Status;
		// Each piece must occur somewhere in the output; their order is not checked.
		std::vector<std::string> Lines;
	};
	const std::string missing = (mDir.Path() / "missing.conf").string();
	// Case holds bare pointers, so these texts are named locals that outlive the table; c_str() of
	// a temporary would dangle.
	const std::string withoutPort = HubConfig(0, "", {"port-wss"});
	const std::string withoutCA = HubConfig(0, "", {"cert-authority"});
	const std::string shortTimeout = HubConfig(0, "\"http-timeout\": 999");
	const std::string takenPortConfig = HubConfig(takenPort);
	// A file that cannot be read or parsed and a port that cannot be bound end with 254. A file
	// that parses but lacks a required key or breaks a limit ends with 253.
	const Case cases[] = {
	    {"missing file",
	     nullptr,
	     254,
	     {"CONFIG FILE " + missing + " COULD NOT LOAD: ", "APP EXITED WITH FAILURE (-2)"}},
	    {"not JSON", "{\"port-wss\": }", 254, {"COULD NOT LOAD: ", "Syntax error"}},
	    {"no port-wss",
	     withoutPort.c_str(),
	     253,
	     {"Unhadled exception occoured while loading application: ", "port-wss", "APP EXITED WITH FAILURE (-3)"}},
	    {"no cert-authority",
	     withoutCA.c_str(),
	     253,
	     {"Unhadled exception occoured while loading application: ", "cert-authority"}},
	    {"http-timeout below its limit", shortTimeout.c_str(), 253, {"http-timeout"}},
	    {"port taken",
	     takenPortConfig.c_str(),
	     254,
	     {"Server could not bind to port " + std::to_string(takenPort) + ".", "ORVEX TERN SERVER COULD NOT START"}},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.Label);
		// missing.conf is never written, so the null case points the hub at a path where nothing
		// exists.
		const fs::path config = c.Config != nullptr ? WriteConfig("case.conf", c.Config) : fs::path(missing);
		Hub hub(mDir.Path(), config);
		int status = 0;
		// No signal is sent: the hub has to give up by itself, within the time a start may take.
		ASSERT_TRUE(hub.WaitForExit(StartTimeout, status)) << hub.Output();
		ASSERT_TRUE(WIFEXITED(status)) << hub.Output();
		EXPECT_EQ(WEXITSTATUS(status), c.Status) << hub.Output();
		for (const std::string& line : c.Lines)
			EXPECT_NE(hub.Output().find(line), std::string::npos) << "missing: " << line << "\n" << hub.Output();
		// A failed start must not have announced itself as online first, since WaitForPort relies
		// on that banner.
		EXPECT_EQ(hub.Output().find("IS ONLINE"), std::string::npos) << hub.Output();
	}
	// Held open until here because the last case needs the port to be in use while its hub tries
	// to bind.
	close(taken);
}

TEST_F(HubProcess, RegistryAndListingOverHTTPS)
{
	Hub hub(mDir.Path(), WriteConfig("hub.conf", HubConfig(0)));
	const int port = hub.WaitForPort();
	ASSERT_NE(port, 0) << hub.Output();

	// 5000 nested arrays are well-formed JSON, so the 400 expected for them comes from the nesting
	// depth and not from a syntax error.
	const std::string deep = std::string(5000, '[') + std::string(5000, ']');
	struct Case
	{
		const char* Label;
		std::string Path;
		std::vector<std::string> CurlArgs;
		// Compared as a prefix of the status line, so "HTTP/1.1 400 " accepts whatever reason
		// follows.
		std::string Status;
		std::string Body;
	};
	// One hub answers all the cases in order, so the second registration of alpha depends on the
	// accepted one before it. The ID stays the same because it derives from the name alone,
	// whatever the version or method. No node opens its link here, so the listings stay empty even
	// though names are registered.
	const std::vector<Case> cases = {
	    {"root", "/", {}, "HTTP/1.1 400 Bad Request", ""},
	    {"unknown route", "/other", {}, "HTTP/1.1 400 Bad Request", ""},
	    {"body not JSON", "/reg", {"-d", "{name"}, "HTTP/1.1 400 Bad Request", ""},
	    {"body nested too deep", "/reg", {"-d", deep}, "HTTP/1.1 400 Bad Request", ""},
	    {"version not an object", "/reg", {"-d", R"({"name": "alpha", "version": "1"})"}, "HTTP/1.1 400 ", ""},
	    {"no name", "/reg", {"-d", R"({"version": {}})"}, "HTTP/1.1 400 Missing required member 'name'", ""},
	    {"empty name", "/reg", {"-d", R"({"name": "", "version": {}})"}, "HTTP/1.1 400 Name cannot be empty", ""},
	    {"accepted", "/reg", {"-d", R"({"name": "alpha", "version": {}})"}, "HTTP/1.1 200 OK", AlphaID},
	    {"again before linking",
	     "/reg",
	     {"-d", R"({"name": "alpha", "version": {"v": 2}})"},
	     "HTTP/1.1 200 OK",
	     AlphaID},
	    {"any method",
	     "/reg",
	     {"-X", "DELETE", "-d", R"({"name": "alpha", "version": {}})"},
	     "HTTP/1.1 200 OK",
	     AlphaID},
	    {"name with control characters",
	     "/reg",
	     {"-d", "{\"name\": \"evil\\n2026 forged\\u001b[31m\", \"version\": {}}"},
	     "HTTP/1.1 200 OK",
	     ""},
	    {"list, nobody linked", "/list", {}, "HTTP/1.1 200 OK", "{}\n"},
	    {"list by name", "/list/alpha", {}, "HTTP/1.1 200 OK", "{}\n"},
	    {"list with empty pieces and a query", "//list//?alpha", {}, "HTTP/1.1 200 OK", "{}\n"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.Label);
		const CommandResult r = Curl(port, c.Path, c.CurlArgs);
		ASSERT_EQ(r.Status, 0) << r.Output;
		EXPECT_EQ(StatusLine(r.Output).rfind(c.Status, 0), 0u) << r.Output;
		// An empty Body is compared for refusals, which must send none. With a 200 it means the
		// body is left unchecked, as for the name with control characters, where only acceptance
		// matters.
		if (!c.Body.empty() || c.Status.find("200") == std::string::npos)
		{
			EXPECT_EQ(Body(r.Output), c.Body) << r.Output;
		}
	}
	// The hub is still serving after every refusal, and nothing a peer sent reached the console raw.
	EXPECT_EQ(StatusLine(Curl(port, "/list").Output), "HTTP/1.1 200 OK");
	// The output is searched after the hub has exited, so that late lines are covered as well.
	EXPECT_EQ(hub.StopWith(SIGTERM), SIGTERM) << hub.Output();
	EXPECT_EQ(hub.Output().find('\x1b' + std::string("[31m")), std::string::npos) << hub.Output();
	// This text right after a line feed would mean that a registered name had started a console
	// line of its own.
	EXPECT_EQ(hub.Output().find("\n2026 forged"), std::string::npos) << hub.Output();
}

TEST_F(HubProcess, StartScriptPreparesOnceThenRunsTheHub)
{
	const fs::path work = mDir.Path() / "run";
	// The build folder as a user gives it: relative to where the script is called from.
	const std::string build = fs::relative(BinaryDir(), fs::current_path()).string();
	// Port 0 goes through the script into the configuration it writes, so the real port is again
	// read from the hub's output below.
	const std::vector<std::string> script = {
	    "/bin/bash", std::string(SourceDir()) + "/scripts/start-hub", "--port", "0", "--dir", work.string(), "--build",
	    build};
	{
		// exec: the script's PID becomes the hub's, so that Ctrl-C reaches the hub itself.
		ChildProcess hub(script, ChildEnv(mDir.Path(), {}));
		ASSERT_TRUE(hub.WaitForOutput("IS ONLINE =======", StartTimeout)) << hub.Output();
		std::smatch m;
		const std::string output = hub.Output();
		ASSERT_TRUE(std::regex_search(output, m, std::regex("Server started on port ([0-9]+)\\.")));
		const CommandResult list = Curl(std::stoi(m[1]), "/list");
		EXPECT_EQ(StatusLine(list.Output), "HTTP/1.1 200 OK") << list.Output;
		EXPECT_EQ(Body(list.Output), "{}\n");
		// Sent to the PID that was started for the script, which reaches the hub only if exec
		// replaced the shell.
		ASSERT_EQ(kill(hub.Pid(), SIGINT), 0);
		int status = 0;
		ASSERT_TRUE(hub.WaitForExit(10s, status)) << hub.Output();
		// A shell still in place and killed by SIGINT would not count as WIFEXITED. A normal exit
		// with status 2 is how the hub itself answers this signal.
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == SIGINT) << hub.Output();
	}
	for (const char* file : {"dev-cert.pem", "dev-key.pem", "dh.pem", "serverhub.conf"})
		EXPECT_TRUE(fs::is_regular_file(work / file)) << file;
	const std::string config = nettest::ReadFile(work / "serverhub.conf");
	// The value is the one given with --port, and the written file carries comments behind its
	// values. The certificate appears by its bare file name and not by the path of the working
	// folder.
	EXPECT_NE(config.find("\"port-wss\" : 0, // <uint> "), std::string::npos) << config;
	EXPECT_NE(config.find("\"cert-authority\" : \"dev-cert.pem\""), std::string::npos) << config;
	EXPECT_FALSE(fs::is_empty(work / "logs")) << "the hub's log files are kept in the working folder";

	// A second run reuses every file as it is.
	const std::string key = nettest::ReadFile(work / "dev-key.pem");
	// The added line makes the file differ from the one the script wrote, so writing it again
	// would lose the line. The other port passed below would show as a change too.
	nettest::WriteFile(work / "serverhub.conf", config + "// kept\n");
	// --prepare-only ends the script without starting a hub, so RunCommand can simply wait for it.
	// This time the build folder is given just as BinaryDir returns it, not relative to the
	// current folder.
	const CommandResult again = RunCommand({"bash", std::string(SourceDir()) + "/scripts/start-hub", "--port", "9",
	                                        "--dir", work.string(), "--build", BinaryDir(), "--prepare-only"},
	                                       60s);
	EXPECT_EQ(again.Status, 0) << again.Output;
	// A newly made key would have other bytes, so equal contents show that the first one was kept.
	EXPECT_EQ(nettest::ReadFile(work / "dev-key.pem"), key);
	EXPECT_EQ(nettest::ReadFile(work / "serverhub.conf"), config + "// kept\n");

	// Only the port is given, so it alone can be the reason for the refusal. The message must
	// repeat the rejected value along with the accepted range.
	const CommandResult badPort =
	    RunCommand({"bash", std::string(SourceDir()) + "/scripts/start-hub", "--port", "http"}, 20s);
	EXPECT_EQ(badPort.Status, 2);
	EXPECT_NE(badPort.Output.find("--port takes a number from 0 to 65535, not 'http'"), std::string::npos)
	    << badPort.Output;
}
