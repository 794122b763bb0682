#include "serverhub/ServerHubUtils.h"

#include "common/TbbWork.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace
{
constexpr size_t BlockSize = 7;
// Bodies shorter than this are packed on the calling thread: below it, handing the blocks to the
// workers costs more than it saves (bench/PackingBench.cpp). The result is the same either way.
constexpr size_t ParallelFrom = 64 * 1024;

// Blocks are independent, so they may run in any order and on any thread.
template <class Block>
void ForEachBlock(size_t n, const Block& block)
{
	if (n < ParallelFrom)
	{
		for (size_t start = 0; start < n; start += BlockSize)
			block(start);
		return;
	}
	kelutils::RunTbbWork([&] { tbb::parallel_for(size_t(0), n, BlockSize, block); });
}

unsigned char* Bytes(std::string& s)
{
	return reinterpret_cast<unsigned char*>(s.data());
}

const unsigned char* Bytes(std::string_view s)
{
	return reinterpret_cast<const unsigned char*>(s.data());
}

// One block of m bytes (7 but for the last): the top seven bits in place, the low bits in one byte.
inline void PackBlock(const unsigned char* in, unsigned char* out, unsigned char* low, size_t m)
{
	unsigned lowBits = 0;
	for (size_t j = 0; j < m; ++j)
	{
		out[j] = static_cast<unsigned char>(in[j] >> 1);
		lowBits = (lowBits << 1) | (in[j] & 1u);
	}
	*low = static_cast<unsigned char>(lowBits);
}

inline void UnpackBlock(const unsigned char* in, unsigned char* out, unsigned lowBits, size_t m)
{
	for (size_t j = 0; j < m; ++j)
		out[j] = static_cast<unsigned char>((in[j] << 1) | ((lowBits >> (m - 1 - j)) & 1u));
}
} // namespace

std::string serverhub::BinToUTF8(std::string_view data)
{
	const size_t n = data.size();
	std::string packed(n + (n + BlockSize - 1) / BlockSize, '\0');
	const unsigned char* in = Bytes(data);
	unsigned char* out = Bytes(packed);
	ForEachBlock(n,
	             [=](size_t start)
	             {
		             unsigned char* low = out + n + start / BlockSize;
		             // A constant length lets the compiler unroll the full blocks.
		             if (n - start >= BlockSize)
			             PackBlock(in + start, out + start, low, BlockSize);
		             else
			             PackBlock(in + start, out + start, low, n - start);
	             });
	return packed;
}

std::string serverhub::UTF8ToBin(std::string_view packed)
{
	const size_t total = packed.size();
	// floor(7N / 8) without overflow. Its blocks and their low-bit bytes fit inside the text for any N:
	// a trailing byte that cannot start a block (N = 8q + 1) is left unread.
	const size_t n = total / 8 * BlockSize + total % 8 * BlockSize / 8;
	std::string data(n, '\0');
	const unsigned char* in = Bytes(packed);
	unsigned char* out = Bytes(data);
	ForEachBlock(n,
	             [=](size_t start)
	             {
		             const unsigned lowBits = in[n + start / BlockSize];
		             if (n - start >= BlockSize)
			             UnpackBlock(in + start, out + start, lowBits, BlockSize);
		             else
			             UnpackBlock(in + start, out + start, lowBits, n - start);
	             });
	return data;
}

bool serverhub::IsPackedText(std::string_view text)
{
	return text.size() % 8 != 1 &&
	       std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

uint64_t serverhub::JsonStringSize(std::string_view text)
{
	uint64_t size = 0;
	for (size_t at = 0; at < text.size();)
	{
		const auto c = static_cast<unsigned char>(text[at]);
		if (c >= 0x80)
		{
			// \uXXXX per character, a pair of them for the four-byte ones.
			const size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
			size += length == 4 ? 12 : 6;
			at += length;
			continue;
		}
		switch (c)
		{
			case '"':
			case '\\':
			case '\b':
			case '\f':
			case '\n':
			case '\r':
			case '\t':
				size += 2;
				break;
			default:
				size += c < 0x20 ? 6 : 1;
		}
		++at;
	}
	return size;
}

std::string serverhub::SubnodeURI(const std::string& resource)
{
	const size_t pathEnd = std::min(resource.find('?'), resource.size());
	size_t at = 0;
	for (int piece = 0; piece < 3; ++piece)
	{
		while (at < pathEnd && resource[at] == '/')
			++at;
		if (at == pathEnd)
			return "";
		while (at < pathEnd && resource[at] != '/')
			++at;
	}
	return at < pathEnd ? resource.substr(at + 1) : "";
}

bool serverhub::IsValidUTF8(std::string_view text)
{
	const auto* p = reinterpret_cast<const unsigned char*>(text.data());
	const auto* const end = p + text.size();
	while (p < end)
	{
		// ASCII runs are most of any text: skip them eight bytes at a time.
		while (end - p >= 8)
		{
			uint64_t word;
			std::memcpy(&word, p, sizeof(word));
			if ((word & 0x8080808080808080ull) != 0)
				break;
			p += 8;
		}
		if (p == end)
			break;
		const unsigned char lead = *p;
		if (lead < 0x80)
		{
			++p;
			continue;
		}
		size_t length;
		// The second byte's range excludes overlongs, surrogates and code points past U+10FFFF.
		unsigned char low = 0x80;
		unsigned char high = 0xBF;
		if (lead >= 0xC2 && lead <= 0xDF)
			length = 2;
		else if (lead >= 0xE0 && lead <= 0xEF)
		{
			length = 3;
			if (lead == 0xE0)
				low = 0xA0;
			else if (lead == 0xED)
				high = 0x9F;
		}
		else if (lead >= 0xF0 && lead <= 0xF4)
		{
			length = 4;
			if (lead == 0xF0)
				low = 0x90;
			else if (lead == 0xF4)
				high = 0x8F;
		}
		else
			return false;
		if (static_cast<size_t>(end - p) < length || p[1] < low || p[1] > high)
			return false;
		for (size_t i = 2; i < length; ++i)
			if ((p[i] & 0xC0) != 0x80)
				return false;
		p += length;
	}
	return true;
}

std::string serverhub::CloseReason(std::string_view text)
{
	constexpr size_t limit = 123;
	std::string reason;
	for (size_t at = 0; at < text.size();)
	{
		const auto lead = static_cast<unsigned char>(text[at]);
		const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
		const std::string_view character = text.substr(at, length);
		const bool bValid = character.size() == length && IsValidUTF8(character);
		if (reason.size() + (bValid ? length : 1) > limit)
			break;
		if (bValid)
			reason.append(character);
		else
			reason += '?';
		at += bValid ? length : 1;
	}
	return reason;
}
