/*
 * Asks the update service for a newer version, then downloads, verifies and installs it.
 * ConfiguredUpdates builds the options and ChooseUpdateMode decides how far an update may go. An
 * Updater works in two steps: CheckForUpdate decodes the JSON answer and keeps it in the
 * UpdateInfo member when its version is higher, and ApplyUpdate needs that member. The download
 * feeds each chunk to both the hash and a temporary file, and only a matching digest leads to the
 * commit over the target.
 */
#include "core/shell/updater.h"

#include <array>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>
#include <memory>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "core/common/logger.h"
#include "core/config/service_settings.h"
#include "core/shell/download.h"
#include "core/shell/executable.h"
#include "core/shell/version.h"

namespace orbisend::shell {
namespace {

constexpr std::string_view kUpdatePath = "/zandor/api/orbisend";

// Incremental SHA-256 over OpenSSL's EVP interface.
class Sha256 final
{
public:
    // When the context cannot be allocated or initialised, ok stays false and the later steps do
    // nothing.
    Sha256()
        : ctx(EVP_MD_CTX_new())
    {
        if (ctx) {
            ok = EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
        }
    }
    void Update(std::string_view bytes)
    {
        // A failure sticks: once ok is false, further chunks are skipped and HexDigest gives an
        // empty string.
        ok = ok && EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) == 1;
    }
    // Empty when the digest could not be computed (which no expected digest equals).
    std::string HexDigest()
    {
        std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
        unsigned int length = 0;
        // Finalising ends the computation, so this is called once, after the last Update.
        if (!ok || EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1) {
            return {};
        }
        static constexpr char kHex[] = "0123456789abcdef";
        std::string hex;
        hex.reserve(length * 2);
        for (unsigned int i = 0; i < length; ++i) {
            // High half first: the byte 0x3f gives '3' (0x3f >> 4) and then 'f' (0x3f & 0xf).
            hex.push_back(kHex[digest[i] >> 4]);
            hex.push_back(kHex[digest[i] & 0xf]);
        }
        return hex;
    }

private:
    struct Free
    {
        void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> ctx;
    bool ok = false;
};

bool digestMatches(const std::string& actual, std::string_view expected)
{
    // An absent checksum decodes to an empty string, and so does a failed hash; without the first
    // test the two would match. The comparison is case-sensitive, so a digest in uppercase letters
    // does not match.
    return !actual.empty() && actual == expected;
}

Result<std::string> stringMember(const nlohmann::json& j, const char* key)
{
    const auto it = j.find(key);
    // Absent and null are not errors, because an answer without a version is how the service says
    // there is no update.
    if (it == j.end() || it->is_null()) {
        return std::string();
    }
    if (!it->is_string()) {
        return Fail(std::string("invalid update information: \"") + key + "\" is not a text");
    }
    return it->get<std::string>();
}

} // namespace

Result<UpdateInfo> DecodeUpdateInfo(std::string_view body)
{
    // parse throws on malformed text; the catch below turns that into an ordinary failure, so
    // callers need only look at the Result.
    try {
        const nlohmann::json j = nlohmann::json::parse(body);
        if (!j.is_object()) {
            return Fail("invalid update information: not a JSON object");
        }
        UpdateInfo info;
        auto version = stringMember(j, "version");
        auto url = stringMember(j, "url");
        auto checksum = stringMember(j, "checksum");
        if (!version) {
            return Fail(version.error());
        }
        if (!url) {
            return Fail(url.error());
        }
        if (!checksum) {
            return Fail(checksum.error());
        }
        info.Version = std::move(*version);
        info.URL = std::move(*url);
        info.Checksum = std::move(*checksum);
        return info;
    } catch (const nlohmann::json::exception&) {
        // The parser's own message quotes what it read last; the service's text stays out of the log.
        return Fail("invalid update information: not JSON");
    }
}

std::string Sha256Hex(std::string_view bytes)
{
    Sha256 hash;
    hash.Update(bytes);
    return hash.HexDigest();
}

bool verifyChecksum(std::string_view bytes, std::string_view expected)
{
    FuncDebug();
    return digestMatches(Sha256Hex(bytes), expected);
}

Updater::Updater(UpdaterOptions updaterOptions)
    : options(std::move(updaterOptions))
{
}

bool MayReplaceItself()
{
#ifdef ORBISEND_PACKAGED
    return false;
#else
    return true;
#endif
}

bool BundleBuild()
{
#ifdef ORBISEND_BUNDLE
    return true;
#else
    return false;
#endif
}

// Given options are taken whole, with their own Target and Os; the settings are read only without
// them. An unknown executable is no failure here: Target stays empty, which makes CanReplaceFile
// false and ApplyUpdate refuse, while the check itself still works.
std::optional<UpdaterOptions> ConfiguredUpdates(const std::optional<UpdaterOptions>& given,
                                                const Result<std::string>& executable)
{
    UpdaterOptions options;
    if (given) {
        options = *given;
    } else {
        const std::string host = config::Services().UpdateServiceHost;
        options.ServiceBase = host.empty() ? std::string() : config::ServiceBaseURL(host);
        options.Target = executable ? *executable : std::string();
        // The single program file and the bundle are different downloads.
        if (BundleBuild()) {
            options.Os = "linux-bundle";
        }
    }
    if (options.ServiceBase.empty()) {
        log::Info("No update service is configured: the update check is off");
        return std::nullopt;
    }
    return options;
}

// The order of the tests matters: no service outranks everything, and the bundle is decided before
// the target is looked at. The write probe on disk runs only for a build that is neither bundle
// nor packaged.
UpdateMode ChooseUpdateMode(std::string_view serviceBase, bool packaged, const std::string& target, bool bundle)
{
    if (serviceBase.empty()) {
        return UpdateMode::Off;
    }
    if (bundle) {
        return UpdateMode::Download;
    }
    return packaged || !CanReplaceFile(target) ? UpdateMode::Offer : UpdateMode::Install;
}

bool CanReplaceFile(const std::string& target)
{
    if (target.empty()) {
        return false;
    }
    // A target without a folder part has an empty parent, so the probe is then made in the current
    // directory.
    const std::filesystem::path folder = std::filesystem::path(target).parent_path();
    std::string probe = (folder / ".orbisend-write-test-XXXXXX").string();
    // mkstemp writes the chosen name over the six X characters, so probe must be a writable string
    // and afterwards holds the name to unlink.
    const int fd = ::mkstemp(probe.data());
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    ::unlink(probe.c_str());
    return true;
}

Result<bool> Updater::CheckForUpdate(std::string_view currentVersion, std::stop_token stop)
{
    FuncDebug();
    if (options.ServiceBase.empty()) {
        return Fail("the update service is not configured (UpdateServiceHost)");
    }
    const std::string url = options.ServiceBase + std::string(kUpdatePath) + "?os=" + options.Os;
    StreamOptions stream;
    stream.timeout = options.CheckTimeout;
    // Connecting may not outlast the whole check: with the default options, 30 seconds are cut to
    // 10.
    stream.connectTimeout = std::min(options.ConnectTimeout, options.CheckTimeout);
    stream.maxBytes = options.MaxAnswerBytes;
    std::string body;
    auto status = StreamGet(
        url,
        stream,
        [&](std::string_view chunk) -> Status {
            body.append(chunk);
            return {};
        },
        stop);
    if (!status) {
        return Fail(status.error());
    }
    if (*status != 200) {
        return Fail("the update service answered with status " + std::to_string(*status));
    }
    auto info = DecodeUpdateInfo(body);
    if (!info) {
        return Fail(info.error());
    }
    if (info->Version.empty()) {
        log::Info("No update available");
        return false;
    }
    // Both sides are normalised, so "1.4.0" and "v1.4.0" are equal and give no update. A malformed
    // announced version ranks below a valid current one and is not offered either.
    if (CompareVersions(NormalizeVersion(info->Version), NormalizeVersion(currentVersion)) <= 0) {
        return false;
    }
    // Outside text in a log line is kept short.
    log::Info("New version available: " + info->Version.substr(0, 1024), {{"current", currentVersion}});
    // Moved only now, since the log line above still reads the version from info.
    UpdateInfo = std::move(*info);
    return true;
}

Status Updater::ApplyUpdate(std::stop_token stop)
{
    FuncDebug();
    // CheckForUpdate must have returned true first; it is what fills UpdateInfo.
    if (!UpdateInfo) {
        return Fail("no update to apply");
    }
    if (options.Target.empty()) {
        return Fail("the program's executable is unknown");
    }
    // The folder is checked first: nothing is downloaded that could not be put in place.
    auto replacement = ExecutableReplacement::Begin(options.Target);
    if (!replacement) {
        return Fail(replacement.error());
    }
    Sha256 hash;
    StreamOptions stream;
    // Unlike the check, this sets no overall time limit: a large file on a slow line may take
    // long, and LowSpeedTime is the limit for a stalled transfer.
    stream.connectTimeout = options.ConnectTimeout;
    stream.lowSpeedTime = options.LowSpeedTime;
    stream.maxBytes = options.MaxDownloadBytes;
    auto status = StreamGet(
        UpdateInfo->URL,
        stream,
        [&](std::string_view chunk) -> Status {
            // The hash sees the same bytes in the same order as the file, so the file need not be
            // read again. A hash failure shows up later as an empty digest, a write failure is
            // returned at once.
            hash.Update(chunk);
            return replacement->Write(chunk);
        },
        stop);
    if (!status) {
        return Fail(status.error()); // the replacement removes its temporary file
    }
    // This must come before Commit, which puts the file in place. Returning here destroys the
    // replacement, and with it the temporary file.
    if (!digestMatches(hash.HexDigest(), UpdateInfo->Checksum)) {
        return Fail("invalid checksum");
    }
    return replacement->Commit();
}

} // namespace orbisend::shell
