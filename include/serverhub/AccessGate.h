#pragma once
// Every credential check of the hub (/reg, /link, /metrics, /status) goes through one gate: a
// source that failed too often is refused before it is checked, a failed check is counted against
// its source, and refusals are logged alike, at most once a second. Each route writes its own 401
// or 429 from the verdict.

#include "common/Logger.h"
#include "serverhub/FailureLimiter.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace serverhub
{
// The token of an Authorization header "Bearer <token>" (scheme in any case, one space); empty when
// the header is anything else or the token has characters a bearer token cannot have.
std::string_view BearerToken(std::string_view authorizationHeader);

// The user and password of an "Authorization: Basic ..." header; false when it is not one.
bool BasicCredentials(std::string_view header, std::string& user, std::string& password);

class AccessGate
{
public:
	using Clock = std::chrono::steady_clock;

	// What a route's check found.
	enum class ECheck
	{
		Passed,
		Failed,
		// Nothing was offered, as a browser first asks: refused, but not counted or logged.
		NotOffered
	};
	enum class EVerdict
	{
		Allowed,
		Refused, // 401
		Blocked  // 429 for RetryAfterSeconds
	};
	struct Verdict
	{
		EVerdict Outcome = EVerdict::Allowed;
		long RetryAfterSeconds = 0;
	};

	static constexpr size_t MaxSources = 4096;

	// Refusals are logged as owner's lines.
	explicit AccessGate(const logs::LoggingComponent& owner);

	// Failures one source may make within window before it is blocked until the window ends.
	void SetLimits(std::chrono::seconds window, unsigned maxFailures);

	// Blocked? Then check, and count a failure. who names what was asked for in the log line
	// ("node alpha"), remote is the peer's "address:port".
	Verdict Attempt(std::string_view remote, const std::string& who, const std::function<ECheck()>& check,
	                Clock::time_point now = Clock::now());

private:
	void LogRefusal(const std::string& who, const std::string& source, Clock::time_point now);

	const logs::LoggingComponent& mOwner;
	FailureLimiter mFailures;
	std::mutex mLogMutex;
	Clock::time_point mLastLog;
	unsigned long mNotLogged = 0;
};
} // namespace serverhub
