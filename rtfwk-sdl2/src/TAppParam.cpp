/*
 * Extends a stored parameter with saving through its manager, binding to another parameter and
 * prioritised change listeners. A value change arrives in OnValueChanged, which informs the
 * manager and then the listeners. The parameter's own lock is taken again by nested calls, as when
 * SetValue saves, so it has to be re-entrant. The leaf mutex covers only the listener list and the
 * binding, and is released before listeners run. The shared void parameter ignores changes.
 */
#include "TAppParam.h"

#include "TActionMan.h"
#include "TParamMan.h"

#include <utility>

namespace rtfwk_sdl2
{
namespace
{
// Binding chains are short; the bound guards against a cycle made by hand.
constexpr int MaxBindingDepth = 64;
} // namespace

TAppParam::TAppParam(const std::string& Name, const Parameter& Data, TParamMan* manager)
    : Parameter(Data.GetRawDomain()), mName(Name)
{
	if (manager != nullptr)
		mOwner = manager->mLifeline;
	if (!mDomain.empty())
		mPreferedSaveLocation = Domain(Manager() != nullptr ? Manager()->ClientID() : std::string());
	bParamChangedAction = TParamMan::ParametersThatTriggerAction.count(Name) != 0;
	StealFrom(Data);
}

TAppParam::TAppParam(const std::string& Name, const std::string& ClientID, TParamMan* manager)
    : Parameter(ClientID), mName(Name)
{
	if (manager != nullptr)
		mOwner = manager->mLifeline;
	bParamChangedAction = TParamMan::ParametersThatTriggerAction.count(Name) != 0;
}

TAppParam::TAppParam(const std::string& Name, ParameterDomain Domain, TParamMan* manager)
    : TAppParam(Name,
                manager != nullptr ? manager->AddressOf(Domain, manager->ClientID())
                                   : GetAddressOf(Domain,
                                                  []
                                                  {
	                                                  TParamMan* global = pParamMan.load();
	                                                  return global != nullptr ? global->ClientID() : std::string();
                                                  }()),
                manager)
{
}

TAppParam::~TAppParam()
{
	{
		// Own listeners go first, so that the Clear inside Unbind cannot reach them.
		std::lock_guard<std::mutex> lock(mLeafMutex);
		mListeners.clear();
	}
	Unbind();
	// Before the handle base goes: a change on another thread must not find a half-destroyed listener.
	LeaveListeners();
}

// Looked up at each use, and callers must expect null. An owner whose pointer has been cleared
// gives null rather than falling back to the global manager.
TParamMan* TAppParam::Manager() const
{
	if (mOwner)
		return mOwner->load();
	return pParamMan.load();
}

bool TAppParam::IsVoid() const
{
	return this == TParamMan::pVoidParam().get();
}

bool TAppParam::IsNull() const
{
	return IsVoid() || Parameter::IsNull();
}

void TAppParam::SetReadOnly(bool readOnly)
{
	if (!IsVoid())
		bReadOnly = readOnly;
}

void TAppParam::SetPreferedSaveLocation(ParameterDomain domain)
{
	if (!IsVoid())
		mPreferedSaveLocation = domain;
}

void TAppParam::SetSaveForAllLocation(ParameterDomain domain)
{
	if (!IsVoid())
		mSaveForAllLocation = domain;
}

std::string TAppParam::GetAddressOf(ParameterDomain domain, const std::string& ClientID)
{
	if (TParamMan* manager = pParamMan.load())
		return manager->AddressOf(domain, ClientID);
	// Without a manager, the part before the first underscore is used: "shop_12" gives "shop".
	// With no underscore, the whole ID is used.
	return TParamMan::ComposeAddress(domain, ClientID, ClientID.substr(0, ClientID.find('_')));
}

void TAppParam::SetValue(const std::string& Value, bool bAndSave)
{
	// The shared null parameter must stay null for everybody.
	if (IsVoid())
		return;
	// Setting the current value again does nothing, but an empty string still replaces null.
	if (!Parameter::IsNull() && Value == Parameter::Value())
		return;
	ScopedLock lock(this);
	Parameter::SetValue(Value);
	if (bAndSave && Value != OldValue())
		Save(LOG_CHANGE, false);
}

// Failures are thrown as string literals, which a catch for std::exception does not see.
void TAppParam::Save(EParamSaveMode saveMode, bool bSync)
{
	if (ReadOnly())
		throw "Parameter is read only!";
	if (IsNull())
		throw "Cannot save null parameter!";
	ScopedLock lock(this);
	if (TParamMan* manager = Manager())
		manager->OnStoreValue(*this, saveMode, bSync);
	// Comes after the store, so if storing throws, the value still counts as different from the
	// saved one.
	UpdateOldValue();
}

int TAppParam::Load(const Parameter& param)
{
	if (IsVoid())
		return 0;
	ScopedLock lock(this);
	// For a bound parameter this compares with the domain at the end of the binding chain, not its
	// own.
	if (param.GetRawDomain() == GetSourceRawDomain())
		return CopyFrom(param);
	return StealFrom(param);
}

// The manager is asked before the lock is taken, so a slow answer does not block other users of
// the parameter. An exception counts as no answer.
void TAppParam::Update()
{
	TParamMan* manager = Manager();
	if (manager == nullptr || IsVoid())
		return;
	Parameter answer;
	try
	{
		answer = manager->OnRequestValue(GetRawDomain(), mName);
	}
	catch (...)
	{
		answer = Parameter();
	}
	ScopedLock lock(this);
	int bits = 0;
	// No answer keeps the value we have rather than dropping it.
	if (!answer.IsNull())
	{
		BeginEdit();
		Load(answer);
		// What was just loaded is the stored value, so SetValue must not see it as an unsaved
		// change.
		UpdateOldValue();
		bits = EndEdit();
	}
	// Listeners are called even when nothing changed or the request failed, with a changeFlag of
	// 0.
	if (bits == 0)
		TriggerListener(0, 0);
}

void TAppParam::Delete()
{
	if (IsVoid())
		return;
	ScopedLock lock(this);
	if (TParamMan* manager = Manager())
		manager->OnDeleteValue(*this);
	// Follows OnDeleteValue, so the manager still sees the parameter with its data.
	LeaveListeners();
	Parameter::ReleaseData();
}

void TAppParam::Bind(const std::shared_ptr<TAppParam>& otherParam)
{
	if (!otherParam || otherParam->IsNull() || otherParam.get() == this || IsVoid())
		return;
	ScopedLock lock(this);
	Unbind();
	StealFrom(*otherParam);
	// Taken only for these two fields. OnValueChanged asks IsBound, which needs the same
	// non-recursive mutex, so holding it across StealFrom could deadlock.
	std::lock_guard<std::mutex> leaf(mLeafMutex);
	pBoundTo = otherParam;
	bBound = true;
}

void TAppParam::Unbind()
{
	ScopedLock lock(this);
	{
		std::lock_guard<std::mutex> leaf(mLeafMutex);
		// Tests the flag, not the weak pointer: if the source has died the pointer is empty, but
		// the value taken from it must still be cleared.
		if (!bBound)
			return;
		bBound = false;
		pBoundTo.reset();
	}
	Clear();
}

std::shared_ptr<TAppParam> TAppParam::BoundSource() const
{
	std::lock_guard<std::mutex> leaf(mLeafMutex);
	return pBoundTo.lock();
}

std::shared_ptr<TAppParam> TAppParam::IsBound() const
{
	return BoundSource();
}

// Follows the bindings to the last source: with A bound to B and B to C, A reports the raw domain
// of C. Only one leaf mutex is held at a time.
std::string TAppParam::GetSourceRawDomain() const
{
	auto source = BoundSource();
	if (!source)
		return GetRawDomain();
	for (int depth = 0; depth < MaxBindingDepth; ++depth)
	{
		auto next = source->BoundSource();
		if (!next)
			break;
		source = std::move(next);
	}
	return source->GetRawDomain();
}

ParameterDomain TAppParam::GetSourceDomain(const std::string& ClientID) const
{
	auto source = BoundSource();
	if (!source)
		return Domain(ClientID);
	for (int depth = 0; depth < MaxBindingDepth; ++depth)
	{
		auto next = source->BoundSource();
		if (!next)
			break;
		source = std::move(next);
	}
	return source->Domain(ClientID);
}

unsigned TAppParam::AddConsumingListener(ParamChangeConsumer listener, int priority)
{
	// Listeners on the shared null parameter would pile up and hear nothing.
	if (!listener || IsVoid())
		return 0;
	std::lock_guard<std::mutex> leaf(mLeafMutex);
	const unsigned id = ++mLastListenerID;
	// Keeps the list in descending priority, with equal priorities in order of registration.
	// Adding 5 to 10, 5, 1 puts it before the 1.
	auto position = mListeners.begin();
	while (position != mListeners.end() && position->Priority >= priority)
		++position;
	mListeners.insert(position, ListenerStruct{std::move(listener), id, priority});
	return id;
}

unsigned TAppParam::AddListener(ParamChangeListener listener, int priority)
{
	if (!listener)
		return 0;
	return AddConsumingListener(
	    [listener = std::move(listener)](TAppParam* param, int changeFlag)
	    {
		    listener(param, changeFlag);
		    return false;
	    },
	    priority);
}

void TAppParam::RemoveListener(unsigned ID)
{
	std::lock_guard<std::mutex> leaf(mLeafMutex);
	for (auto it = mListeners.begin(); it != mListeners.end(); ++it)
	{
		if (it->ID == ID)
		{
			mListeners.erase(it);
			return;
		}
	}
}

std::list<TAppParam::ListenerStruct> TAppParam::GetListeners() const
{
	std::lock_guard<std::mutex> leaf(mLeafMutex);
	return mListeners;
}

void TAppParam::AddListenersOf(const TAppParam& param)
{
	if (&param == this)
		return;
	// GetListeners returns a copy, so the two leaf mutexes are never held together. The copied
	// listeners lose their power to stop the others, as the wrapper returns false.
	for (const ListenerStruct& other : param.GetListeners())
	{
		const ParamChangeConsumer consumer = other.Listener;
		AddConsumingListener(
		    [consumer](TAppParam* p, int changeFlag)
		    {
			    consumer(p, changeFlag);
			    return false;
		    },
		    other.Priority);
	}
}

// An ID of 0 calls the listeners in order until one returns true; another ID calls just that one.
// A listener removed during the run can still be called from the snapshot.
void TAppParam::TriggerListener(unsigned ID, int changeFlag)
{
	// Called without the leaf lock, so listeners may add or remove listeners, or read this one.
	const std::list<ListenerStruct> snapshot = GetListeners();
	for (const ListenerStruct& entry : snapshot)
	{
		if (ID != 0 && entry.ID != ID)
			continue;
		if (entry.Listener(this, changeFlag) && ID == 0)
			break;
		if (ID != 0)
			break;
	}
}

void TAppParam::OnValueChanged(int changeFlag)
{
	TParamMan* manager = Manager();
	if (manager != nullptr && (changeFlag & OLD_VALUE) != 0)
	{
		if (bParamChangedAction && changeFlag != ALL && !IsBound())
		{
			// The action is queued with a plain pointer to this parameter, which must still exist
			// when the handlers run.
			if (TActionMan* actions = manager->GetActionManager())
				actions->GenerateAction("DBParameterChanged", this, ACTION_ANY);
		}
		manager->OnStoredValueChanged(mName, Domain(manager->ClientID()));
	}
	TriggerListener(0, changeFlag);
}
} // namespace rtfwk_sdl2
