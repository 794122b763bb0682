/*
 * Drives the parameter manager through its public calls and checks values, cache contents and log
 * output. Most tests use a plain manager whose back-end hooks just log an "(unimplemented)" line;
 * two small subclasses replace those hooks where a lookup has to be answered. Tests read the log
 * history of the "params" channel, so one that logs in several stages empties the history before
 * the stage it checks. The last two tests start threads together and run under a time limit, so a
 * deadlock shows as a failed deadline.
 */
#include "TParamMan.h"
#include "Deadline.h"
#include "QuietLogTest.h"
#include "TestUtils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

using namespace rtfwk_sdl2;
using namespace std::chrono_literals;

namespace
{
// Matches one exact level, so comparing the result with a complete vector also proves that nothing
// else was logged at that level, while lines at other levels go unnoticed.
std::vector<std::string> LinesAt(logs::EVerbosity level)
{
	std::vector<std::string> out;
	for (const LogLine& line : LinesOf("params"))
		if (line.Verbosity == level)
			out.push_back(line.Message);
	return out;
}

// A type whose text form always fails.
struct Unprintable
{
};
std::ostream& operator<<(std::ostream& os, const Unprintable&)
{
	// Nothing is written and the stream is left failed, which is how a conversion to text through
	// operator<< can tell that it has no usable result.
	os.setstate(std::ios::failbit);
	return os;
}

// A back-end that knows one global value and counts stores.
class GlobalBackEnd : public TParamMan
{
public:
	Parameter OnRequestValue(const std::string& UserAddress, const std::string& ParamName) override
	{
		// Recorded before the name is checked, so requests that get no answer are listed too, in
		// call order and as "address/name".
		Requests.push_back(UserAddress + "/" + ParamName);
		if (ParamName != "Shared")
			return Parameter();
		// The answer carries the domain it was found at, not the address that was asked for. The
		// manager has to build the levels between the two itself.
		Parameter answer("GLOBAL");
		answer.SetValue("from-store");
		return answer;
	}
	void OnStoreValue(TAppParam&, EParamSaveMode, bool) override { ++Stores; }
	std::vector<std::string> Requests;
	int Stores = 0;
};

// A back-end that answers every name with a group-level value, from any thread.
class GroupBackEnd : public TParamMan
{
public:
	Parameter OnRequestValue(const std::string&, const std::string& ParamName) override
	{
		Parameter answer(GetGroupDomain(""));
		// The value is the length of the name, for example "4" for "Hot1", so it can be read as an
		// integer and does not change between requests.
		answer.SetValue(std::to_string(ParamName.size()));
		return answer;
	}
	void OnStoreValue(TAppParam&, EParamSaveMode, bool) override { ++Stores; }
	// Atomic because the race test saves from several threads on one manager.
	std::atomic<int> Stores{0};
};

// Starts the threads together and joins them.
void RunTogether(int threads, const std::function<void(int)>& body)
{
	// Counts arrivals. Each worker adds itself and then yields until the count reaches the number
	// of threads, so no body starts before all threads exist and the bodies are likely to overlap.
	std::atomic<int> ready{0};
	std::vector<std::thread> workers;
	for (int t = 0; t < threads; ++t)
		workers.emplace_back(
		    [&, t]
		    {
			    ++ready;
			    while (ready.load() < threads)
				    std::this_thread::yield();
			    body(t);
		    });
	// Joining before returning keeps the counter and the body alive for the workers, which hold
	// them by reference. Destroying a thread that is still joinable would end the process.
	for (auto& worker : workers)
		worker.join();
}

class TParamManTest : public QuietLogTest
{
protected:
	// Built anew for each test, so it starts with an empty cache and no client ID.
	TParamMan Man;
};
} // namespace

