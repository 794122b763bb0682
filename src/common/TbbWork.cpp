/*
 * Runs the work on the calling thread; under thread sanitizer in a one-slot TBB arena, so no
 * workers join.
 */
#include "common/TbbWork.h"

#include <tbb/task_arena.h>

#if defined(__SANITIZE_THREAD__)
#define KEL_TBB_CALLER_ONLY 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KEL_TBB_CALLER_ONLY 1
#endif
#endif

void kelutils::RunTbbWork(const std::function<void()>& work)
{
#ifdef KEL_TBB_CALLER_ONLY
	tbb::task_arena callerOnly(1, 1);
	callerOnly.execute(work);
#else
	work();
#endif
}
