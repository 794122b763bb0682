/*
 * Small helpers for naming threads, splitting text, parsing decimal numbers and ignoring case.
 * They share no state; the case helpers go through LowerASCII, so bytes outside A to Z pass
 * unchanged, and the int parser builds on the long one.
 */
#include "common/KelUtils.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <pthread.h>

namespace
{
// Not std::tolower: the same answer in every locale.
char LowerASCII(char c)
{
	return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

void NameThread(pthread_t handle, const std::string& name)
{
	// Linux refuses an overlong name outright, so it is cut first.
	pthread_setname_np(handle, name.substr(0, kelutils::THREAD_NAME_MAX_LENGTH).c_str());
}
} // namespace

void kelutils::SetThreadName(std::thread& t, const std::string& name)
{
	// A thread that was joined, detached or never started has no handle to name.
	if (t.joinable())
		NameThread(t.native_handle(), name);
}

void kelutils::SetCurrentThreadName(const std::string& name)
{
	NameThread(pthread_self(), name);
}

std::vector<std::string> kelutils::Split(const std::string& phrase, const std::string& delimiter,
                                         bool bDeleteEmptyEntries)
{
	std::vector<std::string> pieces;
	if (phrase.empty())
		return pieces;
	if (delimiter.empty())
	{
		pieces.push_back(phrase);
		return pieces;
	}
	size_t start = 0;
	// The bound is inclusive so that a trailing delimiter yields a last empty piece: "a,b," gives
	// "a", "b" and, at start 4, "". Without a further delimiter, start passes the size and the
	// loop ends.
	while (start <= phrase.size())
	{
		size_t end = phrase.find(delimiter, start);
		if (end == std::string::npos)
			end = phrase.size();
		if (end > start || !bDeleteEmptyEntries)
			pieces.push_back(phrase.substr(start, end - start));
		start = end + delimiter.size();
	}
	return pieces;
}

bool kelutils::strToInt2(const std::string& str, long& outInt)
{
	const char* begin = str.c_str();
	char* end = nullptr;
	errno = 0;
	const long value = std::strtol(begin, &end, 10);
	// Parsing must reach the terminator: "12a" stops at 'a' and fails, leaving outInt untouched.
	if (*end != '\0')
		return false;
	outInt = value;
	return true;
}

bool kelutils::strToInt2(const std::string& str, int& outInt)
{
	long value = 0;
	if (!strToInt2(str, value))
		return false;
	outInt = static_cast<int>(value);
	return true;
}

bool kelutils::EqualsNoCase(std::string_view a, std::string_view b)
{
	return a.size() == b.size() &&
	       std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return LowerASCII(x) == LowerASCII(y); });
}

std::string kelutils::LowerCase(std::string_view text)
{
	std::string lower(text);
	std::transform(lower.begin(), lower.end(), lower.begin(), LowerASCII);
	return lower;
}
