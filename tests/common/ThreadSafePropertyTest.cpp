/*
 * Exercises the lock wrappers, their scope guards and the property type that pairs a value with a
 * mutex. Tests tend to ask two separate questions: IsLocked reads the wrapper's own mark for the
 * calling thread, while LockableByOtherThread tries the raw mutex from a second thread. The
 * answers can differ, as with a recursive mutex, shared holders or SoftLock, so neither check
 * replaces the other. Tests of blocking start the waiting call on another thread, see that its
 * future stays pending, free the lock and then collect the result.
 */
#include "common/ThreadSafeProperty.h"
#include "Deadline.h"

#include <gtest/gtest.h>

#include "Sanitized.h"
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>

using namespace std::chrono_literals;

namespace
{
// Whether another thread could take the mutex right now.
template <class M>
bool LockableByOtherThread(M& mutex)
{
	// The probe needs a thread of its own: try_lock on a std::mutex that the calling thread
	// already owns is undefined. A deferred launch would run the lambda inside get() on the
	// caller, hence std::launch::async.
	return std::async(std::launch::async,
	                  [&]
	                  {
		                  if (!mutex.try_lock())
			                  return false;
		                  mutex.unlock();
		                  return true;
	                  })
	    .get();
}

// A future that stays pending proves the other thread is blocked (never a false pass).
template <class F>
bool StillPendingAfter(std::future<F>& f, std::chrono::milliseconds d)
{
	// A deferred future would answer deferred instead of timeout, so callers must launch theirs
	// with std::launch::async.
	return f.wait_for(d) == std::future_status::timeout;
}
} // namespace

TEST(LockableTest, LockMarksOwnerAndUnlockClearsIt)
{
	Lockable<std::mutex> obj;
	EXPECT_FALSE(obj.IsLocked());
	obj.Lock();
	EXPECT_TRUE(obj.IsLocked());
	EXPECT_FALSE(std::async(std::launch::async, [&] { return obj.IsLocked(); }).get())
	    << "IsLocked answers for the calling thread only";
	obj.Unlock();
	EXPECT_FALSE(obj.IsLocked());
	// The mark alone could be cleared with the mutex still held, so the raw mutex is probed as
	// well.
	EXPECT_TRUE(LockableByOtherThread(obj.native()));
}

TEST(LockableTest, CheckedLockAndUnlockOnlyActWhenNeeded)
{
	Lockable<std::mutex> obj;
	// Nothing is held yet, so the mutex must stay untouched: unlocking a std::mutex that the
	// thread does not own is undefined.
	EXPECT_FALSE(obj.UnlockChecked());
	EXPECT_TRUE(obj.LockChecked());
	EXPECT_FALSE(obj.LockChecked()) << "a second checked lock must not self-deadlock";
	EXPECT_TRUE(obj.UnlockChecked());
	EXPECT_FALSE(obj.UnlockChecked());
	EXPECT_TRUE(LockableByOtherThread(obj.native()));
}

TEST(LockableTest, InnerUnlockOfRecursiveMutexClearsTheSingleMark)
{
	Lockable<std::recursive_mutex> obj;
	obj.Lock();
	obj.Lock();
	obj.Unlock();
	EXPECT_FALSE(obj.IsLocked()) << "the mark is one value, not a count";
	EXPECT_FALSE(LockableByOtherThread(obj.native())) << "the mutex is still held once";
	// The mark is already gone, so the second of the two levels is dropped on the raw mutex; it
	// must not be destroyed while held.
	obj.native().unlock();
}

TEST(LockableTest, SharedHoldersNeverSetTheMark)
{
	SharedLockable obj;
	obj.LockShared();
	EXPECT_FALSE(obj.IsLocked());
	// A second reader gets in while the exclusive probe below fails, which together show that the
	// hold is a shared one.
	EXPECT_TRUE(std::async(std::launch::async,
	                       [&]
	                       {
		                       if (!obj.native().try_lock_shared())
			                       return false;
		                       obj.native().unlock_shared();
		                       return true;
	                       })
	                .get());
	EXPECT_FALSE(LockableByOtherThread(obj.native()));
	obj.UnlockShared();
}

TEST(ScopedLockTest, HoldsForItsScopeAndReleasesOnce)
{
	Lockable<std::mutex> obj;
	{
		ScopedLock lock(obj);
		EXPECT_FALSE(lock.Expired());
		EXPECT_TRUE(obj.IsLocked());
		EXPECT_FALSE(LockableByOtherThread(obj.native()));
		lock.Release();
		EXPECT_TRUE(lock.Expired());
		EXPECT_TRUE(LockableByOtherThread(obj.native()));
		// Somebody else's lock must survive the second Release and the destructor.
		obj.Lock();
		lock.Release();
	}
	EXPECT_TRUE(obj.IsLocked());
	obj.Unlock();
}

TEST(ScopedLockTest, NullGuardsHoldNothing)
{
	const ILockable* none = nullptr;
	ScopedLock a(none);
	CheckedScopedLock b(none);
	InverseScopedLock c(none);
	SharedScopedLock d(static_cast<const Lockable<std::shared_mutex>*>(nullptr));
	ScopedLock e;
	EXPECT_TRUE(a.Expired() && b.Expired() && c.Expired() && d.Expired() && e.Expired());
	a.Release();
	b.Release();
	c.Release();
	d.Release();
}

