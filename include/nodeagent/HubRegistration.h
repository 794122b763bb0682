#pragma once
// Registration of a node name with the hub: one POST /reg over HTTPS, the hub's certificate
// verified against a CA file (or the system's store) and the host name.

#include <chrono>
#include <string>

namespace nodeagent
{
struct RegistrationResult
{
	// The HTTP status; 0 when no response came (Error says why).
	int Status = 0;
	// The reason phrase of the status line.
	std::string Reason;
	// The node ID on 200.
	std::string Body;
	// What failed before a response came: connection, TLS, timeout.
	std::string Error;
};

// Blocks at most timeout. Never throws.
RegistrationResult RegisterWithHub(const std::string& host, const std::string& port, const std::string& caFile,
                                   const std::string& name, std::chrono::milliseconds timeout);
} // namespace nodeagent
