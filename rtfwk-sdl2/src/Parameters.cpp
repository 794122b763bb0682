/*
 * Keeps observable parameter texts: a ParameterData holds the texts, the rule and the listeners,
 * and several Parameter objects can share one and hear of its changes. A Parameter setter stores
 * the text and then passes a bit mask to ParameterData::Changed, which notifies the listeners or,
 * between BeginEdit and EndEdit, collects the bits for one notification. mDataMutex guards the
 * stored fields and is released before listeners run; the listener list has its own lock. Without
 * data the text getters return empty strings, and SetValue creates the data on demand.
 */
#include "Parameters.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace rtfwk_sdl2
{
std::atomic<uint64_t> ParameterData::mNumInstances{0};
const std::string Parameter::EmptyStr;
const std::string Parameter::GlobalParameterDomain = "GLOBAL";
const ParameterRule Parameter::EmptyRule;

ParameterData::ParameterData()
{
	++mNumInstances;
}

ParameterData::ParameterData(const ParameterData& other) : ParameterData()
{
	*this = other;
}

ParameterData::~ParameterData()
{
	--mNumInstances;
}

// Goes through locals so that the two data mutexes are never held together; otherwise a = b and b
// = a on two threads could deadlock. Nobody is notified here: the caller has to call Changed.
ParameterData& ParameterData::operator=(const ParameterData& rhs)
{
	if (this == &rhs)
		return *this;
	// The listeners stay: the source's handles would never leave the copy and would be called after dying.
	int accumulated;
	std::string o, v, c, d;
	ParameterRule r;
	{
		std::lock_guard<std::mutex> lock(rhs.mDataMutex);
		accumulated = rhs.mAccumulatedChanges;
		o = rhs.oldValue;
		v = rhs.value;
		c = rhs.caption;
		d = rhs.description;
		r = rhs.rules;
	}
	std::lock_guard<std::mutex> lock(mDataMutex);
	mAccumulatedChanges = accumulated;
	oldValue = std::move(o);
	value = std::move(v);
	caption = std::move(c);
	description = std::move(d);
	rules = std::move(r);
	return *this;
}

// The pointer is not owned and must be removed before the listener dies. Duplicates are kept: a
// listener added twice is called twice and needs two removals.
void ParameterData::AddListener(ParamChangeListener* listener)
{
	ScopedLock lock(mListeners);
	mListeners->push_back(listener);
}

void ParameterData::RemoveListener(ParamChangeListener* listener)
{
	ScopedLock lock(mListeners);
	const auto it = std::find(mListeners->begin(), mListeners->end(), listener);
	if (it != mListeners->end())
		mListeners->erase(it);
}

int64_t ParameterData::FindListener(ParamChangeListener* listener) const
{
	ScopedLock lock(mListeners);
	const auto it = std::find(mListeners->begin(), mListeners->end(), listener);
	return it == mListeners->end() ? -1 : static_cast<int64_t>(it - mListeners->begin());
}

void ParameterData::ClearAllListeners()
{
	ScopedLock lock(mListeners);
	mListeners->clear();
}

size_t ParameterData::NumListeners() const
{
	ScopedLock lock(mListeners);
	return mListeners->size();
}

// A negative mAccumulatedChanges means that no edit is open, zero an edit without changes yet.
// Calling this during an edit discards the bits collected so far.
void ParameterData::BeginEdit()
{
	std::lock_guard<std::mutex> lock(mDataMutex);
	mAccumulatedChanges = 0;
}

void ParameterData::Changed(int changeFlag)
{
	if (changeFlag == 0)
		return;
	{
		// The lock ends with this block, because a listener that reads the texts would have to
		// take the same mutex again.
		std::lock_guard<std::mutex> lock(mDataMutex);
		if (mAccumulatedChanges >= 0)
		{
			mAccumulatedChanges |= changeFlag;
			return;
		}
	}
	// Held while the listeners run, so none of them can leave (and die) in the middle. A listener
	// may add or remove listeners here: walk a snapshot and skip those removed meanwhile.
	ScopedLock lock(mListeners);
	const std::vector<ParamChangeListener*> snapshot = &mListeners;
	for (ParamChangeListener* listener : snapshot)
	{
		if (std::find(mListeners->begin(), mListeners->end(), listener) != mListeners->end())
			listener->OnValueChanged(changeFlag);
	}
}

int ParameterData::EndEdit()
{
	int taken;
	{
		std::lock_guard<std::mutex> lock(mDataMutex);
		taken = mAccumulatedChanges;
		// Closes the edit before Changed is called, which would otherwise collect the bits again
		// instead of delivering them.
		mAccumulatedChanges = -1;
	}
	if (taken <= 0)
		return 0;
	Changed(taken);
	return taken;
}

// Reads the other side through its locking getters before taking its own mutex, so the two are
// never held at once. Old values are not compared, and rules only by whether they are empty.
int ParameterData::Compare(const ParameterData& other) const
{
	if (this == &other)
		return ParamChangeListener::NONE;
	const std::string v = other.GetValue(), c = other.GetCaption(), d = other.GetDescription();
	const bool otherRuleEmpty = other.Rule().IsEmpty();
	std::lock_guard<std::mutex> lock(mDataMutex);
	int mask = ParamChangeListener::NONE;
	if (value != v)
		mask |= ParamChangeListener::VALUE;
	if (caption != c)
		mask |= ParamChangeListener::CAPTION;
	if (description != d)
		mask |= ParamChangeListener::DESCRIPTION;
	if (rules.IsEmpty() != otherRuleEmpty)
		mask |= ParamChangeListener::RULES;
	return mask;
}

ParameterRule ParameterData::Rule() const
{
	std::lock_guard<std::mutex> lock(mDataMutex);
	return rules;
}

void ParameterData::SetRule(const ParameterRule& rule)
{
	std::lock_guard<std::mutex> lock(mDataMutex);
	rules = rule;
}

// The getters return copies made under the lock, since another thread may change the member right
// afterwards.
#define PARAMDATA_GETTER(Name, member)                                                                                 \
	std::string ParameterData::Name() const                                                                            \
	{                                                                                                                  \
		std::lock_guard<std::mutex> lock(mDataMutex);                                                                  \
		return member;                                                                                                 \
	}
PARAMDATA_GETTER(GetValue, value)
PARAMDATA_GETTER(GetOldValue, oldValue)
PARAMDATA_GETTER(GetCaption, caption)
PARAMDATA_GETTER(GetDescription, description)
#undef PARAMDATA_GETTER

void ParameterData::SetValueText(const std::string& v)
{
	std::lock_guard<std::mutex> lock(mDataMutex);
	value = v;
}

void ParameterData::SetOldValueText(const std::string& v)
{
	std::lock_guard<std::mutex> lock(mDataMutex);
	oldValue = v;
}

// Compares and stores under one lock and reports whether the text changed, so that the caller
// notifies only for a real change.
bool ParameterData::SetCaptionText(const std::string& v)
{
	std::lock_guard<std::mutex> lock(mDataMutex);
	if (caption == v)
		return false;
	caption = v;
	return true;
}

bool ParameterData::SetDescriptionText(const std::string& v)
{
	std::lock_guard<std::mutex> lock(mDataMutex);
	if (description == v)
		return false;
	description = v;
	return true;
}

bool ParameterData::CommitOldValue()
{
	std::lock_guard<std::mutex> lock(mDataMutex);
	if (oldValue == value)
		return false;
	oldValue = value;
	return true;
}

// The copy shares the source's data instead of cloning it, and SetData registers it as a further
// listener.
Parameter::Parameter(const Parameter& other)
    : ParamChangeListener(other), mDomain(other.mDomain), mIsInEdit(other.mIsInEdit)
{
	SetData(other.GetData());
}

Parameter::~Parameter()
{
	// The data keeps plain pointers to its listeners and can outlive this object through other
	// owners.
	LeaveListeners();
}

void Parameter::LeaveListeners()
{
	if (const auto data = GetData())
		data->RemoveListener(this);
}

Parameter& Parameter::operator=(const Parameter& rhs)
{
	if (this != &rhs && !IsFrozen())
	{
		ScopedLock lock(ChangeLock());
		mDomain = rhs.mDomain;
		SetData(rhs.GetData());
	}
	return *this;
}

// Unlike assignment from a Parameter, this copies the contents into the existing data object, so
// the other Parameters sharing it get the new texts too.
Parameter& Parameter::operator=(const ParameterData& rhs)
{
	if (IsFrozen())
		return *this;
	ScopedLock lock(ChangeLock());
	mChangesRelativeToDB = 0;
	auto data = GetData();
	if (!data)
	{
		Instantiate();
		data = GetData();
		if (!data)
			return *this;
	}
	if (data.get() == &rhs)
		return *this;
	data->EndEdit();
	// Must come before the copy: afterwards both sides hold the same texts and no difference would
	// be found.
	const int mask = data->Compare(rhs);
	*data = rhs;
	data->Changed(mask);
	return *this;
}

// Returns the differences between old and new data, ALL if either is missing, and 0 if frozen or
// if the data is the same object.
int Parameter::SetData(const std::shared_ptr<ParameterData>& data)
{
	if (IsFrozen())
		return 0;
	ScopedLock lock(ChangeLock());
	const auto old = GetData();
	if (old == data)
		return 0;

	if (mIsInEdit > 0)
	{
		if (!old)
			data->BeginEdit();
		else
			old->EndEdit();
	}

	const int mask = (old && data) ? old->Compare(*data) : static_cast<int>(ALL);

	if (old)
		old->RemoveListener(this);
	// Getters such as Value() fetch the data without taking ChangeLock, so the pointer is swapped
	// atomically.
	std::atomic_store(&pData, data);
	if (data)
	{
		data->AddListener(this);
		if (mIsInEdit == 0)
			OnValueChanged(mask);
	}
	AddChanges(mask);
	return mask;
}

// One edit around the setters gives listeners a single combined notification. The rule comes after
// the value, so the value is tested against the rule this parameter had before. Within an outer
// edit the result is 0.
int Parameter::CopyFrom(const Parameter& other)
{
	ScopedLock lock(ChangeLock());
	BeginEdit();
	SetValue(other.Value());
	SetDescription(other.Description());
	SetCaption(other.Caption());
	SetRule(other.Rule());
	return EndEdit();
}

std::string Parameter::Value() const
{
	const auto data = GetData();
	return data ? data->GetValue() : EmptyStr;
}

// onError stands for empty text only: "abc" gives 0, and "12abc" gives 12.
int64_t Parameter::AsInteger(int64_t onError) const
{
	const std::string v = Value();
	if (v.empty())
		return onError;
	std::istringstream in(v);
	int64_t result = 0;
	if (!(in >> result))
		return 0;
	return result;
}

// Parses in single precision and then widens, so "0.1" is not the nearest double. Unparsable text
// and values beyond the float range, such as "1e39", give onError.
double Parameter::AsFloat(double onError) const
{
	const std::string v = Value();
	if (v.empty())
		return onError;
	try
	{
		return static_cast<double>(std::stof(v));
	}
	catch (const std::logic_error&)
	{
		return onError;
	}
}

// strtoll skips leading blanks, hence the separate test. The whole text must be consumed: "42"
// passes, "42 " and "4.2" do not. errno is cleared first because success leaves it untouched.
bool Parameter::IsInteger() const
{
	const std::string v = Value();
	if (v.empty() || std::isspace(static_cast<unsigned char>(v.front())))
		return false;
	char* end = nullptr;
	errno = 0;
	(void)std::strtoll(v.c_str(), &end, 10);
	return errno == 0 && end == v.c_str() + v.size();
}

// Accepts all that strtod does, so "1e3", "0x10" and "inf" count as numbers.
bool Parameter::IsDouble() const
{
	const std::string v = Value();
	if (v.empty() || std::isspace(static_cast<unsigned char>(v.front())))
		return false;
	char* end = nullptr;
	errno = 0;
	(void)std::strtod(v.c_str(), &end);
	return errno == 0 && end == v.c_str() + v.size();
}

std::string Parameter::Caption() const
{
	const auto data = GetData();
	return data ? data->GetCaption() : EmptyStr;
}

std::string Parameter::Description() const
{
	const auto data = GetData();
	return data ? data->GetDescription() : EmptyStr;
}

std::string Parameter::OldValue() const
{
	const auto data = GetData();
	return data ? data->GetOldValue() : EmptyStr;
}

void Parameter::SetCaption(const std::string& s)
{
	ScopedLock lock(ChangeLock());
	const auto data = GetData();
	if (data && data->SetCaptionText(s))
	{
		data->Changed(CAPTION);
		AddChanges(CAPTION);
	}
}

void Parameter::SetDescription(const std::string& s)
{
	ScopedLock lock(ChangeLock());
	const auto data = GetData();
	if (data && data->SetDescriptionText(s))
	{
		data->Changed(DESCRIPTION);
		AddChanges(DESCRIPTION);
	}
}

ParameterRule Parameter::Rule() const
{
	const auto data = GetData();
	return data ? data->Rule() : EmptyRule;
}

void Parameter::SetRule(const ParameterRule& rule)
{
	ScopedLock lock(ChangeLock());
	const auto data = GetData();
	if (!data || data->Rule().IsEmpty() == rule.IsEmpty())
		return;
	data->SetRule(rule);
	data->Changed(RULES);
	AddChanges(RULES);
}

// For client "hall_1", the domain "hall_1" is PARAM_MINE, "hall" is PARAM_GROUP and "hall_2" is
// PARAM_OTHER. The order matters: an empty domain or a client ID without an underscore would
// otherwise be taken for a group.
ParameterDomain Parameter::Domain(const std::string& ClientID) const
{
	if (mDomain == GlobalParameterDomain)
		return PARAM_GLOBAL;
	if (mDomain == ClientID)
		return PARAM_MINE;
	if (mDomain.empty())
		return PARAM_CACHE;
	if (mDomain.find('_') == std::string::npos)
		return PARAM_GROUP;
	return PARAM_OTHER;
}

// A first value also becomes the old value, so a new parameter does not count as modified, and it
// is stored without a limit check. Later, a value that is equal or outside the limits is ignored
// without telling the caller.
void Parameter::SetValue(const std::string& v)
{
	ScopedLock lock(ChangeLock());
	int mask = NONE;
	if (IsNull())
	{
		Instantiate();
		const auto data = GetData();
		if (!data)
			return;
		data->SetOldValueText(v);
		data->SetValueText(v);
		mask = ALL;
	}
	else if (Value() != v && IsValueOK(v))
	{
		GetData()->SetValueText(v);
		mask = VALUE;
	}
	if (const auto data = GetData())
		data->Changed(mask);
	AddChanges(mask);
}

// A value is acceptable if applying the limits returns it unchanged.
bool Parameter::IsValueOK(const std::string& v) const
{
	const ParameterRule rule = Rule();
	if (rule.Limits.empty())
		return true;
	return rule.Limits.TestNoThrow(Json::Value(v), Json::Value()) == Json::Value(v);
}

std::string Parameter::LimitValueAsString(const std::string& v) const
{
	const ParameterRule rule = Rule();
	if (rule.Limits.empty())
		return v;
	// Numbers are limited as numbers, so that numeric bounds apply to numeric texts.
	Json::Value asJson(v);
	char* end = nullptr;
	if (!v.empty())
	{
		errno = 0;
		// Both tests are needed: end shows that the whole text was used, errno that it fitted.
		// "1.5" and integers too large for long long go on to the double attempt, and other text
		// stays a string.
		const long long i = std::strtoll(v.c_str(), &end, 10);
		if (errno == 0 && end == v.c_str() + v.size())
			asJson = Json::Value(static_cast<Json::Int64>(i));
		else
		{
			errno = 0;
			const double d = std::strtod(v.c_str(), &end);
			if (errno == 0 && end == v.c_str() + v.size())
				asJson = Json::Value(d);
		}
	}
	const Json::Value limited = rule.Limits.TestNoThrow(asJson, Json::Value());
	if (limited.isNull())
		return v;
	return limited.isString() ? limited.asString() : jsonutils::Compact(limited);
}

bool Parameter::Modified() const
{
	const auto data = GetData();
	return data && data->GetOldValue() != data->GetValue();
}

// Makes the current value the new reference, after which Modified() is false. Listeners hear of it
// only if the two values differed.
void Parameter::UpdateOldValue()
{
	ScopedLock lock(ChangeLock());
	if (const auto data = GetData())
	{
		if (data->CommitOldValue())
			data->Changed(OLD_VALUE);
	}
	mChangesRelativeToDB = 0;
}

void Parameter::Reset()
{
	ScopedLock lock(ChangeLock());
	// Restoring through SetValue keeps the limit check and notifies the listeners.
	if (const auto data = GetData())
		SetValue(data->GetOldValue());
	mChangesRelativeToDB = 0;
}

void Parameter::BeginEdit()
{
	if (IsFrozen())
		return;
	ScopedLock lock(ChangeLock());
	// Only the outermost call reaches the data, since its BeginEdit would discard the bits
	// collected so far.
	if (mIsInEdit == 0)
	{
		if (const auto data = GetData())
			data->BeginEdit();
	}
	++mIsInEdit;
}

// With two nested edits the first call returns 0 and the second delivers and returns the collected
// bits. A surplus call has no effect.
int Parameter::EndEdit()
{
	ScopedLock lock(ChangeLock());
	if (mIsInEdit == 0)
		return 0;
	if (--mIsInEdit > 0)
		return 0;
	const auto data = GetData();
	if (!data)
		return 0;
	const int bits = data->EndEdit();
	AddChanges(bits);
	return bits;
}
} // namespace rtfwk_sdl2
