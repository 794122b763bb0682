/*
 * Checks how FailureLimiter counts failures per address within a time window and when it blocks.
 * Failed adds to the count and Blocked answers with the seconds left; both take the time as an
 * argument, so hours or milliseconds need no waiting. Blocked also changes state: it refreshes an
 * address's place in the order of forgetting and drops an expired window. The order of checks in a
 * test therefore matters as much as that of failures.
 */
#include "serverhub/FailureLimiter.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace
{
using serverhub::FailureLimiter;
using std::chrono::milliseconds;
using std::chrono::seconds;

const FailureLimiter::Clock::time_point t0{seconds(1000)};

// Whether addr is blocked at t; retry after is -1 when it is not.
long RetryAfter(FailureLimiter& limiter, const std::string& addr, FailureLimiter::Clock::time_point t)
{
	// -1 cannot be mistaken for a real wait, since a block with 1 ms left still gives 1.
	long retry = -1;
	return limiter.Blocked(addr, t, retry) ? retry : -1;
}
} // namespace

TEST(FailureLimiter, BlocksAfterTheMaximumWithinTheWindow)
{
	FailureLimiter limiter(8, seconds(60), 3);
	EXPECT_EQ(RetryAfter(limiter, "127.0.0.1", t0), -1);
	limiter.Failed("127.0.0.1", t0);
	limiter.Failed("127.0.0.1", t0 + seconds(10));
	EXPECT_EQ(RetryAfter(limiter, "127.0.0.1", t0 + seconds(10)), -1);
	limiter.Failed("127.0.0.1", t0 + seconds(20));

	struct Case
	{
		const char* Label;
		const char* Addr;
		FailureLimiter::Clock::time_point At;
		long RetryAfter;
	};
	// The window runs from the first failure at t0, not the last, and ends at 60 s. At 20 s, 40 s
	// remain; at 30.001 s the remaining 29.999 s are rounded up to 30; at exactly 60 s the block
	// is over. That row comes last because its check drops the entry.
	const Case cases[] = {
	    {"at once", "127.0.0.1", t0 + seconds(20), 40},
	    {"rounded up", "127.0.0.1", t0 + seconds(30) + milliseconds(1), 30},
	    {"under a second left", "127.0.0.1", t0 + seconds(59) + milliseconds(999), 1},
	    {"another address", "127.0.0.2", t0 + seconds(20), -1},
	    {"the window is over", "127.0.0.1", t0 + seconds(60), -1},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.Label);
		EXPECT_EQ(RetryAfter(limiter, c.Addr, c.At), c.RetryAfter);
	}
	// An expired window is forgotten: the next failure starts a new one.
	EXPECT_EQ(limiter.Size(), 0u);
	limiter.Failed("127.0.0.1", t0 + seconds(61));
	EXPECT_EQ(RetryAfter(limiter, "127.0.0.1", t0 + seconds(61)), -1);
}

TEST(FailureLimiter, AFailureAfterTheWindowStartsANewOne)
{
	FailureLimiter limiter(8, seconds(10), 2);
	limiter.Failed("a", t0);
	// Exactly 10 s after the first, so the old window has ended and this counts as 1 of 2. The
	// failure at 15 s is the second; the new window ends at 20 s, which leaves 5.
	limiter.Failed("a", t0 + seconds(10));
	EXPECT_EQ(RetryAfter(limiter, "a", t0 + seconds(10)), -1);
	limiter.Failed("a", t0 + seconds(15));
	EXPECT_EQ(RetryAfter(limiter, "a", t0 + seconds(15)), 5);
}