TEST_F(TParamManTest, EnvironmentLoading)
{
	struct Case
	{
		const char* Label;
		const char* Value; // null: unset
		const char* Expected;
		// Also the expected return value: true means the variable was not set, even though a
		// default was used.
		bool Missing;
	};
	const Case cases[] = {
	    {"unset", nullptr, "serverhub.conf", true},
	    {"set", "/etc/hub.conf", "/etc/hub.conf", false},
	    {"set empty", "", "", false},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.Label);
		ScopedEnv env("TPARAMMANTEST_CONFIGURATION", c.Value);
		// A variable that is set but empty counts as set, so the third case yields "" and not the
		// default. The same manager serves all three cases, each replacing the value of the last.
		EXPECT_EQ(c.Missing, Man.LoadParamFromEnvironment("TPARAMMANTEST_CONFIGURATION", "Config", "serverhub.conf"));
		const auto param = Man.GetParam("Config", 15);
		EXPECT_FALSE(param->IsNull());
		EXPECT_EQ(c.Expected, param->AsString());
	}
	EXPECT_EQ(1u, Man.CacheSize());

	// Shrinking the history to nothing and enlarging it again discards the lines logged so far, so
	// the exact comparison below sees only new ones.
	logs::Logger::SetCachedHistorySize(0);
	logs::Logger::SetCachedHistorySize(100);
	ScopedEnv env("TPARAMMANTEST_REQUIRED", nullptr);
	// Without a default the missing variable is logged as critical, and the parameter reads as
	// null.
	EXPECT_TRUE(Man.LoadParamFromEnvironment("TPARAMMANTEST_REQUIRED", "Required"));
	EXPECT_EQ(std::vector<std::string>{"Required environment variable 'TPARAMMANTEST_REQUIRED' is not set!"},
	          LinesAt(logs::Critical));
	EXPECT_TRUE(Man.GetParam("Required", 1)->IsNull());
}

TEST_F(TParamManTest, LookupFailures)
{
	const auto missing = Man.GetParam("Nope", 15);
	// A failed lookup returns the shared null parameter and not an empty pointer, so callers may
	// dereference the result without a check.
	EXPECT_EQ(TParamMan::pVoidParam(), missing);
	EXPECT_EQ("NULL", missing->Name());
	EXPECT_TRUE(missing->IsNull());
	EXPECT_EQ("", missing->AsString());
	EXPECT_EQ(std::vector<std::string>{"No parameter named 'Nope' for ID 'GLOBAL' exists!"}, LinesAt(logs::Warning));
	EXPECT_EQ(std::vector<std::string>{"(unimplemented) Requested value for parameter Nope of GLOBAL"},
	          LinesAt(logs::Debug));
	// A miss leaves no entry behind, so a later lookup is free to ask the back-end again.
	EXPECT_EQ(0u, Man.CacheSize());

	logs::Logger::SetCachedHistorySize(0);
	logs::Logger::SetCachedHistorySize(100);
	struct Case
	{
		const char* Label;
		std::string Name;
		int Mask;
	};
	// Lookups that stay quiet: one that may look only in the cache, one without a name and one
	// with no place to search.
	const Case silent[] = {{"cache only", "Nope", 1}, {"empty name", "", 15}, {"empty mask", "Nope", 0}};
	for (const Case& c : silent)
	{
		SCOPED_TRACE(c.Label);
		EXPECT_EQ(TParamMan::pVoidParam(), Man.GetParam(c.Name, c.Mask));
	}
	EXPECT_TRUE(LinesOf("params").empty());

	// The cache bit says where to look but names no address, so this call cannot form a key and
	// warns.
	EXPECT_EQ(TParamMan::pVoidParam(), Man.GetParamFromCache("Nope", PARAM_CACHE, false));
	EXPECT_EQ(std::vector<std::string>{"application::Parameter \"Nope\" searched in cache with no proper domain."},
	          LinesAt(logs::Warning));

	// The shared null parameter cannot be changed by whoever got it.
	missing->SetValue("x");
	// Zero is the handle for a listener that was not registered.
	EXPECT_EQ(0u, missing->AddListener([](TAppParam*, int) {}));
	EXPECT_TRUE(TParamMan::pVoidParam()->IsNull());
	EXPECT_THROW(missing->Save(LOG_CHANGE, false), const char*);
}

