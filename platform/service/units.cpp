#include "platform/service/units.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/sysroot/sysroot.h"

namespace plat::svc {

namespace {

constexpr const char* kServiceTarget = "multi-user.target";
constexpr const char* kSocketTarget = "sockets.target";

// Specifiers (%) are expanded in every setting: a literal % is doubled.
std::string EscapeSpecifiers(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '%') out += '%';
        out += c;
    }
    return out;
}

// One quoted word of Environment=, ReadWritePaths= or ExecStart='s program: \ and " escaped.
// None of them expands variables: a $ stays as it is.
std::string Quote(const std::string& s) {
    std::string out = "\"";
    for (char c : EscapeSpecifiers(s)) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

// One argument of ExecStart=, which expands variables: $ doubled as well.
std::string QuoteArgument(const std::string& s) {
    std::string out = "\"";
    for (char c : EscapeSpecifiers(s)) {
        if (c == '\\' || c == '"') out += '\\';
        if (c == '$') out += '$';
        out += c;
    }
    return out + "\"";
}

// --- what a value may be (decisions PLAT-SVC-9) ---------------------------------------------

// Control bytes, NUL included (std::string may hold one): each ends or breaks a unit line.
bool HasControl(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

// systemd ignores a setting that is not UTF-8.
bool IsUtf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n;
        uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3, cp = c & 0x07;
        } else {
            return false;
        }
        if (i + n >= s.size()) return false;
        for (size_t k = 1; k <= n; ++k) {
            const unsigned char d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are no UTF-8.
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
            (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
            return false;
        i += n + 1;
    }
    return true;
}

// Why `text` may not be a unit's free text (a description, a program argument); "" when it may.
std::string TextProblem(std::string_view text) {
    if (HasControl(text)) return "holds a control character";
    if (!IsUtf8(text)) return "is not UTF-8";
    return {};
}

// Why `path` may not be a unit's path; "" when it may. Absolute and already in the form systemd
// keeps ("//", "." and ".." are not), no backslash (an escape, or a line continuation at the
// end), no blank at the end (ListenStream= drops it). `file`: names a file, not a folder.
std::string PathProblem(std::string_view path, bool file) {
    if (path.empty() || path[0] != '/') return "is not an absolute path";
    if (auto why = TextProblem(path); !why.empty()) return why;
    if (path.find('\\') != std::string_view::npos) return "holds a backslash";
    if (path.back() == ' ') return "ends with a blank";
    if (path.size() >= 4096) return "is too long";
    for (size_t at = 1; at <= path.size();) {
        const size_t end = std::min(path.find('/', at), path.size());
        const std::string_view part = path.substr(at, end - at);
        if (part == "." || part == "..") return "holds a \".\" or \"..\" part";
        if (part.empty() && end < path.size()) return "holds \"//\"";
        at = end + 1;
    }
    if (file && path.back() == '/') return "ends with a slash";
    return {};
}

bool IsPort(std::string_view s) {
    if (s.empty() || s.size() > 5) return false;
    uint32_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    return v >= 1 && v <= 65535;
}

// "a.b.c.d:port" or "[v6]:port" with literal addresses: systemd resolves no host names.
bool IsListenAddress(std::string_view s) {
    std::string host;
    std::string_view port;
    int family;
    if (!s.empty() && s[0] == '[') {
        const size_t close = s.find("]:");
        if (close == std::string_view::npos) return false;
        host = s.substr(1, close - 1);
        port = s.substr(close + 2);
        family = AF_INET6;
    } else {
        const size_t colon = s.rfind(':');
        if (colon == std::string_view::npos) return false;
        host = s.substr(0, colon);
        port = s.substr(colon + 1);
        family = AF_INET;
    }
    // inet_pton reads up to a NUL only.
    if (host.find('\0') != std::string::npos) return false;
    unsigned char buf[sizeof(in6_addr)];
    return IsPort(port) && ::inet_pton(family, host.c_str(), buf) == 1;
}

// A unit name without its suffix, as systemd takes it.
bool IsUnitName(std::string_view name) {
    if (name.empty() || name.size() > 200 || name == "." || name == "..") return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == ':' || c == '-' || c == '_' || c == '.'))
            return false;
    return true;
}

std::string WriteWhole(const std::string& path, const std::string& text) {
    const std::string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return tmp + ": " + std::strerror(errno);
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            std::string why = tmp + ": " + std::strerror(errno);
            ::close(fd);
            ::unlink(tmp.c_str());
            return why;
        }
        done += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        ::unlink(tmp.c_str());
        return tmp + ": " + std::strerror(errno);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        std::string why = path + ": " + std::strerror(errno);
        ::unlink(tmp.c_str());
        return why;
    }
    return {};
}

std::string RemoveFile(const std::string& path) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    return path + ": " + std::strerror(errno);
}

// "<folder>/<target>.wants/<unit>" -> "../<unit>".
std::string Link(const std::string& folder, const char* target, const std::string& unit) {
    const std::string wants = folder + "/" + target + ".wants";
    if (!EnsureDirectory(wants)) return wants + ": cannot be created";
    const std::string link = wants + "/" + unit;
    ::unlink(link.c_str());
    if (::symlink(("../" + unit).c_str(), link.c_str()) != 0)
        return link + ": " + std::strerror(errno);
    return {};
}

