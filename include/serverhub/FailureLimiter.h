#pragma once
// Failed attempts per source address, so that credentials cannot be guessed quickly: an address
// that failed "max failures" times within a window of its first failure is blocked until that
// window ends. The table is bounded: past its capacity the address used least recently is
// forgotten. One mutex guards it and the limits; every call takes the time from its caller.

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace serverhub
{
// What failures of a peer at remote ("address:port", IPv6 with or without brackets) count against:
// an IPv4 address (also when mapped into IPv6), or the /64 an IPv6 address is in, as one host
// holds a whole /64. Anything else is taken as it stands.
std::string FailureSource(std::string_view remote);
// Whether a peer at remote ("address:port") is on this machine: 127.0.0.0/8 (also mapped into
// IPv6) or ::1.
bool IsLoopbackPeer(std::string_view remote);

class FailureLimiter
{
public:
	using Clock = std::chrono::steady_clock;

	// Throws std::invalid_argument when capacity, window or max failures is not positive.
	FailureLimiter(size_t capacity, std::chrono::seconds window, unsigned maxFailures);

	// Whether an attempt from addr is to be refused now; if so, retryAfterSeconds (at least 1) says
	// when the window ends.
	bool Blocked(const std::string& addr, Clock::time_point now, long& retryAfterSeconds);

	// Counts a failed attempt from addr.
	void Failed(const std::string& addr, Clock::time_point now);

	// New limits, for the counts kept and those to come; throws as the constructor does.
	void SetLimits(std::chrono::seconds window, unsigned maxFailures);

	size_t Size() const;

private:
	struct Entry
	{
		std::string Addr;
		Clock::time_point WindowStart;
		unsigned Failures = 0;
	};
	using Order = std::list<Entry>; // most recently used first

	static void CheckLimits(std::chrono::seconds window, unsigned maxFailures);

	const size_t mCapacity;
	mutable std::mutex mMutex;
	std::chrono::seconds mWindow;
	unsigned mMaxFailures;
	Order mOrder;
	std::unordered_map<std::string, Order::iterator> mIndex;
};
} // namespace serverhub