TEST_F(TParamManTest, GetOrSetTwiceReturnsTheSameParameter)
{
	const auto first =
	    Man.GetOrSetParam("SHELL_CMD_SHUTDOWN", "/sbin/init 0", "", "", PARAM_READ_CACHE_WRITE_CACHE, false);
	ASSERT_FALSE(first->IsNull());
	EXPECT_EQ("/sbin/init 0", first->AsString());
	// Changing the value between the two calls shows that the default counts only on creation: the
	// second call passes "/sbin/init 0" again but gets "echo down".
	first->SetValue("echo down");
	const auto second =
	    Man.GetOrSetParam("SHELL_CMD_SHUTDOWN", "/sbin/init 0", "", "", PARAM_READ_CACHE_WRITE_CACHE, false);
	EXPECT_EQ(first, second);
	EXPECT_EQ("echo down", second->AsString());
	EXPECT_EQ(1u, Man.CacheSize());
	EXPECT_TRUE(LinesAt(logs::Warning).empty()) << "a get-or-set miss is not reported";

	EXPECT_EQ("7", Man.GetOrSetParam("Typed", 7)->AsString());
	// A default that cannot be turned into text gives the null parameter, and the lookup below
	// confirms that no half-made entry was cached.
	EXPECT_EQ(TParamMan::pVoidParam(), Man.GetOrSetParam("Bad", Unprintable{}));
	EXPECT_EQ(TParamMan::pVoidParam(), Man.SetParam("Bad", Unprintable{}));
	EXPECT_TRUE(Man.GetParam("Bad", 1)->IsNull());
}

TEST_F(TParamManTest, WeirdGetOrSetModes)
{
	// The low four bits of a mode say where to read and the next four where to write. In both
	// pairs the value would be written where the read does not look, so a repeated call could not
	// find it; the manager refuses and logs an error.
	const std::pair<int, std::string> weird[] = {
	    {PARAM_GROUP | (PARAM_MINE << 4), "Weird GetOrSet for param 'W'-> writing mine but reading something else"},
	    {PARAM_MINE | (PARAM_GLOBAL << 4), "Weird GetOrSet for param 'W'-> reading only mine but writing global"},
	};
	for (const auto& c : weird)
	{
		SCOPED_TRACE(c.second);
		logs::Logger::SetCachedHistorySize(0);
		logs::Logger::SetCachedHistorySize(100);
		EXPECT_EQ(TParamMan::pVoidParam(),
		          Man.GetOrSetParam("W", "v", "", "", static_cast<ParameterReadWriteMode>(c.first), false));
		EXPECT_EQ(std::vector<std::string>{c.second}, LinesAt(logs::Error));
	}
	EXPECT_EQ(0u, Man.CacheSize());
}

TEST_F(TParamManTest, ListenersByPriorityAndOneNotificationPerSet)
{
	const auto param = Man.SetParam("P", "1");
	std::vector<std::string> calls;
	// The second argument is the priority. Higher numbers run first and equal ones keep the order
	// of registration, hence 10, 5a, 5b.
	param->AddListener([&](TAppParam*, int) { calls.push_back("5a"); }, 5);
	param->AddListener([&](TAppParam*, int) { calls.push_back("10"); }, 10);
	const unsigned last = param->AddListener([&](TAppParam*, int) { calls.push_back("5b"); }, 5);

	// Three properties change in one call, yet each listener hears of them once, after they have
	// been gathered into a single notification.
	const auto again = Man.SetParam("P", "2", PARAM_CACHE, "caption", "description");
	EXPECT_EQ(param, again);
	EXPECT_EQ((std::vector<std::string>{"10", "5a", "5b"}), calls) << "one call each for value, caption, description";

	calls.clear();
	Man.SetParam("P", "2", PARAM_CACHE, "caption", "description");
	EXPECT_TRUE(calls.empty()) << "nothing changed, nothing heard";

	param->RemoveListener(last);
	// Returning true stops the notification. At priority 7 it runs after 10 and before 5a, so 5a
	// hears nothing; 5b has already been removed.
	param->AddConsumingListener(
	    [&](TAppParam*, int)
	    {
		    calls.push_back("consumer");
		    return true;
	    },
	    7);
	param->SetValue("3");
	EXPECT_EQ((std::vector<std::string>{"10", "consumer"}), calls);

	Man.SaveParams();
	EXPECT_TRUE(LinesAt(logs::Debug).empty()) << "cache-only parameters are never queued for storing";
}

