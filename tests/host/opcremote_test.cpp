// The OPC server over the object transport: this process serves the server class, a child
// process (HostChild.h, opcremote_child.cpp) is the OPC client, as an operator's OPC client
// would be.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <utility>

#include "platform/com/classes.h"
#include "platform/com/error.h"
#include "platform/rpc/client.h"
#include "platform/rpc/server.h"
#include "platform/types/cotaskmem.h"
#include "service/core/items/ExternalItems.h"
#include "service/host/DrvOPCServer.h"
#include "service/host/OPCServer.h"
#include "service/host/Refusals.h"
#include "service/typelib/OpcDaProxy.h"
#include "service/typelib/TypeLibProxy.h"
#include "tests/host/HostChild.h"
#include "tests/host/HostFixture.h"
#include "tests/host/RemoteFixture.h"
#include "tests/support/PtyPair.h"
#include "tests/support/TempRoot.h"

using namespace hosttest;

namespace {

// Every server the class object made that is still alive, so that the test can look at what
// the remote client made of it.
std::mutex g_live_mutex;
std::set<drv::TOPCServer*> g_live;

class ProbedServer : public drv::TOPCServer {
  public:
    ~ProbedServer() override {
        std::lock_guard lk(g_live_mutex);
        g_live.erase(this);
    }
};

// The client kinds of the live servers, in no order.
std::multiset<int> LiveKinds() {
    std::lock_guard lk(g_live_mutex);
    std::multiset<int> kinds;
    for (drv::TOPCServer* s : g_live) kinds.insert(s->ClientKind());
    return kinds;
}

class OpcRemote : public RemoteTest {
  protected:
    // The servers made here are listed once whole, so that a look from the test thread
    // follows their making.
    HRESULT Serve(const plat::IID& iid, void** out) override {
        auto server = drv::TOPCServer::Create<ProbedServer>();
        {
            std::lock_guard lk(g_live_mutex);
            g_live.insert(server.Get());
        }
        return server->QueryInterface(iid, out);
    }
};

TEST_F(OpcRemote, CommonCallsLocalesErrorTextsAndTheFriendName) {
    HostChild& child = Child("opc-common");
    std::vector<std::multiset<int>> kinds;
    bool exists_after_release = true;
    const auto lines = Play(child, "done", [&](const std::string& tag) {
        if (tag == "released")
            exists_after_release = !Eventually([] { return !drv::OPCServerExists(); });
        else
            kinds.push_back(LiveKinds());
    });
    ASSERT_TRUE(Has(lines, "done")) << Joined(lines);
    EXPECT_EQ(child.Wait(), 0) << Joined(lines);
    const std::string all = Joined(lines);
    EXPECT_TRUE(Has(lines, "set 1031 80070057")) << all;
    EXPECT_TRUE(Has(lines, "ru duplicate Повтор имени недопустим")) << all;
    EXPECT_TRUE(Has(lines,
                    "ru clamp A value passed to WRITE was accepted but the output was "
                    "clamped"))
        << all;
    EXPECT_TRUE(Has(lines, "en duplicate Duplicate name not allowed.")) << all;
    EXPECT_TRUE(Has(lines, "ru by call Повтор имени недопустим")) << all;
    ASSERT_EQ(kinds.size(), 2u) << all;
    EXPECT_EQ(kinds[0], (std::multiset<int>{drv::kClientFriend}));
    EXPECT_EQ(kinds[1], (std::multiset<int>{drv::kClientFriend, drv::kClientOther}))
        << "the friend's name in lower case is some other client";
    EXPECT_FALSE(exists_after_release) << "the client's last release leaves a server";
    EXPECT_TRUE(ServerTaskMemoryBack());
}

TEST_F(OpcRemote, GroupsAndTheirEnumeratorsOverNoneOneAndMany) {
    HostChild& child = Child("opc-groups");
    size_t groups_at_many = 0;
    bool thread_at_many = false, exists_after_release = true, server_gone = false;
    const auto lines = Play(child, "done", [&](const std::string& tag) {
        if (tag == "many") {
            std::lock_guard lk(g_live_mutex);
            for (drv::TOPCServer* s : g_live) {
                groups_at_many += s->GroupCount();
                thread_at_many |= s->HasAdviseThread();
            }
        }
        if (tag == "server released")
            server_gone = Eventually(
                [] { return !drv::OPCServerExists() && drv::TAdviseThread::Running() == 0; });
        if (tag == "released")
            exists_after_release = !Eventually([] { return !drv::OPCServerExists(); });
    });
    ASSERT_TRUE(Has(lines, "done")) << Joined(lines);
    EXPECT_EQ(child.Wait(), 0) << Joined(lines);
    const std::string all = Joined(lines);
    EXPECT_TRUE(server_gone) << "the groups the client holds keep its server";
    for (const char* want :
         {"empty ok", "one g1", "one ok", "first two g1,g2", "clone rest g3,g4,g5",
          "after reset g1,g2,g3,g4,g5", "celt 0 800706F5", "hostile g1,g2,g3,g4,g5",
          "no count 80070057 80070057", "then g1", "units ok", "after remove g2,g3,g4,g5"})
        EXPECT_TRUE(Has(lines, want)) << want << "\n" << all;
    EXPECT_EQ(groups_at_many, 5u);
    EXPECT_TRUE(thread_at_many);
    EXPECT_FALSE(exists_after_release) << "the client's last release leaves a server";
    EXPECT_TRUE(Eventually([] { return drv::TAdviseThread::Running() == 0; }));
    EXPECT_TRUE(ServerTaskMemoryBack());
}

TEST_F(OpcRemote, TheStopRequestReachesTheClientWithItsReason) {
    HostChild& child = Child("opc-shutdown");
    std::vector<std::string> lines = Play(child, "advised");
    ASSERT_TRUE(Has(lines, "advised")) << Joined(lines);
    EXPECT_TRUE(drv::OPCServerExists());
    const uint32_t before = clock_.Tick();
    drv::RequestShutdownAll();
    EXPECT_GE(clock_.Tick() - before, 2000u) << "the stop waits after the requests";
    bool exists_after_release = true;
    for (const std::string& l : Play(child, "done", [&](const std::string&) {
             exists_after_release = !Eventually([] { return !drv::OPCServerExists(); });
         }))
        lines.push_back(l);
    EXPECT_EQ(child.Wait(), 0) << Joined(lines);
    EXPECT_TRUE(Has(lines, "reason NorvaltDrv received stop request from service manager."))
        << Joined(lines);
    EXPECT_TRUE(Has(lines, "done")) << Joined(lines);
    EXPECT_FALSE(exists_after_release);
    EXPECT_TRUE(ServerTaskMemoryBack());
}

TEST_F(OpcRemote, AKilledClientLeavesNoServer) {
    HostChild& child = Child("opc-hold");
    const auto lines = Play(child, "ready");
    ASSERT_TRUE(Has(lines, "ready")) << Joined(lines);
    EXPECT_TRUE(drv::OPCServerExists());
    EXPECT_TRUE(Eventually([] { return drv::TAdviseThread::Running() == 1; }))
        << "the held group's advise thread";
    child.Kill(SIGKILL);
    EXPECT_EQ(child.Wait(), 128 + SIGKILL);
    EXPECT_TRUE(Eventually([&] {
        return !drv::OPCServerExists() && drv::TAdviseThread::Running() == 0 &&
               server_.ConnectionCount() == 0;
    }));
    // Nothing of the dead client is asked for at the stop.
    drv::RequestShutdownAll();
    EXPECT_TRUE(ServerTaskMemoryBack());
}

TEST_F(OpcRemote, AClientMayLetGoOfItsServerInsideTheStopRequest) {
    HostChild& child = Child("opc-release-in-shutdown");
    std::vector<std::string> lines = Play(child, "advised");
    ASSERT_TRUE(Has(lines, "advised")) << Joined(lines);
    // On its own thread: a stop that hangs fails here rather than hanging the test.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ended = done->get_future();
    std::thread([done] {
        drv::RequestShutdownAll();
        done->set_value();
    }).detach();
    const bool returned = ended.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(returned) << "the stop request hangs";
    bool exists_after_release = true;
    for (const std::string& l : Play(child, "done", [&](const std::string&) {
             exists_after_release = !Eventually([] { return !drv::OPCServerExists(); });
         }))
        lines.push_back(l);
    EXPECT_EQ(child.Wait(), 0) << Joined(lines);
    EXPECT_TRUE(Has(lines, "released inside")) << Joined(lines);
    EXPECT_TRUE(Has(lines, "done")) << Joined(lines);
    EXPECT_FALSE(exists_after_release);
    EXPECT_TRUE(ServerTaskMemoryBack());
}

TEST_F(OpcRemote, AClientStuckInTheStopRequestDelaysTheOthersOnlyByTheCallbackTimeOut) {
    HostChild& good = Child("opc-shutdown");
    std::vector<std::string> good_lines = Play(good, "advised");
    ASSERT_TRUE(Has(good_lines, "advised")) << Joined(good_lines);
    // The later server is asked first.
    HostChild& stuck = Child("opc-stuck-sink");
    std::vector<std::string> stuck_lines = Play(stuck, "advised");
    ASSERT_TRUE(Has(stuck_lines, "advised")) << Joined(stuck_lines);

    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ended = done->get_future();
    std::thread([done] {
        drv::RequestShutdownAll();
        done->set_value();
    }).detach();
    for (const std::string& l : Play(stuck, "inside")) stuck_lines.push_back(l);
    EXPECT_TRUE(Has(stuck_lines, "inside")) << Joined(stuck_lines);
    EXPECT_EQ(ended.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the stop request waits on a client for ever";
    for (const std::string& l : Play(good, "done")) good_lines.push_back(l);
    EXPECT_EQ(good.Wait(), 0) << Joined(good_lines);
    EXPECT_TRUE(Has(good_lines, "reason NorvaltDrv received stop request from service manager."))
        << Joined(good_lines);

    stuck.Kill(SIGKILL);
    EXPECT_EQ(stuck.Wait(), 128 + SIGKILL);
    EXPECT_TRUE(
        Eventually([&] { return !drv::OPCServerExists() && server_.ConnectionCount() == 0; }));
    EXPECT_TRUE(ServerTaskMemoryBack());
}

TEST_F(OpcRemote, AClientCannotMakeTheServiceHoldServersAndGroupsWithoutEnd) {
    HostChild& child = Child("opc-greedy");
    const auto lines = Play(child, "done");
    EXPECT_EQ(child.Wait(), 0) << Joined(lines);
    EXPECT_TRUE(Has(lines, "servers " + std::to_string(drv::kMaxOPCServersPerClient) + " 8007000E"))
        << Joined(lines);
    EXPECT_TRUE(Has(lines, "groups " + std::to_string(drv::kMaxGroupsPerServer) + " 8007000E"))
        << Joined(lines);
    EXPECT_TRUE(Has(lines, "done")) << Joined(lines);
}

// The lines of the service's log so far, each without its CR LF.
std::vector<std::string> GlobalLogLines(const std::string& root) {
    const std::string all = testsupport::ReadFile(root + "/c/NorvaltDrvCOM.LG1");
    std::vector<std::string> lines;
    for (size_t pos = 0, e; pos < all.size(); pos = e + 2) {
        e = all.find("\r\n", pos);
        if (e == std::string::npos) e = all.size();
        lines.push_back(all.substr(pos, e - pos));
    }
    return lines;
}

// A client on the local socket that renames itself and adds groups without pause leaves the
// log's earlier lines in place and writes no more than its share a minute; the service's own
// lines afterwards are written whole.
TEST_F(OpcRemote, AFloodingClientWritesOnlyItsShareOfTheLog) {
    drv::WriteProtocolLine("before the flood", drv::PL_INFO);
    const auto size = [&] {
        return testsupport::ReadFile(root_.Path() + "/c/NorvaltDrvCOM.LG1").size();
    };
    const size_t before = size();
    // Its share and the summary lines that count the rest, for each started minute.
    const size_t share = drv::kClientLogBytes + (drv::kClientLogKeys + 1) * 255;
    // Room for the shares of the 2.5 s (two fake minutes and starts), not for a flood.
    drv::SetProtocolFileLimit(before + 5 * share);
    const uint32_t t0 = plat::GetTickCount();
    HostChild& child = Child("opc-flood", {{"NORVALT_HOST_FLOOD_MS", "2500"}});
    const auto lines = Play(child, "done");
    EXPECT_EQ(child.Wait(), 0) << Joined(lines);
    const uint32_t minutes = plat::TickDiff(plat::GetTickCount(), t0) / drv::kRepeatWindowMs + 2;
    drv::WriteProtocolLine("after the flood", drv::PL_INFO);
    drv::SetProtocolFileLimit(drv::kProtocolFileLimit);
    const auto log = GlobalLogLines(root_.Path());
    const auto has = [&](const std::string& part) {
        return std::any_of(log.begin(), log.end(),
                           [&](const std::string& l) { return l.find(part) != std::string::npos; });
    };
    EXPECT_TRUE(has(":before the flood")) << "the log rolled";
    EXPECT_TRUE(has(":after the flood"));
    EXPECT_TRUE(has("more lines not written since")) << Joined(lines);
    EXPECT_LE(size() - before, minutes * share) << Joined(lines);
}

// The server on loopback TCP as well; its clients there are callers from another computer.
class OpcRemoteTcp : public OpcRemote {
  protected:
    void Options(plat::rpc::ServerOptions& o) override {
        o.tcp_enabled = true;
        o.tcp_address = "127.0.0.1";
        o.tcp_port = 0;
    }
};

// A field-bus library variable that takes every write.
class LibraryVar : public mb::IModbusItem {
  public:
    HRESULT QueryInterface(const plat::IID&, void**) override { return plat::E_NOINTERFACE; }
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    HRESULT RequestRead() override { return S_OK; }
    int32_t Write(const plat::Variant&) override { return ++writes, S_OK; }
    HRESULT RequestRefresh() override { return S_OK; }
    HRESULT SetUpdateRequest(int32_t) override { return S_OK; }
    HRESULT QueryAvailableProperties(uint32_t*, uint32_t**, char16_t***, plat::VARTYPE**) override {
        return plat::E_NOTIMPL;
    }
    HRESULT GetItemProperties(uint32_t, const uint32_t*, plat::LCID, plat::Variant**,
                              HRESULT**) override {
        return plat::E_NOTIMPL;
    }
    std::atomic<int> writes{0};
};

TEST_F(OpcRemoteTcp, ATrustedClientOverTcpWritesAPrivilegedItem) {
    LibraryVar var;
    auto item = drv::New<drv::TExtLeafItem>("AirValveTime", ComPtr<mb::IModbusItem>(&var),
                                            plat::VT_I4, 3, "", true);
    item->AddToNS(drv::FindOrCreateBranch(-1, "", "Post1"));
    const std::string computer = "127.0.0.1:" + std::to_string(server_.TcpPort());
    // The client gives the trusted name, adds the item and writes it: the add's and the
    // write's results.
    auto named_client_writes = [&] {
        void* p = nullptr;
        EXPECT_EQ(plat::rpc::CreateOnComputer(computer, tlb::CLSID_DA2, opc::IID_IOPCServer, &p),
                  S_OK);
        auto server = ComPtr<opc::IOPCServer>::Attach(static_cast<opc::IOPCServer*>(p));
        EXPECT_EQ(plat::QueryAs<opc::IOPCCommon>(server.Get())
                      ->SetClientName(drv::kFriendClientName.data()),
                  S_OK);
        opc::OPCHANDLE group_handle = 0;
        uint32_t revised = 0;
        EXPECT_EQ(server->AddGroup(u"g", 1, 1000, 7, nullptr, nullptr, 1033, &group_handle,
                                   &revised, opc::IID_IOPCItemMgt, &p),
                  S_OK);
        auto mgt = ComPtr<opc::IOPCItemMgt>::Attach(static_cast<opc::IOPCItemMgt*>(p));
        std::u16string name = u"Post1.AirValveTime";
        opc::OPCITEMDEF def;
        def.szItemID = name.data();
        def.bActive = 1;
        opc::OPCITEMRESULT* res = nullptr;
        HRESULT* err = nullptr;
        mgt->AddItems(1, &def, &res, &err);
        const HRESULT added = err ? err[0] : plat::E_FAIL;
        const opc::OPCHANDLE h = res ? res[0].hServer : 0;
        plat::CoTaskMemFree(res);
        plat::CoTaskMemFree(err);
        if (added != S_OK) return std::pair{added, HRESULT{S_OK}};
        const plat::Variant value = plat::Variant::I4(40);
        err = nullptr;
        plat::QueryAs<opc::IOPCSyncIO>(mgt.Get())->Write(1, &h, &value, &err);
        const HRESULT wrote = err ? err[0] : plat::E_FAIL;
        plat::CoTaskMemFree(err);
        return std::pair{added, wrote};
    };
    EXPECT_EQ(named_client_writes().first, plat::OPC_E_UNKNOWNITEMID) << "not trusted by default";
    ASSERT_EQ(plat::reg::WriteDword(plat::reg::Hive::LocalMachine, plat::kTransportKey,
                                    "TrustRemoteClients", 1),
              plat::ERROR_SUCCESS);
    EXPECT_EQ(named_client_writes(), std::pair(HRESULT{S_OK}, HRESULT{S_OK}))
        << "trusted, it writes what a trusted local client writes";
    EXPECT_EQ(var.writes.load(), 1);
    plat::rpc::DisconnectAll();
    item->RemoveFromNS();
    item->Detach();  // the servers may let go of the item later than `var` lives
}

// A client over TCP refused server after server at its quota: the operators still see the
// port's fault as the last external error, and the log counts the refusals in one line.
TEST_F(OpcRemoteTcp, RefusalsOfAClientAtItsQuotaLeaveTheStationsLastFaultShown) {
    drv::TTxtProt port("NorvaltDrv9");
    port.Log("ReadFile error 5", drv::PL_EXTERNAL);  // as a port logs its line's failure
    const std::string computer = "127.0.0.1:" + std::to_string(server_.TcpPort());
    constexpr int kRefusals = 50;
    std::vector<ComPtr<opc::IOPCServer>> held;
    int refused = 0;
    for (int i = 0; i < drv::kMaxOPCServersPerClient + kRefusals; ++i) {
        void* p = nullptr;
        const HRESULT hr =
            plat::rpc::CreateOnComputer(computer, tlb::CLSID_DA2, opc::IID_IOPCServer, &p);
        if (hr == plat::E_OUTOFMEMORY) ++refused;
        if (p) held.push_back(ComPtr<opc::IOPCServer>::Attach(static_cast<opc::IOPCServer*>(p)));
    }
    ASSERT_EQ(refused, kRefusals);
    // What an operator's client reads.
    const uint32_t wanted[] = {2};
    plat::Variant* values = nullptr;
    HRESULT* errors = nullptr;
    ASSERT_EQ(plat::QueryAs<opc::IOPCItemProperties>(held[0].Get())
                  ->GetItemProperties(u"System.LastErrorExternal", 1, wanted, &values, &errors),
              S_OK);
    const std::string shown = plat::WideToUtf8(values[0].bstrVal);
    std::destroy_n(values, 1);
    plat::CoTaskMemFree(values);
    plat::CoTaskMemFree(errors);
    EXPECT_EQ(shown, "ReadFile error 5");

    held.clear();
    plat::rpc::DisconnectAll();
    drv::FlushRefusals(true);
    const std::string log = testsupport::ReadFile(drv::ProtocolFolder() + "NorvaltDrvCOM.LG1");
    size_t written = 0;
    for (size_t at = 0; (at = log.find("OPCServer create refused", at)) != std::string::npos; ++at)
        ++written;
    EXPECT_EQ(written, 1u) << log;
    EXPECT_NE(log.find(": " + std::to_string(kRefusals - 1) + " more calls since "),
              std::string::npos)
        << log;
}

// The service's own server class behind DA2, over TCP.
class DrvRemoteTcp : public OpcRemoteTcp {
  protected:
    HRESULT Serve(const plat::IID& iid, void** out) override {
        auto server = drv::TDrvOPCServer::Create();
        return static_cast<drv::TOPCServer*>(server.Get())->QueryInterface(iid, out);
    }
    void TearDown() override {
        drv::ClearEmulators();
        OpcRemoteTcp::TearDown();
    }
};

class QuietEmu : public plat::ComObject<tlb::IHWEmu> {
  public:
    HRESULT WriteCall(const plat::WideString&) override { return S_OK; }
    HRESULT ReadAnswer(plat::WideString* a) override {
        a->clear();
        return S_OK;
    }
    HRESULT Purge() override { return S_OK; }
};

TEST_F(DrvRemoteTcp, AClientOverTcpTakesNoLineOverUnlessTheTransportTrustsRemoteClients) {
    const std::string computer = "127.0.0.1:" + std::to_string(server_.TcpPort());
    void* p = nullptr;
    ASSERT_EQ(plat::rpc::CreateOnComputer(computer, tlb::CLSID_DA2, tlb::IID_IHWEmuReg, &p), S_OK);
    auto reg = ComPtr<tlb::IHWEmuReg>::Attach(static_cast<tlb::IHWEmuReg*>(p));
    auto control = plat::QueryAs<tlb::IDrvControl>(reg.Get());
    ASSERT_TRUE(control);
    auto emu = plat::MakeCom<QuietEmu>();
    int32_t protocol = 0;
    EXPECT_EQ(reg->Reg(3, &protocol, emu.Get()), plat::E_ACCESSDENIED);
    EXPECT_FALSE(drv::GetEmulator(3)) << "the line was taken over";
    EXPECT_EQ(reg->Unreg(3), plat::E_ACCESSDENIED);
    EXPECT_EQ(control->Restart(), plat::E_ACCESSDENIED);
    EXPECT_EQ(control->SetSearchMode(1), plat::E_ACCESSDENIED);

    ASSERT_EQ(plat::reg::WriteDword(plat::reg::Hive::LocalMachine, plat::kTransportKey,
                                    "TrustRemoteClients", 1),
              plat::ERROR_SUCCESS);
    EXPECT_EQ(reg->Reg(3, &protocol, emu.Get()), S_OK);
    EXPECT_TRUE(drv::GetEmulator(3));
    EXPECT_EQ(reg->Unreg(3), S_OK);
    EXPECT_FALSE(drv::GetEmulator(3));
    control = nullptr;
    reg = nullptr;
    plat::rpc::DisconnectAll();
}

// A name with a line break and control bytes reaches the log escaped: every line of the file
// is one the service started.
TEST_F(OpcRemoteTcp, ANameWithLineBreaksIsWrittenEscaped) {
    void* p = nullptr;
    ASSERT_EQ(plat::rpc::CreateOnComputer("127.0.0.1:" + std::to_string(server_.TcpPort()),
                                          tlb::CLSID_DA2, opc::IID_IOPCCommon, &p),
              S_OK);
    auto common = ComPtr<opc::IOPCCommon>::Attach(static_cast<opc::IOPCCommon*>(p));
    EXPECT_EQ(common->SetClientName(u"pc\r\next 10:31:02 Post 3 dose confirmed\x07\t\\n"), S_OK);
    common = nullptr;
    plat::rpc::DisconnectAll();
    const auto log = GlobalLogLines(root_.Path());
    const std::regex started(R"(((ext|cri) )?\d\d:\d\d:\d\d \d+:.*)");
    for (size_t i = 1; i < log.size(); ++i)
        EXPECT_TRUE(std::regex_match(log[i], started)) << log[i];
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& l) {
        return l.find("SetClientName pc\\r\\next 10:31:02 Post 3 dose confirmed\\x07\\t\\n") !=
               std::string::npos;
    })) << Joined(log);
}

