// The 7-bit body packing at three body sizes, beside a plain copy and OpenSSL's base64 encoding and
// decoding of the same bytes, so that its cost per forwarded body is known.

#include "serverhub/ServerHubUtils.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace
{
// Seeding the generator with the size makes the bytes repeatable: two benchmarks of 1024 bytes, or
// two runs of one, work on identical data.
std::string RandomBytes(size_t n)
{
	std::mt19937 random(static_cast<unsigned>(n));
	// The standard does not allow char as the type of uniform_int_distribution, so ints from 0 to
	// 255 are drawn and narrowed one by one.
	std::uniform_int_distribution<int> byte(0, 255);
	std::string s(n, '\0');
	for (char& c : s)
		c = static_cast<char>(byte(random));
	return s;
}

void Sizes(benchmark::internal::Benchmark* b)
{
	// 1 KiB, 64 KiB and 16 MiB.
	b->Arg(1 << 10)->Arg(64 << 10)->Arg(16 << 20);
}

void BM_BinToUTF8(benchmark::State& state)
{
	const std::string data = RandomBytes(static_cast<size_t>(state.range(0)));
	for (auto _ : state)
		benchmark::DoNotOptimize(serverhub::BinToUTF8(data));
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_BinToUTF8)->Apply(Sizes)->UseRealTime();

void BM_UTF8ToBin(benchmark::State& state)
{
	// Packed once before the loop, so that only the unpacking is timed.
	const std::string packed = serverhub::BinToUTF8(RandomBytes(static_cast<size_t>(state.range(0))));
	for (auto _ : state)
		benchmark::DoNotOptimize(serverhub::UTF8ToBin(packed));
	// Counts the bytes of the unpacked body, not of the packed text, so the rate compares directly
	// with that of BM_BinToUTF8.
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_UTF8ToBin)->Apply(Sizes)->UseRealTime();

// The floor: the same bytes copied into a fresh string.
void BM_Memcpy(benchmark::State& state)
{
	const std::string data = RandomBytes(static_cast<size_t>(state.range(0)));
	for (auto _ : state)
	{
		// The constructor fills the string with zeros before the copy, so the figure holds one
		// fill and one copy of the size.
		std::string copy(data.size(), '\0');
		std::memcpy(copy.data(), data.data(), data.size());
		benchmark::DoNotOptimize(copy);
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Memcpy)->Apply(Sizes)->UseRealTime();

// What a node would cost the hub with base64 bodies instead: encoding beside packing...
void BM_Base64Encode(benchmark::State& state)
{
	const std::string data = RandomBytes(static_cast<size_t>(state.range(0)));
	for (auto _ : state)
	{
		// Four characters for every three bytes begun, and one for the NUL that EVP_EncodeBlock
		// writes after them: 1024 bytes make 342 groups, so 1368 + 1 = 1369.
		std::string text(4 * ((data.size() + 2) / 3) + 1, '\0');
		benchmark::DoNotOptimize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
		                                         reinterpret_cast<const unsigned char*>(data.data()),
		                                         static_cast<int>(data.size())));
		benchmark::DoNotOptimize(text);
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Base64Encode)->Apply(Sizes)->UseRealTime();

// ...and decoding beside unpacking.
void BM_Base64Decode(benchmark::State& state)
{
	const std::string data = RandomBytes(static_cast<size_t>(state.range(0)));
	std::vector<unsigned char> text(4 * ((data.size() + 2) / 3) + 1);
	const int length = EVP_EncodeBlock(text.data(), reinterpret_cast<const unsigned char*>(data.data()),
	                                   static_cast<int>(data.size()));
	for (auto _ : state)
	{
		// EVP_DecodeBlock writes three bytes for every four characters and counts padding as zero
		// bytes. For 1024 bytes length is 1368, so it needs 1026 bytes, two more than the data
		// had.
		std::string decoded(static_cast<size_t>(length) / 4 * 3, '\0');
		benchmark::DoNotOptimize(
		    EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()), text.data(), length));
		benchmark::DoNotOptimize(decoded);
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Base64Decode)->Apply(Sizes)->UseRealTime();
} // namespace
