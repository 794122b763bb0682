/*
 * Builds handles that tie an id to the delegate that issued it, and runs lists of calls through
 * TBB, in no fixed order.
 */
#include "common/KelDelegate.h"

#include "common/TbbWork.h"

#include <tbb/parallel_for_each.h>

DelegateHandle BaseDelegateInterface::ref(uint64_t id)
{
	// One allocation for the record and its control block.
	return DelegateHandle(std::make_shared<DelegateHandleInfo>(id, this));
}

void delegate_detail::RunParallel(const std::vector<std::function<void()>>& calls)
{
	kelutils::RunTbbWork(
	    [&] { tbb::parallel_for_each(calls.begin(), calls.end(), [](const std::function<void()>& call) { call(); }); });
}