std::string Unlink(const std::string& folder, const char* target, const std::string& unit) {
    const std::string wants = folder + "/" + target + ".wants";
    std::string why = RemoveFile(wants + "/" + unit);
    ::rmdir(wants.c_str());  // only when empty
    return why;
}

}  // namespace

std::string UnitFolder() {
    if (const char* dir = std::getenv("NORVALT_UNIT_DIR"); dir && *dir) return dir;
    if (::geteuid() == 0) return kSystemUnitFolder;
    return {};
}

// True when `path` is `folder` or lies below it.
bool Under(const std::string& path, const std::string& folder) {
    return path.compare(0, folder.size(), folder) == 0 &&
           (path.size() == folder.size() || path[folder.size()] == '/');
}

bool IsAccountName(std::string_view name) {
    if (name.empty() || name.size() > 32) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if ((c >= 'a' && c <= 'z') || c == '_') continue;
        if (i > 0 && ((c >= '0' && c <= '9') || c == '-')) continue;
        if (i > 0 && c == '$' && i + 1 == name.size()) continue;
        return false;
    }
    return true;
}

std::string VisibleText(std::string_view s) {
    constexpr size_t kShown = 80;
    static const char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (unsigned char c : s.substr(0, kShown)) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    if (s.size() > kShown) out += "... (" + std::to_string(s.size()) + " bytes)";
    return out;
}

std::string CheckUnitSpec(const UnitSpec& settings) {
    auto refuse = [](const char* what, std::string_view value, const std::string& why) {
        return std::string(what) + " " + VisibleText(value) + " " + why;
    };
    constexpr const char* kAccount =
        "is no user or group name (a-z or _ first, then a-z, 0-9, _ or -, perhaps $ at the end; "
        "at most 32 bytes)";
    if (!IsUnitName(settings.name))
        return refuse("The unit name", settings.name, "is no unit name (A-Z, a-z, 0-9, :-_.)");
    if (auto why = TextProblem(settings.description); !why.empty())
        return refuse("The description", settings.description, why);
    if (settings.description.find('\\') != std::string::npos)
        return refuse("The description", settings.description, "holds a backslash");
    if (auto why = PathProblem(settings.exec_path, true); !why.empty())
        return refuse("The program path", settings.exec_path, why);
    // systemd refuses a program path with quotes in it, quoted or not.
    if (settings.exec_path.find_first_of("\"'") != std::string::npos)
        return refuse("The program path", settings.exec_path, "holds a quote");
    for (const auto& a : settings.args)
        if (auto why = TextProblem(a); !why.empty()) return refuse("A program argument", a, why);
    if (!settings.root.empty())
        if (auto why = PathProblem(settings.root, false); !why.empty())
            return refuse("The system root", settings.root, why);
    if (auto why = PathProblem(settings.socket_path, true); !why.empty())
        return refuse("The socket path", settings.socket_path, why);
    // sun_path holds the path and its NUL.
    if (settings.socket_path.size() >= sizeof(sockaddr_un::sun_path))
        return refuse("The socket path", settings.socket_path,
                      "is longer than a socket's 107 bytes");
    if ((settings.socket_mode & ~0777u) != 0) {
        char mode[16];
        std::snprintf(mode, sizeof mode, "0%o", settings.socket_mode);
        return std::string("SocketMode ") + mode + " holds more than the permission bits (0777)";
    }
    if (!settings.socket_group.empty() && !IsAccountName(settings.socket_group))
        return refuse("SocketGroup", settings.socket_group, kAccount);
    if (!settings.tcp_listen.empty() && !IsListenAddress(settings.tcp_listen))
        return refuse("The TCP listener", settings.tcp_listen,
                      "is not a literal address and port (\"127.0.0.1:4850\", \"[::1]:4850\")");
    if (!settings.user.empty() && !IsAccountName(settings.user))
        return refuse("The service user", settings.user, kAccount);
    if (!settings.serial_group.empty() && !IsAccountName(settings.serial_group))
        return refuse("The serial devices' group", settings.serial_group, kAccount);
    return {};
}

