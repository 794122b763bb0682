#pragma once
// The readiness protocol of a service manager: state lines ("READY=1", "STOPPING=1", "STATUS=...")
// sent as one datagram to the Unix socket that NOTIFY_SOCKET names (a path, or "@name" for an
// abstract socket). Without NOTIFY_SOCKET nothing is sent: the process may run under anything.

#include <string>

namespace service
{
// False when NOTIFY_SOCKET is unset or empty, or the datagram could not be sent; never blocks.
bool Notify(const std::string& state);
} // namespace service
