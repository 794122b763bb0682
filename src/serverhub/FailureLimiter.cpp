#include "serverhub/FailureLimiter.h"

#include <algorithm>
#include <stdexcept>

namespace serverhub
{
FailureLimiter::FailureLimiter(size_t capacity, std::chrono::seconds window, unsigned maxFailures)
    : m_Capacity(capacity), m_Window(window), m_MaxFailures(maxFailures)
{
	if (capacity == 0)
		throw std::invalid_argument("the failure table needs room for an address");
	if (window.count() <= 0)
		throw std::invalid_argument("the failure window must be positive");
	if (maxFailures == 0)
		throw std::invalid_argument("the number of failures allowed must be positive");
}

bool FailureLimiter::Blocked(const std::string& addr, Clock::time_point now, long& retryAfterSeconds)
{
	std::lock_guard<std::mutex> lock(m_Mutex);
	const auto found = m_Index.find(addr);
	if (found == m_Index.end())
		return false;
	const Order::iterator entry = found->second;
	const Clock::time_point end = entry->WindowStart + m_Window;
	if (now >= end)
	{
		m_Order.erase(entry);
		m_Index.erase(found);
		return false;
	}
	m_Order.splice(m_Order.begin(), m_Order, entry);
	if (entry->Failures < m_MaxFailures)
		return false;
	// Rounded up: a client that waits as told finds the window over.
	const auto left = std::chrono::ceil<std::chrono::seconds>(end - now);
	retryAfterSeconds = std::max<long>(1, static_cast<long>(left.count()));
	return true;
}

void FailureLimiter::Failed(const std::string& addr, Clock::time_point now)
{
	std::lock_guard<std::mutex> lock(m_Mutex);
	const auto found = m_Index.find(addr);
	if (found != m_Index.end())
	{
		const Order::iterator entry = found->second;
		m_Order.splice(m_Order.begin(), m_Order, entry);
		if (now >= entry->WindowStart + m_Window)
		{
			entry->WindowStart = now;
			entry->Failures = 0;
		}
		if (entry->Failures < m_MaxFailures)
			++entry->Failures;
		return;
	}
	if (m_Order.size() >= m_Capacity)
	{
		m_Index.erase(m_Order.back().Addr);
		m_Order.pop_back();
	}
	m_Order.push_front(Entry{addr, now, 1});
	m_Index.emplace(addr, m_Order.begin());
}

size_t FailureLimiter::Size() const
{
	std::lock_guard<std::mutex> lock(m_Mutex);
	return m_Order.size();
}
} // namespace serverhub