std::string ServiceUnitText(const UnitSpec& settings) {
    std::string exec = Quote(settings.exec_path);
    for (const auto& a : settings.args) exec += " " + QuoteArgument(a);
    std::string t;
    t += "[Unit]\n";
    t += "Description=" + EscapeSpecifiers(settings.description) + "\n";
    t += "Requires=" + settings.name + ".socket\n";
    t += "After=" + settings.name + ".socket\n";
    t += "\n[Service]\n";
    t += "Type=notify\n";
    t += "NotifyAccess=main\n";
    t += "ExecStart=" + exec + "\n";
    if (!settings.root.empty()) t += "Environment=" + Quote("NORVALT_ROOT=" + settings.root) + "\n";
    t += "Environment=" + Quote("NORVALT_SOCKET=" + settings.socket_path) + "\n";
    // The stop refuses while clients are attached; systemctl stop is the shutdown, which
    // ends the ports and may take a while.
    t += "TimeoutStopSec=90\n";
    // The idle exit and a refused-then-accepted stop end with 0; only a fault restarts.
    t += "Restart=on-failure\n";
    t += "RestartSec=5\n";
    if (!settings.user.empty()) {
        t += "User=" + EscapeSpecifiers(settings.user) + "\n";
        t += "Group=" + EscapeSpecifiers(settings.user) + "\n";
    }
    if (!settings.serial_group.empty())
        t += "SupplementaryGroups=" + EscapeSpecifiers(settings.serial_group) + "\n";
    // No RuntimeDirectory= for the socket's folder: systemd would give it, socket and all, to
    // the service's user. decisions PLAT-SVC-5
    t += "UMask=0027\n";
    // The sandbox. Serial lines rule out PrivateDevices= and DevicePolicy= (any tty driver,
    // USB adapters plugged in later) and PrivateNetwork= (TCP clients); the poll threads'
    // real-time priority needs CAP_SYS_NICE and rules out RestrictRealtime=.
    // decisions PLAT-SVC-5
    t += "ProtectSystem=strict\n";
    if (!settings.root.empty()) t += "ReadWritePaths=" + Quote(settings.root) + "\n";
    const std::string& root = settings.root;
    if (!Under(root, "/home") && !Under(root, "/root") && !Under(root, "/run/user"))
        t += "ProtectHome=yes\n";
    if (!Under(root, "/tmp") && !Under(root, "/var/tmp")) t += "PrivateTmp=yes\n";
    t += "NoNewPrivileges=yes\n";
    t += "CapabilityBoundingSet=CAP_SYS_NICE\n";
    if (!settings.user.empty()) t += "AmbientCapabilities=CAP_SYS_NICE\n";
    t += "ProtectKernelTunables=yes\n";
    t += "ProtectKernelModules=yes\n";
    t += "ProtectKernelLogs=yes\n";
    t += "ProtectControlGroups=yes\n";
    t += "ProtectClock=yes\n";
    t += "ProtectHostname=yes\n";
    t += "ProtectProc=invisible\n";
    t += "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6\n";
    t += "RestrictNamespaces=yes\n";
    t += "RestrictSUIDSGID=yes\n";
    t += "LockPersonality=yes\n";
    t += "MemoryDenyWriteExecute=yes\n";
    t += "RemoveIPC=yes\n";
    t += "SystemCallArchitectures=native\n";
    t += "SystemCallFilter=@system-service\n";
    t += "SystemCallErrorNumber=EPERM\n";
    t += "\n[Install]\n";
    t += std::string("WantedBy=") + kServiceTarget + "\n";
    return t;
}

std::string SocketUnitText(const UnitSpec& settings) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", settings.socket_mode & 07777);
    std::string t;
    t += "[Unit]\n";
    t += "Description=" + EscapeSpecifiers(settings.description) + " (socket)\n";
    t += "\n[Socket]\n";
    t += "ListenStream=" + EscapeSpecifiers(settings.socket_path) + "\n";
    t += std::string("SocketMode=") + mode + "\n";
    if (!settings.socket_group.empty()) t += "SocketGroup=" + settings.socket_group + "\n";
    if (!settings.tcp_listen.empty())
        t += "ListenStream=" + EscapeSpecifiers(settings.tcp_listen) + "\n";
    t += "\n[Install]\n";
    t += std::string("WantedBy=") + kSocketTarget + "\n";
    return t;
}

std::string InstallUnits(const std::string& folder, const UnitSpec& settings) {
    if (folder.empty()) return "no unit folder";
    if (auto why = CheckUnitSpec(settings); !why.empty()) return why;
    if (!EnsureDirectory(folder)) return folder + ": cannot be created";
    const std::string service = settings.name + ".service";
    const std::string socket = settings.name + ".socket";
    if (auto why = WriteWhole(folder + "/" + service, ServiceUnitText(settings)); !why.empty())
        return why;
    if (auto why = WriteWhole(folder + "/" + socket, SocketUnitText(settings)); !why.empty())
        return why;
    Unlink(folder, kServiceTarget, service);
    Unlink(folder, kSocketTarget, socket);
    switch (settings.start) {
        case StartType::Manual:
            return Link(folder, kSocketTarget, socket);
        case StartType::Automatic:
            return Link(folder, kServiceTarget, service);
        case StartType::Disabled:
            break;
    }
    return {};
}

std::string RemoveUnits(const std::string& folder, const std::string& name) {
    if (folder.empty()) return {};
    std::string why;
    auto keep = [&](std::string w) {
        if (why.empty()) why = std::move(w);
    };
    keep(Unlink(folder, kServiceTarget, name + ".service"));
    keep(Unlink(folder, kSocketTarget, name + ".socket"));
    keep(RemoveFile(folder + "/" + name + ".service"));
    keep(RemoveFile(folder + "/" + name + ".socket"));
    return why;
}

}  // namespace plat::svc