TEST_F(TParamManTest, TypedValuesReadOnlyAndSave)
{
	const auto param = Man.SetParam("N", 1);
	// Doubles are stored as text with six decimals. The false argument leaves the value unsaved.
	param->SetValue(1.5, false);
	EXPECT_EQ("1.500000", param->AsString());
	param->SetValue(int64_t{-3});
	EXPECT_EQ(-3, param->AsInteger());

	// The true argument stores at once through the back-end hook, which here only logs, but the
	// parameter still counts as unmodified afterwards.
	param->SetValue("4", true);
	EXPECT_FALSE(param->Modified()) << "saving marks the value as stored";
	EXPECT_EQ(std::vector<std::string>{"(unimplemented) Requested store for parameter\nN = '4' with\ncaption = ''\n"
	                                   "description = ''"},
	          LinesAt(logs::Debug));

	param->SetReadOnly(true);
	// Caught by hand so that the text can be compared. The exception is a plain C string, which a
	// handler for std::exception would miss.
	try
	{
		param->Save(LOG_CHANGE, false);
		ADD_FAILURE() << "no exception";
	}
	catch (const char* text)
	{
		EXPECT_STREQ("Parameter is read only!", text);
	}
}

TEST_F(TParamManTest, FallbacksAndAddresses)
{
	Man.SetClientID("grp_7");
	// The group is the part before the underscore. "abc" has none, so the group of the client ID
	// "grp_7" is used, while "abc_1" gives its own "abc".
	EXPECT_EQ("grp", Man.GetGroupDomain("abc"));
	EXPECT_EQ("abc", Man.GetGroupDomain("abc_1"));
	struct AddressCase
	{
		ParameterDomain Domain;
		const char* Expected;
	};
	// The value 3 is not a single domain and so has no address.
	const AddressCase addresses[] = {{PARAM_CACHE, "grp_7"},   {PARAM_MINE, "grp_7"}, {PARAM_OTHER, "grp_7"},
	                                 {PARAM_GLOBAL, "GLOBAL"}, {PARAM_GROUP, "grp"},  {ParameterDomain(3), ""}};
	for (const AddressCase& c : addresses)
	{
		SCOPED_TRACE(c.Domain);
		EXPECT_EQ(c.Expected, Man.AddressOf(c.Domain, "grp_7"));
	}

	// The same name at two addresses makes two separate cache entries.
	Man.SetParam("F", "global", PARAM_GLOBAL);
	Man.SetParam("F", "group", PARAM_GROUP);
	EXPECT_EQ("group", Man.GetParam("F", PARAM_CACHE | PARAM_GLOBAL | PARAM_GROUP)->AsString())
	    << "the more specific address wins";
	// Without the group bit the group entry is passed over, although it is cached.
	EXPECT_EQ("global", Man.GetParam("F", PARAM_CACHE | PARAM_GLOBAL)->AsString());
	EXPECT_EQ(2u, Man.CacheSize());

	// Asking for mine when only the group has it creates a bound parameter at mine.
	const auto mine = Man.GetParam("F", 15);
	// The raw domain is where the parameter itself lives; the source domain checked below is where
	// its data comes from.
	EXPECT_EQ("grp_7", mine->GetRawDomain());
	EXPECT_EQ("group", mine->AsString());
	EXPECT_EQ(3u, Man.CacheSize());
	EXPECT_EQ(mine, Man.GetParam("F", 15));
	EXPECT_EQ("grp", mine->GetSourceRawDomain());
	EXPECT_EQ(PARAM_GROUP, mine->GetSourceDomain("grp_7"));

	const auto group = Man.GetParamFromCache("F", PARAM_GROUP, false);
	group->SetValue("changed");
	EXPECT_EQ("changed", mine->AsString()) << "the bound parameter shares the group's data";
	// Unbinding cuts only this parameter off from the shared data, so it becomes null while the
	// group keeps "changed".
	mine->Unbind();
	EXPECT_TRUE(mine->IsNull());
	EXPECT_EQ("changed", group->AsString());

	// Stores go to the back-end queue unless cache-only.
	logs::Logger::SetCachedHistorySize(0);
	logs::Logger::SetCachedHistorySize(100);
	Man.SaveParams();
	// The two entries match the two parameters set at global and group level. Changing the group
	// value again did not queue it twice.
	EXPECT_EQ(std::vector<std::string>{"(unimplemented) Requested store of param list (2). Will do nothing!"},
	          LinesAt(logs::Debug));
}

