// The hub as a service: it tells the service manager when it is ready and when it stops (through a
// NOTIFY_SOCKET the test creates, as a path and as an abstract socket), and its unit file passes
// systemd-analyze verify. Every wait is bounded; only the hub started here is signalled, by its PID.

#include "HubProcessSupport.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

using namespace hubtest;

namespace
{
namespace fs = std::filesystem;

// A datagram socket bound to name (a path, or "@name" for an abstract one), as a service manager
// listens.
class NotifySocket
{
public:
	explicit NotifySocket(const std::string& name)
	{
		mFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		sockaddr_un address{};
		address.sun_family = AF_UNIX;
		std::memcpy(address.sun_path, name.data(), name.size());
		if (name[0] == '@')
			address.sun_path[0] = '\0';
		const socklen_t size =
		    static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (name[0] == '@' ? 0 : 1));
		bBound = mFd >= 0 && bind(mFd, reinterpret_cast<const sockaddr*>(&address), size) == 0;
	}
	~NotifySocket()
	{
		if (mFd >= 0)
			close(mFd);
	}

	bool Bound() const { return bBound; }

	// The next datagram, empty when none came within timeout.
	std::string Receive(std::chrono::milliseconds timeout)
	{
		pollfd p{mFd, POLLIN, 0};
		if (poll(&p, 1, static_cast<int>(timeout.count())) != 1)
			return "";
		char buffer[4096];
		const ssize_t got = recv(mFd, buffer, sizeof buffer, 0);
		return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : "";
	}

private:
	int mFd = -1;
	bool bBound = false;
};
} // namespace

TEST(HubService, TellsTheServiceManagerWhenReadyAndWhenStopping)
{
	nettest::TempDir dir;
	const fs::path config = dir.Path() / "hub.conf";
	nettest::WriteFile(config, HubConfig(0));
	for (const std::string& name :
	     {(dir.Path() / "notify").string(), "@serverhub-test-notify-" + std::to_string(getpid())})
	{
		SCOPED_TRACE(name);
		NotifySocket manager(name);
		ASSERT_TRUE(manager.Bound()) << strerror(errno);
		Hub hub(dir.Path(), config, {"NOTIFY_SOCKET=" + name});
		const int port = hub.WaitForPort();
		ASSERT_NE(port, 0) << hub.Output();
		EXPECT_EQ(manager.Receive(StartTimeout), "READY=1\nSTATUS=Serving on port " + std::to_string(port));
		EXPECT_EQ(hub.StopWith(SIGTERM), SIGTERM) << hub.Output();
		EXPECT_EQ(manager.Receive(10s), "STOPPING=1");
	}
}

// The unit file as installed, with ExecStart at the built program: systemd-analyze has nothing to say.
TEST(HubService, TheUnitFileVerifies)
{
	nettest::TempDir dir;
	std::string unit = nettest::ReadFile(fs::path(SourceDir()) / "scripts" / "serverhub.service");
	const size_t at = unit.find("\nExecStart=/usr/bin/serverhub\n");
	ASSERT_NE(at, std::string::npos) << unit;
	unit.replace(at, 30, "\nExecStart=" + std::string(ServerHubPath()) + "\n");
	nettest::WriteFile(dir.Path() / "serverhub.service", unit);
	const nettest::CommandResult r =
	    nettest::RunCommand({"systemd-analyze", "verify", (dir.Path() / "serverhub.service").string()}, 60s);
	EXPECT_EQ(r.Status, 0) << r.Output;
	EXPECT_EQ(r.Output, "");
}
