/*
 * Counts failures per source in a window that starts at the first one, and tells whether a source
 * has used up its allowance. FailureSource makes the key from a peer's address; Blocked and Failed
 * then look it up. Entries sit in a list, most recently used first, with an index of iterators
 * into it; both change together under mMutex. When the table is full, the entry unused for longest
 * makes room.
 */
#include "serverhub/FailureLimiter.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <stdexcept>

namespace serverhub
{
namespace
{
// The address of remote ("address:port", IPv6 with or without brackets), IPv4 when mapped; false
// when it is none.
bool PeerAddress(std::string_view remote, std::string_view& host, boost::asio::ip::address& address)
{
	// Cuts at the last colon, so "::1:5000" gives "::1". An IPv6 address without brackets must
	// therefore carry a port, or it loses its last group.
	host = remote.substr(0, remote.rfind(':'));
	if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
		host = host.substr(1, host.size() - 2);
	boost::system::error_code ec;
	address = boost::asio::ip::make_address(std::string(host), ec);
	if (ec)
		return false;
	if (address.is_v6() && address.to_v6().is_v4_mapped())
		address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
	return true;
}
} // namespace

// IPv6 is counted by its first 64 bits, since one host can often use many addresses within them:
// "[2001:db8::5]:443" gives "2001:db8::/64". Text that is no address becomes the key as it stands,
// without the part after the last colon.
std::string FailureSource(std::string_view remote)
{
	std::string_view host;
	boost::asio::ip::address address;
	if (!PeerAddress(remote, host, address))
		return std::string(host);
	if (address.is_v4())
		return address.to_string();
	auto bytes = address.to_v6().to_bytes();
	std::fill(bytes.begin() + 8, bytes.end(), 0);
	return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

bool IsLoopbackPeer(std::string_view remote)
{
	std::string_view host;
	boost::asio::ip::address address;
	return PeerAddress(remote, host, address) && address.is_loopback();
}

FailureLimiter::FailureLimiter(size_t capacity, std::chrono::seconds window, unsigned maxFailures)
    : mCapacity(capacity), mWindow(window), mMaxFailures(maxFailures)
{
	// Failed evicts the last entry when the table is full, and with no capacity there would be
	// none to evict.
	if (capacity == 0)
		throw std::invalid_argument("the failure table needs room for an address");
	CheckLimits(window, maxFailures);
}

void FailureLimiter::CheckLimits(std::chrono::seconds window, unsigned maxFailures)
{
	if (window.count() <= 0)
		throw std::invalid_argument("the failure window must be positive");
	if (maxFailures == 0)
		throw std::invalid_argument("the number of failures allowed must be positive");
}

void FailureLimiter::SetLimits(std::chrono::seconds window, unsigned maxFailures)
{
	// Checked before anything is stored, so a throw leaves the old limits. New ones also apply to
	// entries already in the table, whose window end is worked out on each call.
	CheckLimits(window, maxFailures);
	std::lock_guard<std::mutex> lock(mMutex);
	mWindow = window;
	mMaxFailures = maxFailures;
}

// Sets retryAfterSeconds only when it returns true; 12.3 seconds left gives 13.
bool FailureLimiter::Blocked(const std::string& addr, Clock::time_point now, long& retryAfterSeconds)
{
	std::lock_guard<std::mutex> lock(mMutex);
	const auto found = mIndex.find(addr);
	if (found == mIndex.end())
		return false;
	const Order::iterator entry = found->second;
	const Clock::time_point end = entry->WindowStart + mWindow;
	if (now >= end)
	{
		mOrder.erase(entry);
		mIndex.erase(found);
		return false;
	}
	// Splicing keeps the iterator in mIndex valid. A lookup alone counts as use, so a blocked
	// source that keeps trying moves away from eviction.
	mOrder.splice(mOrder.begin(), mOrder, entry);
	if (entry->Failures < mMaxFailures)
		return false;
	// Rounded up: a client that waits as told finds the window over.
	const auto left = std::chrono::ceil<std::chrono::seconds>(end - now);
	retryAfterSeconds = std::max<long>(1, static_cast<long>(left.count()));
	return true;
}

void FailureLimiter::Failed(const std::string& addr, Clock::time_point now)
{
	std::lock_guard<std::mutex> lock(mMutex);
	const auto found = mIndex.find(addr);
	if (found != mIndex.end())
	{
		const Order::iterator entry = found->second;
		mOrder.splice(mOrder.begin(), mOrder, entry);
		if (now >= entry->WindowStart + mWindow)
		{
			entry->WindowStart = now;
			entry->Failures = 0;
		}
		// Stops at the limit, so the count cannot overflow. Further failures do not move
		// WindowStart, so they do not lengthen the block.
		if (entry->Failures < mMaxFailures)
			++entry->Failures;
		return;
	}
	if (mOrder.size() >= mCapacity)
	{
		// The index entry goes first, because its key is read from the list node removed next.
		mIndex.erase(mOrder.back().Addr);
		mOrder.pop_back();
	}
	mOrder.push_front(Entry{addr, now, 1});
	mIndex.emplace(addr, mOrder.begin());
}

size_t FailureLimiter::Size() const
{
	std::lock_guard<std::mutex> lock(mMutex);
	return mOrder.size();
}
} // namespace serverhub
