#pragma once
// GET /status: one self-contained page that polls /status.json and shows the linked nodes, their
// subnodes, clients, request rates and the recent errors. Everything on it that peers name is
// inserted as text, never as markup, and the page's Content-Security-Policy allows only its own
// inline script and style (by their digests) and requests to the hub itself.

#include <json/json.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

namespace serverhub
{
// The page, the same text for every request.
const std::string& StatusPage();
// Its Content-Security-Policy header value.
const std::string& StatusPagePolicy();

// The last errors of forwarding, newest last, for the page; texts are the hub's own, with the
// request's path (its query dropped) and node names from peers.
class RecentErrors
{
public:
	static constexpr size_t Capacity = 20;

	void Add(std::string text);
	// [{"time": "2026-12-13T13:40:00Z", "text": "..."}, ...]
	Json::Value ToJson() const;

private:
	mutable std::mutex mMutex;
	std::deque<std::pair<std::chrono::system_clock::time_point, std::string>> mErrors;
};

// A request's target as an error may show it: the path without its query or fragment, at most 256
// bytes.
std::string PathForDisplay(std::string_view target);

} // namespace serverhub