TEST(CheckedScopedLockTest, NestedOnPlainMutexLocksOnce)
{
	Lockable<std::mutex> obj;
	{
		CheckedScopedLock outer(obj);
		EXPECT_FALSE(outer.Expired());
		{
			// The outer guard's mark belongs to this thread, so the inner one takes nothing and
			// stays expired.
			CheckedScopedLock inner(obj);
			EXPECT_TRUE(inner.Expired());
		}
		EXPECT_TRUE(obj.IsLocked()) << "the inner guard must not unlock what it did not lock";
		EXPECT_FALSE(LockableByOtherThread(obj.native()));
	}
	EXPECT_FALSE(obj.IsLocked());
	EXPECT_TRUE(LockableByOtherThread(obj.native()));
}

TEST(InverseScopedLockTest, OnAnUnheldObjectDoesNothing)
{
	Lockable<std::mutex> obj;
	{
		// An inverse guard unlocks for its scope and locks again at the end. With nothing to
		// unlock it must stay empty, or its destructor would leave behind a lock that nobody
		// releases.
		InverseScopedLock inverse(obj);
		EXPECT_TRUE(inverse.Expired());
	}
	EXPECT_FALSE(obj.IsLocked());
	EXPECT_TRUE(LockableByOtherThread(obj.native())) << "release must not lock";
}

TEST(InverseScopedLockTest, LetsAnotherThreadInForTheScope)
{
	Lockable<std::mutex> obj;
	ScopedLock held(obj);
	{
		InverseScopedLock inverse(obj);
		EXPECT_FALSE(inverse.Expired());
		auto other = std::async(std::launch::async,
		                        [&]
		                        {
			                        ScopedLock lock(obj);
			                        // The return value is computed before the guard's destructor
			                        // runs, so this reads the mark while the lock is held.
			                        return obj.IsLocked();
		                        });
		ASSERT_EQ(other.wait_for(10s), std::future_status::ready);
		EXPECT_TRUE(other.get());
	}
	// The inverse guard has locked again by now, so the outer guard still has a lock to release at
	// the end of the test.
	EXPECT_TRUE(obj.IsLocked());
	EXPECT_FALSE(LockableByOtherThread(obj.native()));
}

TEST(SharedScopedLockTest, TakesNothingWhenHeldExclusively)
{
	Lockable<std::shared_mutex> obj;
	ScopedLock exclusive(obj);
	SharedScopedLock shared(obj);
	EXPECT_TRUE(shared.Expired());
}

TEST(SharedScopedLockTest, SharesWithReadersAndExcludesWriters)
{
	Lockable<std::shared_mutex> obj;
	SharedScopedLock shared(obj);
	EXPECT_FALSE(shared.Expired());
	EXPECT_FALSE(obj.IsLocked());
	SharedScopedLock second(obj);
	EXPECT_FALSE(second.Expired());
	EXPECT_FALSE(LockableByOtherThread(obj.native()));
	shared.Release();
	second.Release();
	EXPECT_TRUE(LockableByOtherThread(obj.native()));
}

namespace
{
// The hook is a plain function without arguments, so its count has to live outside the test, which
// resets it before use.
std::atomic<int> gDestroyedWhileLocked{0};
void CountDestroyedWhileLocked()
{
	++gDestroyedWhileLocked;
}
} // namespace

TEST(LockableTest, DestroyedWhileMarkedReportsOnceAndCompletes)
{
	gDestroyedWhileLocked = 0;
	lockdiag::SetDestroyedWhileLockedHook(&CountDestroyedWhileLocked);
	{
		Lockable<std::mutex> quiet;
		quiet.Lock();
		quiet.Unlock();
	}
	EXPECT_EQ(gDestroyedWhileLocked, 0);
	{
		// Only the mark is set: destroying a held std::mutex would be undefined.
		ThreadSafeProperty<int> marked;
		marked.SoftLock();
	}
	EXPECT_EQ(gDestroyedWhileLocked, 1);
	// The hook stays set beyond this test unless it is removed here.
	lockdiag::SetDestroyedWhileLockedHook(nullptr);
}

TEST(ThreadSafePropertyTest, WholeValueCopiesAndAssignments)
{
	ThreadSafeProperty<std::string> a("alpha");
	ThreadSafeProperty<std::string> b(a);
	EXPECT_EQ(b.getCopy(), "alpha");
	b = std::string("beta");
	a = b;
	EXPECT_EQ(static_cast<std::string>(a), "beta");
	a = a;
	EXPECT_EQ(a.getCopy(), "beta") << "self-assignment must neither deadlock nor change the value";
	std::string out;
	a.copyInto(out);
	EXPECT_EQ(out, "beta");
	// A null destination is accepted and must not leave the property marked as locked.
	a.copyInto(nullptr);
	EXPECT_FALSE(a.IsLocked());
	EXPECT_FALSE(b.IsLocked());
}

