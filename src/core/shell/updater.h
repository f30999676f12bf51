#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/common/error.h"

namespace orbisend::shell {

// The update service's answer; other members are ignored.
struct UpdateInfo
{
    std::string Version;  // "version": latest version, with or without a leading "v"; empty: no update
    std::string URL;      // "url": where the new executable is
    std::string Checksum; // "checksum": SHA-256 of that file, 64 lowercase hexadecimal digits
};

// Decodes the service's answer. Members that are absent or null are empty; a member of another type, or
// anything but a JSON object, is an error.
[[nodiscard]] Result<UpdateInfo> DecodeUpdateInfo(std::string_view body);

struct UpdaterOptions
{
    std::string ServiceBase; // "scheme://host[:port]" of the update service; empty: not configured
    std::string Os = "linux";
    std::chrono::milliseconds CheckTimeout{std::chrono::seconds(10)}; // the whole check, start-up waits for it
    std::uint64_t MaxAnswerBytes = 64 * 1024;
    std::string Target;                                   // the executable file to replace
    std::uint64_t MaxDownloadBytes = 200ULL * 1024 * 1024; // larger downloads are refused
    std::chrono::milliseconds ConnectTimeout{std::chrono::seconds(30)};
    std::chrono::seconds LowSpeedTime{60}; // a download stalled this long fails
};

// What the update check asks: `given`, or else the service of the UpdateServiceHost setting with
// `executable` as the file an update replaces (empty when unknown). nullopt when no service is
// configured: the check is off, and the log says so once.
std::optional<UpdaterOptions> ConfiguredUpdates(const std::optional<UpdaterOptions>& given,
                                                const Result<std::string>& executable);

// Whether this copy may replace itself with one downloaded program file: not when it came from a
// distribution package (the package script configures it so), whose files the package manager owns, nor
// when it keeps its window in a second file, which that one file cannot replace.
bool MayReplaceItself();

// Whether this is the portable bundle, which the user updates by unpacking the next bundle: it asks the
// update service for that download ("os=linux-bundle") and never replaces a file of itself.
bool BundleBuild();

// What the program does about updates.
enum class UpdateMode
{
    Off,     // no update service configured: no check at all
    Offer,   // check, and tell the user a newer version is there (the package manager or an admin installs it)
    Download, // check, and tell the user where to download the new bundle
    Install, // check, and offer to replace the program file
};

// Off without a service; Download for the bundle (`bundle`); Offer for a packaged build or a program file
// this user cannot replace (its folder is not writable, or it is unknown); Install otherwise.
UpdateMode ChooseUpdateMode(std::string_view serviceBase, bool packaged, const std::string& target, bool bundle = false);

// Whether a file can be created beside `target`, which is how an update replaces it. Tried for real, since
// permission bits do not tell the whole story (read-only mounts, root, access lists).
bool CanReplaceFile(const std::string& target);

// The update check and the replacement of the program's executable.
class Updater final
{
public:
    explicit Updater(UpdaterOptions updaterOptions);
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    // Set by CheckForUpdate when the service announces a newer version.
    std::optional<shell::UpdateInfo> UpdateInfo;

    // Whether the service announces a version above `currentVersion`. Asks the service at
    // <base>/zandor/api/orbisend?os=<os>, within CheckTimeout; an answer other than 200 is an error.
    // `stop` abandons the check (quitting).
    [[nodiscard]] Result<bool> CheckForUpdate(std::string_view currentVersion, std::stop_token stop = {});

    // Downloads the announced executable into the target's folder while hashing it, checks the digest
    // ("invalid checksum") and the file, then renames it over the target. On any failure the target is
    // untouched and no temporary file is left. `stop` abandons the download.
    [[nodiscard]] Status ApplyUpdate(std::stop_token stop = {});

    const UpdaterOptions& Options() const { return options; }

private:
    UpdaterOptions options;
};

// SHA-256 of `bytes` as 64 lowercase hexadecimal digits.
std::string Sha256Hex(std::string_view bytes);

// Whether the SHA-256 digest of `bytes`, in lowercase hexadecimal, is exactly `expected`.
bool verifyChecksum(std::string_view bytes, std::string_view expected);

} // namespace orbisend::shell
