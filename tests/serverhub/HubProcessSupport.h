#pragma once
// Running the real serverhub program and the test back-end node (tests/e2e/test-node.js, npm ws)
// as child processes, and talking to the hub with curl. Every wait is bounded; children are
// signalled only by their own PIDs.

#include "ChildProcess.h"
#include "NetTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace hubtest
{
using namespace std::chrono_literals;

constexpr auto StartTimeout = 60s;

// The names the tests link with, by their IDs: a node's ID and a subnode's key are the MD5 of the
// name.
inline const std::string AlphaID = "2c1743a391305fbf367df8e4f069f9f9"; // "alpha"
inline const std::string BetaID = "987bcab01b929eb2c07877b224215c92";  // "beta"
inline const std::string KeyA = "0cc175b9c0f1b6a831c399e269772661";    // subnode "a"
inline const std::string KeyB = "92eb5ffee6ae2fec3ad71c777531578f";    // subnode "b"
inline const std::string KeySub = "8a68dc3e925eacf92633be230722a140";  // subnode "sub"
// Where clients reach subnode "a" of node "alpha".
inline const std::string AlphaBase = "/nodes/" + AlphaID + "/" + KeyA;

// The environment a child gets: env, reboots disabled, its log in dir, PATH, HOME and the
// sanitizers' options.
std::vector<std::string> ChildEnv(const std::filesystem::path& dir, std::vector<std::string> env);

// A configuration with the test's TLS files; members are added or replaced by extra (JSON members
// text, e.g. "\"http-timeout\": 999"), and removed by naming them in without.
std::string HubConfig(int port, const std::string& extra = "", const std::vector<std::string>& without = {});

// The serverhub program with CONFIGURATION set to config and extra environment env.
class Hub : public testsupport::ChildProcess
{
public:
	Hub(const std::filesystem::path& dir, const std::filesystem::path& config, std::vector<std::string> env = {});

	// The port of "Server started on port %d." once online; 0 when it did not come in time.
	int WaitForPort();
	// Sends sig and waits for the exit; the exit status, or -1 when it did not exit in time.
	int StopWith(int sig, std::chrono::milliseconds timeout = 10s);
};

// The test node: node tests/e2e/test-node.js <port> <name> <options>, with its standard input open
// for commands (see the script).
class TestNode : public testsupport::ChildProcess
{
public:
	TestNode(const std::filesystem::path& dir, int port, const std::string& name, const std::string& options = "{}");

	// Waits for "linked <id>"; the node ID, empty when it did not link in time.
	std::string WaitLinked(std::chrono::milliseconds timeout = 20s);
	// One command line (a JSON object) on the node's standard input.
	bool Command(const std::string& json) { return WriteInput(json + "\n"); }
};

// ---- WebSocket clients of the hub (links and routing tests) ----

// A WebSocket client: node tests/e2e/test-client.js <port> <path>; its standard input takes frames
// (see the script).
class TestClient : public testsupport::ChildProcess
{
public:
	TestClient(const std::filesystem::path& dir, int port, const std::string& path);

	// Waits for "open"; false when it did not open in time (or closed first).
	bool WaitOpen(std::chrono::milliseconds timeout = 20s);
	// Waits for the exit; the "closed <code> <reason>" line, or what came instead.
	std::string WaitClosed(std::chrono::milliseconds timeout = 15s);
	// One text frame (a line without line feeds), or a command of the script.
	bool Send(const std::string& line) { return WriteInput(line + "\n"); }
};

// A hub and the test nodes it needs, started once for a test suite.
struct SuiteHub
{
	std::unique_ptr<nettest::TempDir> Dir;
	std::unique_ptr<Hub> Process;
	std::vector<std::unique_ptr<TestNode>> Nodes;
	int Port = 0;
	// Set by the suite once everything it needs is up; each test asserts it.
	bool bReady = false;

	// Writes HubConfig(0, extra, without) into Dir (made when not set), starts the hub and waits
	// until it is online; false when it did not come.
	bool Start(const std::string& extra, const std::vector<std::string>& without = {});
	// A test node linked to the hub; its ID, empty when it did not link.
	std::string Link(const std::string& name, const std::string& options = "{}");
	std::filesystem::path Path() const { return Dir->Path(); }
	// The outputs of the hub and its nodes, for a failure's message.
	std::string Outputs() const;
	// Stops the hub with SIGTERM (expecting its exit with that number), then the rest.
	void Stop();
};

// The fixture of a suite that shares one SuiteHub: the suite's SetUpTestSuite starts sHub and sets
// its bReady.
template <class Suite>
class SharedHubTest : public ::testing::Test
{
protected:
	static void TearDownTestSuite() { sHub.Stop(); }
	void SetUp() override { ASSERT_TRUE(sHub.bReady) << sHub.Outputs(); }

	static inline SuiteHub sHub;
};

// One request with curl -i: the status line, headers and body, or curl's error.
nettest::CommandResult Curl(int port, const std::string& path, const std::vector<std::string>& extra = {});
std::string StatusLine(const std::string& response);
std::string Body(const std::string& response);

// ---- fault and hostile-peer tests ----

// The argv that runs tests/e2e/<script> with node and args.
std::vector<std::string> E2EScript(const std::string& script, const std::vector<std::string>& args);
// Polls /list until its body holds text; false when it did not within timeout.
bool WaitForList(int port, const std::string& text, std::chrono::milliseconds timeout = 10s);
// How often what occurs in text.
size_t CountOf(const std::string& text, const std::string& what);
// Waits until text occurs count times in the child's output.
bool WaitForCount(testsupport::ChildProcess& child, const std::string& text, size_t count,
                  std::chrono::milliseconds timeout);
// The first number after prefix in the child's output, once it has appeared; 0 otherwise.
int WaitForNumber(testsupport::ChildProcess& child, const std::string& prefix);
// The resident memory of process pid (VmRSS of /proc/<pid>/status) in KiB; 0 when unknown.
long ResidentKiB(pid_t pid);
// How many file descriptors process pid has open; -1 when unknown.
long OpenFiles(pid_t pid);

// Two connections with openssl s_client (TLS "1.2" or "1.3", extra options such as a client
// certificate), each writing request: the first saves its session to sessionFile, the second resumes
// it. Their outputs.
struct ResumedPair
{
	std::string First;
	std::string Second;
};
ResumedPair ConnectTwice(int port, const std::string& version, const std::filesystem::path& sessionFile,
                         const std::string& request, const std::vector<std::string>& extra = {});

// serverhub-default-config --new-token name: the token it printed once and the digest of its entry.
struct NewToken
{
	std::string Token;
	std::string Digest;
	// What the tool printed, for a failure's message.
	std::string Output;
};
NewToken MakeToken(const std::string& name);
// A token that is surely not `token`: its first character changed (a fixed letter in its place
// would be the token itself whenever the random token starts with that letter).
std::string OtherToken(const std::string& token);

// The server name of the hub's responses: "Orvex Server Hub 0.7 - May 10 2022".
const std::regex& ServerName();

// Paths of the build.
const char* ServerHubPath();
const char* SourceDir();
const char* BinaryDir();
} // namespace hubtest
