/*
 * Keeps a cache of named parameters, one entry per name and address, in front of a back end
 * reached through the On... hooks. An address is a client ID, the group part of that ID or the
 * global domain, and the PARAM_ bits choose which of these a call uses. Reads end in
 * GetExactParamImpl, which asks the back end and publishes the answer in the cache. Writes end in
 * SetExactParam, which edits the entry and queues it until SaveParams passes the queue on. Locks
 * are taken in the order parameter, cache, store queue. A failed look-up returns the shared
 * pVoidParam object, not null.
 */
#include "TParamMan.h"

#include "common/JsonPath.h"

#include <cstdlib>
#include <utility>
#include <vector>

DEFINE_LOG_CATEGORY(LogParams, "params");

namespace rtfwk_sdl2
{
std::atomic<TParamMan*> pParamMan{nullptr};
std::set<std::string> TParamMan::ParametersThatTriggerAction;

int highestOrderBit(int bits)
{
	// Zero and negative masks give 0. This also keeps the loop below finite, since shifting a
	// negative number right never reaches zero.
	if (bits <= 0)
		return 0;
	int result = 1;
	// One doubling for each shift that leaves something over. For 13 the shifts give 6, 3, 1 and
	// 0, so result goes 2, 4, 8 and 8 is returned.
	while ((bits >>= 1) != 0)
		result <<= 1;
	return result;
}

int lowestOrderBit(int bits)
{
	// In two's complement, negation flips every bit above the lowest set one, so the AND keeps
	// just that bit: 12 gives 4, and 0 gives 0.
	return bits & -bits;
}

// The lifeline is a shared cell holding this pointer. The destructor writes null into it, so
// whoever still holds the cell can tell that the manager is gone.
TParamMan::TParamMan() : mLifeline(std::make_shared<std::atomic<TParamMan*>>(this))
{
}

TParamMan::~TParamMan()
{
	// Flushes the queue first, while the cache still owns the parameters. The queue holds weak
	// pointers, so entries would expire once the cache is emptied.
	SaveParams();
	mLifeline->store(nullptr);
	TParamMan* self = this;
	// Clears the global pointer only if it still points here, so a manager installed later is left
	// alone. A failed exchange overwrites its first argument, which is why a local copy of this is
	// passed.
	pParamMan.compare_exchange_strong(self, nullptr);
	// Parameters die after the lock is released: their destructors take data locks.
	ParamMap cache;
	{
		ScopedLock lock(ParamList);
		ParamList->swap(cache);
	}
	cache.clear();
	ScopedLock lock(ToStore);
	ToStore->clear();
}

// The shared "not found" object. Callers recognise it by comparing pointers, not by name or value,
// so the same instance must be returned on each call.
const std::shared_ptr<TAppParam>& TParamMan::pVoidParam()
{
	// Never destroyed: look-ups may come from static destructors.
	static const auto* const voidParam = new std::shared_ptr<TAppParam>(std::make_shared<TAppParam>("NULL", ""));
	return *voidParam;
}

const std::string& TParamMan::GetGlobalDomain()
{
	return Parameter::GlobalParameterDomain;
}

std::string TParamMan::ClientID() const
{
	std::lock_guard<std::mutex> lock(mClientIDMutex);
	return mClientID;
}

void TParamMan::SetClientID(const std::string& NewClientID)
{
	// Runs before the new ID is stored and without mClientIDMutex held: UpdateClientID reaches
	// TryAddParamToCache, which calls ClientID() and would lock this non-recursive mutex a second
	// time.
	UpdateClientID(NewClientID, ClientID());
	std::lock_guard<std::mutex> lock(mClientIDMutex);
	mClientID = NewClientID;
}

std::string TParamMan::GetGroupDomain(const std::string& ClientIP) const
{
	// The group is the part before the first underscore, so "shop_12" belongs to group "shop".
	const size_t underscore = ClientIP.find('_');
	if (underscore != std::string::npos)
		return ClientIP.substr(0, underscore);
	// An ID without an underscore names no group, so the group of this application's own ID is
	// used. If that has no underscore either, find returns npos and substr yields the whole ID.
	const std::string own = ClientID();
	return own.substr(0, own.find('_'));
}

std::string TParamMan::AddressOf(ParameterDomain domain, const std::string& ClientID) const
{
	return ComposeAddress(domain, ClientID, GetGroupDomain(ClientID));
}

std::string TParamMan::ComposeAddress(ParameterDomain domain, const std::string& ClientID, const std::string& group)
{
	// Cache, mine and other all live at the client's own address. A value that is not exactly one
	// of the listed domains, such as several bits combined, falls through to an empty address.
	switch (domain)
	{
		case PARAM_CACHE:
		case PARAM_MINE:
		case PARAM_OTHER:
			return ClientID;
		case PARAM_GLOBAL:
			return GetGlobalDomain();
		case PARAM_GROUP:
			return group;
	}
	return std::string();
}

ThreadSafeProperty<ParameterRuleset, std::shared_mutex>& TParamMan::Limits()
{
	// Allocated once and never freed, so rules can still be looked up while other static objects
	// are being destroyed.
	static auto* const limits = new ThreadSafeProperty<ParameterRuleset, std::shared_mutex>();
	return *limits;
}

ParameterRule TParamMan::FindRule(const std::string& ParamName)
{
	auto& limits = Limits();
	SharedScopedLock lock(limits);
	// Unary & on the property yields the wrapped rule set. The rule is returned by value, so it
	// stays usable after the shared lock is gone.
	return (&limits).Find(JsonPath(ParamName));
}

// ---- reading

std::shared_ptr<TAppParam> TParamMan::FindAtLocked(const std::string& ParamName, const std::string& address) const
{
	// The caller must hold the ParamList lock. A name can occur once per address, so the entries
	// sharing the name are walked until the raw domain matches; no match gives null.
	const auto range = ParamList->equal_range(ParamName);
	for (auto it = range.first; it != range.second; ++it)
	{
		if (it->second->GetRawDomain() == address)
			return it->second;
	}
	return nullptr;
}

std::shared_ptr<TAppParam> TParamMan::FindInCacheLocked(const std::string& ClientIP, const std::string& ParamName,
                                                        int readMode, std::string* boundAddress, bool* needBound) const
{
	// Cache alone says where to look but not whose value is wanted, so it is read as the client's
	// own entry.
	if (readMode == PARAM_CACHE)
		readMode = PARAM_MINE;
	std::shared_ptr<TAppParam> found;
	// The narrowest address wins: mine, then group, then global. The caller holds the ParamList
	// lock across all the steps.
	if ((readMode & PARAM_MINE) != 0)
		found = FindAtLocked(ParamName, ClientIP);
	if (!found && (readMode & PARAM_GROUP) != 0)
		found = FindAtLocked(ParamName, GetGroupDomain(ClientIP));
	// Reached only if no narrower entry matched. It returns directly, so needBound and
	// boundAddress stay as the caller set them.
	if (!found && (readMode & PARAM_GLOBAL) != 0)
		return FindAtLocked(ParamName, GetGlobalDomain());
	if (found && boundAddress != nullptr && needBound != nullptr)
	{
		// The wanted address is that of the highest bit asked for. Reading mine and group for
		// "shop_12" with only a "shop" entry cached finds the group entry but wants "shop_12", so
		// needBound becomes true.
		const std::string wanted = AddressOf(static_cast<ParameterDomain>(highestOrderBit(
		                                         readMode & (PARAM_CACHE | PARAM_GLOBAL | PARAM_GROUP | PARAM_MINE))),
		                                     ClientIP);
		*needBound = found->GetRawDomain() != wanted;
		*boundAddress = wanted;
	}
	return found;
}

std::shared_ptr<TAppParam> TParamMan::MakeBound(const std::string& ParamName, const std::string& address,
                                                const std::shared_ptr<TAppParam>& source)
{
	// Built and bound outside the cache lock (lock order), then published.
	auto bound = std::make_shared<TAppParam>(ParamName, address, this);
	// Binding comes before publishing, so no other thread can find the new entry without its
	// source.
	bound->Bind(source);
	auto added = AddOrFindWinner(bound);
	// If another thread published the same name and address first, its entry is returned and ours
	// is dropped. If neither is in the cache, the caller still gets the source.
	return added ? added : source;
}

std::shared_ptr<TAppParam> TParamMan::GetExactParamFromCache(const std::string& ClientIP, const std::string& ParamName,
                                                             int readMode, bool createBoundParam)
{
	if (ParamName.empty())
		return pVoidParam();
	std::string boundAddress;
	std::shared_ptr<TAppParam> found;
	bool needBound = false;
	{
		ScopedLock lock(ParamList);
		// Without createBoundParam the address pointer is null, so needBound stays false and the
		// entry found is returned as it is.
		found =
		    FindInCacheLocked(ClientIP, ParamName, readMode, createBoundParam ? &boundAddress : nullptr, &needBound);
	}
	if (!found)
		return pVoidParam();
	// MakeBound runs after the cache lock is released, because binding takes parameter locks and
	// those come before the cache lock.
	if (needBound)
		return MakeBound(ParamName, boundAddress, found);
	return found;
}

std::shared_ptr<TAppParam> TParamMan::GetParamFromCache(const std::string& ParamName, int ReadMode,
                                                        bool createBoundParam)
{
	if (ParamName.empty())
		return pVoidParam();
	// The cache bit alone is refused here, although GetExactParamFromCache would accept it and
	// read it as mine.
	if ((ReadMode & (PARAM_GLOBAL | PARAM_GROUP | PARAM_MINE)) == 0)
	{
		KEL_LOG(LogParams, logs::Warning, "application::Parameter \"%s\" searched in cache with no proper domain.",
		        ParamName.c_str());
		return pVoidParam();
	}
	return GetExactParamFromCache(ClientID(), ParamName, ReadMode, createBoundParam);
}

std::shared_ptr<TAppParam> TParamMan::GetParam(const std::string& ParamName, int ReadMode)
{
	return GetExactParam(ClientID(), ParamName, ReadMode);
}

std::shared_ptr<TAppParam> TParamMan::GetExactParam(const std::string& ClientIP, const std::string& ParamName,
                                                    int readMode)
{
	return GetExactParamImpl(ClientIP, ParamName, readMode, false);
}

std::shared_ptr<TAppParam> TParamMan::GetExactParamImpl(const std::string& ClientIP, const std::string& ParamName,
                                                        int readMode, bool bSilent)
{
	// Drops bits outside the four read domains, so a mode with none of them ends in the void
	// parameter instead of a request with no address.
	readMode &= PARAM_CACHE | PARAM_GLOBAL | PARAM_GROUP | PARAM_MINE;
	if (ParamName.empty() || readMode == 0)
		return pVoidParam();
	// A pure cache read never reaches the back end.
	if (readMode == PARAM_CACHE)
		return GetExactParamFromCache(ClientIP, ParamName, PARAM_MINE, true);

	// Looked up even when the cache bit is not set: the entry is then not returned at once, but it
	// may be reloaded in place below and its QuietSave flag is passed on.
	const auto cached = GetExactParamFromCache(ClientIP, ParamName, readMode, true);
	if ((readMode & PARAM_CACHE) != 0 && cached != pVoidParam())
		return cached;

	// Without a client ID there is no own or group address to ask for, so the request falls back
	// to the remaining bits.
	int backMode = readMode;
	if (ClientIP.empty())
		backMode &= ~(PARAM_GROUP | PARAM_MINE);
	const auto highest = static_cast<ParameterDomain>(highestOrderBit(backMode));
	// Only one address is asked for, the highest level in the mode. The back end may answer with a
	// value from a wider level, which is why the answer's own domain is checked afterwards.
	const std::string address = AddressOf(highest, ClientIP);
	Parameter answer;
	try
	{
		answer = OnRequestValue(address, ParamName);
	}
	catch (...)
	{
		// A back end that throws counts as one without a value, so callers get the void parameter
		// and not an exception.
		answer = Parameter();
	}
	// An answer from a level the caller did not ask for is treated as missing, even though it
	// holds a value.
	if (answer.IsNull() || (answer.Domain(ClientIP) & readMode) == 0)
	{
		if (!bSilent)
			KEL_LOG(LogParams, logs::Warning, "No parameter named '%s' for ID '%s' exists!", ParamName.c_str(),
			        address.c_str());
		return pVoidParam();
	}

	const std::string answerValue = answer.Value();
	const ParameterDomain answerDomain = answer.Domain(ClientIP);
	std::shared_ptr<TAppParam> result;
	// The cached entry already sits at the requested address and the answer belongs to that level,
	// so it is reloaded in place. Pointers handed out earlier stay current.
	if (cached != pVoidParam() && cached->GetRawDomain() == address && answerDomain == highest)
	{
		cached->Load(answer);
		result = cached;
	}
	else
	{
		const bool quiet = cached != pVoidParam() ? cached->QuietSave.load() : false;
		std::shared_ptr<TAppParam> previous;
		{
			ScopedLock lock(ParamList);
			// The answer may live at a wider address than the one requested, so the chain starts
			// with the entry at the answer's own address.
			previous = FindAtLocked(ParamName, answer.GetRawDomain());
		}
		bool inherited = quiet;
		if (!previous)
		{
			// Loaded and given its rule before it is published, so another thread cannot pick up
			// an empty entry.
			auto created = std::make_shared<TAppParam>(ParamName, answer.GetRawDomain(), this);
			created->QuietSave = quiet;
			created->Load(answer);
			created->SetRule(FindRule(ParamName));
			// From here previous is the entry that is really in the cache, which may be another
			// thread's. Null means that the cache refused it.
			previous = AddOrFindWinner(created);
			if (!previous)
				return pVoidParam();
		}
		else
		{
			// An entry already cached at the answer's address decides the flag for the levels
			// created above it.
			inherited = previous->QuietSave.load();
			previous->Load(answer);
		}
		// A chain global, group, mine in which each level shares the data of the one below.
		for (int domain = answerDomain << 1; domain <= PARAM_MINE; domain <<= 1)
		{
			// Levels the caller did not ask for are left out. With global and mine requested and a
			// global answer, mine is bound straight to global.
			if ((readMode & domain) == 0)
				continue;
			const std::string levelAddress = AddressOf(static_cast<ParameterDomain>(domain), ClientIP);
			// Two levels can share one address: for an own ID "kiosk" without underscore, group
			// and mine are both "kiosk". Going on would bind the entry to itself.
			if (levelAddress == previous->GetRawDomain())
				continue;
			std::shared_ptr<TAppParam> level;
			{
				ScopedLock lock(ParamList);
				level = FindAtLocked(ParamName, levelAddress);
			}
			if (!level)
			{
				// A level not yet cached is created empty, bound to the level below and only then
				// published. A level already cached is rebound to the fresh data instead.
				auto created = std::make_shared<TAppParam>(ParamName, levelAddress, this);
				created->QuietSave = inherited;
				created->Bind(previous);
				level = AddOrFindWinner(created);
				if (!level)
					return pVoidParam();
			}
			else
				level->Bind(previous);
			previous = level;
		}
		result = previous;
	}

	// The cached value can differ from what the back end sent, so it is written back. The
	// comparison avoids a save on each ordinary read.
	if (result->Value() != answerValue)
	{
		try
		{
			result->Save(LOG_CHANGE, false);
		}
		catch (const char*)
		{
			// A read-only parameter keeps its store copy.
		}
	}
	return result;
}

// ---- writing

std::shared_ptr<TAppParam> TParamMan::SetParam(const std::string& ParamName, const std::string& ParamValue,
                                               ParameterDomain StoreMode, const std::string& Caption,
                                               const std::string& Description, bool Quiet)
{
	// The cache is no address of its own: such a value is kept in the client's own entry and
	// simply not queued for storing.
	const bool cacheOnly = StoreMode == PARAM_CACHE;
	const std::string address = AddressOf(cacheOnly ? PARAM_MINE : StoreMode, ClientID());
	return SetExactParam(address, ParamName, ParamValue, cacheOnly, Caption, Description, Quiet);
}

std::shared_ptr<TAppParam> TParamMan::SetExactParam(const std::string& ClientID, const std::string& ParamName,
                                                    const std::string& ParamValue, bool cacheOnly,
                                                    const std::string& Caption, const std::string& Description,
                                                    bool Quiet)
{
	if (ParamName.empty())
		return pVoidParam();
	// Without an address the back end could not place the value, so it stays in the cache.
	if (ClientID.empty())
		cacheOnly = true;

	// ClientID is used here as a ready address, which may also be the group or global one.
	// PARAM_MINE just means "exactly this address", with no fallback to wider levels.
	auto param = GetExactParamFromCache(ClientID, ParamName, PARAM_MINE, false);
	if (param == pVoidParam())
	{
		// The new entry is filled in completely before it is published, so other threads cannot
		// see it without its value or rule.
		auto created = std::make_shared<TAppParam>(ParamName, ClientID, this);
		if (!cacheOnly)
			created->SetPreferedSaveLocation(created->Domain(ClientID));
		created->BeginEdit();
		created->SetValue(ParamValue);
		created->SetRule(FindRule(ParamName));
		if (!Caption.empty())
			created->SetCaption(Caption);
		if (!Description.empty())
			created->SetDescription(Description);
		created->EndEdit();
		created->QuietSave = Quiet;
		param = AddOrFindWinner(created);
		// The same pointer back means that this entry was the one added. It is queued only now, so
		// an entry that lost the race is never stored.
		if (param == created)
		{
			if (!cacheOnly)
				AddToStoreQueue(created);
			return created;
		}
		if (!param)
		{
			AddParamToCache(created); // logs why it is refused
			return pVoidParam();
		}
		// Another thread added the name meanwhile: update that one rather than drop this value.
	}

	// Held through the edit and the queueing, so another thread cannot mix its value with this
	// caption. The store queue lock comes after the parameter lock, as the lock order asks.
	ScopedLock lock(param.get());
	param->BeginEdit();
	param->SetValue(ParamValue);
	// An empty caption or description means "leave as is", so updating just the value does not
	// erase existing texts.
	if (!Caption.empty())
		param->SetCaption(Caption);
	if (!Description.empty())
		param->SetDescription(Description);
	param->EndEdit();
	param->QuietSave = Quiet;
	if (!cacheOnly)
		AddToStoreQueue(param);
	return param;
}

std::shared_ptr<TAppParam> TParamMan::GetOrSetParam(const std::string& ParamName, const std::string& DefaultValue,
                                                    const std::string& Caption, const std::string& Description,
                                                    ParameterReadWriteMode RWMode, bool Quiet)
{
	return GetOrSetExactParam(ClientID(), ParamName, DefaultValue, Caption, Description, RWMode, Quiet);
}

std::shared_ptr<TAppParam> TParamMan::GetOrSetExactParam(const std::string& ClientID, const std::string& ParamName,
                                                         const std::string& DefaultValue, const std::string& Caption,
                                                         const std::string& Description, ParameterReadWriteMode RWMode,
                                                         bool Quiet)
{
	const int readSet = RWMode & (PARAM_CACHE | PARAM_GLOBAL | PARAM_GROUP | PARAM_MINE);
	// One number carries both modes: the low four bits are the read set and the bits above them
	// the write domain. For example, 0x8F >> 4 gives 8.
	const auto writeDomain = static_cast<ParameterDomain>(static_cast<int>(RWMode) >> 4);
	// Silent: a missing parameter is the normal case here.
	const auto found = GetExactParamImpl(ClientID, ParamName, readSet, true);
	const auto readDomain = static_cast<ParameterDomain>(highestOrderBit(readSet));

	// An existing value wins over the default, which is then ignored. Only the quiet flag and the
	// save locations are updated.
	if (found != pVoidParam())
	{
		found->QuietSave = Quiet;
		found->SetPreferedSaveLocation(found->Domain(ClientID));
		found->SetSaveForAllLocation(writeDomain);
		return found;
	}
	// A value written to mine would be invisible to a read that stops at group or global, so each
	// later call would miss it again.
	if (readDomain != PARAM_MINE && writeDomain == PARAM_MINE)
	{
		KEL_LOG(LogParams, logs::Error, "Weird GetOrSet for param '%s'-> writing mine but reading something else",
		        ParamName.c_str());
		return pVoidParam();
	}
	// The opposite mismatch: a read of mine alone never looks at the global address. The cache bit
	// is masked out because it does not change which address is read.
	if ((readSet & ~PARAM_CACHE) == PARAM_MINE && writeDomain == PARAM_GLOBAL)
	{
		KEL_LOG(LogParams, logs::Error, "Weird GetOrSet for param '%s'-> reading only mine but writing global",
		        ParamName.c_str());
		return pVoidParam();
	}

	const auto written = SetExactParam(AddressOf(writeDomain, ClientID), ParamName, DefaultValue,
	                                   writeDomain == PARAM_CACHE, Caption, Description, Quiet);
	if (written == pVoidParam())
		return written;
	written->SetPreferedSaveLocation(writeDomain);
	written->SetSaveForAllLocation(writeDomain);
	// Domain bits grow from global over group to mine. If the value was written at the read level
	// or narrower, the entry itself can be returned.
	if (written->Domain(ClientID) >= readDomain)
		return written;

	const std::string readAddress = AddressOf(readDomain, ClientID);
	// With reading up to mine and writing global, the value sits at the global address. An entry
	// at the client's address is bound to it, so the next read finds one at its own level.
	auto bound = std::make_shared<TAppParam>(ParamName, readAddress, this);
	bound->SetPreferedSaveLocation(writeDomain);
	bound->SetSaveForAllLocation(writeDomain);
	bound->Bind(written);
	bound->QuietSave = Quiet;
	const auto added = AddOrFindWinner(bound);
	return added ? added : pVoidParam();
}

// ---- environment

bool TParamMan::LoadParamFromEnvironment(const std::string& EnvironmentName, const std::string& AsParamName,
                                         const std::string& DefaultValue)
{
	// A variable that is set but empty is used as an empty value; only an unset one takes the
	// default. The result is true when the default was used.
	const char* value = std::getenv(EnvironmentName.c_str());
	SetParam(AsParamName, value != nullptr ? std::string(value) : DefaultValue, PARAM_CACHE, "", "", false);
	return value == nullptr;
}

bool TParamMan::LoadParamFromEnvironment(const std::string& EnvironmentName, const std::string& AsParamName)
{
	const char* value = std::getenv(EnvironmentName.c_str());
	if (value == nullptr)
	{
		// Here the result true means failure, and the parameter is left untouched.
		KEL_LOG(LogParams, logs::Critical, "Required environment variable '%s' is not set!", EnvironmentName.c_str());
		return true;
	}
	SetParam(AsParamName, std::string(value), PARAM_CACHE, "", "", false);
	return false;
}

// ---- cache and store

bool TParamMan::TryAddParamToCache(const std::shared_ptr<TAppParam>& pParam, bool bWarnDuplicate)
{
	if (!pParam || pParam == pVoidParam())
		return false;
	// The client ID is read before the cache lock is taken, so the two locks are not nested.
	if (pParam->Domain(ClientID()) == PARAM_CACHE)
	{
		KEL_LOG(LogParams, logs::Warning, "Parameter \"%s\" domain cannot be CACHE", pParam->Name().c_str());
		return false;
	}
	ScopedLock lock(ParamList);
	// The check and the insertion share one lock. This is what keeps a name and address pair
	// unique when several threads add it at once.
	if (FindAtLocked(pParam->Name(), pParam->GetRawDomain()))
	{
		if (bWarnDuplicate)
			KEL_LOG(LogParams, logs::Warning, "Parameter \"%s\" of ID %s already exists in this application",
			        pParam->Name().c_str(), pParam->GetRawDomain().c_str());
		return false;
	}
	ParamList->emplace(pParam->Name(), pParam);
	return true;
}

std::shared_ptr<TAppParam> TParamMan::AddOrFindWinner(const std::shared_ptr<TAppParam>& pParam)
{
	// Returns the argument if it was added, the entry already there if it was a duplicate, or null
	// if the cache refused it. Callers must handle null and must not pass it in.
	if (TryAddParamToCache(pParam, false))
		return pParam;
	ScopedLock lock(ParamList);
	return FindAtLocked(pParam->Name(), pParam->GetRawDomain());
}

TParamMan::ParamMap::iterator TParamMan::AddParamToCache(const std::shared_ptr<TAppParam>& pParam)
{
	// Held across the insertion and the search, so the entry cannot vanish in between.
	// TryAddParamToCache locks the list again, so this lock has to be recursive.
	ScopedLock lock(ParamList);
	if (!TryAddParamToCache(pParam, true))
		return ParamList->end();
	const auto range = ParamList->equal_range(pParam->Name());
	for (auto it = range.first; it != range.second; ++it)
	{
		if (it->second == pParam)
			return it;
	}
	return ParamList->end();
}

bool TParamMan::AddParamToCache2(const std::shared_ptr<TAppParam>& pParam)
{
	return TryAddParamToCache(pParam, true);
}

int TParamMan::DropParamFromCache(const std::shared_ptr<TAppParam>& pParam)
{
	// A copy: the argument may be the very cache entry we erase.
	const std::shared_ptr<TAppParam> keep = pParam;
	// Results: 0 when the entry was removed, -1 for null or the void parameter, -2 when it was not
	// in the cache.
	if (!keep || keep == pVoidParam())
		return -1;
	// Same order as everywhere else: the parameter, then the cache, then the store queue.
	ScopedLock paramLock(keep.get());
	ScopedLock cacheLock(ParamList);
	{
		ScopedLock storeLock(ToStore);
		// Any pending save is cancelled too, even if the entry then turns out not to be in the
		// cache.
		ToStore->erase(std::weak_ptr<TAppParam>(keep));
	}
	const auto range = ParamList->equal_range(keep->Name());
	for (auto it = range.first; it != range.second; ++it)
	{
		// Compared by pointer, because a different object may meanwhile hold the same name and
		// address.
		if (it->second == keep)
		{
			ParamList->erase(it);
			return 0;
		}
	}
	return -2;
}

int TParamMan::DropParamFromCache(const std::string& ParamName, int Filter)
{
	if (ParamName.empty())
		return -1;
	// A name that is not found comes back as the void parameter and so also gives -1.
	return DropParamFromCache(GetParamFromCache(ParamName, Filter, false));
}

void TParamMan::DeleteParam(const std::shared_ptr<TAppParam>& pParam)
{
	if (!pParam || pParam == pVoidParam())
		return;
	pParam->Delete();
	// Dropping also takes the parameter out of the store queue, so a save queued earlier does not
	// follow the deletion.
	DropParamFromCache(pParam);
}

void TParamMan::DeleteParam(const std::string& ParamName, int ReadMode)
{
	DeleteParam(GetParamFromCache(ParamName, ReadMode, false));
}

void TParamMan::AddToStoreQueue(const std::shared_ptr<TAppParam>& pParam)
{
	if (!pParam || pParam == pVoidParam())
		return;
	ScopedLock lock(ToStore);
	// The queue is a set of weak pointers: a parameter changed several times before the next save
	// is stored once, and being queued does not keep it alive.
	ToStore->insert(pParam);
}

void TParamMan::SaveParams()
{
	StoreSet pending;
	{
		ScopedLock lock(ToStore);
		// Swapped out so that the back end runs without the queue lock. Parameters queued
		// meanwhile go into the next batch.
		ToStore->swap(pending);
	}
	if (!pending.empty())
		OnStoreValues(pending);
}

size_t TParamMan::CacheSize() const
{
	ScopedLock lock(ParamList);
	return ParamList->size();
}

void TParamMan::UpdateClientID(const std::string& NewClientID, const std::string& OldClientID)
{
	if (NewClientID == OldClientID)
		return;
	std::vector<std::shared_ptr<TAppParam>> moving;
	{
		ScopedLock lock(ParamList);
		for (const auto& entry : &ParamList)
		{
			// Only entries at the old client's own address move; group and global ones stay where
			// they are.
			if (entry.second->GetRawDomain() == OldClientID)
				moving.push_back(entry.second);
		}
	}
	// The replacements are built outside the cache lock (they take parameter locks).
	std::vector<std::pair<std::shared_ptr<TAppParam>, std::shared_ptr<TAppParam>>> replaced;
	for (const auto& old : moving)
	{
		// The address is given at construction, so each entry is replaced by a copy with the new
		// one. Code holding the old pointer keeps an object that is no longer in the cache.
		auto fresh = std::make_shared<TAppParam>(old->Name(), NewClientID, this);
		fresh->Load(*old);
		fresh->QuietSave = old->QuietSave.load();
		fresh->AddListenersOf(*old);
		replaced.emplace_back(old, fresh);
	}
	for (const auto& pair : replaced)
	{
		bool wasQueued = false;
		{
			ScopedLock cacheLock(ParamList);
			{
				ScopedLock storeLock(ToStore);
				// Remembers whether a save was pending, so that it can be queued again for the
				// replacement.
				wasQueued = ToStore->erase(std::weak_ptr<TAppParam>(pair.first)) != 0;
			}
			const auto range = ParamList->equal_range(pair.first->Name());
			for (auto it = range.first; it != range.second; ++it)
			{
				if (it->second == pair.first)
				{
					ParamList->erase(it);
					break;
				}
			}
		}
		// If the new ID already has an entry of this name, that one stays, a warning is logged and
		// the replacement is discarded.
		if (TryAddParamToCache(pair.second, true) && wasQueued)
			AddToStoreQueue(pair.second);
	}
}

// ---- limits and restrictions

void TParamMan::LoadLimits(const ParameterRuleset& rules)
{
	// Stored first: parameters created from now on get these rules through FindRule, while the
	// scan below covers those already cached.
	Limits() = rules;
	// Matching entries are collected under the cache lock and changed after it (lock order).
	std::vector<std::pair<std::shared_ptr<TAppParam>, ParameterRule>> updates;
	{
		ScopedLock lock(ParamList);
		for (const auto& rule : rules)
		{
			const JsonPathPattern& pattern = rule.first;
			if (pattern.IsEmpty() || !pattern.First().IsName())
				continue;
			// A leading "*" can match anywhere, so the whole cache is scanned. Otherwise the scan
			// starts at the first key not below the pattern's first name.
			const bool any = pattern.First().Name() == "*";
			auto it = any ? ParamList->begin() : ParamList->lower_bound(pattern.First().Name());
			for (; it != ParamList->end(); ++it)
			{
				if (pattern.Match(JsonPath(it->first)))
					updates.emplace_back(it->second, rule.second);
				else if (!any)
					break;
			}
		}
	}
	for (const auto& update : updates)
	{
		ScopedLock lock(update.first.get());
		update.first->SetRule(update.second);
	}
}

void TParamMan::SetRestriction(EParameterRestrictions restriction, bool state)
{
	const int64_t bits = restriction._to_integral();
	int64_t current = mRestrictions.load();
	int64_t next;
	do
	{
		// Example with bits 6: setting turns 5 into 7, clearing turns 5 into 1.
		if (state)
			next = current | bits;
		else
			next = (current & bits) != 0 ? (current & ~bits) : current;
		// Listeners are told only about real changes. If the exchange below fails, current is
		// reloaded and next is worked out again, so a change made by another thread is not lost.
		if (next == current)
			return;
	} while (!mRestrictions.compare_exchange_weak(current, next));
	OnRestrictionStateChanged(static_cast<long>(next));
}

DelegateHandle TParamMan::AddRestrictionListener(const std::function<void(long)>& listener, bool triggerImmediately)
{
	// Bound before the state is read, so a change in between still reaches the listener. It may
	// then be called twice with the same state.
	DelegateHandle handle = OnRestrictionStateChanged.bind(listener);
	if (triggerImmediately && listener)
		listener(static_cast<long>(mRestrictions.load()));
	return handle;
}

void TParamMan::RebootOnParam(const std::string& param_name)
{
	// Collects the domains in which the parameter is cached right now. For these the first stored
	// change already asks for a reboot.
	int mask = 0;
	const std::string own = ClientID();
	{
		ScopedLock lock(ParamList);
		const auto range = ParamList->equal_range(param_name);
		for (auto it = range.first; it != range.second; ++it)
			mask |= it->second->Domain(own);
	}
	ScopedLock lock(RebootParams);
	(&RebootParams)[param_name] = mask;
}

void TParamMan::OnStoredValueChanged(const std::string& ParamName, ParameterDomain domain)
{
	bool reboot = false;
	{
		ScopedLock lock(RebootParams);
		const auto it = RebootParams->find(ParamName);
		if (it == RebootParams->end())
			return;
		// A domain seen for the first time is only noted, as this may be its initial value. With a
		// mask of 0, the first change in a domain sets its bit and the second one triggers the
		// reboot.
		if ((it->second & domain) != 0)
			reboot = true;
		else
			it->second |= domain;
	}
	// Called after the lock is released, so the handler may use the reboot list itself.
	if (reboot)
		OnRebootRequired();
}

void TParamMan::PrintParamList()
{
	const std::string separator(150, '=');
	KEL_LOG(LogParams, logs::Normal, " #  : %-40s | %-15s | %-6s | %-42s | %-40s | %s", "Name", "Domain", "Restr.",
	        "Value", "Caption", "Description");
	KEL_LOG(LogParams, logs::Normal, "%s", separator.c_str());
	{
		ScopedLock lock(ParamList);
		int index = 0;
		for (const auto& entry : &ParamList)
		{
			const TAppParam& param = *entry.second;
			std::string value = param.Value();
			// Longer values are cut to 37 characters plus three dots, which is 40; the two quotes
			// make 42, the width of the column.
			if (value.size() > 40)
				value = value.substr(0, 37) + "...";
			value = "\"" + value + "\"";
			KEL_LOG(LogParams, logs::Normal, "%-4d: %-40s | %-15s | %-6ld | %-42s | %-40s | %s", index++,
			        param.Name().c_str(), param.GetRawDomain().c_str(), static_cast<long>(param.Rule().Restriction),
			        value.c_str(), param.Caption().c_str(), param.Description().c_str());
		}
	}
	KEL_LOG(LogParams, logs::Normal, "%s", separator.c_str());
	KEL_LOG(LogParams, logs::Normal, "# od data instances: %lu",
	        static_cast<unsigned long>(ParameterData::GetNumInstances()));
	KEL_LOG(LogParams, logs::Normal, "%s", separator.c_str());
}

// ---- back-end defaults

Parameter TParamMan::OnRequestValue(const std::string& UserAddress, const std::string& ParamName)
{
	KEL_LOG(LogParams, logs::Debug, "(unimplemented) Requested value for parameter %s of %s", ParamName.c_str(),
	        UserAddress.c_str());
	// An empty Parameter, the same answer GetExactParamImpl uses when a request throws.
	return Parameter();
}

void TParamMan::OnStoreValue(TAppParam& toStoreParam, EParamSaveMode saveMode, bool bSync)
{
	(void)saveMode;
	(void)bSync;
	KEL_LOG(LogParams, logs::Debug,
	        "(unimplemented) Requested store for parameter\n%s = '%s' with\ncaption = '%s'\ndescription = '%s'",
	        toStoreParam.Name().c_str(), toStoreParam.Value().c_str(), toStoreParam.Caption().c_str(),
	        toStoreParam.Description().c_str());
}

void TParamMan::OnDeleteValue(const TAppParam& toDeleteParam)
{
	KEL_LOG(LogParams, logs::Debug, "(unimplemented) Requested deletetion of parameter %s",
	        toDeleteParam.Name().c_str());
}

void TParamMan::OnStoreValues(const StoreSet& params)
{
	// SaveParams has already emptied the queue at this point, so with this default the entries are
	// not kept for another try.
	if (!params.empty())
		KEL_LOG(LogParams, logs::Debug, "(unimplemented) Requested store of param list (%lu). Will do nothing!",
		        static_cast<unsigned long>(params.size()));
}
} // namespace rtfwk_sdl2
