/*
 * Sends a state string as one datagram to the Unix socket named by NOTIFY_SOCKET and returns
 * whether all of it was sent.
 */
#include "common/ServiceNotify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

bool service::Notify(const std::string& state)
{
	const char* path = std::getenv("NOTIFY_SOCKET");
	if (path == nullptr || path[0] == '\0' || state.empty())
		return false;
	sockaddr_un address{};
	address.sun_family = AF_UNIX;
	const size_t length = std::strlen(path);
	if (length >= sizeof(address.sun_path))
		return false;
	std::memcpy(address.sun_path, path, length);
	// "@name": an abstract socket, whose name starts with a zero byte and is not terminated.
	const bool bAbstract = path[0] == '@';
	if (bAbstract)
		address.sun_path[0] = '\0';
	else if (path[0] != '/')
		return false;
	// Counts the terminating zero only for path names: "/run/x" adds 7 bytes to the offset, "@ab"
	// adds 3.
	const socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + (bAbstract ? 0 : 1));
	// Non-blocking, so a full receiver queue fails the send instead of stalling the caller.
	const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
	if (fd < 0)
		return false;
	const ssize_t sent =
	    sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address), size);
	close(fd);
	return sent == static_cast<ssize_t>(state.size());
}