TEST_F(TParamManTest, BackEndChain)
{
	GlobalBackEnd man;
	// Set before the lookup because the client ID becomes the address in the request and decides
	// the group.
	man.SetClientID("grp_1");
	const auto param = man.GetParam("Shared", 15);
	ASSERT_FALSE(param->IsNull());
	EXPECT_EQ("grp_1", param->GetRawDomain());
	EXPECT_EQ("from-store", param->AsString());
	EXPECT_EQ("GLOBAL", param->GetSourceRawDomain());
	EXPECT_EQ(3u, man.CacheSize()) << "global, group and mine";
	// One request is enough for all three levels: the global answer is cached, then group and mine
	// are bound to it. Nothing is stored, since loading is not a change.
	EXPECT_EQ(std::vector<std::string>{"grp_1/Shared"}, man.Requests);
	EXPECT_EQ(0, man.Stores);
	// The same pointer comes back, now found in the cache.
	EXPECT_EQ(param, man.GetParam("Shared", 15));
}

TEST_F(TParamManTest, DropAndListing)
{
	const auto param = Man.SetParam("Long", std::string(45, 'x'), PARAM_CACHE, "cap", "desc");
	// Returns 0 when dropped, -2 when the parameter is not in the cache and -1 when there is
	// nothing to look for: the null parameter, an empty pointer or an empty name.
	EXPECT_EQ(0, Man.DropParamFromCache(param));
	EXPECT_EQ(-2, Man.DropParamFromCache(param));
	EXPECT_EQ(-1, Man.DropParamFromCache(TParamMan::pVoidParam()));
	EXPECT_EQ(-1, Man.DropParamFromCache(std::shared_ptr<TAppParam>()));
	EXPECT_EQ(-1, Man.DropParamFromCache("", 15));
	EXPECT_EQ(0u, Man.CacheSize());
	EXPECT_EQ(std::string(45, 'x'), param->AsString()) << "a dropped parameter keeps its value";

	Man.AddParamToCache2(param);
	// Name and domain together form the key, so a second object with the same pair is refused and
	// the cached one stays. No client ID is set, so the domain in the warning is empty.
	EXPECT_FALSE(Man.AddParamToCache2(std::make_shared<TAppParam>("Long", "", &Man)));
	EXPECT_EQ(std::vector<std::string>{"Parameter \"Long\" of ID  already exists in this application"},
	          LinesAt(logs::Warning));

	logs::Logger::SetCachedHistorySize(0);
	logs::Logger::SetCachedHistorySize(100);
	Man.PrintParamList();
	const auto lines = LinesAt(logs::Normal);
	ASSERT_EQ(6u, lines.size());
	char expected[512];
	// The value column is 42 wide. A longer value is cut to 37 characters, which with three dots
	// and two quotes fills it exactly.
	std::snprintf(expected, sizeof(expected), "%-4d: %-40s | %-15s | %-6ld | %-42s | %-40s | %s", 0, "Long", "", 0L,
	              ("\"" + std::string(37, 'x') + "...\"").c_str(), "cap", "desc");
	EXPECT_EQ(expected, lines[2]);
	EXPECT_EQ(" #  : Name                                     | Domain          | Restr. | Value                    "
	          "                  | Caption                                  | Description",
	          lines[0]);
	EXPECT_EQ(std::string(150, '='), lines[1]);
	// Only the start is compared; the count that follows is left open.
	EXPECT_EQ(0u, lines[4].find("# od data instances: "));
}