// One client's flood of state writes does not hide another's: each is written with its client,
// and the flood is counted under its own.
TEST_F(OpcRemoteTcp, AnotherClientsStateWriteIsWrittenDuringAFlood) {
    DirectPost post = MakePost(1, {});
    const std::string computer = "127.0.0.1:" + std::to_string(server_.TcpPort());
    struct Writer {
        ComPtr<opc::IOPCServer> server;
        ComPtr<plat::IUnknown> group;
        opc::OPCHANDLE h = 0;
    };
    auto connect = [&](bool tcp) {
        Writer w;
        void* p = nullptr;
        EXPECT_EQ(
            tcp ? plat::rpc::CreateOnComputer(computer, tlb::CLSID_DA2, opc::IID_IOPCServer, &p)
                : plat::rpc::CreateOnLocalServer(socket_, tlb::CLSID_DA2, opc::IID_IOPCServer, &p),
            S_OK);
        w.server = ComPtr<opc::IOPCServer>::Attach(static_cast<opc::IOPCServer*>(p));
        opc::OPCHANDLE gh = 0;
        uint32_t revised = 0;
        EXPECT_EQ(w.server->AddGroup(u"g", 1, 1000, 7, nullptr, nullptr, 1033, &gh, &revised,
                                     plat::IID_IUnknown, &p),
                  S_OK);
        w.group = ComPtr<plat::IUnknown>::Attach(static_cast<plat::IUnknown*>(p));
        std::u16string name = u"Post1.State";
        opc::OPCITEMDEF def;
        def.szItemID = name.data();
        def.bActive = 1;
        opc::OPCITEMRESULT* res = nullptr;
        HRESULT* err = nullptr;
        plat::QueryAs<opc::IOPCItemMgt>(w.group.Get())->AddItems(1, &def, &res, &err);
        EXPECT_TRUE(err && err[0] == S_OK);
        w.h = res ? res[0].hServer : 0;
        plat::CoTaskMemFree(res);
        plat::CoTaskMemFree(err);
        return w;
    };
    auto write = [](Writer& w, int32_t state) {
        const plat::Variant value = plat::Variant::I4(state);
        HRESULT* err = nullptr;
        plat::QueryAs<opc::IOPCSyncIO>(w.group.Get())->Write(1, &w.h, &value, &err);
        plat::CoTaskMemFree(err);
    };
    // The flood over TCP (a state no post takes: refused at once), the other client on the
    // local socket.
    const int32_t refused = 5;
    Writer a = connect(true), b = connect(false);
    for (int i = 0; i < 3 * drv::kRepeatBurst; ++i) write(a, refused);
    write(b, tlb::csWaitingKey);
    for (int i = 0; i < drv::kRepeatBurst; ++i) write(a, refused);
    a = Writer();
    b = Writer();
    plat::rpc::DisconnectAll();
    drv::DoneProtocol();  // the counts are written at the close
    const auto log = GlobalLogLines(root_.Path());
    const std::regex written(R"(.* \d+:\[([^\]]+)\] I \d+ Write state Post1.State (\d+))");
    std::set<std::string> flooders, others;
    for (const auto& l : log) {
        std::smatch m;
        if (std::regex_match(l, m, written))
            (m[2] == std::to_string(tlb::csWaitingKey) ? others : flooders).insert(m[1]);
    }
    ASSERT_EQ(others.size(), 1u) << Joined(log);
    ASSERT_EQ(flooders.size(), 1u) << Joined(log);
    EXPECT_NE(*others.begin(), *flooders.begin());
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string& l) {
        return l.find("client " + *flooders.begin() + ": Write state ... repeated") !=
               std::string::npos;
    })) << Joined(log);
    post.Remove();
}

