#pragma once
// Registration of a node name with the hub: one POST /reg over HTTPS, the hub's certificate
// verified against a CA file (or the system's store) and the host name, the node's credentials
// (a bearer token, a client certificate or both) presented when it has any. The node asks for
// binary relaying ("binary": true in its "version").

#include <chrono>
#include <string>

namespace nodeagent
{
// What the node proves its name with; every member may be empty.
struct AgentCredentials
{
	// Sent as "Authorization: Bearer <token>"; never logged.
	std::string Token;
	// PEM files of the client certificate (with its chain) and its key.
	std::string CertificateFile;
	std::string KeyFile;
};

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
	// Seconds of Retry-After (a 429's); 0 when absent or not a number.
	long RetryAfter = 0;
	// The X-Hub-Binary header: whether this hub offers binary relaying. Informative only: the link
	// may reach another hub, and its own 101 decides.
	std::string Binary;
};

// The seconds of a Retry-After value that is a plain number of at most 9 digits; 0 otherwise (the
// hub never sends a date).
long RetryAfterSeconds(const std::string& value);

// Blocks at most timeout. Never throws.
RegistrationResult RegisterWithHub(const std::string& host, const std::string& port, const std::string& caFile,
                                   const std::string& name, const AgentCredentials& credentials,
                                   std::chrono::milliseconds timeout);
} // namespace nodeagent
