// Stands in for python\pythonw.exe under Wine: records how it was started
// (command line, folder, environment, start-up window state) next to its
// own executable, then serves HTTP on the port given after "--port",
// answering every request with the identity header and the request's own
// head as the body, so the caller can see what reached the backend.
// Copied elsewhere it stands in for the browser (no "--port": it records
// and ends) and, with "--press", answers the launcher's message boxes.
// Backends that fail: QEL_FAKE_EXIT=<ms>:<code> ends with that code after
// that long without listening; QEL_FAKE_SQUAT=first (or =always) has the
// first (every) start find its port taken by another process ("--squat
// PORT", which holds it) a moment before it binds it.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <shellapi.h>

#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <string>

namespace {

std::string utf8(const wchar_t* s, int len = -1) {
    if (len < 0) len = static_cast<int>(std::wcslen(s));
    if (len == 0) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, s, len, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, s, len, out.data(), n, nullptr, nullptr);
    return out;
}

std::string jsonString(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

void writeAll(HANDLE h, const std::string& s) {
    DWORD n = 0;
    WriteFile(h, s.data(), static_cast<DWORD>(s.size()), &n, nullptr);
}

std::string recordOfStart(int argc, wchar_t** argv) {
    std::string j = "{\"pid\": " + std::to_string(GetCurrentProcessId());
    j += ", \"commandLine\": " + jsonString(utf8(GetCommandLineW()));
    j += ", \"argv\": [";
    for (int i = 0; i < argc; ++i) j += (i ? ", " : "") + jsonString(utf8(argv[i]));
    wchar_t cwd[MAX_PATH * 2];
    GetCurrentDirectoryW(MAX_PATH * 2, cwd);
    j += "], \"cwd\": " + jsonString(utf8(cwd));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    GetStartupInfoW(&si);
    j += ", \"showWindowFlag\": " + std::string((si.dwFlags & STARTF_USESHOWWINDOW) ? "true" : "false");
    j += ", \"showWindow\": " + std::to_string(si.wShowWindow);
    // Whether a handle value the parent names was inherited.
    wchar_t probe[32];
    if (GetEnvironmentVariableW(L"QEL_FAKE_PROBE_HANDLE", probe, 32) > 0) {
        DWORD flags = 0;
        HANDLE h = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(_wtoi64(probe)));
        j += ", \"probeHandleInherited\": " + std::string(GetHandleInformation(h, &flags) ? "true" : "false");
    }
    j += ", \"env\": [";
    wchar_t* block = GetEnvironmentStringsW();
    bool first = true;
    for (const wchar_t* p = block; *p; p += std::wcslen(p) + 1) {
        j += (first ? "" : ", ") + jsonString(utf8(p));
        first = false;
    }
    FreeEnvironmentStringsW(block);
    return j + "]}";
}

// QEL_FAKE_UNREADY makes it a backend that never answers as itself.
void serve(SOCKET c, bool identify) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        int n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
    }
    std::string reply = std::string("HTTP/1.1 200 OK\r\n") + (identify ? "Server: QELInvoice/0-test\r\n" : "") +
                        "Content-Type: text/plain\r\nConnection: close\r\nContent-Length: " +
                        std::to_string(head.size()) + "\r\n\r\n" + head;
    send(c, reply.data(), static_cast<int>(reply.size()), 0);
    shutdown(c, SD_SEND);
    closesocket(c);
}

BOOL CALLBACK collectText(HWND child, LPARAM out) {
    wchar_t cls[32], text[1024];
    if (GetClassNameW(child, cls, 32) && _wcsicmp(cls, L"Static") == 0 && GetWindowTextW(child, text, 1024) > 0)
        *reinterpret_cast<std::string*>(out) += utf8(text);
    return TRUE;
}

