#include "service/host/Refusals.h"

#include <map>
#include <mutex>
#include <string>

#include "platform/com/callcontext.h"
#include "platform/time/clock.h"
#include "platform/types/datetime.h"
#include "service/core/items/ItemTree.h"
#include "service/core/logs/ProtocolLog.h"

namespace drv {

namespace {

struct Count {
    uint32_t start = 0;    // tick of the minute's first refusal, the one written
    uint64_t counted = 0;  // refusals after it
    std::string since;     // local time of the first counted
};

struct Table {
    std::mutex m;
    std::map<std::string, Count> clients;  // by peer; "" is this process
};

Table& Refusals() {
    static auto* t = new Table;  // refusals may come from threads that outlive static data
    return *t;
}

constexpr char kOtherClients[] = "other clients";

// Caller holds the table's lock, which keeps a client's lines in their order.
void Put(const std::string& line) {
    TClientLinesScope client_lines;
    WriteProtocolLine(line, PL_EXTERNAL);
}

// Caller holds the table's lock.
void WriteDone(Table& t, uint32_t now, bool all) {
    for (auto it = t.clients.begin(); it != t.clients.end();) {
        const Count& c = it->second;
        if (!all && plat::TickDiff(now, c.start) < kRefusalWindowMs) {
            ++it;
            continue;
        }
        if (c.counted != 0)
            Put("Refused " + (it->first.empty() ? std::string("this process") : it->first) + ": " +
                std::to_string(c.counted) + " more calls since " + c.since);
        it = t.clients.erase(it);
    }
}

}  // namespace

void LogRefusal(std::string_view text) {
    const plat::CallContext& ctx = plat::GetCallContext();
    std::string client = ctx.transported ? ctx.peer : std::string();
    Table& t = Refusals();
    std::lock_guard lk(t.m);
    WriteDone(t, plat::GetTickCount(), false);
    auto it = t.clients.find(client);
    if (it == t.clients.end() && t.clients.size() >= kRefusalClients)
        it = t.clients.find(kOtherClients);
    if (it != t.clients.end()) {
        if (it->second.counted++ == 0) it->second.since = plat::FormatTimeHMS(plat::NowLocal());
        return;
    }
    if (t.clients.size() >= kRefusalClients) client = kOtherClients;
    t.clients.emplace(client, Count{plat::GetTickCount()});
    std::string line(text);
    if (!ctx.peer.empty() && ctx.transported && line.find(ctx.peer) == std::string::npos)
        line += " (" + ctx.peer + ")";
    Put(line);
}

void FlushRefusals(bool all) {
    Table& t = Refusals();
    std::lock_guard lk(t.m);
    WriteDone(t, plat::GetTickCount(), all);
}

}  // namespace drv
