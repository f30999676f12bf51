/*
 * Searches the user's home for the game's log folders, first at fixed places and then in the
 * Windows prefixes that Steam, Heroic, umu, Lutris and Bottles keep. Search::Run drives one pass:
 * each launcher step finds prefixes, from the launcher's own records where it has them, and
 * tryPrefix checks the likely Windows users inside each. Reads are counted against a budget, and
 * the first bound reached makes the remaining steps end early. The record parsers are free
 * functions that work on text alone and report either an error, nothing found or a value. Found
 * folders are resolved to their real paths and listed once.
 */
#include "core/manager/log_discovery.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <pwd.h>
#include <set>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include "core/common/bounded_read.h"
#include "core/common/json_util.h"
#include "core/manager/vdf.h"

namespace orbisend::manager {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kGameTitle = "Rocket League";
// The game's app name in the Epic store, which Heroic's Epic backend keys its records with.
constexpr std::string_view kGameEpicAppName = "Sugar";
// Has to stay relative: joining an absolute path with `/` would discard the home or user folder on
// its left.
constexpr std::string_view kLogsInDocuments = "Documents/My Games/Rocket League/TAGame/Logs";
// The Windows user every Proton prefix uses.
constexpr std::string_view kProtonUser = "steamuser";
// A folder of launcher records listed for the search holds at most this many entries worth reading.
constexpr std::size_t kMaxListedEntries = 4096;
// Longer paths in a record are not taken as paths.
constexpr std::size_t kMaxRecordPath = 4096;

// A plain folder name: no separator, no control character, not "." or "..".
bool IsPlainName(std::string_view name, std::size_t limit = 255)
{
    // Names checked here become a path component, a Windows user folder or a settings file name,
    // so a separator or ".." would lead out of the intended folder.
    if (name.empty() || name.size() > limit || name == "." || name == "..") {
        return false;
    }
    return std::none_of(name.begin(), name.end(), [](char c) {
        return c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
}

// The game's store title, bare or with the trademark sign the store adds ("Rocket League®", "Rocket League™").
bool IsGameTitle(std::string_view title)
{
    // Length, start and end together demand an exact match. "Rocket League" has 13 bytes and the
    // signs add 2 or 3 in UTF-8, so "Rocket League 2" fails for each mark.
    for (const std::string_view mark : {"", "\u00ae", "\u2122"}) {
        if (title.size() == kGameTitle.size() + mark.size() && title.starts_with(kGameTitle) && title.ends_with(mark)) {
            return true;
        }
    }
    return false;
}

// One object serves one search: the clock starts in the constructor and Run moves the result out.
class Search
{
public:
    explicit Search(const DiscoveryOptions& options)
        : home(options.homeFolder)
        , login(options.loginName.empty() ? LoginName() : options.loginName)
        , budget(options.budget)
        , stop(options.stop)
        , started(std::chrono::steady_clock::now())
    {
    }

    LogFolderSearch Run()
    {
        if (home.empty()) {
            return {};
        }
        // The fixed places are tried without asking spent(), so they are covered even with an
        // exhausted budget.
        for (const auto& candidate : LogFolderCandidates()) {
            const fs::path folder = home / candidate;
            looked(folder);
            tryFolder(folder);
        }
        // Cheapest and likeliest first: a few fixed files before folders of many.
        steam();
        heroic();
        tryWinePrefix(home / "Games/umu" / ("umu-" + std::string(kGameSteamAppID)));
        lutris();
        bottles();
        return std::move(out);
    }

private:
    // Whether the search must stop here; the first bound reached is named in `cutShort`.
    bool spent()
    {
        // Once a bound is named it stays, so every later call answers yes at once and the reason
        // given is the first one.
        if (!out.cutShort.empty()) {
            return true;
        }
        if (stop.stop_requested()) {
            out.cutShort = "stopped";
        } else if (out.filesRead >= budget.files) {
            // Bounds are tested before a read, not during it. With a budget of 2 files the third
            // attempt is refused, while a single record may still carry bytesRead beyond its
            // bound.
            out.cutShort = "files";
        } else if (out.bytesRead >= budget.bytes) {
            out.cutShort = "bytes";
        } else if (std::chrono::steady_clock::now() - started >= budget.time) {
            out.cutShort = "time";
        }
        return !out.cutShort.empty();
    }

    static bool isDirectory(const fs::path& path)
    {
        // The error_code overload turns an unreadable or missing place into "no folder" instead of
        // an exception that would end the search.
        std::error_code ec;
        return fs::is_directory(path, ec);
    }

    static std::optional<std::string> realPath(const fs::path& path)
    {
        std::error_code ec;
        fs::path real = fs::canonical(path, ec);
        if (ec) {
            return std::nullopt;
        }
        return real.string();
    }

    void looked(const fs::path& place)
    {
        // The set keeps out repeats while the vector keeps the order in which places were first
        // tried.
        if (lookedSeen.insert(place.string()).second) {
            out.lookedIn.push_back(place.string());
        }
    }

    void skip(const fs::path& file, std::string_view reason)
    {
        out.skipped.push_back({file.string(), std::string(reason)});
    }

    void tryFolder(const fs::path& folder)
    {
        if (!isDirectory(folder)) {
            return;
        }
        // One file, one reader: a folder reached through a link, or by two launchers, counts once.
        auto real = realPath(folder);
        // The real path is both what is compared and what is reported, so a result can differ from
        // the place listed in lookedIn. A folder that cannot be resolved is left out.
        if (real && foundSeen.insert(*real).second) {
            out.folders.push_back(std::move(*real));
        }
    }

    std::optional<std::string> record(const fs::path& file)
    {
        // Running out of budget adds no entry to `skipped`, as the file itself has no fault;
        // cutShort tells that story.
        if (spent()) {
            return std::nullopt;
        }
        // Counted before reading, so missing and unreadable files use up the file budget too.
        ++out.filesRead;
        auto text = ReadRecordFile(file.string());
        if (!text) {
            skip(file, text.error().Text());
            return std::nullopt;
        }
        out.bytesRead += text->size();
        return std::move(*text);
    }

    // A path a record names: absolute, or under the home as "~/...".
    std::optional<fs::path> recordPath(const fs::path& file, const std::string& text)
    {
        // An embedded zero byte would cut the path short in the system calls, which would then
        // look at another place than the one named.
        if (text.empty() || text.size() > kMaxRecordPath || text.find('\0') != std::string::npos) {
            skip(file, "no usable path");
            return std::nullopt;
        }
        // "~/Games/rl" becomes "Games/rl" under the home; the slash goes as well because a right
        // side starting with one would replace the home. "~" alone or "~name/x" is refused below
        // as not absolute.
        if (text.starts_with("~/")) {
            return home / text.substr(2);
        }
        if (text.front() != '/') {
            skip(file, "no absolute path");
            return std::nullopt;
        }
        return fs::path(text);
    }

    // A Windows prefix: the folder that holds drive_c.
    void tryPrefix(const fs::path& prefix)
    {
        if (spent()) {
            return;
        }
        // Noted before any test, so lookedIn also names prefixes that turn out not to exist.
        looked(prefix);
        const fs::path users = prefix / "drive_c" / "users";
        if (!isDirectory(users)) {
            return;
        }
        // Proton's user comes first, then the login name, then the name the prefix's own registry
        // gives. `tried` below drops a name that comes up twice, for instance when login and
        // registry agree.
        std::vector<std::string> names{std::string(kProtonUser)};
        if (IsPlainName(login)) {
            names.push_back(login);
        }
        if (auto named = userRegName(prefix / "user.reg")) {
            names.push_back(std::move(*named));
        }
        std::set<std::string> tried;
        for (const auto& name : names) {
            if (tried.insert(name).second) {
                tryFolder(users / name / kLogsInDocuments);
            }
        }
    }

    // A launcher's prefix folder: Proton keeps the Windows prefix in its "pfx", Wine and umu use the folder
    // itself.
    void tryWinePrefix(const fs::path& folder)
    {
        if (isDirectory(folder / "pfx" / "drive_c")) {
            tryPrefix(folder / "pfx");
        } else {
            tryPrefix(folder);
        }
    }

    // The Windows user of a prefix, from the "USERNAME" its user.reg sets. The file can be large and the
    // name sits near its end, so it is scanned in pieces rather than read whole.
    std::optional<std::string> userRegName(const fs::path& file)
    {
        if (spent()) {
            return std::nullopt;
        }
        auto fd = OpenRegularFile(file.string());
        if (!fd) {
            // A prefix without this file is ordinary and is not reported; other failures are.
            if (fd.error().Text() != "missing") {
                skip(file, fd.error().Text());
            }
            return std::nullopt;
        }
        ++out.filesRead;
        // The leading newline ties a match to the start of a line, so the same text inside another
        // value's line is not taken.
        constexpr std::string_view kKey = "\n\"USERNAME\"=\"";
        constexpr std::size_t kPiece = 64 * 1024;
        // Never past the search's byte budget, whose end stops the search.
        const std::size_t limit = std::min(kMaxUserReg, budget.bytes - std::min(budget.bytes, out.bytesRead));
        // Holds the tail carried over from earlier pieces followed by the piece just read. It
        // stays small because each round trims it.
        std::string window;
        std::size_t total = 0;
        std::optional<std::string> name;
        // Every way out is a break, not a return, so that the descriptor is closed after the loop.
        for (;;) {
            const std::size_t keep = window.size();
            const std::size_t piece = std::min(kPiece, limit - total);
            window.resize(keep + piece);
            auto n = ReadUpTo(*fd, window.data() + keep, piece);
            if (!n) {
                break;
            }
            window.resize(keep + *n);
            total += *n;
            out.bytesRead += *n;
            // A short read is taken as the end of the file; reaching the limit ends the scan just
            // the same.
            const bool atEnd = *n < piece || total >= limit;
            const auto hit = window.find(kKey);
            if (hit != std::string::npos) {
                // Starts one past the hit to step over the newline that belongs to the key itself.
                const auto lineEnd = window.find('\n', hit + 1);
                // A line cut off by the piece's edge waits for the next piece. At the end it is
                // passed on as it is, and UserRegName refuses it if the closing quote is missing.
                if (lineEnd != std::string::npos || atEnd) {
                    // Dropping the newline makes the text begin with the key, which is the first
                    // form UserRegName accepts.
                    name = UserRegName(std::string_view(window).substr(hit + 1));
                    break;
                }
                if (window.size() - hit > 4096) {
                    break; // not a line of a registry file
                }
                // Keeps the unfinished line from its key on, so the next round finds the key at 0
                // and can complete the value.
                window.erase(0, hit);
            } else {
                // The key has 13 bytes, so the last 12 are kept: a key split between two pieces is
                // then still found. A window of 65536 bytes loses its first 65524, and one shorter
                // than 12 is kept whole.
                window.erase(0, window.size() - std::min(window.size(), kKey.size() - 1));
            }
            if (atEnd) {
                break;
            }
        }
        ::close(*fd);
        return name;
    }

    void steam()
    {
        const fs::path roots[] = {
            home / ".local/share/Steam",
            home / ".steam/steam",
            home / ".var/app/com.valvesoftware.Steam/.local/share/Steam",
            home / "snap/steam/common/.local/share/Steam",
        };
        // Several roots are often links to one folder, so roots and libraries are compared by real
        // path. The sets span all roots, which also stops a root that lists itself as a library
        // from being searched twice.
        std::set<std::string> rootsSeen;
        std::set<std::string> librariesSeen;
        for (const auto& root : roots) {
            auto realRoot = isDirectory(root) ? realPath(root) : std::nullopt;
            if (!realRoot || !rootsSeen.insert(*realRoot).second) {
                continue;
            }
            // The Steam folder is its own first library, listed or not.
            std::vector<fs::path> libraries{root};
            const fs::path list = root / "steamapps" / "libraryfolders.vdf";
            if (auto text = record(list)) {
                auto paths = SteamLibrariesFromVdf(*text);
                if (!paths) {
                    skip(list, paths.error().Text());
                } else {
                    for (const auto& path : *paths) {
                        if (auto library = recordPath(list, path)) {
                            libraries.push_back(std::move(*library));
                        }
                    }
                }
            }
            for (const auto& library : libraries) {
                auto real = realPath(library);
                // A library that cannot be resolved, such as one on an unmounted drive, still goes
                // on to tryPrefix, so that it appears in lookedIn.
                if (real && !librariesSeen.insert(*real).second) {
                    continue;
                }
                tryPrefix(library / "steamapps" / "compatdata" / kGameSteamAppID / "pfx");
            }
        }
    }

    // Takes two records: installed.json tells the app name, which then names both the settings
    // file and the object inside it. For "Sugar" that is GamesConfig/Sugar.json and its "Sugar"
    // entry, whose winePrefix is searched.
    void heroic()
    {
        const fs::path roots[] = {
            home / ".config/heroic",
            home / ".var/app/com.heroicgameslauncher.hgl/config/heroic",
        };
        for (const auto& root : roots) {
            // Without this test, record() would report a skipped file for each Heroic variant that
            // is not installed.
            if (!isDirectory(root)) {
                continue;
            }
            const fs::path installed = root / "legendaryConfig" / "legendary" / "installed.json";
            auto installedText = record(installed);
            if (!installedText) {
                continue;
            }
            // An error means the record was not understood and is reported; an empty optional
            // means it was read but does not list the game.
            auto app = HeroicAppName(*installedText);
            if (!app) {
                skip(installed, app.error().Text());
                continue;
            }
            if (!*app) {
                continue; // the game is not installed through this Heroic
            }
            const fs::path settings = root / "GamesConfig" / (**app + ".json");
            auto settingsText = record(settings);
            if (!settingsText) {
                continue;
            }
            auto prefix = HeroicWinePrefix(*settingsText, **app);
            if (!prefix) {
                skip(settings, prefix.error().Text());
                continue;
            }
            if (!*prefix) {
                skip(settings, "no wine prefix");
                continue;
            }
            if (auto folder = recordPath(settings, **prefix)) {
                tryWinePrefix(*folder);
            }
        }
    }

    // The regular-looking entries of a folder, sorted, at most kMaxListedEntries.
    static std::vector<fs::path> listed(const fs::path& folder, bool folders, std::string_view extension = {})
    {
        std::vector<fs::path> entries;
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        // The error_code forms keep a folder that is missing or fails midway from throwing; the
        // entries gathered so far are still returned.
        for (; !ec && it != fs::directory_iterator() && entries.size() < kMaxListedEntries; it.increment(ec)) {
            const fs::path& path = it->path();
            // The extension matters only when files are wanted; for folders it is ignored.
            if (folders ? isDirectory(path) : path.extension() == extension) {
                entries.push_back(path);
            }
        }
        // Directory order is unspecified. Sorting makes repeated searches visit entries in the
        // same order, so a budget that runs out does so at a predictable place.
        std::sort(entries.begin(), entries.end());
        return entries;
    }

    void lutris()
    {
        const fs::path folders[] = {
            home / ".local/share/lutris/games",
            home / ".config/lutris/games",
            home / ".var/app/net.lutris.Lutris/data/lutris/games",
        };
        for (const auto& folder : folders) {
            for (const auto& file : listed(folder, false, ".yml")) {
                // Leaves all folders at once; record() alone would refuse each remaining file one
                // by one.
                if (spent()) {
                    return;
                }
                auto text = record(file);
                if (!text) {
                    continue;
                }
                // The record is not checked for the game's title: every prefix found is searched
                // and only one with the log folder counts. A game without a prefix is passed over
                // silently.
                auto prefix = LutrisPrefix(*text);
                if (!prefix) {
                    skip(file, prefix.error().Text());
                } else if (*prefix) {
                    if (auto path = recordPath(file, **prefix)) {
                        tryWinePrefix(*path);
                    }
                }
            }
        }
    }

    void bottles()
    {
        const fs::path folders[] = {
            home / ".local/share/bottles/bottles",
            home / ".var/app/com.usebottles.bottles/data/bottles/bottles",
        };
        for (const auto& folder : folders) {
            // Each bottle folder is itself a Windows prefix, so there is no launcher record to
            // read first.
            for (const auto& bottle : listed(folder, true)) {
                if (spent()) {
                    return;
                }
                tryPrefix(bottle);
            }
        }
    }

    fs::path home;
    std::string login;
    SearchBudget budget;
    std::stop_token stop;
    std::chrono::steady_clock::time_point started;
    // Doubles as the search's running state: its counters feed spent(), and a non-empty cutShort
    // is the stop flag.
    LogFolderSearch out;
    std::set<std::string> lookedSeen;
    std::set<std::string> foundSeen;
};

} // namespace

// The paths are relative and Run joins them to the home folder. The launcher steps may reach the
// same folders again, which tryFolder then drops by real path.
std::vector<std::string> LogFolderCandidates()
{
    const std::string inPrefix = "pfx/drive_c/users/steamuser/" + std::string(kLogsInDocuments);
    return {
        std::string(kLogsInDocuments),
        "OneDrive/" + std::string(kLogsInDocuments),
        ".local/share/Steam/steamapps/compatdata/252950/" + inPrefix,
        "Games/Heroic/Prefixes/RocketLeague/" + inPrefix,
        "Games/Heroic/Prefixes/default/Epic Games/" + inPrefix,
        "Library/Application Support/Rocket League/TAGame/Logs",
    };
}

LogFolderSearch DiscoverLogFolders(const DiscoveryOptions& options) { return Search(options).Run(); }

Result<std::string> ReadRecordFile(const std::string& path, std::size_t limit)
{
    auto text = ReadBoundedFile(path, limit);
    // A zero byte shows that this is not a text record, so it is refused here before a parser sees
    // it.
    if (text && text->find('\0') != std::string::npos) {
        return Fail("binary data");
    }
    return text;
}

Result<std::vector<std::string>> SteamLibrariesFromVdf(std::string_view text)
{
    auto root = ParseVdf(text);
    if (!root) {
        return std::unexpected(root.error());
    }
    const VdfNode* list = root->Find("libraryfolders");
    if (list == nullptr || !list->isBlock) {
        return Fail("no library list");
    }
    std::vector<std::string> paths;
    // Takes both layouts: "0" { "path" "/a" } gives "/a" and "1" "/b" gives "/b", while a key that
    // is not all digits is passed over. The paths are returned as written; Search::recordPath
    // judges them.
    for (const auto& entry : list->children) {
        // Libraries are numbered; the old layout also keeps other keys beside them.
        if (entry.key.empty()
            || !std::all_of(entry.key.begin(), entry.key.end(), [](unsigned char c) { return std::isdigit(c); })) {
            continue;
        }
        if (!entry.isBlock) {
            paths.push_back(entry.text); // old layout: "1" "/path"
        } else if (const VdfNode* path = entry.Find("path"); path != nullptr && !path->isBlock) {
            paths.push_back(path->text);
        }
    }
    return paths;
}

Result<std::optional<std::string>> HeroicAppName(std::string_view installedJSON)
{
    auto installed = DecodeJSON(installedJSON);
    if (!installed) {
        return std::unexpected(installed.error());
    }
    if (!installed->is_object()) {
        return Fail("not a JSON object");
    }
    // The entry's own app_name goes before the key it is stored under; the key serves when that
    // field is missing or not a string.
    const auto appNameOf = [](const std::string& key, const nlohmann::json& entry) {
        if (const auto name = entry.find("app_name"); name != entry.end() && name->is_string()) {
            return name->get<std::string>();
        }
        return key;
    };
    // The store's app name never changes; the title is the store's display text and does ("Rocket League®").
    for (const auto& [key, entry] : installed->items()) {
        if (entry.is_object() && (key == kGameEpicAppName || appNameOf(key, entry) == kGameEpicAppName)) {
            return std::optional<std::string>(std::string(kGameEpicAppName));
        }
    }
    // Runs only after no entry matched by app name. In a single loop, an entry with the right
    // title could win over a later one with the right app name.
    for (const auto& [key, entry] : installed->items()) {
        if (!entry.is_object()) {
            continue;
        }
        const auto title = entry.find("title");
        // The type test must come before get_ref, which throws when the value is not a string.
        if (title == entry.end() || !title->is_string() || !IsGameTitle(title->get_ref<const std::string&>())) {
            continue;
        }
        std::string app = appNameOf(key, entry);
        // It names a file: nothing but a plain name will do.
        if (!IsPlainName(app, 128)) {
            return Fail("unusable app name");
        }
        return std::optional<std::string>(std::move(app));
    }
    return std::optional<std::string>();
}

Result<std::optional<std::string>> HeroicWinePrefix(std::string_view gameConfigJSON, std::string_view appName)
{
    auto config = DecodeJSON(gameConfigJSON);
    if (!config) {
        return std::unexpected(config.error());
    }
    if (!config->is_object()) {
        return Fail("not a JSON object");
    }
    // A missing entry, or a winePrefix that is absent or not a string, is an empty result and not
    // an error; the caller reports it as "no wine prefix".
    const auto app = config->find(std::string(appName));
    if (app == config->end() || !app->is_object()) {
        return std::optional<std::string>();
    }
    const auto prefix = app->find("winePrefix");
    if (prefix == app->end() || !prefix->is_string()) {
        return std::optional<std::string>();
    }
    return std::optional<std::string>(prefix->get<std::string>());
}

Result<std::optional<std::string>> LutrisPrefix(std::string_view yaml)
{
    // The library reports bad input by exception, which is turned into an error here so that one
    // broken file does not end the search. Its mark counts lines from 0, hence the 1 added to the
    // number reported.
    try {
        const YAML::Node root = YAML::Load(std::string(yaml));
        // An empty file loads as null, which counts as a record without a prefix and not as a
        // damaged one.
        if (root.IsNull()) {
            return std::optional<std::string>();
        }
        if (!root.IsMap()) {
            return Fail("not a YAML mapping");
        }
        // Looking up a key that is missing in a const node gives a node that tests false, so
        // absence needs no exception.
        const YAML::Node game = root["game"];
        if (!game || !game.IsMap()) {
            return std::optional<std::string>();
        }
        const YAML::Node prefix = game["prefix"];
        if (!prefix || !prefix.IsScalar()) {
            return std::optional<std::string>();
        }
        return std::optional<std::string>(prefix.Scalar());
    } catch (const YAML::Exception& e) {
        // The library's message may quote the file: only the place is kept.
        return Fail("YAML not understood at line " + std::to_string(e.mark.line + 1));
    } catch (const std::exception&) {
        return Fail("YAML not understood");
    }
}

std::optional<std::string> UserRegName(std::string_view userReg)
{
    constexpr std::string_view kKey = "\"USERNAME\"=\"";
    // The key counts only at the very start or right after a newline. A hit of the second kind
    // points at the newline, which is why the step below is 13 there and 12 otherwise.
    std::size_t at = userReg.starts_with(kKey) ? 0 : userReg.find("\n" + std::string(kKey));
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    at += userReg[at] == '\n' ? 1 + kKey.size() : kKey.size();
    std::string name;
    for (; at < userReg.size(); ++at) {
        char c = userReg[at];
        // Reached only for an unescaped quote, since the escape step below consumes the character
        // after a backslash. "ann" followed by a quote returns ann; a\"b goes on and gives a"b.
        if (c == '"') {
            return IsPlainName(name) ? std::optional<std::string>(std::move(name)) : std::nullopt;
        }
        // Stops at the end of the line or at an overlong value, so a missing closing quote cannot
        // pull in the lines that follow.
        if (c == '\n' || name.size() > 255) {
            return std::nullopt;
        }
        if (c == '\\' && at + 1 < userReg.size()) {
            c = userReg[++at];
        }
        name.push_back(c);
    }
    // The text ended before the closing quote: a name that may be cut off is not returned.
    return std::nullopt;
}

std::string LoginName()
{
    // sysconf gives -1 when the system names no size, so a fixed size is used then.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
    passwd entry{};
    passwd* found = nullptr;
    // A return of 0 with `found` null means the user has no entry, so both are tested. The name
    // points into `buffer` and is copied into the returned string before the buffer goes.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr
        && found->pw_name != nullptr && *found->pw_name != '\0') {
        return found->pw_name;
    }
    for (const char* variable : {"USER", "LOGNAME"}) {
        if (const char* value = std::getenv(variable); value != nullptr && *value != '\0') {
            return value;
        }
    }
    // An empty name is acceptable to the search: IsPlainName refuses it and tryPrefix goes on with
    // the other users.
    return {};
}

} // namespace orbisend::manager
