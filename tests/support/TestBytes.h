#pragma once
// Bodies and messages of arbitrary bytes for tests, the same on every run.

#include <cstddef>
#include <random>
#include <string>

namespace testsupport
{
// n bytes: every byte value first (0 to 255), then random ones seeded by n, so that nothing of any
// length passes for text.
inline std::string EveryByteThenRandom(size_t n)
{
	std::string bytes(n, '\0');
	std::mt19937 random(static_cast<unsigned>(n));
	for (size_t i = 0; i < n; ++i)
		bytes[i] = static_cast<char>(i < 256 ? i : random() & 0xff);
	return bytes;
}
} // namespace testsupport
