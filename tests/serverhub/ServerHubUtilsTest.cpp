/*
 * Checks the hub's helpers for bytes and text: packing bytes into 7-bit characters and back, the
 * written length of a JSON string, the URI behind a node's path, strict UTF-8 validation and the
 * reason text of a WebSocket close. Packing is tried with fixed examples, with round trips and
 * against a slow reference unpacker kept here. The random generators have fixed seeds, so a
 * failing length comes up again on the next run.
 */
#include "serverhub/ServerHubUtils.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace
{
using serverhub::BinToUTF8;
using serverhub::UTF8ToBin;

// Takes ints because values from 0x80 up would be narrowing errors in a list of signed chars.
// Zeros are kept.
std::string Bytes(std::initializer_list<int> values)
{
	std::string s;
	for (const int v : values)
		s.push_back(static_cast<char>(v));
	return s;
}

// Lets a failed comparison of binary strings print legibly, for example "7f 01".
std::string Hex(const std::string& s)
{
	static const char digits[] = "0123456789abcdef";
	std::string out;
	for (const char c : s)
	{
		// As a signed char, a byte from 0x80 up would be negative, and the shift would index
		// outside digits.
		const auto b = static_cast<unsigned char>(c);
		if (!out.empty())
			out.push_back(' ');
		out.push_back(digits[b >> 4]);
		out.push_back(digits[b & 15]);
	}
	return out;
}

std::string RandomBytes(std::mt19937& random, size_t n)
{
	// The standard does not allow a character type for this distribution, so it draws ints and the
	// loop narrows them.
	std::uniform_int_distribution<int> byte(0, 255);
	std::string s(n, '\0');
	for (char& c : s)
		c = static_cast<char>(byte(random));
	return s;
}

// The unpacking written out from its definition, one byte at a time, reading through at() so that a
// position outside the text throws.
std::string ReferenceUnpack(const std::string& t)
{
	// Eight characters carry seven bytes, and the division rounds down: three characters give 21 /
	// 8 = 2 bytes.
	const size_t n = 7 * t.size() / 8;
	std::string out(n, '\0');
	for (size_t i = 0; i < n; ++i)
	{
		// k is the block and j the byte's place in it; m is the number of bytes in that block, 7
		// except perhaps in the last. The n high parts come first, followed by one character of
		// low bits per block, hence the index n + k.
		const size_t k = i / 7, j = i % 7;
		const size_t m = std::min<size_t>(7, n - 7 * k);
		const auto low = static_cast<unsigned char>(t.at(n + k));
		const auto high = static_cast<unsigned char>(t.at(i));
		// The first byte of a block owns the highest of the m low bits. For 00 00 02, m is 2: byte
		// 0 takes bit 1 and becomes 0x01, byte 1 takes bit 0 and becomes 0x00. The mask drops the
		// eighth bit that an arbitrary text may have set.
		out[i] = static_cast<char>(((high << 1) & 0xFF) | ((low >> (m - 1 - j)) & 1));
	}
	return out;
}

TEST(Packing, ExamplesAreByteExact)
{
	struct Case
	{
		const char* Label;
		std::string Data;
		std::string Packed;
	};
	// Bytes 1 to 7 halve to 0 1 1 2 2 3 3, and their low bits 1010101 make 0x55. With 0x81 added,
	// its high part 0x40 goes before both low-bit characters, and its own low bit makes the final
	// 0x01.
	const std::vector<Case> cases = {
	    {"empty", "", ""},
	    {"one byte with every bit set", Bytes({0xFF}), Bytes({0x7F, 0x01})},
	    {"one full block", Bytes({1, 2, 3, 4, 5, 6, 7}), Bytes({0x00, 0x01, 0x01, 0x02, 0x02, 0x03, 0x03, 0x55})},
	    {"a full block and one byte", Bytes({1, 2, 3, 4, 5, 6, 7, 0x81}),
	     Bytes({0x00, 0x01, 0x01, 0x02, 0x02, 0x03, 0x03, 0x40, 0x55, 0x01})},
	    {"two odd bytes: the first one's low bit is the higher", Bytes({0x01, 0x00}), Bytes({0x00, 0x00, 0x02})},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.Label);
		EXPECT_EQ(Hex(BinToUTF8(c.Data)), Hex(c.Packed));
		EXPECT_EQ(Hex(UTF8ToBin(c.Packed)), Hex(c.Data));
	}
}

