/*
 * Runs timed tasks, either in the thread that calls ProcessTasks or, for asynchronous ones, in a
 * worker thread per task. New tasks wait in a locked list until ProcessList merges them into the
 * active list, where RunHandler starts those that are due. The active lists have no lock, so
 * processing a list and CleanupAllTasks must not overlap on different threads. Status leads from
 * Enabled over Finished to ToRemove, and only then does a task leave its list. Asynchronous tasks
 * mark themselves completed and are collected by ReapAsyncTasks. A handler's lock is always taken
 * before a list's lock when both are needed.
 */
#include "TTaskMan.h"

#include "Signals.h"

#include "common/KelUtils.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <vector>

namespace rtfwk_sdl2
{
namespace
{
using Clock = TTimedTaskHandler::Clock;

Clock::time_point DueTime(Clock::time_point last, uint32_t interval)
{
	// With the last run set to the earliest time point, the sum still lies far in the past, so
	// such a task is due at once.
	return last + std::chrono::milliseconds(interval);
}

void LogRunFailure(const std::string& name) noexcept
{
	KEL_LOG(LogTasks, logs::Error, "ExecuteConditional unhandled exception...%s", name.c_str());
}
} // namespace

// ---- TTimedTaskHandler ----

TTimedTaskHandler::TTimedTaskHandler(uint32_t ExecutionInterval, TTaskType taskType, void* hUserData,
                                     const std::string& TaskName)
    : Interval(ExecutionInterval), ExecutionsLimit(1), mTaskName(TaskName), LastExecuted(Clock::now()),
      ExecutionCounter(0), TaskType(taskType), Status(Enabled), UserData(hUserData), bRealTime(false),
      bRegistered(false)
{
}

TTimedTaskHandler::~TTimedTaskHandler() = default;

void* TTimedTaskHandler::GetRelatedObject() const
{
	return GetUserData();
}

void TTimedTaskHandler::Remove()
{
	// Only marks the task. The list entry goes in the next pass, and a worker stops at its next
	// check.
	ScopedLock lock(this);
	Status = ToRemove;
}

bool TTimedTaskHandler::IsValid() const
{
	ScopedLock lock(this);
	return Status < ToRemove;
}

bool TTimedTaskHandler::IsEnabled() const
{
	ScopedLock lock(this);
	return Status == Enabled;
}

void TTimedTaskHandler::Disable()
{
	ScopedLock lock(this);
	// Relies on the order of the status values: Finished and ToRemove come last, and a task that
	// got that far keeps its state.
	if (Status < Finished)
		Status = Disabled;
}

void TTimedTaskHandler::Enable()
{
	ScopedLock lock(this);
	if (Status >= Finished)
		return;
	// Restarts the interval, so time spent disabled does not count: a 1000 ms task is next due
	// 1000 ms after this call.
	LastExecuted = Clock::now();
	Status = Enabled;
}

void TTimedTaskHandler::EnableAndExecuteImmediate()
{
	ScopedLock lock(this);
	if (Status >= Finished)
		return;
	// Nothing runs inside this call. The task merely counts as overdue, so the next pass picks it
	// up.
	LastExecuted = Clock::time_point::min();
	Status = Enabled;
}

void TTimedTaskHandler::Reset()
{
	ScopedLock lock(this);
	ExecutionCounter = 0;
	LastExecuted = Clock::now();
	// The way to reuse a finished task, which Enable refuses. Disabled tasks and those marked for
	// removal keep their status.
	if (Status == Finished)
		Status = Enabled;
}

uint32_t TTimedTaskHandler::GetTimeRemainigToExecute() const
{
	ScopedLock lock(this);
	const Clock::time_point now = Clock::now();
	const Clock::time_point due = DueTime(LastExecuted, Interval);
	// Compared before subtracting: the earliest time point minus now does not fit.
	if (due <= now)
		return 0;
	const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count();
	// The count is in whole milliseconds, rounded down, and capped so that a larger value cannot
	// wrap around in 32 bits.
	return static_cast<uint32_t>(std::min<long long>(left, std::numeric_limits<uint32_t>::max()));
}

uint64_t TTimedTaskHandler::GetExecutionCount() const
{
	ScopedLock lock(this);
	return ExecutionCounter;
}

ETImedTaskStatus TTimedTaskHandler::GetStatus() const
{
	ScopedLock lock(this);
	return Status;
}

void* TTimedTaskHandler::GetUserData() const
{
	ScopedLock lock(this);
	return UserData;
}

void TTimedTaskHandler::SetUserData(void* data)
{
	ScopedLock lock(this);
	UserData = data;
}

void TTimedTaskHandler::SetRealTime(bool realTime)
{
	ScopedLock lock(this);
	bRealTime = realTime;
}

// ---- TtthLambda ----

TtthLambda::TtthLambda(const std::function<void()>& lambda, uint32_t interval, TTaskType taskType, std::string TaskName)
    : TTimedTaskHandler(interval, taskType, nullptr, TaskName), mLambda(lambda)
{
}

void TtthLambda::execute(const std::shared_ptr<TTimedTaskHandler>&, void*)
{
	if (mLambda)
		mLambda();
}

// ---- TAsyncTimedTaskHandler ----

TAsyncTimedTaskHandler::TAsyncTimedTaskHandler(const std::function<void()>& lambda, uint32_t interval,
                                               TTaskType taskType, std::string TaskName, bool autoStart)
    : TtthLambda(lambda, interval, taskType, std::move(TaskName)), bAutoStart(autoStart)
{
}

TAsyncTimedTaskHandler::~TAsyncTimedTaskHandler()
{
	// No worker was ever started, so there is nothing to wait for.
	if (!WorkerThread.joinable())
		return;
	// A run dropped the last reference: joining would be a self-join, and the worker leaves
	// without touching the handler once it sees the flag. A crashed worker never returns.
	if (WorkerThread.get_id() == std::this_thread::get_id() || IsCrashedThread(WorkerThread.native_handle()))
	{
		*mWorkerDetached = true;
		WorkerThread.detach();
		return;
	}
	// Wakes the worker out of its timed wait, so the join need not last up to a full interval. A
	// run in progress is still waited for.
	mDeleteSemaphore.Release();
	WorkerThread.join();
}

void TAsyncTimedTaskHandler::execute(const std::shared_ptr<TTimedTaskHandler>& task, void* hUserData)
{
	// Released also when the run throws. Saturates at 1: nobody has to take it.
	struct ReleaseOnExit
	{
		Semaphore& Completed;
		~ReleaseOnExit() { Completed.Release(); }
	} release{mCompletedSemaphore};
	TtthLambda::execute(task, hUserData);
}

void TAsyncTimedTaskHandler::start()
{
	ScopedLock lock(this);
	// A worker that has ended stays joinable until it is joined, so a second call does not start
	// another one.
	if (WorkerThread.joinable())
		return;
	// The worker gets a weak pointer, so it does not keep its own handler alive. The shared flag
	// tells a handler never owned by a shared_ptr from one whose last reference is gone; both look
	// expired.
	std::weak_ptr<TTimedTaskHandler> owner = weak_from_this();
	const bool shared = !owner.expired();
	WorkerThread = std::thread(&TAsyncTimedTaskHandler::execThread, this, std::move(owner), shared, mWorkerDetached);
}

bool TAsyncTimedTaskHandler::mayRun() const
{
	ScopedLock lock(this);
	// The worker ends as soon as this is false, so disabling an asynchronous task stops it for
	// good and does not pause it.
	return Status < ToRemove && bRegistered && Status == Enabled;
}

void TAsyncTimedTaskHandler::execThread(std::weak_ptr<TTimedTaskHandler> owner, bool shared,
                                        std::shared_ptr<std::atomic<bool>> detached)
{
	kelutils::SetCurrentThreadName(mTaskName);
	// At least 1 ms, so that an interval of 0 cannot take a whole core.
	const auto wait = std::chrono::milliseconds(std::max<uint32_t>(Interval, 1));
	while (mayRun())
	{
		// The semaphore is released only to end the worker, so getting it means stop, while a
		// timeout means that the interval has passed.
		if (mDeleteSemaphore.TryAcquireFor(wait))
			break;
		// Removed, disabled or unregistered during the wait: no further run.
		if (!mayRun())
			break;
		// Holds the handler for the length of the run, so that it cannot be destroyed by another
		// thread in the middle of it.
		std::shared_ptr<TTimedTaskHandler> keep = owner.lock();
		// The last reference went on another thread, whose destructor is about to join this one.
		if (shared && !keep)
			break;
		try
		{
			// Runs without the handler lock, so other threads can still query or remove the task
			// meanwhile.
			execute(nullptr, nullptr);
		}
		catch (...)
		{
			LogRunFailure(mTaskName);
		}
		{
			ScopedLock lock(this);
			if (TaskType != ENDLESS)
			{
				++ExecutionCounter;
				if (Status == Enabled)
					Status = Finished;
			}
		}
		// May drop the last reference and destroy the handler right here. The flag is therefore a
		// shared copy passed to the thread: if it is set, no member may be touched any more.
		keep.reset();
		if (*detached)
			return;
	}
	{
		ScopedLock lock(this);
		Status = ToRemove;
	}
	// Set last, because ReapAsyncTasks drops the handler once it sees this, and its destructor may
	// then join this thread.
	bCompleted = true;
}

// ---- TTaskMan ----

TTaskMan::~TTaskMan()
{
	CleanupAllTasks();
}

const char* TTaskMan::getTaskType(TimedTaskType type)
{
	switch (type)
	{
		case TASK_NORMAL:
			return "normal";
		case TASK_DRAW:
			return "draw";
		case TASK_THREAD_SAFE:
			return "thread safe";
		default:
			return "";
	}
}

std::string TTaskMan::getHandlerDescription(const std::shared_ptr<TTimedTaskHandler>& handler)
{
	if (!handler)
		return {};
	// Callers such as RunHandler already hold this lock, so it has to be recursive.
	ScopedLock lock(*handler);
	std::string text = std::to_string(handler->Interval) + "ms, execute ";
	switch (handler->TaskType)
	{
		case TTimedTaskHandler::EXECUTE_ONCE:
			text += " once";
			break;
		case TTimedTaskHandler::EXECUTE_COUNT:
			text += std::to_string(handler->ExecutionCounter) + " times";
			break;
		case TTimedTaskHandler::EXECUTE_COUNT_NO_REMOVE:
			text += std::to_string(handler->ExecutionCounter) + " times without removing it";
			break;
		case TTimedTaskHandler::ENDLESS:
			text += "forever";
			break;
	}
	return text;
}

std::shared_ptr<TTimedTaskHandler> TTaskMan::AddTimedTaskInternal(const std::shared_ptr<TTimedTaskHandler>& pTimedTask,
                                                                  TimedTaskType type)
{
	// TASK_ANY stands for all lists when processing, so it is no place to put a task.
	if (!pTimedTask || type == TASK_ANY)
		return nullptr;
	const bool knownList = type >= 0 && static_cast<size_t>(type) < NumTaskLists;

	ScopedLock lock(*pTimedTask);
	// Registering twice is harmless: the task stays where it is and is returned again.
	if (pTimedTask->bRegistered)
		return pTimedTask;

	if (auto async = std::dynamic_pointer_cast<TAsyncTimedTaskHandler>(pTimedTask))
	{
		{
			ScopedLock listLock(AsyncTaskList);
			AsyncTaskList->insert(async);
			// Must be set before start(), because the worker leaves at once if mayRun() finds the
			// task unregistered.
			pTimedTask->bRegistered = true;
		}
		if (async->shouldAutoStart())
			async->start();
		KEL_LOG(LogTasks, logs::Debug, "Registered async task '%s': %s", pTimedTask->mTaskName.c_str(),
		        getHandlerDescription(pTimedTask).c_str());
		return pTimedTask;
	}

	// Checked only now, since asynchronous tasks have a list of their own and do not use the type.
	if (!knownList)
		return nullptr;
	{
		auto& toAdd = ToAddTaskList[type];
		ScopedLock listLock(toAdd);
		// Goes to the waiting list and not the active one, so a running task can register others
		// while the active list is being walked.
		toAdd->insert(pTimedTask);
		pTimedTask->bRegistered = true;
	}
	KEL_LOG(LogTasks, logs::Debug, "Registered %s task '%s': %s", getTaskType(type), pTimedTask->mTaskName.c_str(),
	        getHandlerDescription(pTimedTask).c_str());
	return pTimedTask;
}

std::shared_ptr<TtthLambda> TTaskMan::Delay(const std::function<void()>& callback, uint32_t delayMs,
                                            const std::string& taskNme, TimedTaskType type)
{
	// With delayMs 500 the callback runs once, in the first pass at least 500 ms from now. Without
	// passes for this type it does not run.
	auto handler = std::make_shared<TtthLambda>(callback, delayMs, TTimedTaskHandler::EXECUTE_ONCE, taskNme);
	AddTimedTaskInternal(handler, type);
	return handler;
}

void TTaskMan::ProcessTasks(TimedTaskType type)
{
	if (type == TASK_ANY)
	{
		for (size_t i = 0; i < NumTaskLists; ++i)
			ProcessList(i);
		return;
	}
	if (type >= 0 && static_cast<size_t>(type) < NumTaskLists)
		ProcessList(type);
}

void TTaskMan::ProcessList(size_t index)
{
	// Ended workers are collected only in passes over this list, so their handlers stay registered
	// until one takes place.
	if (index == TASK_THREAD_SAFE)
		ReapAsyncTasks();

	HandlerSet added;
	{
		ScopedLock lock(ToAddTaskList[index]);
		// The swap keeps the lock short. Tasks added after it wait for the next pass.
		added.swap(&ToAddTaskList[index]);
	}
	HandlerSet& list = TaskList[index];
	list.insert(added.begin(), added.end());

	// One time for the whole pass, so a slow task does not make later ones due within the same
	// pass.
	const Clock::time_point now = Clock::now();
	// A run may unregister everything (CleanupAllTasks): walk a copy, and skip what left the list.
	const std::vector<std::shared_ptr<TTimedTaskHandler>> handlers(list.begin(), list.end());
	for (const auto& handler : handlers)
	{
		if (list.count(handler) != 0)
			RunHandler(index, handler, now);
	}
}

void TTaskMan::RunHandler(size_t index, const std::shared_ptr<TTimedTaskHandler>& handler, Clock::time_point now)
{
	TTimedTaskHandler& h = *handler;
	// Held during the run as well: other threads calling this handler's methods wait until the
	// task returns.
	ScopedLock lock(h);
	const bool schedulable =
	    h.Status == Enabled && (h.TaskType == TTimedTaskHandler::ENDLESS || h.ExecutionCounter < h.ExecutionsLimit);
	const Clock::time_point due = DueTime(h.LastExecuted, h.Interval);
	if (schedulable && due <= now)
	{
		// Catching up from "run immediately" would mean a run in every pass for ages.
		const bool catchUp = h.bRealTime && h.LastExecuted != Clock::time_point::min();
		// Example with interval 100, last run at 0 and now 350: a real-time task continues from
		// 100 and makes up the missed runs in later passes, while a normal one continues from 350
		// and is next due at 450.
		h.LastExecuted = catchUp ? due : now;

		const auto started = std::chrono::steady_clock::now();
		try
		{
			KEL_LOG(LogTasks, logs::VeryVerbose, "Executing %s task '%s': %s",
			        getTaskType(static_cast<TimedTaskType>(index)), h.mTaskName.c_str(),
			        getHandlerDescription(handler).c_str());
			h.execute(handler, h.UserData);
		}
		catch (...)
		{
			LogRunFailure(h.mTaskName);
		}
		const auto elapsed =
		    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
		if (elapsed > SlowTaskMs)
			KEL_LOG(LogTasks, logs::Warning, "TTaskMan:: task %s took very long! (%u ms)", h.mTaskName.c_str(),
			        static_cast<unsigned>(elapsed));
		++h.ExecutionCounter;
		if (h.TaskType != TTimedTaskHandler::ENDLESS && h.Status == Enabled)
			h.Status = Finished;
	}
	// The no-remove type stays in the list as Finished, so that Reset can start it again.
	if (h.Status == Finished && h.TaskType != TTimedTaskHandler::EXECUTE_COUNT_NO_REMOVE)
		h.Status = ToRemove;
	// Also true if the task called Remove on itself. The caller's copied vector still holds the
	// handler, so erasing does not destroy it while it is locked.
	if (h.Status == ToRemove)
		TaskList[index].erase(handler);
}

void TTaskMan::ReapAsyncTasks()
{
	// Dropped after the list lock is released: the last reference joins the ended worker.
	AsyncHandlerSet ended;
	ScopedLock lock(AsyncTaskList);
	for (auto it = AsyncTaskList->begin(); it != AsyncTaskList->end();)
	{
		if (!(*it)->completed())
		{
			++it;
			continue;
		}
		KEL_LOG(LogTasks, logs::Verbose, "Removing task: %s", (*it)->mTaskName.c_str());
		// Moved over before it is erased, so the erase never drops the last reference while the
		// list is locked.
		ended.insert(*it);
		it = AsyncTaskList->erase(it);
	}
	lock.Release();
}

void TTaskMan::CleanupAllTasks()
{
	for (HandlerSet& list : TaskList)
	{
		for (const auto& handler : list)
		{
			ScopedLock lock(*handler);
			// Lets the same handler be registered again later, since registration skips those
			// still flagged.
			handler->bRegistered = false;
		}
		list.clear();
	}

	// Taken out first and unflagged after the list lock is released: registration locks the
	// handler before the list, so the reverse order here could deadlock.
	AsyncHandlerSet dropped;
	{
		ScopedLock lock(AsyncTaskList);
		dropped.swap(&AsyncTaskList);
	}
	for (const auto& handler : dropped)
	{
		{
			ScopedLock handlerLock(*handler);
			// A worker busy with a run sees this at its next mayRun check and stops there.
			handler->bRegistered = false;
		}
		// Ends the wait now instead of after up to one interval.
		handler->mDeleteSemaphore.Release();
	}
}
} // namespace rtfwk_sdl2
