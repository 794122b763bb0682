#pragma once

namespace testsupport
{
// True in the AddressSanitizer and ThreadSanitizer builds: their programs run several times
// slower and their allocators keep freed memory, so tests shrink loads bound by the node
// protocol's 3 s and skip resident-memory figures there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool bSanitized = true;
#else
constexpr bool bSanitized = false;
#endif
} // namespace testsupport