TEST(Packing, RoundTripsRandomBuffersOfEveryLengthUpTo1000)
{
	std::mt19937 random(20240612);
	for (size_t n = 0; n <= 1000; ++n)
	{
		const std::string data = RandomBytes(random, n);
		const std::string packed = BinToUTF8(data);
		// One extra character per started block of seven: 8 bytes give 8 + 14 / 7 = 10.
		ASSERT_EQ(packed.size(), n + (n + 6) / 7) << "length " << n;
		for (const char c : packed)
			ASSERT_LT(static_cast<unsigned char>(c), 0x80) << "length " << n;
		ASSERT_EQ(UTF8ToBin(packed), data) << "length " << n;
	}
}

// Texts that no packing produced, of every length: high bits set, stray low bits, a last byte that
// cannot start a block. The reference reads only inside the text (at() would throw), and the
// unpacking must read the same bytes.
TEST(Packing, UnpacksArbitraryTextsFromInsideThem)
{
	std::mt19937 random(7);
	for (size_t n = 0; n <= 300; ++n)
	{
		const std::string text = RandomBytes(random, n);
		ASSERT_EQ(Hex(UTF8ToBin(text)), Hex(ReferenceUnpack(text))) << "length " << n;
	}
}

// A packing's length and bytes tell it apart from other texts; every packing passes.
TEST(Packing, PackedTextsAreRecognised)
{
	std::mt19937 random(3);
	for (size_t n = 0; n <= 64; ++n)
	{
		const std::string packed = BinToUTF8(RandomBytes(random, n));
		EXPECT_EQ(packed.size(), serverhub::PackedSize(n));
		EXPECT_TRUE(serverhub::IsPackedText(packed)) << "length " << n;
	}
	// These lengths are 8k + 1. Seven bytes pack to 8 characters and eight bytes to 10, so 9 is
	// skipped, and likewise 1 and 17.
	for (const size_t n : {1, 9, 17})
		EXPECT_FALSE(serverhub::IsPackedText(std::string(n, 'a'))) << "length " << n;
	// Three characters are the right length for two bytes, so the high bit alone must cause the
	// refusal.
	EXPECT_FALSE(serverhub::IsPackedText("ab\x80"));
}

// The size the hub weighs packing against must be what the JSON writer really writes.
TEST(JsonStringSize, IsTheLengthJsoncppWrites)
{
	std::vector<std::string> texts;
	// Each ASCII character stands alone, NUL and the other control characters included, so a wrong
	// length for one escape is not hidden by another.
	for (int c = 0; c < 0x80; ++c)
		texts.emplace_back(1, static_cast<char>(c));
	texts.insert(texts.end(), {"", "plain text", "caf\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xef\xbf\xbf",
	                           "\xf4\x8f\xbf\xbf", "a\"b\\c/d\x7f"});
	for (const std::string& text : texts)
	{
		const std::string written = Json::FastWriter().write(Json::Value(text));
		// The quotes and the line feed are not the string's.
		EXPECT_EQ(serverhub::JsonStringSize(text), written.size() - 3) << Hex(text);
	}
}

// Large bodies go to the worker threads; their blocks must land exactly where the serial loop puts them.
TEST(Packing, LargeBodiesMatchTheDefinition)
{
	std::mt19937 random(99);
	// The lengths lie just below 64 KiB, on it and far above it. Their last blocks hold 1, 2 and 7
	// bytes.
	for (const size_t n : {size_t(64 * 1024 - 1), size_t(64 * 1024), size_t(1024 * 1024 + 3)})
	{
		const std::string data = RandomBytes(random, n);
		const std::string packed = BinToUTF8(data);
		ASSERT_EQ(UTF8ToBin(packed), data) << "length " << n;
		const std::string text = RandomBytes(random, n + 5);
		// Compared inside ASSERT_TRUE so that a mismatch does not print two texts of up to a
		// mebibyte.
		ASSERT_TRUE(UTF8ToBin(text) == ReferenceUnpack(text)) << "length " << n + 5;
	}
}
} // namespace

TEST(SubnodeURI, IsWhatFollowsTheKeyAndItsSlash)
{
	// A question mark ends the search for segments, so slashes in a query do not count. Runs of
	// slashes before the key are skipped as one, but behind it a single slash is removed, which is
	// why "key//a" leaves "/a". A resource without a third segment gives an empty URI.
	const std::pair<const char*, const char*> cases[] = {
	    {"/nodes/ID/key", ""},
	    {"/nodes/ID/key/", ""},
	    {"/nodes/ID/key/a/b?x=1", "a/b?x=1"},
	    {"/nodes/ID/key/room/7?lang=en", "room/7?lang=en"},
	    {"/nodes/ID/key?lang=en", ""},
	    {"/nodes/ID/key?next=/a/b", ""},
	    {"/nodes/ID/key/a?next=/b", "a?next=/b"},
	    {"//nodes//ID///key/a", "a"},
	    {"//nodes//ID///key//a", "/a"},
	    {"/nodes/ID", ""},
	    {"", ""},
	    {"?/nodes/ID/key/a", ""},
	};
	for (const auto& [resource, uri] : cases)
		EXPECT_EQ(serverhub::SubnodeURI(resource), uri) << resource;
}