// "--press ID..." answers the launcher's message boxes one after the other
// with the given button ids, writing each box's text to standard output.
int pressButtons(int argc, wchar_t** argv) {
    for (int i = 2; i < argc; ++i) {
        HWND box = nullptr;
        for (int t = 0; t < 600 && !box; ++t) {
            box = FindWindowW(L"#32770", L"QEL Invoice");
            if (!box) Sleep(50);
        }
        if (!box) return 1;
        Sleep(300);
        std::string text;
        EnumChildWindows(box, collectText, reinterpret_cast<LPARAM>(&text));
        writeAll(GetStdHandle(STD_OUTPUT_HANDLE), jsonString(text) + "\n");
        PostMessageW(box, WM_COMMAND, MAKEWPARAM(_wtoi(argv[i]), BN_CLICKED), 0);
        for (int t = 0; t < 200 && IsWindow(box); ++t) Sleep(50);
        if (IsWindow(box)) return 2;
    }
    return 0;
}

bool canConnect(int port) {
    SOCKET c = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<u_short>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    closesocket(c);
    return ok;
}

// Another program takes the port: a copy of this one in "--squat" mode,
// started and waited for until it listens.
void takePortFirst(const std::wstring& self, int port) {
    std::wstring cmd = L"\"" + self + L"\" --squat " + std::to_wstring(port);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(self.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    for (int t = 0; t < 200 && !canConnect(port); ++t) Sleep(25);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argc >= 2 && std::wcscmp(argv[1], L"--press") == 0) return pressButtons(argc, argv);
    if (argc >= 3 && std::wcscmp(argv[1], L"--squat") == 0) {
        WSADATA wsa;
        WSAStartup(MAKEWORD(2, 2), &wsa);
        SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<u_short>(_wtoi(argv[2])));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(s, 16) != 0) return 3;
        Sleep(300000);
        return 0;
    }
    int port = -1;   // without "--port" it only records its start and ends
    for (int i = 0; i + 1 < argc; ++i)
        if (std::wcscmp(argv[i], L"--port") == 0) port = _wtoi(argv[i + 1]);

    writeAll(GetStdHandle(STD_OUTPUT_HANDLE), "backend stdout\n");
    writeAll(GetStdHandle(STD_ERROR_HANDLE), "backend stderr\n");

    wchar_t self[MAX_PATH * 2];
    DWORD len = GetModuleFileNameW(nullptr, self, MAX_PATH * 2);
    std::wstring recordPath(self, len);
    recordPath = recordPath.substr(0, recordPath.find_last_of(L'\\') + 1) + L"record.json";
    const std::string record = recordOfStart(argc, argv);
    std::wstring tmpPath = recordPath + L".tmp";
    HANDLE f = CreateFileW(tmpPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    writeAll(f, record);
    CloseHandle(f);
    MoveFileExW(tmpPath.c_str(), recordPath.c_str(), MOVEFILE_REPLACE_EXISTING);

    if (port < 0) return 0;
    const bool identify = GetEnvironmentVariableW(L"QEL_FAKE_UNREADY", nullptr, 0) == 0;

    wchar_t knob[64];
    if (GetEnvironmentVariableW(L"QEL_FAKE_EXIT", knob, 64) > 0) {
        wchar_t* code = nullptr;
        Sleep(std::wcstoul(knob, &code, 10));
        return static_cast<int>(std::wcstoul(*code == L':' ? code + 1 : code, nullptr, 0));
    }

    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    if (GetEnvironmentVariableW(L"QEL_FAKE_SQUAT", knob, 64) > 0) {
        const std::wstring marker = recordPath + L".squatted";
        if (std::wcscmp(knob, L"always") == 0 || GetFileAttributesW(marker.c_str()) == INVALID_FILE_ATTRIBUTES) {
            CloseHandle(CreateFileW(marker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
            takePortFirst(std::wstring(self, len), port);
        }
    }
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<u_short>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(s, 16) != 0) return 3;
    for (;;) {
        SOCKET c = accept(s, nullptr, nullptr);
        if (c == INVALID_SOCKET) continue;
        serve(c, identify);
    }
}
