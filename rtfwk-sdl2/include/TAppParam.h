#pragma once
// A managed parameter: a Parameter handle with a name, an address (its raw domain), listeners of
// its own ordered by priority, and a binding to another parameter whose data it shares. Changes
// made through it take its own recursive lock first (see TParamMan.h for the whole lock order);
// its listener list and binding sit behind a leaf lock that is never held while calling out.

#include "Parameters.h"

#include "common/ThreadSafeProperty.h"

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

namespace rtfwk_sdl2
{
class TParamMan;

enum EParamSaveMode
{
	FOLLOW_QUIETSAVE_RULE = 0,
	LOG_CHANGE = 1,
	DONT_LOG_CHANGE = 2
};

class TAppParam : public Parameter, public Lockable<std::recursive_mutex>
{
public:
	using ParamChangeConsumer = std::function<bool(TAppParam*, int)>;
	using ParamChangeListener = std::function<void(TAppParam*, int)>;

	struct ListenerStruct
	{
		ParamChangeConsumer Listener;
		unsigned ID = 0;
		int Priority = 0;
	};

	// A null manager means pParamMan.
	TAppParam(const std::string& Name, const Parameter& Data, TParamMan* manager = nullptr);
	TAppParam(const std::string& Name, const std::string& ClientID, TParamMan* manager = nullptr);
	TAppParam(const std::string& Name, ParameterDomain Domain, TParamMan* manager = nullptr);
	TAppParam(const TAppParam&) = delete;
	TAppParam& operator=(const TAppParam&) = delete;

	void OnValueChanged(int changeFlag) override;
	~TAppParam() override;
	bool IsNull() const override;
	void SetValue(const std::string& Value) override { SetValue(Value, false); }

	static std::string GetAddressOf(ParameterDomain domain, const std::string& ClientID);

	const std::string& Name() const { return mName; }
	// The shared null parameter ignores every change, these setters included.
	bool ReadOnly() const { return bReadOnly.load(); }
	void SetReadOnly(bool readOnly);
	ParameterDomain GetPreferedSaveLocation() const { return mPreferedSaveLocation.load(); }
	void SetPreferedSaveLocation(ParameterDomain domain);
	ParameterDomain GetSaveForAllLocation() const { return mSaveForAllLocation.load(); }
	void SetSaveForAllLocation(ParameterDomain domain);

	void SetValue(const std::string& Value, bool bAndSave);
	void SetValue(int Value, bool bAndSave = false) { SetValue(std::to_string(Value), bAndSave); }
	void SetValue(int64_t Value, bool bAndSave = false) { SetValue(std::to_string(Value), bAndSave); }
	void SetValue(uint64_t Value, bool bAndSave = false) { SetValue(std::to_string(Value), bAndSave); }
	void SetValue(double Value, bool bAndSave = false) { SetValue(std::to_string(Value), bAndSave); }

	// Throws "Parameter is read only!" or "Cannot save null parameter!" as const char*.
	void Save(EParamSaveMode saveMode, bool bSync);
	int Load(const Parameter& param);
	void Update();
	void Delete();

	void Bind(const std::shared_ptr<TAppParam>& otherParam);
	void Unbind();
	std::shared_ptr<TAppParam> IsBound() const;
	ParameterDomain GetSourceDomain(const std::string& ClientID) const;
	std::string GetSourceRawDomain() const;

	unsigned AddConsumingListener(ParamChangeConsumer listener, int priority = 0);
	unsigned AddListener(ParamChangeListener listener, int priority = 0);
	void RemoveListener(unsigned ID);
	void AddListenersOf(const TAppParam& param);
	std::list<ListenerStruct> GetListeners() const;
	void TriggerListener(unsigned ID, int changeFlag);

	TParamMan* Manager() const;

	// Handed to the back-end with each save.
	std::atomic<bool> QuietSave{false};

protected:
	// Changes through the handle take this parameter's lock, so a listener may set its own parameter.
	const ILockable* ChangeLock() const override { return this; }
	bool IsFrozen() const override { return IsVoid(); }

private:
	// The manager's shared null parameter.
	bool IsVoid() const;
	std::shared_ptr<TAppParam> BoundSource() const;

	const std::string mName;
	std::atomic<ParameterDomain> mPreferedSaveLocation{PARAM_CACHE};
	std::atomic<ParameterDomain> mSaveForAllLocation{PARAM_GROUP};
	// Guards mListeners, pBoundTo, bBound and mLastListenerID; never held while calling out.
	mutable std::mutex mLeafMutex;
	// Descending priority; equal priorities in insertion order.
	std::list<ListenerStruct> mListeners;
	std::atomic<bool> bReadOnly{false};
	bool bParamChangedAction = false;
	std::weak_ptr<TAppParam> pBoundTo;
	// Also set when the bound parameter has died: its data is still shared.
	bool bBound = false;
	unsigned mLastListenerID = 0;
	// The creating manager, reset when it dies; empty means pParamMan.
	std::shared_ptr<const std::atomic<TParamMan*>> mOwner;
};
} // namespace rtfwk_sdl2