TEST(FailureLimiter, ForgetsTheLeastRecentlyUsedAddressAtCapacity)
{
	// With a maximum of 1, a single failure blocks, so -1 means that the address was forgotten.
	FailureLimiter limiter(3, seconds(60), 1);
	limiter.Failed("a", t0);
	limiter.Failed("b", t0);
	limiter.Failed("c", t0);
	// A check is a use: "a" becomes the most recent, so "b" goes first.
	EXPECT_EQ(RetryAfter(limiter, "a", t0 + seconds(1)), 59);
	limiter.Failed("d", t0 + seconds(2));
	EXPECT_EQ(limiter.Size(), 3u);
	EXPECT_EQ(RetryAfter(limiter, "b", t0 + seconds(2)), -1);
	// These three checks are uses too: in this order they leave "a" as the oldest, which the next
	// failure relies on.
	EXPECT_EQ(RetryAfter(limiter, "a", t0 + seconds(2)), 58);
	EXPECT_EQ(RetryAfter(limiter, "c", t0 + seconds(2)), 58);
	EXPECT_EQ(RetryAfter(limiter, "d", t0 + seconds(2)), 60);
	// Now "a" is the least recent.
	limiter.Failed("e", t0 + seconds(3));
	EXPECT_EQ(RetryAfter(limiter, "a", t0 + seconds(3)), -1);
	EXPECT_EQ(RetryAfter(limiter, "c", t0 + seconds(3)), 57);
}

TEST(FailureLimiter, RefusesLimitsThatBlockNothingOrEverything)
{
	struct Case
	{
		size_t Capacity;
		seconds Window;
		unsigned Max;
		const char* Error;
	};
	// Each row has one bad argument, so the message shows which check refused it.
	const Case cases[] = {
	    {0, seconds(1), 1, "the failure table needs room for an address"},
	    {1, seconds(0), 1, "the failure window must be positive"},
	    {1, seconds(1), 0, "the number of failures allowed must be positive"},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.Error);
		try
		{
			FailureLimiter limiter(c.Capacity, c.Window, c.Max);
			ADD_FAILURE() << "no error";
		}
		catch (const std::invalid_argument& error)
		{
			EXPECT_STREQ(error.what(), c.Error);
		}
	}
}

TEST(FailureLimiter, CountsFromManyThreads)
{
	constexpr int kThreads = 4, kRounds = 500;
	// The limit equals the 4 * 500 = 2000 failures of "shared", so a single lost count would leave
	// it unblocked.
	FailureLimiter limiter(16, seconds(60), kThreads * kRounds);
	std::vector<std::thread> threads;
	for (int t = 0; t < kThreads; ++t)
		threads.emplace_back(
		    [&limiter, t]
		    {
			    long retry = 0;
			    for (int i = 0; i < kRounds; ++i)
			    {
				    limiter.Failed("shared", t0);
				    // Each number is used once, for example 500 to 999 in thread 1, so these
				    // addresses keep pushing others out. "shared" survives: every thread touches
				    // it between two of its own, so at most four new addresses come in a row,
				    // against room for 16.
				    limiter.Failed("own" + std::to_string(t * kRounds + i), t0);
				    limiter.Blocked("shared", t0, retry);
			    }
		    });
	for (auto& thread : threads)
		thread.join();
	EXPECT_EQ(RetryAfter(limiter, "shared", t0), 60);
	EXPECT_EQ(limiter.Size(), 16u);
}

TEST(FailureLimiter, SourcesAreIPv4AddressesAndIPv6Slash64s)
{
	struct Case
	{
		const char* Remote;
		const char* Source;
	};
	// The part after the last colon is the port, even without brackets, so "dddd" still belongs to
	// the address. IPv4 written inside IPv6 counts as plain IPv4, other IPv6 peers share their
	// first four groups, and text that is no address is kept as it stands.
	const Case cases[] = {
	    {"127.0.0.7:4431", "127.0.0.7"},
	    {"::ffff:127.0.0.7:4431", "127.0.0.7"},
	    {"[::ffff:10.1.2.3]:80", "10.1.2.3"},
	    {"2001:db8:1:2:aaaa:bbbb:cccc:dddd:443", "2001:db8:1:2::/64"},
	    {"[2001:db8:1:2::1]:443", "2001:db8:1:2::/64"},
	    {"[::1]:443", "::/64"},
	    {"not an address:1", "not an address"},
	};
	for (const auto& c : cases)
		EXPECT_EQ(serverhub::FailureSource(c.Remote), c.Source) << c.Remote;
}