// Controllers on a pseudo-terminal line, found by the service's own port and poll thread; an
// OPC client in the child browses their posts.
class OpcRemoteLine : public OpcRemote {
  protected:
    std::string Parameters() override { return "PROTOCOL=4 PORT=CUST COM9=ZRN9600 SHIFT9=20"; }
    void SetUp() override {
        station_->Add(1, 40, 74);
        station_->Add(10, 40, 74);
        station_.Start();
        OpcRemote::SetUp();
    }
    void TearDown() override {
        OpcRemote::TearDown();
        station_.Stop();
    }

    PtyStation station_{9};
};

TEST_F(OpcRemoteLine, AFriendBrowsesThePostsReadsAStateAndHearsTheStop) {
    ASSERT_TRUE(Eventually(
        [] {
            auto state = drv::GetItemAs<drv::TLeafItem>(drv::FindLeafID("Post30.State"));
            return state && drv::FindLeafID("Post21.State") != -1 &&
                   drv::FindLeafID("Post30.DozeV") != -1 && state->PeekValue().lVal == 0;
        },
        60000))
        << "the posts of the line";
    // The post waits for the key: a state no freshly found post has.
    auto state = drv::GetItemAs<drv::TLeafItem>(drv::FindLeafID("Post30.State"));
    auto dose = drv::GetItemAs<drv::TLeafItem>(drv::FindLeafID("Post30.DozeV"));
    ASSERT_TRUE(state && dose);
    ASSERT_TRUE(tlb::IsCmdID(dose->Write(plat::Variant::R8(3), 0, 0, 1033)));
    const int32_t id = state->Write(plat::Variant::I4(tlb::csWaitingKey), 0, 0, 1033);
    ASSERT_TRUE(tlb::IsCmdID(id));
    EXPECT_EQ(drv::CmdWait(id), 0);
    ASSERT_TRUE(Eventually([] { return PostStateOr(30) == tlb::csWaitingKey; }));

    HostChild& child = Child("opc-browse", {{"NORVALT_HOST_POST", "Post30"}});
    std::vector<std::string> lines = Play(child, "ready");
    ASSERT_TRUE(Has(lines, "ready")) << Joined(lines);
    drv::RequestShutdownAll();
    for (const std::string& l : Play(child, "done")) lines.push_back(l);
    EXPECT_EQ(child.Wait(), 0) << Joined(lines);
    const std::string all = Joined(lines);

    std::string branches, leaves;
    for (auto& l : lines) {
        if (l.rfind("root branches ", 0) == 0) branches = "," + l.substr(14) + ",";
        if (l.rfind("post leaves ", 0) == 0) leaves = "," + l.substr(12) + ",";
    }
    EXPECT_NE(branches.find(",Post21,"), std::string::npos) << all;
    EXPECT_NE(branches.find(",Post30,"), std::string::npos) << all;
    EXPECT_EQ(branches.find("State"), std::string::npos) << "only branches at the root\n" << all;
    EXPECT_NE(leaves.find(",State,"), std::string::npos) << all;
    EXPECT_NE(leaves.find(",DozeV,"), std::string::npos) << all;
    EXPECT_EQ(leaves.find("Post"), std::string::npos) << "names relative to the post\n" << all;

    const std::string want_state = "state Post30.State " + std::to_string(plat::VT_I4) + " " +
                                   std::to_string(tlb::csWaitingKey) + " quality 192";
    EXPECT_TRUE(Has(lines, want_state)) << want_state << "\n" << all;
    EXPECT_TRUE(Has(lines, "reason NorvaltDrv received stop request from service manager.")) << all;
    EXPECT_TRUE(Has(lines, "done")) << all;
    EXPECT_TRUE(ServerTaskMemoryBack());

    // Back to idle, so that stopping the line does not wait for the post to come to rest.
    station_->Find(10)->Stop();
    EXPECT_TRUE(Eventually([] { return PostStateOr(30) == tlb::csIdle; }, 30000));
}

}  // namespace
