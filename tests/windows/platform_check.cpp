// The Windows platform layer, and the launcher's Windows-only choices made on
// it (browser paths, shortcuts, uninstall helpers), against the real Win32
// calls, run under Wine:
//   platform_check.exe <scratch folder> <fake_backend.exe>
// The stand-in backend serves as the child process whose recorded start
// (command line, folder, environment, window state) shows what spawn did.
#include <windows.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/paths.h"
#include "launcher/backend.h"
#include "launcher/log.h"
#include "launcher/uninstall.h"
#include "launcher/window.h"
#include "platform/platform.h"

namespace pf = qel::platform;
namespace json = boost::json;

namespace {

// Tallies for the whole run; main turns failed into the exit status.
int passed = 0, failed = 0;

// A failure is counted and printed but stops nothing, so a caller whose next steps need the
// checked value has to return by itself.
void check(bool ok, const std::string& what) {
    if (ok) {
        ++passed;
    } else {
        ++failed;
        std::printf("FAIL: %s\n", what.c_str());
    }
}

// Both sides must compare with == and convert to std::string, which is used only to print them
// after a mismatch.
template <class A, class B>
void checkEq(const A& got, const B& want, const std::string& what) {
    const bool ok = got == want;
    check(ok, what);
    if (!ok) std::printf("  got:  [%s]\n  want: [%s]\n", std::string(got).c_str(), std::string(want).c_str());
}

// The first call measures, the second fills. The length is passed explicitly, so no terminator is
// counted, and empty text measures 0 and comes back empty.
std::wstring wide(const std::string& s) {
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

// With -1 as length the count includes the terminator: "abc" measures 4 and is cut back to 3. A
// count of 1 is empty text and 0 a failure; both return an empty string.
std::string narrowed(const wchar_t* s) {
    int n = WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, s, -1, out.data(), n, nullptr, nullptr);
    out.resize(static_cast<std::size_t>(n - 1));
    return out;
}

// A null value deletes the variable, while "" sets it to an empty value; the checks below rely on
// the difference.
void setEnv(const std::string& name, const char* value) {
    SetEnvironmentVariableW(wide(name).c_str(), value ? wide(value).c_str() : nullptr);
}

// A stand-in backend copied into its own folder, so its record lands there.
struct Child {
    std::string dir, exe, record;
};

// The blank in the program's name makes each start depend on the program path being quoted
// properly.
Child childIn(const std::string& dir, const std::string& backend) {
    Child c{dir, pf::joinPath({dir, "echo child.exe"}), pf::joinPath({dir, "record.json"})};
    (void)pf::makeDirs(dir);
    // An existing copy is overwritten. The old record is then removed, so a record found later can
    // only come from the start under test.
    CopyFileW(wide(backend).c_str(), wide(c.exe).c_str(), FALSE);
    (void)pf::removeFile(c.record);
    return c;
}

// Starts the child, waits for its end and parses what it wrote. Returns a null value if the start
// or the reading fails, which callers test before using at(). Any program set in launch is
// replaced by the child's.
json::value runAndRecord(const Child& c, pf::LaunchSpec launch) {
    launch.program = c.exe;
    qel::Result<pf::Process> r = pf::spawn(launch);
    check(r.ok(), "spawn of the stand-in: " + r.error());
    if (!r) return {};
    check(pf::waitForExit(*r).ok(), "the stand-in was waited for");
    auto text = pf::readFile(c.record);
    check(text.ok(), "the stand-in wrote its record: " + text.error());
    if (!text) return {};
    return json::parse(*text);
}

// Anything but an array gives an empty list; the elements must be strings, or as_string throws.
std::vector<std::string> strings(const json::value& v) {
    std::vector<std::string> out;
    if (!v.is_array()) return out;
    for (const auto& e : v.as_array()) out.emplace_back(e.as_string().c_str());
    return out;
}

// One start carries awkward arguments, clashing environment names and an output file with old
// content; the child's record and the log then show what arrived.
void spawnPassesArgumentsFolderEnvironmentAndOutput(const std::string& scratch, const std::string& backend) {
    Child c = childIn(pf::joinPath({scratch, "spawn one"}), backend);
    // Backslashes are special only before a quote. The argument "trail blank\" must be quoted for
    // its blank, and its last backslash then doubled, or it would escape the closing quote and
    // swallow the next argument.
    const std::vector<std::string> args = {
        "",          "plain",        "two words",   "quote\"inside", "back\\slash", "back\\\\\"quote",
        "trail\\",   "trail blank\\", "tab\there",  "ünïcödé ß",     "%PATH%",      "x&y|z<w>v^",
        "--port=1",  "\"",           "\\\\server\\share\\",
    };
    // The old text is longer than the 30 bytes the child writes, so a file opened without
    // truncating would keep a visible tail.
    const std::string out = pf::joinPath({c.dir, "server.log"});
    (void)pf::appendFile(out, "left over from the last run, longer than the new output\n");
    setEnv("PLATFORM_CHECK_INHERITED", "kept");
    // Windows ignores letter case in variable names, so this value and the two overrides below are
    // one variable in three spellings. The child must see one entry, holding the last override.
    setEnv("Qel_Db", "inherited, must lose");
    json::value rec = runAndRecord(c, {.args = args,
                                       .workDir = c.dir,
                                       .env = {{"qel_db", "first"}, {"QEL_DB", "second"}, {"PYTHONUTF8", "1"},
                                               {"EMPTY_ONE", ""}},
                                       .outputFile = out,
                                       .hidden = true});
    if (rec.is_null()) return;

    // The child's list starts with the program itself, hence one more than was passed and the
    // shift by one below.
    std::vector<std::string> argv = strings(rec.at("argv"));
    check(argv.size() == args.size() + 1, "argument count survives quoting");
    // Both lengths bound the loop, so a child that received too few arguments fails the count
    // check instead of being read past its end.
    for (std::size_t i = 0; i < args.size() && i + 1 < argv.size(); ++i)
        checkEq(argv[i + 1], args[i], "argument " + std::to_string(i) + " reaches the child as one argument");
    checkEq(argv.empty() ? std::string() : argv[0], c.exe, "argv[0] is the program");
    checkEq(std::string(rec.at("cwd").as_string().c_str()), c.dir, "working folder");
    // The window state means something only when its flag is set, so both are checked.
    check(rec.at("showWindowFlag").as_bool() && rec.at("showWindow").as_int64() == SW_HIDE,
          "hidden start asks for SW_HIDE");

    int dbEntries = 0;
    bool inherited = false, empty = false;
    for (const std::string& e : strings(rec.at("env"))) {
        // The search for "=" starts at the second character because Windows keeps hidden entries
        // such as "=C:=C:\dir", whose names begin with that sign.
        std::string name = e.substr(0, e.find('=', 1));
        if (CompareStringOrdinal(wide(name).c_str(), -1, L"QEL_DB", -1, TRUE) == CSTR_EQUAL) {
            ++dbEntries;
            checkEq(e, std::string("QEL_DB=second"), "the last override wins, whatever the letter case");
        }
        if (e == "PLATFORM_CHECK_INHERITED=kept") inherited = true;
        if (e == "EMPTY_ONE=") empty = true;
    }
    check(dbEntries == 1, "one QEL_DB entry in the child's environment");
    check(inherited, "the launcher's own environment is inherited");
    check(empty, "an empty override is passed as an empty value");
    checkEq(pf::readFile(out).valueOr("<none>"), std::string("backend stdout\nbackend stderr\n"),
            "output file truncated, holds stdout and stderr");
    // Removed so that later children do not inherit it.
    setEnv("Qel_Db", nullptr);

    // Output that cannot be opened goes to the null device; the start still
    // happens.
    json::value rec2 = runAndRecord(c, {.outputFile = pf::joinPath({c.dir, "no such folder", "server.log"})});
    check(!rec2.is_null(), "start with an unopenable output file");
}

void onlyTheStandardHandlesAreInherited(const std::string& scratch, const std::string& backend) {
    // Stands for the launcher's listening sockets: inheritable, and given a
    // high value no handle of a fresh child would have by chance.
    std::vector<HANDLE> filler;
    // Handle values grow in steps of four as handles are opened, so 300 open events push the next
    // one past about 1200.
    for (int i = 0; i < 300; ++i) filler.push_back(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    // TRUE marks the event inheritable, so only the way spawn starts the child can keep it out.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE inheritable = CreateEventW(&sa, TRUE, FALSE, nullptr);
    Child c = childIn(pf::joinPath({scratch, "handles"}), backend);
    // The value travels as a decimal number in the environment, and the child asks whether it
    // names an open handle in its own process. The event stays open until the child has ended, so
    // closing it early cannot explain a "no".
    json::value rec = runAndRecord(
        c, {.env = {{"QEL_FAKE_PROBE_HANDLE", std::to_string(reinterpret_cast<std::uintptr_t>(inheritable))}}});
    // The key is there only if the child did probe; its presence is tested first because at()
    // throws on a missing key.
    if (!rec.is_null())
        check(rec.as_object().contains("probeHandleInherited") && !rec.at("probeHandleInherited").as_bool(),
              "an inheritable handle of the parent does not reach the child");
    CloseHandle(inheritable);
    for (HANDLE h : filler) CloseHandle(h);
}

void rawCommandLineIsPassedAsWritten(const std::string& scratch, const std::string& backend) {
    Child c = childIn(pf::joinPath({scratch, "raw"}), backend);
    json::value rec = runAndRecord(
        c, {.args = {"/c ping 127.0.0.1 -n 3 >nul & rmdir /s /q \"C:\\some folder\""}, .rawCommandLine = true});
    if (rec.is_null()) return;
    checkEq(std::string(rec.at("commandLine").as_string().c_str()),
            "\"" + c.exe + "\" /c ping 127.0.0.1 -n 3 >nul & rmdir /s /q \"C:\\some folder\"",
            "raw command line");
}

void spawnFailuresAndPathLookup(const std::string& scratch) {
    qel::Result<pf::Process> r = pf::spawn({.program = "C:\\no\\such\\pythonw.exe", .hidden = true});
    check(!r, "missing program does not start");
    const std::string prefix = "fork/exec C:\\no\\such\\pythonw.exe: ";
    check(r.error().rfind(prefix, 0) == 0 && r.error().size() > prefix.size() && r.error().back() != '\n',
          "error text names the program and the system's reason: " + r.error());
    qel::Result<pf::Process> bare = pf::spawn({.program = "no-such-program-q", .hidden = true});
    check(!bare && bare.error().rfind("fork/exec no-such-program-q: ", 0) == 0, "unknown bare name");

    auto cmd = pf::findOnPath("cmd");
    check(cmd && cmd->size() > 8 && _stricmp(cmd->c_str() + cmd->size() - 8, "\\cmd.exe") == 0,
          "cmd found on PATH: " + cmd.valueOr("<none>"));
    auto missing = pf::findOnPath("no-such-program-q");
    check(!missing && missing.error().find("no-such-program-q") != std::string::npos,
          "unknown program not found, and the failure names it");

    // A stand-in cmd in the current folder and below it, reachable only
    // through entries that do not name a folder by themselves, and one in a
    // folder whose name, cut at its ';', would name another.
    const std::string here = pf::joinPath({scratch, "downloads"});
    (void)pf::makeDirs(pf::joinPath({here, "sub"}));
    (void)pf::makeDirs(pf::joinPath({here, "a;b"}));
    (void)pf::appendFile(pf::joinPath({here, "cmd.exe"}), "x");
    (void)pf::appendFile(pf::joinPath({here, "sub", "cmd.exe"}), "x");
    (void)pf::makeDirs(pf::joinPath({here, "a"}));
    (void)pf::appendFile(pf::joinPath({here, "a", "cmd.exe"}), "x");
    (void)pf::appendFile(pf::joinPath({here, "a;b", "prog-q.exe"}), "x");
    wchar_t system[MAX_PATH], before[MAX_PATH];
    GetSystemDirectoryW(system, MAX_PATH);
    GetCurrentDirectoryW(MAX_PATH, before);
    SetCurrentDirectoryW(wide(here).c_str());
    const std::string sys = narrowed(system), path = pf::getEnv("PATH").value_or("");
    const std::string cut = "\"" + pf::joinPath({here, "a;b"}) + "\"";
    const std::string open = "\"" + pf::joinPath({here, "x"}) + ";", stray = pf::joinPath({here, "x\";"});
    for (const std::string& value : {".;" + sys, "sub;" + sys, ";" + sys, sys + ";", "\"" + sys + "\";.", cut + ";" + sys,
                                     open + sys, stray + sys}) {
        setEnv("PATH", value.c_str());
        auto found = pf::findOnPath("cmd");
        check(found && _stricmp(found->c_str(), (sys + "\\cmd.exe").c_str()) == 0,
              "PATH=" + value + ": the system's cmd, not the current folder's: " + found.valueOr("<none>"));
    }
    setEnv("PATH", cut.c_str());
    auto quoted = pf::findOnPath("prog-q");
    check(quoted && *quoted == pf::joinPath({here, "a;b", "prog-q.exe"}),
          "a quoted entry holding ';' is one folder: " + quoted.valueOr("<none>"));
    setEnv("PATH", path.c_str());
    SetCurrentDirectoryW(before);
}

void terminateWaitAndLiveness(const std::string& scratch, const std::string& backend) {
    Child c = childIn(pf::joinPath({scratch, "serving"}), backend);
    // Port 0 lets the system choose a free port, so the child clashes with nobody and keeps
    // serving until it is terminated.
    qel::Result<pf::Process> r = pf::spawn({.program = c.exe, .args = {"--port", "0"}, .hidden = true});
    check(r.ok(), "serving stand-in starts: " + r.error());
    if (!r) return;
    const long long pid = r->pid();
    check(pf::processAlive(pid), "a running child is alive");
    check(pf::terminate(*r).ok(), "terminate succeeds");
    check(pf::waitForExit(*r).valueOr(-1) == 1, "terminated with exit code 1");
    // The record still holds the process handle, which keeps the ended process known to the
    // system. Being able to open the id is therefore no proof of life.
    check(!pf::processAlive(pid), "an ended child is not alive");
    check(pf::processAlive(pf::processId()), "this process is alive");

    // The record owns the process handle: moving hands it over, and the
    // record that goes last closes it.
    const HANDLE h = reinterpret_cast<HANDLE>(r->nativeHandle());
    // GetHandleInformation fails on a closed handle, which makes it a probe for whether the handle
    // is still open.
    DWORD flags = 0;
    check(h && GetHandleInformation(h, &flags), "the record holds an open handle");
    {
        pf::Process moved = std::move(*r);
        // The emptied record must read 0 for both values; if it kept the handle, two records would
        // close the same one.
        check(r->nativeHandle() == 0 && r->pid() == 0 && moved.nativeHandle() == reinterpret_cast<std::uintptr_t>(h),
              "a move hands the handle over");
        check(GetHandleInformation(h, &flags), "the handle stays open while a record holds it");
    }
    check(!GetHandleInformation(h, &flags), "the handle is closed with its last record");
}

void environmentValues() {
    // Win32 reports length 0 for an empty variable and for a missing one, so getEnv has to tell
    // the two apart by other means.
    setEnv("QEL_CHECK_EMPTY", "");
    check(pf::getEnv("QEL_CHECK_EMPTY") == std::optional<std::string>(""), "set but empty is not unset");
    setEnv("QEL_CHECK_EMPTY", nullptr);
    check(!pf::getEnv("QEL_CHECK_EMPTY"), "unset");
    // Too long for a small fixed buffer, and the last letter makes the lengths differ: 1001 UTF-16
    // units against 1002 bytes of UTF-8.
    const std::string longValue(1000, 'v');
    setEnv("qel_check_long", (longValue + "ă").c_str());
    check(pf::getEnv("QEL_CHECK_LONG") == longValue + "ă", "long non-ASCII value, name in any case");
    setEnv("AppData", "C:\\Users\\x y\\AppData\\Roaming");
    checkEq(pf::userConfigBase(), std::string("C:\\Users\\x y\\AppData\\Roaming"), "config base is AppData");
    const std::string tmp = pf::tempDir();
    check(!tmp.empty() && tmp.back() != '\\' && pf::exists(tmp), "temp folder without trailing separator: " + tmp);
    auto exe = pf::executablePath();
    // 18 is the length of "platform_check.exe"; the size test keeps the subtraction from wrapping
    // around.
    check(exe && exe->size() > 18 && exe->substr(exe->size() - 18) == "platform_check.exe", "own executable path");
    checkEq(qel::pythonPath("C:\\Program Files\\QEL"), std::string("C:\\Program Files\\QEL\\python\\pythonw.exe"),
            "interpreter path");
    checkEq(pf::osArch(), std::string("windows/amd64"), "os/arch");
}

void files(const std::string& scratch) {
    // Put together by hand instead of with joinPath, to get both separators and a doubled one into
    // the path.
    const std::string deep = scratch + "\\files/a b\\c//d";
    check(pf::makeDirs(deep).ok(), "nested folders with mixed separators");
    check(pf::makeDirs(deep).ok(), "existing folder is fine");
    const std::string f = pf::joinPath({deep, "settings.json"});
    // The second write meets an existing file and must replace its content, not add to it.
    check(pf::writeFileReplacing(f, "one", 0600) && pf::writeFileReplacing(f, "second", 0600), "replacing write");
    checkEq(pf::readFile(f).valueOr(""), std::string("second"), "replaced content");
    // "second" and "+more" make 6 + 5 = 11 bytes.
    check(pf::appendFile(f, "+more") && pf::fileSize(f).valueOr(0) == 11, "append and size");
    const std::string g = pf::joinPath({deep, "other"});
    (void)pf::appendFile(g, "old");
    check(pf::renameReplace(f, g) && pf::readFile(g).valueOr("") == "second+more" && !pf::exists(f),
          "rename replaces its target");
    check(pf::removeFile(g).ok(), "file removed");
    check(!pf::removeFile(g) && !pf::fileSize(g) && !pf::readFile(g), "missing file");
    const qel::Result<std::string> missing = pf::readFile(g);
    check(missing.error().find(g) != std::string::npos, "the failure names the file: " + missing.error());
    check(!pf::makeDirs(""), "empty path");

    // Resolved names: the plain form (not "\\?\"), the same through a
    // short 8.3 name, nothing for what does not exist.
    const std::string clean = qel::cleanPath(deep, '\\');
    checkEq(pf::resolvedPath(deep).valueOr(""), clean, "resolved folder");
    wchar_t shortName[MAX_PATH];
    // A failed query returns 0 and skips this comparison, so the number of checks in a run can
    // vary by one.
    if (GetShortPathNameW(wide(deep).c_str(), shortName, MAX_PATH) > 0)
        checkEq(pf::resolvedPath(narrowed(shortName)).valueOr(""), clean, "resolved through its short name");
    check(!pf::resolvedPath(pf::joinPath({deep, "missing"})), "a missing path does not resolve");
}

void profileLock(const std::string& scratch) {
    const std::string profile = pf::joinPath({scratch, "fereastra"});
    (void)pf::makeDirs(profile);
    const std::string lock = pf::joinPath({profile, "lockfile"});
    check(!pf::profileLocked(profile), "no lock file: not locked");
    // Sharing covers reading and writing but not deleting, so Windows refuses to delete the file
    // while h is open. Once h is closed the same file is stale and can go.
    HANDLE h = CreateFileW(wide(lock).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, CREATE_ALWAYS, 0, nullptr);
    check(pf::profileLocked(profile) && pf::exists(lock), "held lock file: locked and kept");
    CloseHandle(h);
    check(!pf::profileLocked(profile) && !pf::exists(lock), "stale lock file: removed, not locked");
}

void desktopPaths() {
    // The two bases are one folder, written with and without a closing separator, so both must
    // lead to the same paths.
    setEnv("ProgramFiles(x86)", "C:\\PF");
    setEnv("ProgramFiles", "C:\\PF\\");
    setEnv("LOCALAPPDATA", nullptr);
    std::vector<std::string> want = {
        "C:\\PF\\Microsoft\\Edge\\Application\\msedge.exe",
        "C:\\PF\\Google\\Chrome\\Application\\chrome.exe",
        "C:\\PF\\BraveSoftware\\Brave-Browser\\Application\\brave.exe",
    };
    // The copy is needed because a vector must not be given its own range to insert: growing it
    // would invalidate the iterators being read.
    const std::vector<std::string> once = want;
    want.insert(want.end(), once.begin(), once.end());
    const auto got = qel::browserCandidates();
    check(got == want, "same folder twice keeps its duplicates; unset base skipped");
    if (got != want)
        for (const auto& g : got) std::printf("  candidate: %s\n", g.c_str());
    setEnv("LOCALAPPDATA", "C:\\Users\\u\\AppData\\Local");
    auto all = qel::browserCandidates();
    // Three browsers for each of three bases; index 6 is the first browser of the third base.
    check(all.size() == 9 && all[6] == "C:\\Users\\u\\AppData\\Local\\Microsoft\\Edge\\Application\\msedge.exe",
          "nine candidates, LOCALAPPDATA last");

    setEnv("USERPROFILE", "C:\\Users\\u");
    setEnv("APPDATA", "C:\\Users\\u\\AppData\\Roaming");
    std::vector<std::string> shortcuts = {
        "C:\\Users\\u\\Desktop\\QEL Invoice.lnk",
        "C:\\Users\\u\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\QEL Invoice.lnk"};
    check(qel::shortcutPaths() == shortcuts, "shortcut paths");
    setEnv("USERPROFILE", nullptr);
    check(qel::shortcutPaths() == std::vector<std::string>{shortcuts[1]}, "no desktop path without USERPROFILE");
}

// A program that could not be run gives -1, which cannot pass for the 0 of a success.
int runWaited(const std::string& program, const std::vector<std::string>& args) {
    return pf::runAndWait({.program = program, .args = args, .hidden = true}).valueOr(-1);
}

void uninstallHelpers(const std::string& scratch) {
    // The entry is added under the name that removeUninstallEntry deletes, and queried first, so
    // that its absence afterwards is the call's doing.
    const std::string key = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\QELInvoice";
    check(runWaited("reg", {"add", key, "/v", "DisplayName", "/d", "QEL Invoice", "/f"}) == 0, "reg add");
    check(runWaited("reg", {"query", key}) == 0, "key present");
    qel::removeUninstallEntry();
    check(runWaited("reg", {"query", key}) != 0, "uninstall entry removed");

    const std::string doomed = pf::joinPath({scratch, "Program Files", "QEL Invoice & co"});
    // cmd expands %NAME% even inside quotes, so a command with this path would name some other
    // folder. Such a folder has to be left alone.
    const std::string spared = pf::joinPath({scratch, "Program Files", "QEL %TEMP% folder"});
    for (const auto& d : {doomed, spared}) {
        (void)pf::makeDirs(pf::joinPath({d, "python"}));
        (void)pf::appendFile(pf::joinPath({d, "python", "pythonw.exe"}), "x");
    }
    const auto start = std::chrono::steady_clock::now();
    // Started from inside the folder (a shortcut's start-in folder), as the
    // launcher often is; it leaves right after, as the launcher's exit does.
    wchar_t before[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, before);
    // Windows will not remove a folder that is some process's current one. A helper that inherited
    // this folder as its own would block the removal, and so would this process, which therefore
    // steps out again below.
    SetCurrentDirectoryW(wide(doomed).c_str());
    qel::removeFolderAfterExit(doomed);
    SetCurrentDirectoryW(before);
    qel::removeFolderAfterExit(spared);
    qel::removeFolderAfterExit("relative\\folder");
    check(pf::exists(doomed), "folder still there right after the call");
    // Polls for up to 20 seconds; if the folder outlasts that, the check below fails instead of
    // the run hanging.
    while (pf::exists(doomed) && std::chrono::steady_clock::now() - start < std::chrono::seconds(20))
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto took = std::chrono::steady_clock::now() - start;
    check(!pf::exists(doomed), "folder with blanks and & removed");
    // The lower bound shows that the removal held off for a while, which gives a launcher time to
    // exit and release its files.
    check(took > std::chrono::milliseconds(1500), "removal waited for the pings");
    // Looked at only after the other folder is gone, so a removal of this one, asked for at nearly
    // the same moment, would have had time to show.
    check(pf::exists(pf::joinPath({spared, "python", "pythonw.exe"})), "folder whose name holds % left alone");
}

void systemFacts() {
    unsigned char a[16], b[16];
    pf::secureRandom(a, sizeof a);
    pf::secureRandom(b, sizeof b);
    // Two honest draws of 16 bytes agree by chance once in 2^128, so equal buffers mean nothing
    // random was written.
    check(std::memcmp(a, b, sizeof a) != 0, "random draws differ");
    bool loopback = false;
    for (const auto& ia : pf::interfaceAddresses())
        if (ia.loopback && ia.address == std::vector<std::uint8_t>{127, 0, 0, 1}) loopback = true;
    check(loopback, "loopback interface with 127.0.0.1 listed");
    check(!pf::hostName().empty(), "host name");
    // One day plus 3661 seconds after the epoch is 2 January 1970, 01:01:01; tm_year counts from
    // 1900, hence 70.
    std::tm t = pf::utcTime(86400 + 3661);
    check(t.tm_year == 70 && t.tm_mday == 2 && t.tm_hour == 1 && t.tm_min == 1 && t.tm_sec == 1, "utc time");
    check(pf::kPathSeparator == '\\' && pf::processId() == static_cast<int>(GetCurrentProcessId()), "identity");
}

// Writers in several processes rotating one small log many times over: the
// generation moved aside is always a whole one, never a fresh file's first
// line, and every line stays whole.
constexpr std::uint64_t kRotateLimit = 2000;
constexpr int kRotateWriters = 4, kRotateLines = 400;

int rotateWriter(const std::string& log, const std::string& go, const std::string& who) {
    while (!pf::exists(go)) Sleep(1);
    const std::string line = "writer " + who + " " + std::string(80, 'x') + "\n";
    for (int i = 0; i < kRotateLines; ++i)
        if (!qel::appendRotating(log, line, kRotateLimit, log + ".old")) return 1;
    return 0;
}

int rotateOnce(const std::string& log, const std::string& ready) {
    (void)pf::appendFile(ready, "");
    return qel::appendRotating(log, "late\n", kRotateLimit, log + ".old") ? 0 : 1;
}

// The turn itself: while this process holds it, as a writer in another
// launcher would, a writer finding the log past the limit neither renames
// it nor appends; once it is let go, it does both.
void aWriterWaitsForItsTurn(const std::string& scratch) {
    const std::string dir = pf::joinPath({scratch, "turn"});
    (void)pf::makeDirs(dir);
    const std::string log = pf::joinPath({dir, "log.txt"}), ready = pf::joinPath({dir, "ready"});
    const std::string full(kRotateLimit + 1, 'f');
    (void)pf::writeFileReplacing(log, full, 0644);
    HANDLE held = CreateFileW(wide(log).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    OVERLAPPED turn{};
    turn.OffsetHigh = 0x7fffffff;   // the byte the writers take turns on
    check(held != INVALID_HANDLE_VALUE && LockFileEx(held, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &turn), "turn taken");
    const qel::Result<std::string> self = pf::executablePath();
    auto writer = pf::spawn({.program = self.valueOr(""), .args = {"--rotate-once", log, ready}});
    check(writer.ok(), "writer starts: " + writer.error());
    for (int i = 0; i < 2000 && !pf::exists(ready); ++i) Sleep(10);
    check(pf::exists(ready), "the writer came to its line");
    Sleep(500);
    check(!pf::exists(log + ".old") && pf::fileSize(log).valueOr(0) == full.size(), "the writer waits for its turn");
    UnlockFileEx(held, 0, 1, 0, &turn);
    CloseHandle(held);
    if (writer) check(pf::waitForExit(*writer).valueOr(-1) == 0, "the writer appended");
    checkEq(pf::readFile(log + ".old").valueOr(""), full, "then rotated the whole generation");
    checkEq(pf::readFile(log).valueOr(""), std::string("late\n"), "and wrote to a fresh file");
}

void rotationTakesTurnsAcrossProcesses(const std::string& scratch) {
    const std::string dir = pf::joinPath({scratch, "rotate"});
    (void)pf::makeDirs(dir);
    const std::string log = pf::joinPath({dir, "log.txt"}), go = pf::joinPath({dir, "go"});
    const qel::Result<std::string> self = pf::executablePath();
    check(self.ok(), "own path for the writers");
    if (!self) return;
    std::vector<pf::Process> writers;
    for (int i = 0; i < kRotateWriters; ++i) {
        auto r = pf::spawn({.program = *self, .args = {"--rotate", log, go, std::to_string(i)}});
        check(r.ok(), "writer starts: " + r.error());
        if (r) writers.push_back(std::move(*r));
    }
    (void)pf::appendFile(go, "");
    bool partialSeen = false;
    auto running = [&] {
        for (auto& w : writers)
            if (pf::processAlive(w.pid())) return true;
        return false;
    };
    while (running()) {
        if (auto size = pf::fileSize(log + ".old"); size && *size <= kRotateLimit) partialSeen = true;
    }
    for (auto& w : writers) check(pf::waitForExit(w).valueOr(-1) == 0, "writer appended every line");
    check(!partialSeen, "the generation moved aside is always past the limit");
    for (const std::string& f : {log, log + ".old"}) {
        const std::string text = pf::readFile(f).valueOr("");
        bool whole = !text.empty() && text.back() == '\n';
        for (std::size_t at = 0; whole && at < text.size();) {
            const std::size_t end = text.find('\n', at);
            whole = end - at == 89 && text.compare(at, 7, "writer ") == 0;
            at = end + 1;
        }
        check(whole, "every line whole in " + f);
    }
    check(pf::fileSize(log + ".old").valueOr(0) > kRotateLimit, "rotated past the limit");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--rotate") == 0) return rotateWriter(argv[2], argv[3], argv[4]);
    if (argc == 4 && std::strcmp(argv[1], "--rotate-once") == 0) return rotateOnce(argv[2], argv[3]);
    if (argc != 3) {
        std::fprintf(stderr, "usage: platform_check <scratch folder> <fake_backend.exe>\n");
        return 2;
    }
    const std::string scratch = argv[1], backend = argv[2];
    (void)pf::makeDirs(scratch);
    spawnPassesArgumentsFolderEnvironmentAndOutput(scratch, backend);
    rawCommandLineIsPassedAsWritten(scratch, backend);
    onlyTheStandardHandlesAreInherited(scratch, backend);
    spawnFailuresAndPathLookup(scratch);
    terminateWaitAndLiveness(scratch, backend);
    environmentValues();
    files(scratch);
    aWriterWaitsForItsTurn(scratch);
    rotationTakesTurnsAcrossProcesses(scratch);
    profileLock(scratch);
    desktopPaths();
    systemFacts();
    uninstallHelpers(scratch);
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
