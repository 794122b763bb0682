// Arbitrary bytes through the 7-bit unpacking, which must read nothing outside them, and through the
// packing and back.

#include "serverhub/ServerHubUtils.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace
{
void Check(bool bCondition)
{
	if (!bCondition)
		std::abort();
}

size_t UnpackedSize(size_t packed)
{
	return packed / 8 * 7 + packed % 8 * 7 / 8;
}

// Whether some input packs to exactly this text: its length fits, every byte is below 0x80, and each
// block's low-bit byte uses only as many bits as the block has bytes.
bool IsPacking(const std::string& text)
{
	const size_t n = UnpackedSize(text.size());
	if (n + (n + 6) / 7 != text.size())
		return false;
	for (const char c : text)
	{
		if (static_cast<unsigned char>(c) >= 0x80)
			return false;
	}
	for (size_t start = 0; start < n; start += 7)
	{
		const size_t m = n - start < 7 ? n - start : 7;
		if (static_cast<unsigned char>(text[n + start / 7]) >= (1u << m))
			return false;
	}
	return true;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	const std::string bytes(reinterpret_cast<const char*>(data), size);

	const std::string unpacked = serverhub::UTF8ToBin(bytes);
	Check(unpacked.size() == UnpackedSize(size));
	// Packing the result gives the text back exactly when the text is a packing.
	Check((serverhub::BinToUTF8(unpacked) == bytes) == IsPacking(bytes));

	const std::string packed = serverhub::BinToUTF8(bytes);
	Check(packed.size() == size + (size + 6) / 7);
	Check(IsPacking(packed));
	Check(serverhub::UTF8ToBin(packed) == bytes);
	return 0;
}