TEST_F(TParamManTest, Restrictions)
{
	EXPECT_EQ(1025, Man.GetRestrictionState());
	std::vector<long> heard;
	// The true argument reports the current state at once, which is why 1025 is heard before any
	// change.
	const auto handle = Man.AddRestrictionListener([&](long state) { heard.push_back(state); }, true);
	Man.SetRestriction(EParameterRestrictions::Hidden, false);
	Man.SetRestriction(EParameterRestrictions::Hidden, false);
	Man.SetRestriction(EParameterRestrictions::LogicDoor, true);
	// Clearing Hidden takes 1024 off 1025 and leaves 1; adding LogicDoor brings 4 and makes 5. The
	// repeated call changes nothing and is not reported.
	EXPECT_EQ((std::vector<long>{1025, 1, 5}), heard);
}

TEST_F(TParamManTest, TheNullParameterRefusesEveryWrite)
{
	TAppParam& null = *TParamMan::pVoidParam();
	Parameter secret("abc_1");
	secret.SetValue("secret");
	struct Case
	{
		const char* Label;
		std::function<void()> Write;
	};
	// The casts and the qualified call reach the base class functions directly, so the refusal
	// must also hold for code that sees only a Parameter. The save locations are given as
	// PARAM_GLOBAL because it differs from both defaults checked below.
	const Case cases[] = {
	    {"StealFrom", [&] { null.StealFrom(secret); }},
	    {"SetData", [&] { null.SetData(secret.GetData()); }},
	    {"Instantiate", [&] { null.Instantiate(); }},
	    {"handle assignment", [&] { static_cast<Parameter&>(null) = secret; }},
	    {"data assignment", [&] { static_cast<Parameter&>(null) = *secret.GetData(); }},
	    {"plain SetValue", [&] { null.Parameter::SetValue("secret"); }},
	    {"SetReadOnly", [&] { null.SetReadOnly(true); }},
	    {"SetPreferedSaveLocation", [&] { null.SetPreferedSaveLocation(PARAM_GLOBAL); }},
	    {"SetSaveForAllLocation", [&] { null.SetSaveForAllLocation(PARAM_GLOBAL); }},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.Label);
		c.Write();
		EXPECT_FALSE(null.GetData()) << "holds data";
		EXPECT_EQ("", null.GetRawDomain());
		EXPECT_FALSE(null.ReadOnly());
		EXPECT_EQ(PARAM_CACHE, null.GetPreferedSaveLocation());
		EXPECT_EQ(PARAM_GROUP, null.GetSaveForAllLocation());
		// A new failed lookup hands out the same object, so a write that got through would show up
		// in unrelated callers.
		EXPECT_EQ("", Man.GetParam("Missing", 15)->AsString());
		// Undone where the write got through, so that each case is judged on its own.
		null.Clear();
		static_cast<Parameter&>(null) = Parameter();
		null.SetReadOnly(false);
		null.SetPreferedSaveLocation(PARAM_CACHE);
		null.SetSaveForAllLocation(PARAM_GROUP);
	}
}

