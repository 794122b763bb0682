#pragma once
// Shared by the test suites: an environment variable set for a scope, and a bounded wait.

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>

// Sets (or unsets, with nullopt) an environment variable for its scope, then puts back what was
// there before.
class ScopedEnv
{
public:
	ScopedEnv(std::string name, std::optional<std::string> value) : mName(std::move(name))
	{
		if (const char* old = std::getenv(mName.c_str()))
			mOld = old;
		Apply(value);
	}
	// Null unsets.
	ScopedEnv(std::string name, const char* value)
	    : ScopedEnv(std::move(name), value != nullptr ? std::optional<std::string>(value) : std::nullopt)
	{
	}
	ScopedEnv(const ScopedEnv&) = delete;
	ScopedEnv& operator=(const ScopedEnv&) = delete;
	~ScopedEnv() { Apply(mOld); }

private:
	void Apply(const std::optional<std::string>& value) const
	{
		if (value)
			::setenv(mName.c_str(), value->c_str(), 1);
		else
			::unsetenv(mName.c_str());
	}

	std::string mName;
	std::optional<std::string> mOld;
};

// Polls pred every millisecond until it holds (true) or the timeout passes (false).
template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000))
{
	const auto deadline = std::chrono::steady_clock::now() + timeout;
	while (!pred())
	{
		if (std::chrono::steady_clock::now() >= deadline)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	return true;
}
