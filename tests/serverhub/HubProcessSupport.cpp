/*
 * Builds configurations, environments and command lines for the hub and its helper programs, runs
 * them as child processes, and turns what they print into values a test can compare. SuiteHub ties
 * the pieces together: Start launches the hub on a port the system picks and learns that port from
 * the output, and Link then starts nodes against it, so Start has to succeed first. Waits that run
 * out are reported through return values such as 0, -1 or false, which leaves the failure message
 * to the calling test.
 */
#include "HubProcessSupport.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <thread>

#if !defined(SERVERHUB_PATH) || !defined(SERVERHUB_BINARY_DIR) || !defined(SERVERHUB_SOURCE_DIR)
#error "SERVERHUB_PATH, SERVERHUB_BINARY_DIR and SERVERHUB_SOURCE_DIR must be defined"
#endif

namespace fs = std::filesystem;

namespace hubtest
{
std::vector<std::string> ChildEnv(const fs::path& dir, std::vector<std::string> env)
{
	env.push_back("DISABLE_REBOOT_ON_EXIT=1");
	env.push_back("LOG_FILENAME=" + (dir / "hub.log").string());
	// Variables that are not set are left out rather than passed on as empty.
	for (const char* name : {"PATH", "HOME", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
		if (const char* value = std::getenv(name))
			env.push_back(std::string(name) + "=" + value);
	return env;
}

std::string HubConfig(int port, const std::string& extra, const std::vector<std::string>& without)
{
	const auto& tls = nettest::TestTlsFiles();
	// The values are raw JSON text, so strings bring their own quotes while the port goes in bare.
	const std::vector<std::pair<std::string, std::string>> members = {
	    {"port-wss", std::to_string(port)},
	    {"cert-authority", "\"" + tls.Certificate.string() + "\""},
	    {"tls", "{\"certificate\": \"" + tls.Certificate.string() + "\", \"private-key\": \"" + tls.Key.string() +
	                "\", \"dh-params\": \"" + tls.DH2048.string() + "\"}"},
	};
	std::string text = "{";
	for (const auto& [key, value] : members)
	{
		if (std::find(without.begin(), without.end(), key) != without.end())
			continue;
		// The text starts as a lone brace, so a size above 1 means a member came before and a
		// comma is due. With port-wss left out, the size is still 1 at cert-authority, which
		// therefore starts without a comma.
		text += (text.size() > 1 ? ", \"" : "\"") + key + "\": " + value;
	}
	// A key that is also among the members above ends up in the text twice, with the one from
	// extra last.
	if (!extra.empty())
		text += (text.size() > 1 ? ", " : "") + extra;
	return text + "}";
}

namespace
{
std::vector<std::string> HubEnv(const fs::path& dir, const fs::path& config, std::vector<std::string> env)
{
	env.push_back("CONFIGURATION=" + config.string());
	return ChildEnv(dir, std::move(env));
}
} // namespace

Hub::Hub(const fs::path& dir, const fs::path& config, std::vector<std::string> env)
    : ChildProcess({SERVERHUB_PATH}, HubEnv(dir, config, std::move(env)))
{
}

int Hub::WaitForPort()
{
	// The port line is searched for in the output gathered once the banner is there, so the hub
	// must have printed it by then.
	if (!WaitForOutput("IS ONLINE =======", StartTimeout))
		return 0;
	std::smatch m;
	static const std::regex started("Server started on port ([0-9]+)\\.");
	// The match holds iterators into the string it searched, so the output needs a local that
	// lives as long as m.
	const std::string output = Output();
	return std::regex_search(output, m, started) ? std::stoi(m[1]) : 0;
}

int Hub::StopWith(int sig, std::chrono::milliseconds timeout)
{
	if (kill(Pid(), sig) != 0)
		return -1;
	int status = 0;
	// A child killed by the signal is not WIFEXITED and gives -1 too, so a result equal to sig
	// proves that the hub caught the signal and exited by itself.
	if (!WaitForExit(timeout, status) || !WIFEXITED(status))
		return -1;
	return WEXITSTATUS(status);
}

bool SuiteHub::Start(const std::string& extra, const std::vector<std::string>& without)
{
	if (!Dir)
		Dir = std::make_unique<nettest::TempDir>();
	const fs::path config = Dir->Path() / "hub.conf";
	// Port 0 lets the system choose a free port, so hubs running side by side do not collide.
	nettest::WriteFile(config, HubConfig(0, extra, without));
	Process = std::make_unique<Hub>(Dir->Path(), config);
	Port = Process->WaitForPort();
	return Port != 0;
}

std::string SuiteHub::Link(const std::string& name, const std::string& options)
{
	// Stored before the link is known to work, so that Outputs also shows a node that failed to
	// link.
	Nodes.push_back(std::make_unique<TestNode>(Dir->Path(), Port, name, options));
	return Nodes.back()->WaitLinked();
}

std::string SuiteHub::Outputs() const
{
	std::string text = Process ? "hub:\n" + Process->Output() : "no hub\n";
	for (const auto& node : Nodes)
		text += "node:\n" + node->Output();
	return text;
}

void SuiteHub::Stop()
{
	if (Process)
	{
		EXPECT_EQ(Process->StopWith(SIGTERM), SIGTERM) << Process->Output();
	}
	// The nodes go only after the hub has stopped, so it shuts down with its links still in place.
	// Dir goes last because the hub's configuration and log lie in it.
	Nodes.clear();
	Process.reset();
	Dir.reset();
	Port = 0;
	bReady = false;
}

TestNode::TestNode(const fs::path& dir, int port, const std::string& name, const std::string& options)
    : ChildProcess(
          {"/usr/bin/env", "node", SERVERHUB_SOURCE_DIR "/tests/e2e/test-node.js", std::to_string(port), name, options},
          ChildEnv(dir, {}), true)
{
}

std::string TestNode::WaitLinked(std::chrono::milliseconds timeout)
{
	if (!WaitForOutput("linked ", timeout))
		return "";
	static const std::regex linked("linked ([0-9a-f]+)");
	std::smatch m;
	// The marker can arrive before the rest of its line, and the pattern would accept a cut-off ID
	// such as 2c17, so a line feed is awaited as well.
	const std::string output = WaitForOutput("\n", 1s) ? Output() : "";
	return std::regex_search(output, m, linked) ? m[1].str() : "";
}

TestClient::TestClient(const fs::path& dir, int port, const std::string& path)
    : ChildProcess(
          {"/usr/bin/env", "node", SERVERHUB_SOURCE_DIR "/tests/e2e/test-client.js", std::to_string(port), path},
          ChildEnv(dir, {}), true)
{
}

bool TestClient::WaitOpen(std::chrono::milliseconds timeout)
{
	// The first complete line decides, so a client that closed at once gives false without using
	// up the timeout.
	if (!WaitForOutput("\n", timeout))
		return false;
	return Output().rfind("open\n", 0) == 0;
}

std::string TestClient::WaitClosed(std::chrono::milliseconds timeout)
{
	int status = 0;
	WaitForExit(timeout, status);
	// Whether the exit came in time is not looked at; the printed line decides. The first group
	// ties the match to the start of a line, so the word closed further along a line does not
	// count.
	static const std::regex closed("(^|\n)((closed|error) [^\n]*)");
	std::smatch m;
	const std::string output = Output();
	return std::regex_search(output, m, closed) ? m[2].str() : "not closed: " + output;
}

nettest::CommandResult Curl(int port, const std::string& path, const std::vector<std::string>& extra)
{
	// -k accepts the test certificate, and -S keeps error messages that -s would hide. curl's own
	// limit of 10 s is below the 20 s of RunCommand, so a stuck request ends with curl's message.
	std::vector<std::string> argv = {"curl", "-k", "-s", "-S", "-i", "--max-time", "10"};
	argv.insert(argv.end(), extra.begin(), extra.end());
	argv.push_back("https://127.0.0.1:" + std::to_string(port) + path);
	return nettest::RunCommand(argv, 20s);
}

std::string StatusLine(const std::string& response)
{
	// Without a line end, find gives npos and the whole text is returned, so a curl error stays
	// visible.
	return response.substr(0, response.find("\r\n"));
}

std::string Body(const std::string& response)
{
	// A response without the blank line after its headers gives an empty string, just like one
	// with an empty body.
	const size_t at = response.find("\r\n\r\n");
	return at == std::string::npos ? "" : response.substr(at + 4);
}

std::vector<std::string> E2EScript(const std::string& script, const std::vector<std::string>& args)
{
	std::vector<std::string> argv = {"/usr/bin/env", "node", SERVERHUB_SOURCE_DIR "/tests/e2e/" + script};
	argv.insert(argv.end(), args.begin(), args.end());
	return argv;
}

bool WaitForList(int port, const std::string& text, std::chrono::milliseconds timeout)
{
	// The deadline is checked only after a request did not show the text, so at least one is made
	// and a slow one can carry the call past timeout.
	const auto until = std::chrono::steady_clock::now() + timeout;
	while (Body(Curl(port, "/list").Output).find(text) == std::string::npos)
	{
		if (std::chrono::steady_clock::now() >= until)
			return false;
		std::this_thread::sleep_for(50ms);
	}
	return true;
}

size_t CountOf(const std::string& text, const std::string& what)
{
	size_t count = 0;
	// Matches do not overlap: "aa" occurs once in "aaa". what must not be empty, as the search
	// would then never advance.
	for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
		++count;
	return count;
}

bool WaitForCount(testsupport::ChildProcess& child, const std::string& text, size_t count,
                  std::chrono::milliseconds timeout)
{
	const auto until = std::chrono::steady_clock::now() + timeout;
	// Each round counts afresh over the whole output. The wait inside the loop names text that is
	// not expected, so it acts as a pause of up to 50 ms.
	while (CountOf(child.Output(), text) < count)
	{
		if (std::chrono::steady_clock::now() >= until)
			return false;
		// Reads what came meanwhile.
		child.WaitForOutput("\x01 not in the output", 50ms);
	}
	return true;
}

int WaitForNumber(testsupport::ChildProcess& child, const std::string& prefix)
{
	if (!child.WaitForOutput(prefix, 20s) || !child.WaitForOutput("\n", 5s))
		return 0;
	std::smatch m;
	const std::string output = child.Output();
	// prefix becomes part of a regular expression here, so it should hold no characters with a
	// special meaning there. A printed 0 looks the same as a failure.
	return std::regex_search(output, m, std::regex(prefix + "([0-9]+)")) ? std::stoi(m[1]) : 0;
}

long ResidentKiB(pid_t pid)
{
	std::ifstream status("/proc/" + std::to_string(pid) + "/status");
	std::string line;
	// atol skips the blanks after the six characters of "VmRSS:" and stops at the unit. For a
	// process that is gone there are no lines to read, hence 0.
	while (std::getline(status, line))
		if (line.rfind("VmRSS:", 0) == 0)
			return std::atol(line.c_str() + 6);
	return 0;
}

long OpenFiles(pid_t pid)
{
	std::error_code ec;
	long count = 0;
	// The error_code forms keep a vanished process from throwing; an error part way gives -1
	// instead of a partial count.
	for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec))
		++count;
	return ec ? -1 : count;
}

ResumedPair ConnectTwice(int port, const std::string& version, const fs::path& sessionFile, const std::string& request,
                         const std::vector<std::string>& extra)
{
	std::error_code ignored;
	// A session left from an earlier call could otherwise be resumed by the second connection. A
	// missing file is fine.
	fs::remove(sessionFile, ignored);
	const auto run = [&](const char* how)
	{
		// -ign_eof keeps s_client reading after its input has ended, so the response is not cut
		// off; the 20 s limit bounds a connection that stays open.
		std::vector<std::string> argv = {"openssl",
		                                 "s_client",
		                                 "-connect",
		                                 "127.0.0.1:" + std::to_string(port),
		                                 "-tls" + std::string(version == "1.2" ? "1_2" : "1_3"),
		                                 "-ign_eof"};
		argv.insert(argv.end(), extra.begin(), extra.end());
		argv.insert(argv.end(), {how, sessionFile.string()});
		return nettest::RunCommand(argv, 20s, request).Output;
	};
	ResumedPair pair;
	pair.First = run("-sess_out");
	pair.Second = run("-sess_in");
	return pair;
}

NewToken MakeToken(const std::string& name)
{
	NewToken made;
	const nettest::CommandResult r = nettest::RunCommand(
	    {std::string(SERVERHUB_BINARY_DIR) + "/tools/serverhub-default-config", "--new-token", name});
	made.Output = r.Output;
	// The token alone on the second line; the entry's digest after "token":".
	const size_t first = r.Output.find('\n');
	const size_t second = first == std::string::npos ? first : r.Output.find('\n', first + 1);
	const size_t at = r.Output.find("\"token\":\"");
	// Output is already set, so a failure returns an empty Token and Digest along with what the
	// tool printed.
	if (r.Status != 0 || second == std::string::npos || at == std::string::npos)
		return made;
	made.Token = r.Output.substr(first + 1, second - first - 1);
	// The marker "token":" is 9 characters long; the digest runs from there to the next quote.
	made.Digest = r.Output.substr(at + 9, r.Output.find('"', at + 9) - at - 9);
	return made;
}

std::string OtherToken(const std::string& token)
{
	std::string other = token;
	if (!other.empty())
		other[0] = other[0] == 'x' ? 'y' : 'x';
	return other;
}

const std::regex& ServerName()
{
	// The version is fixed but the date is matched by its shape only, with no leading zero on the
	// day, so a new build date needs no change here.
	static const std::regex name("Orvex Server Hub 0\\.7 - [A-Z][a-z]{2} [1-9][0-9]? [0-9]{4}");
	return name;
}

const char* ServerHubPath()
{
	return SERVERHUB_PATH;
}

const char* SourceDir()
{
	return SERVERHUB_SOURCE_DIR;
}

const char* BinaryDir()
{
	return SERVERHUB_BINARY_DIR;
}
} // namespace hubtest