TEST(ThreadSafePropertyTest, ElementAccessIsUnlockedAndBracketedByTheCaller)
{
	// Operator -> and the overloaded unary & reach the value without locking. The latter yields
	// the map itself and not a pointer, so (&table)[2] is the map's own operator[].
	ThreadSafeProperty<std::map<int, int>, std::recursive_mutex> table;
	{
		ScopedLock lock(table);
		table->emplace(1, 10);
		(&table)[2] = 20;
		EXPECT_EQ(table.getCopy().size(), 2u) << "recursive: a copy inside the section works";
	}
	EXPECT_EQ(table->at(2), 20);
}

TEST(ThreadSafePropertyTest, GetCopyWaitsForSharedHolders)
{
	ThreadSafeProperty<std::map<int, int>, std::shared_mutex> table(std::map<int, int>{{1, 1}});
	table.native().lock_shared();
	auto copy = std::async(std::launch::async, [&] { return table.getCopy(); });
	// getCopy takes the lock exclusively: a shared lock would be granted next to the one held here
	// and the copy would be ready.
	EXPECT_TRUE(StillPendingAfter(copy, 50ms));
	// Changing the map under a shared hold is fine here because the only other thread is waiting
	// for the lock. The copy must then have 2 elements, 1 from the start and 1 added now, which
	// proves it was made after the wait.
	table->emplace(2, 2);
	table.native().unlock_shared();
	ASSERT_EQ(copy.wait_for(10s), std::future_status::ready);
	EXPECT_EQ(copy.get().size(), 2u);
}

TEST(ThreadSafePropertyTest, GetCopyReleasesTheLockWhenCopyingThrows)
{
	// Can be default constructed, so the property can be built, but throws as soon as getCopy
	// copies it.
	struct Bomb
	{
		Bomb() = default;
		Bomb(const Bomb&) { throw std::runtime_error("copy failed"); }
		Bomb& operator=(const Bomb&) = default;
	};
	ThreadSafeProperty<Bomb> prop;
	EXPECT_THROW(prop.getCopy(), std::runtime_error);
	EXPECT_FALSE(prop.IsLocked());
	EXPECT_TRUE(LockableByOtherThread(prop.native()));
}

TEST(ThreadSafePropertyTest, ConcurrentWholeValueWritersAndReaders)
{
	// Each value written is 64 equal letters, so a string with two different letters can only be a
	// half-finished write.
	ThreadSafeProperty<std::string, std::shared_mutex> value(std::string(64, 'a'));
	std::atomic<bool> torn{false};
	auto writer = [&](char c)
	{
		for (int i = 0; i < 2000; ++i)
			value = std::string(64, c);
	};
	auto reader = [&]
	{
		for (int i = 0; i < 2000; ++i)
		{
			// Assignment locks by itself but & does not, so the reader holds a shared lock for as
			// long as it uses the reference.
			SharedScopedLock lock(value);
			const std::string& s = &value;
			if (s.find_first_not_of(s[0]) != std::string::npos)
				torn = true;
		}
	};
	std::thread w1(writer, 'b'), w2(writer, 'c'), r1(reader), r2(reader);
	w1.join();
	w2.join();
	r1.join();
	r2.join();
	EXPECT_FALSE(torn);
}

TEST(ThreadSafePropertyTest, AssignmentNeverHoldsBothLocks)
{
	using Property = ThreadSafeProperty<std::string>;
	// Two properties assigned to each other crosswise.
	const auto race = []
	{
		// Long values keep each assignment inside its locks long enough for the two to overlap.
		// Fewer rounds under the sanitizers, where a busy machine ran 5000 past the deadline.
		constexpr int Rounds = testsupport::bSanitized ? 1000 : 5000;
		Property a(std::string(1 << 16, 'a'));
		Property b(std::string(1 << 16, 'b'));
		std::atomic<int> ready{0};
		// Both threads count themselves in and spin until the count is 2, so neither finishes its
		// rounds before the other starts.
		auto assign = [&](Property& to, const Property& from)
		{
			++ready;
			while (ready.load() < 2)
				std::this_thread::yield();
			for (int i = 0; i < Rounds; ++i)
				to = from;
		};
		std::thread ab(assign, std::ref(a), std::cref(b));
		std::thread ba(assign, std::ref(b), std::cref(a));
		ab.join();
		ba.join();
	};
	// If an assignment held both locks, a = b and b = a could each hold one and wait for the other
	// forever; the deadline turns that into a failure.
	ExpectFinishesWithin(20s, race);

	Property to(std::string("to")), from(std::string("from"));
	from.Lock();
	auto assigning = std::async(std::launch::async, [&] { to = from; });
	EXPECT_TRUE(StillPendingAfter(assigning, 50ms));
	// The source is read before the destination is locked, so a blocked source does not hold up
	// users of the destination.
	EXPECT_TRUE(LockableByOtherThread(to.native())) << "the destination is free while the source is awaited";
	from.Unlock();
	ASSERT_EQ(assigning.wait_for(10s), std::future_status::ready);
	EXPECT_EQ(to.getCopy(), "from");
}
