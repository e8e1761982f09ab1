// Calls refused at a client's bounds: its quotas, the limits of the objects it holds, and the
// calls over TCP that need the transport's trust. They are the client's doing: logged against
// it and counted, never shown as the station's last external error.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace drv {

// Of one client's refusals the first of each minute is written (level 2) and the rest counted;
// the count is written as one line once that minute is over. decisions HOST-77
inline constexpr uint32_t kRefusalWindowMs = 60000;
// Clients counted at once; the refusals of any further client share one count.
inline constexpr size_t kRefusalClients = 256;

// Logs the refusal of the call this thread serves: `text`, with the caller's peer added when
// the text does not name it.
void LogRefusal(std::string_view text);
// Writes the counts whose minute is over (`all`: every count, as the service stops). The
// service's timer calls it, so the count of a flood that has ended is not held back.
void FlushRefusals(bool all = false);

}  // namespace drv