TEST_F(TParamManTest, ListenerSettingItsOwnParameterDoesNotDeadlock)
{
	// Each change below runs the listeners, which set the value and so take the parameter's lock,
	// while another thread sets the value through the manager, which holds that lock.
	struct Case
	{
		const char* Label;
		// The change flag the listener answers. Its own SetValue does not raise this flag, so the
		// answer does not trigger another answer.
		int Heard;
		std::function<void(TAppParam&, int)> Change;
	};
	const Case cases[] = {
	    {"caption", ParamChangeListener::CAPTION, [](TAppParam& p, int i) { p.SetCaption(std::to_string(i)); }},
	    {"description", ParamChangeListener::DESCRIPTION,
	     [](TAppParam& p, int i) { p.SetDescription(std::to_string(i)); }},
	    {"rule", ParamChangeListener::RULES,
	     [](TAppParam& p, int i)
	     {
		     ParameterRule rule;
		     // Alternates between 0 and 1, so each rule differs from the one before and counts as
		     // a change.
		     rule.Restriction = i % 2;
		     p.SetRule(rule);
	     }},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.Label);
		const auto race = [&]
		{
			const auto param = Man.SetParam("Own", "0");
			std::atomic<int> answers{0};
			param->AddListener(
			    [&](TAppParam* p, int changeFlag)
			    {
				    if ((changeFlag & c.Heard) != 0)
					    p->SetValue("answer " + std::to_string(++answers));
			    });
			RunTogether(2,
			            [&](int t)
			            {
				            for (int i = 0; i < 2000; ++i)
				            {
					            // One thread enters through the parameter and the other through
					            // the manager, so the two can meet while each holds what the other
					            // needs.
					            if (t == 0)
						            c.Change(*param, i);
					            else
						            Man.SetParam("Own", std::to_string(i));
				            }
			            });
		};
		ExpectFinishesWithin(20s, race);
	}
}

TEST_F(TParamManTest, ConcurrentGetSetListenDrop)
{
	// Group-level values from a back-end that answers, read at mine through bound parameters, while
	// the same names are set, listened to, captioned, dropped and saved on other threads; "Own"
	// has a listener that sets its own value.
	const auto race = []
	{
		GroupBackEnd man;
		man.SetClientID("abc_1");
		const auto own = man.SetParam("Own", "0");
		own->AddListener(
		    [](TAppParam* p, int changeFlag)
		    {
			    // Reacting only to the caption keeps the SetValue inside from calling this branch
			    // again.
			    if ((changeFlag & ParamChangeListener::CAPTION) != 0)
				    p->SetValue(p->Caption());
		    });
		std::atomic<int> notifications{0};
		RunTogether(4,
		            [&](int t)
		            {
			            for (int i = 0; i < 300; ++i)
			            {
				            const std::string name = "Hot" + std::to_string(i % 3);
				            // The offset by thread makes the four threads run neighbouring cases
				            // at the same step. At i = 5 they drop, set "Own", save and set a
				            // group value.
				            switch ((i + t) % 8)
				            {
					            case 0:
						            man.SetParam(name, std::to_string(i), PARAM_GROUP);
						            break;
					            case 1:
						            (void)man.GetParam(name, PARAM_CACHE | PARAM_GROUP | PARAM_MINE)->AsInteger();
						            break;
					            case 2:
						            // No cache bit: asks the back-end and rebinds the chain every time.
						            (void)man.GetParam(name, PARAM_GLOBAL | PARAM_GROUP | PARAM_MINE)->Value();
						            break;
					            case 3:
					            {
						            // The pointer keeps the parameter alive even if another thread
						            // drops it from the cache before the listener is removed.
						            const auto p = man.GetOrSetParam(name, "0");
						            const unsigned id = p->AddListener([&](TAppParam*, int) { ++notifications; });
						            p->SetValue(std::to_string(t));
						            p->RemoveListener(id);
						            break;
					            }
					            case 4:
						            man.GetParam(name, PARAM_CACHE | PARAM_GROUP)->SetCaption(std::to_string(i));
						            own->SetCaption(std::to_string(i));
						            break;
					            case 5:
						            // Case 5 needs i + t to be odd, so threads 0 and 2 arrive with
						            // odd i and drop the group entry, while 1 and 3 drop mine.
						            man.DropParamFromCache(name, i % 2 == 0 ? PARAM_MINE : PARAM_GROUP);
						            break;
					            case 6:
						            man.SetParam("Own", std::to_string(i));
						            break;
					            default:
						            man.SaveParams();
						            (void)man.GetParamFromCache(name, PARAM_GROUP | PARAM_MINE, true)->Value();
				            }
			            }
		            });
		EXPECT_GT(notifications.load(), 0);
		// Three names at two levels plus "Own" make seven. The back-end answers at group level, so
		// no global entry appears.
		EXPECT_LE(man.CacheSize(), 7u) << "at most group and mine for each name, and Own";
	};
	ExpectFinishesWithin(60s, race);
}
