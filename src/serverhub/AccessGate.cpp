/*
 * Reads bearer and basic credentials from a header value and limits how often a source may fail
 * with them. Attempt asks the failure limiter first, runs the caller's check only if the source is
 * not blocked, and reports a failed check back to the limiter. Refusals are logged through a
 * throttle shared by all sources.
 */
#include "serverhub/AccessGate.h"

#include "common/HTTPRules.h"
#include "common/KelUtils.h"

#include <openssl/evp.h>

#include <utility>

namespace serverhub
{
namespace
{
// Default limits until the configuration sets them.
constexpr std::chrono::seconds DefaultWindow{60};
constexpr unsigned DefaultMaxFailures = 10;
} // namespace

// The scheme matches in any case. The result is a view into header, so it is valid only as long as
// that text; it is empty when there is no well-formed token.
std::string_view BearerToken(std::string_view header)
{
	constexpr std::string_view scheme = "Bearer ";
	if (header.size() <= scheme.size() || !kelutils::EqualsNoCase(header.substr(0, scheme.size()), scheme))
		return {};
	const std::string_view token = header.substr(scheme.size());
	return httprules::IsBearerToken(token) ? token : std::string_view();
}

bool BasicCredentials(std::string_view header, std::string& user, std::string& password)
{
	const size_t space = header.find(' ');
	if (space == std::string_view::npos || !kelutils::EqualsNoCase(header.substr(0, space), "Basic"))
		return false;
	std::string_view encoded = header.substr(space + 1);
	while (!encoded.empty() && encoded.front() == ' ')
		encoded.remove_prefix(1);
	// Base64 comes in groups of four characters. The upper bound also keeps the length within int
	// for the decoder.
	if (encoded.empty() || encoded.size() % 4 != 0 || encoded.size() > 4096)
		return false;
	std::string decoded(encoded.size() / 4 * 3, '\0');
	const int size =
	    EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
	                    reinterpret_cast<const unsigned char*>(encoded.data()), static_cast<int>(encoded.size()));
	if (size < 0)
		return false;
	// EVP_DecodeBlock counts the padding's zero bytes in.
	size_t length = static_cast<size_t>(size);
	// "YTo=" decodes to three bytes, and its one padding sign leaves two, "a:". The length test
	// stops a long run of signs from wrapping the count below zero.
	for (size_t i = encoded.size(); i > 0 && encoded[i - 1] == '=' && length > 0; --i)
		--length;
	decoded.resize(length);
	// The first colon divides, so a password may hold more: "a:b:c" gives user "a" and password
	// "b:c". The outputs stay untouched on failure.
	const size_t colon = decoded.find(':');
	if (colon == std::string::npos)
		return false;
	user = decoded.substr(0, colon);
	password = decoded.substr(colon + 1);
	return true;
}

AccessGate::AccessGate(const logs::LoggingComponent& owner)
    : mOwner(owner), mFailures(MaxSources, DefaultWindow, DefaultMaxFailures)
{
}

void AccessGate::SetLimits(std::chrono::seconds window, unsigned maxFailures)
{
	mFailures.SetLimits(window, maxFailures);
}

// While a source is blocked its check is not run, so even correct credentials are turned away
// until the window ends.
AccessGate::Verdict AccessGate::Attempt(std::string_view remote, const std::string& who,
                                        const std::function<ECheck()>& check, Clock::time_point now)
{
	const std::string source = FailureSource(remote);
	Verdict verdict;
	if (mFailures.Blocked(source, now, verdict.RetryAfterSeconds))
	{
		verdict.Outcome = EVerdict::Blocked;
		return verdict;
	}
	switch (check())
	{
		// Success does not clear the failures already counted for the source.
		case ECheck::Passed:
			return verdict;
		case ECheck::Failed:
			mFailures.Failed(source, now);
			LogRefusal(who, source, now);
			break;
		// Refused but not counted, so a client that first asks without credentials uses up none of
		// its allowance.
		case ECheck::NotOffered:
			break;
	}
	verdict.Outcome = EVerdict::Refused;
	return verdict;
}

void AccessGate::LogRefusal(const std::string& who, const std::string& source, Clock::time_point now)
{
	unsigned long left = 0;
	{
		// Held only for the counters, not while the line is written. With refusals at 0, 0.2, 0.4
		// and 1.5 seconds, the first and last are logged, the last reporting 2 left out.
		std::lock_guard<std::mutex> lock(mLogMutex);
		// A guesser must not flood the log.
		if (mLastLog != Clock::time_point() && now - mLastLog < std::chrono::seconds(1))
		{
			++mNotLogged;
			return;
		}
		mLastLog = now;
		std::swap(left, mNotLogged);
	}
	if (left == 0)
		mOwner.Log(logs::Warning, "Refused the credentials for %s from %s", logs::EscapeForLog(who).c_str(),
		           logs::EscapeForLog(source).c_str());
	else
		mOwner.Log(logs::Warning, "Refused the credentials for %s from %s (and %lu refusals not logged before it)",
		           logs::EscapeForLog(who).c_str(), logs::EscapeForLog(source).c_str(), left);
}
} // namespace serverhub
