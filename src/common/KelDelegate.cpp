#include "common/KelDelegate.h"

#include <tbb/parallel_for_each.h>
#include <tbb/task_arena.h>

// libtbb is not built with the race detector, which takes every hand-off between its threads
// for a race; under it the parallel flavour keeps its handlers on the calling thread.
#if defined(__SANITIZE_THREAD__)
#define KEL_DELEGATE_CALLER_ONLY 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KEL_DELEGATE_CALLER_ONLY 1
#endif
#endif

DelegateHandle BaseDelegateInterface::ref(uint64_t id)
{
	// One allocation for the record and its control block.
	return DelegateHandle(std::make_shared<DelegateHandleInfo>(id, this));
}

void delegate_detail::RunParallel(const std::vector<std::function<void()>>& calls)
{
	const auto runAll = [&]
	{ tbb::parallel_for_each(calls.begin(), calls.end(), [](const std::function<void()>& call) { call(); }); };
#ifdef KEL_DELEGATE_CALLER_ONLY
	tbb::task_arena callerOnly(1, 1);
	callerOnly.execute(runAll);
#else
	runAll();
#endif
}