TEST(IsValidUTF8, AcceptsStrictUTF8Only)
{
	struct Case
	{
		const char* Label;
		std::string Text;
		bool bValid;
	};
	// The valid rows sit on the edges of each length, and the refused ones one step beyond: E0 A0
	// 80 passes and E0 9F BF is overlong, F4 8F BF BF passes and F4 90 80 80 is too large. The
	// surrogates ED A0 80 to ED BF BF are refused, while their neighbours on both sides pass.
	const Case cases[] = {
	    {"empty", "", true},
	    {"ASCII with NUL", std::string("a\0b", 3), true},
	    {"two bytes", "\xC3\xA9", true},
	    {"three bytes", "\xE2\x82\xAC", true},
	    {"four bytes", "\xF0\x9F\x98\x80", true},
	    {"smallest of each length", Bytes({0x00, 0xC2, 0x80, 0xE0, 0xA0, 0x80, 0xF0, 0x90, 0x80, 0x80}), true},
	    {"largest of each length", Bytes({0x7F, 0xDF, 0xBF, 0xEF, 0xBF, 0xBF, 0xF4, 0x8F, 0xBF, 0xBF}), true},
	    {"around the surrogates", Bytes({0xED, 0x9F, 0xBF, 0xEE, 0x80, 0x80}), true},
	    {"0xFF", "a\xFF", false},
	    {"0xFE", "\xFE", false},
	    {"lone continuation", "\x80", false},
	    {"overlong two bytes", "\xC0\xAF", false},
	    {"overlong 0xC1", "\xC1\xBF", false},
	    {"overlong three bytes", "\xE0\x9F\xBF", false},
	    {"overlong four bytes", "\xF0\x8F\xBF\xBF", false},
	    {"first surrogate", "\xED\xA0\x80", false},
	    {"last surrogate", "\xED\xBF\xBF", false},
	    {"past U+10FFFF", "\xF4\x90\x80\x80", false},
	    {"0xF5", "\xF5\x80\x80\x80", false},
	    {"truncated at the end", "abc\xE2\x82", false},
	    {"bad continuation", "\xE2\x28\xA1", false},
	    {"bad last continuation", "\xF0\x9F\x98\x28", false},
	    {"after a long ASCII run", std::string(1000, 'x') + "\xFF" + std::string(7, 'x'), false},
	};
	for (const Case& c : cases)
		EXPECT_EQ(serverhub::IsValidUTF8(c.Text), c.bValid) << c.Label << ": " << Hex(c.Text);
}

TEST(IsValidUTF8, ChecksAMebibyteQuickly)
{
	std::string text;
	while (text.size() < 1024 * 1024)
		text += "plain text and \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 ";
	const auto start = std::chrono::steady_clock::now();
	bool bValid = true;
	for (int i = 0; i < 10; ++i)
		bValid = bValid && serverhub::IsValidUTF8(text);
	const auto elapsed = std::chrono::steady_clock::now() - start;
	EXPECT_TRUE(bValid);
	// Ten passes; generous for sanitizer builds on a shared machine.
	EXPECT_LT(elapsed, std::chrono::seconds(2));
	// Replaces the final space by a lead byte with nothing after it, so a check that skimps on the
	// end of a long text would be caught.
	text.back() = '\xC3';
	EXPECT_FALSE(serverhub::IsValidUTF8(text));
}

TEST(CloseReason, FitsTheProtocolAndIsText)
{
	const std::string e = "\xc3\xa9";
	// A close frame has room for 125 bytes, two of them for the code, which leaves 123 for the
	// reason. A character is never split: 122 letters and a two-byte one make 124, so the whole
	// character goes and 122 bytes remain. Bytes that are not UTF-8 become question marks.
	const std::pair<std::string, std::string> cases[] = {
	    {"Sub node not found", "Sub node not found"},
	    {std::string(123, 'a'), std::string(123, 'a')},
	    {std::string(124, 'a'), std::string(123, 'a')},
	    {std::string(122, 'a') + e, std::string(122, 'a')},
	    {std::string(121, 'a') + e + "b", std::string(121, 'a') + e},
	    {"ID \xff \xfe", "ID ? ?"},
	    {"cut \xc3", "cut ?"},
	    {"", ""},
	};
	for (const auto& [text, reason] : cases)
		EXPECT_EQ(serverhub::CloseReason(text), reason) << text;
}
