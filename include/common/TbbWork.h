#pragma once
// Runs work that uses oneTBB's parallel algorithms. libtbb is not built with the race detector,
// which takes every hand-off between its threads for a race: under it the work stays on the
// calling thread (a caller-only arena), elsewhere it runs in the default arena.

#include <functional>

namespace kelutils
{
void RunTbbWork(const std::function<void()>& work);
} // namespace kelutils
