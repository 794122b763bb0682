/*
 * Pins down string splitting, number parsing, ASCII case folding, thread naming and clock
 * conversion. The first three run through tables of inputs and expected results, with a trace that
 * names the failing row.
 */
#include "common/KelUtils.h"
#include "common/Timing.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>

using Pieces = std::vector<std::string>;

TEST(SplitTest, PiecesBetweenDelimiters)
{
	struct Case
	{
		std::string phrase, delimiter;
		bool dropEmpty;
		Pieces expected;
	};
	// Empty text gives no pieces even when empty ones are kept, whereas "/list" gives an empty
	// piece before its delimiter. An empty delimiter never splits.
	const Case cases[] = {
	    {"a//b", "/", false, {"a", "", "b"}},
	    {"a//b", "/", true, {"a", "b"}},
	    {"a/b/", "/", false, {"a", "b", ""}},
	    {"a/b/", "/", true, {"a", "b"}},
	    {"/list", "/", false, {"", "list"}},
	    {"/nodes/abc/def/api", "/", true, {"nodes", "abc", "def", "api"}},
	    {"one", "/", false, {"one"}},
	    {"", "/", false, {}},
	    {"a::b", "::", false, {"a", "b"}},
	    {"abc", "", false, {"abc"}},
	    {"/", "/", true, {}},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE("'" + c.phrase + "' at '" + c.delimiter + "'");
		EXPECT_EQ(kelutils::Split(c.phrase, c.delimiter, c.dropEmpty), c.expected);
	}
}

TEST(StrToInt2Test, WholeTextMustBeANumber)
{
	struct Case
	{
		std::string text;
		bool ok;
		long value;
	};
	// Leading blanks are accepted and trailing ones are not. Empty text succeeds with 0, and a
	// number too large for long succeeds with the largest long.
	const Case cases[] = {
	    {"42", true, 42},  {" 42", true, 42},
	    {"-7", true, -7},  {"+3", true, 3},
	    {"", true, 0},     {"12x", false, 0},
	    {"42 ", false, 0}, {"x", false, 0},
	    {"1.5", false, 0}, {"99999999999999999999", true, std::numeric_limits<long>::max()},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE("'" + c.text + "'");
		// No row expects -1, so finding it afterwards shows that a failed parse wrote nothing.
		long value = -1;
		EXPECT_EQ(kelutils::strToInt2(c.text, value), c.ok);
		EXPECT_EQ(value, c.ok ? c.value : -1) << "untouched on failure";
	}
	int narrow = 0;
	EXPECT_TRUE(kelutils::strToInt2("-12", narrow));
	EXPECT_EQ(narrow, -12);
}

// ASCII letters only, whatever the locale: other bytes compare and lower as they are.
TEST(CaseTest, AsciiLettersOnly)
{
	struct Case
	{
		std::string a, b;
		bool equal;
	};
	// The symbols sit right beside the letter ranges, and '@' and '`' (0x40 and 0x60) differ by
	// 0x20 just as 'A' and 'a' do. The last row is an accented letter in UTF-8 whose second bytes,
	// 0x89 and 0xa9, also differ by 0x20, so blindly flipping that bit would match them.
	const Case cases[] = {
	    {"Content-Length", "content-LENGTH", true},
	    {"", "", true},
	    {"te", "TE", true},
	    {"Te", "Tee", false},
	    {"@[`{", "@[`{", true},
	    {"@", "`", false},
	    {"[", "{", false},
	    {"\xc3\x89", "\xc3\xa9", false},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE("'" + c.a + "' and '" + c.b + "'");
		EXPECT_EQ(kelutils::EqualsNoCase(c.a, c.b), c.equal);
		EXPECT_EQ(kelutils::EqualsNoCase(c.b, c.a), c.equal);
	}
	EXPECT_EQ(kelutils::LowerCase("Proxy-AUTH_Za@[\xc3\x89"), "proxy-auth_za@[\xc3\x89");
	EXPECT_EQ(kelutils::LowerCase(""), "");
}

TEST(ThreadNameTest, LongNamesAreCutToTheKernelLimit)
{
	std::atomic<bool> named{false};
	std::atomic<bool> done{false};
	std::thread t(
	    [&]
	    {
		    // The two flags keep the thread alive until its name has been set and read back.
		    while (!named)
			    std::this_thread::sleep_for(std::chrono::milliseconds(1));
		    while (!done)
			    std::this_thread::sleep_for(std::chrono::milliseconds(1));
	    });
	kelutils::SetThreadName(t, "abcdefghijklmnopqrst");
	named = true;
	char name[32] = "";
	EXPECT_EQ(pthread_getname_np(t.native_handle(), name, sizeof(name)), 0);
	done = true;
	t.join();
	// Linux allows 16 bytes with the terminator, which leaves 15 characters, a to o.
	EXPECT_STREQ(name, "abcdefghijklmno");
}

TEST(TimingTest, ClocksAndConversions)
{
	const uint64_t usec = keltime::GetTimeUsec();
	// The microsecond clock is read first, so the later millisecond reading may be equal or
	// larger.
	EXPECT_LE(usec / 1000, keltime::GetTimeMsec());
	EXPECT_GT(keltime::GetSystemTimeMsec(), 1600000000000ull);
	EXPECT_EQ(keltime::KelToEpoch(keltime::EpochToKel(1700000000000ull)), 1700000000000ull);
	EXPECT_EQ(keltime::EpochToKel(keltime::OnStartEpoch), keltime::OnStartKel);
}
