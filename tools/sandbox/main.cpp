// orbisend-sandbox: every outside service of Orbisend on 127.0.0.1, for trying the program without an Epic
// account and for the end-to-end tests. Prints the environment that points Orbisend at it, then serves until
// SIGINT/SIGTERM or a POST to the control endpoint's /control/quit.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <pthread.h>
#include <string>
#include <unistd.h>

#include "sandbox.h"

namespace {

void usage()
{
    std::fputs(
        "usage: orbisend-sandbox [options]\n"
        "  --state-dir DIR        keep TLS files, sandbox.log and env.sh here (default: a new temporary folder)\n"
        "  --env-file FILE        also write the environment (export lines) to FILE\n"
        "  --matches N            matches in the player's history (default 4)\n"
        "  --auto-sign-in         the sign-in page signs in without a click\n"
        "  --device-interval S    seconds between device-code polls (default 5)\n"
        "  --device-expires S     lifetime of a device code in seconds (default 600)\n"
        "  --retry-after S        Retry-After of the first upload of each session (default 1)\n"
        "  --session-gap S        idle seconds after which a web service starts a new session (default 60)\n"
        "  --ballchasing-token T  the API key the ballchasing service accepts\n"
        "  --ballchasing-mode M   ok, restricted (every call 403) or invalid-key (every call 401) (default ok);\n"
        "                         POST the mode to the control endpoint's /control/ballchasing/mode to switch\n"
        "  --ballchasing-quota N  replays the ballchasing service stores per day; more: 429 (default 1000)\n"
        "  --ballchasing-week-quota N  ... and per week (default seven days' worth)\n"
        "  --invalid-replay       the oldest match's replay is not a valid replay; the web services answer 400\n"
        "  --already-stored       the web services already hold the newest match's replay; they answer 409\n"
        "  --offer-update FILE    the update service offers FILE as a newer build of Orbisend\n"
        "  --update-version V     the version it announces (default 1.3.1)\n"
        "control requests (plain HTTP, the address printed at start; POST with a body, e.g. curl -d ''):\n"
        "  GET  /control/record, /control/world   what the services received; the player's matches\n"
        "  POST /control/SERVICE/stop, .../start  SERVICE (zandor, ballchasing) answers 503, or serves again\n"
        "  POST /control/SERVICE/mode             body ok, restricted or invalid-key\n"
        "  POST /control/SERVICE/new-day          a day passes for SERVICE's quota\n"
        "  POST /control/replays/hold, .../release  replay downloads wait (up to 55 s each), or go on\n"
        "  POST /control/epic/sign-out-elsewhere  Epic refuses every refresh token issued so far\n"
        "  POST /control/new-match                the player plays a Ranked Doubles match now that moves them up\n"
        "                                         a division (the next upload tells the rank change)\n"
        "  POST /control/new-session, /control/quit\n",
        stderr);
}

// Wraps s in single quotes, inside which a POSIX shell expands nothing. A single quote can't
// appear there, so it closes the string, adds an escaped quote and opens it again: it's becomes
// 'it'\''s'. An empty string gives ''.
std::string shellQuote(const std::string& s)
{
    std::string out = "'";
    for (char c : s) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

} // namespace

// Parses options, starts the sandbox, publishes its environment, waits for a stop signal and
// cleans up. Exits with 0 after a normal stop, 1 when the state folder or the sandbox can't be set
// up, 2 for bad arguments.
int main(int argc, char* argv[])
{
    using namespace orbisend::sandbox;
    SandboxOptions options;
    std::string envFile;
    // Decides both whether a folder is created and whether it is deleted at the end; a folder
    // given with --state-dir is kept.
    bool tempState = true;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Returns the argument after the current option and moves i past it, so the loop doesn't
        // read the value as an option. Ends the process with 2 if there is none.
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage();
                std::exit(2);
            }
            return argv[++i];
        };
        // std::stoi and std::stoll throw on text that doesn't start with a number or is out of
        // range; the handler below turns this into an error naming the option, as arg still holds
        // it.
        try {
            if (arg == "--state-dir") {
                options.stateDir = next();
                tempState = false;
            } else if (arg == "--env-file") {
                envFile = next();
            } else if (arg == "--matches") {
                options.matches = std::stoi(next());
            } else if (arg == "--auto-sign-in") {
                options.autoSignIn = true;
            } else if (arg == "--device-interval") {
                options.deviceInterval = std::stoll(next());
            } else if (arg == "--device-expires") {
                options.deviceExpiresIn = std::stoll(next());
            } else if (arg == "--retry-after") {
                options.retryAfter = std::stoi(next());
            } else if (arg == "--session-gap") {
                options.sessionGap = std::stoi(next());
            } else if (arg == "--ballchasing-token") {
                options.ballchasingToken = next();
            } else if (arg == "--ballchasing-mode") {
                const std::string text = next();
                const auto mode = ParseAccountMode(text);
                if (!mode) {
                    std::fprintf(stderr, "orbisend-sandbox: --ballchasing-mode takes ok, restricted or invalid-key\n");
                    return 2;
                }
                options.ballchasingMode = *mode;
            } else if (arg == "--ballchasing-quota") {
                options.ballchasingQuota = std::stoi(next());
            } else if (arg == "--ballchasing-week-quota") {
                options.ballchasingWeekQuota = std::stoi(next());
            } else if (arg == "--invalid-replay") {
                options.invalidReplay = true;
            } else if (arg == "--already-stored") {
                options.alreadyStored = true;
            } else if (arg == "--offer-update") {
                options.offerUpdate = next();
            } else if (arg == "--update-version") {
                options.updateVersion = next();
            } else {
                usage();
                // Unknown options print the same text as --help but exit with 2, so a script
                // notices the mistake.
                return arg == "--help" || arg == "-h" ? 0 : 2;
            }
        } catch (const std::exception&) {
            std::fprintf(stderr, "orbisend-sandbox: bad value for %s\n", arg.c_str());
            return 2;
        }
    }
    if (options.matches < 0 || options.matches > 500 || options.deviceInterval <= 0) {
        std::fputs("orbisend-sandbox: --matches must be 0..500 and --device-interval positive\n", stderr);
        return 2;
    }
    if (options.ballchasingQuota < 0) {
        std::fputs("orbisend-sandbox: --ballchasing-quota must not be negative\n", stderr);
        return 2;
    }
    // Any negative value means seven days' worth: a daily quota of 1000 gives 7000. Zero is kept
    // as given.
    if (options.ballchasingWeekQuota < 0) {
        options.ballchasingWeekQuota = 7 * options.ballchasingQuota;
    }
    // Left until the options are checked, so a bad command line leaves no folder behind.
    if (tempState) {
        std::string tmpl = (std::filesystem::temp_directory_path() / "orbisend-sandbox-XXXXXX").string();
        // mkdtemp writes the chosen name over the X characters in the buffer, so tmpl has to be
        // writable and holds the real path afterwards.
        if (::mkdtemp(tmpl.data()) == nullptr) {
            std::perror("orbisend-sandbox: mkdtemp");
            return 1;
        }
        options.stateDir = tmpl;
    }

    // Signals are taken by one waiting thread; every server thread starts with them blocked.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    // Has to precede the Sandbox constructor: a thread inherits the mask of the thread that
    // creates it. A server thread with these signals open could receive SIGTERM, and the default
    // action would end the process with no summary or clean-up.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    int rc = 0;
    try {
        // Lives inside the try block, so its destructor has run before the state folder is removed
        // below.
        Sandbox sandbox(options);
        // Turns /control/quit into the same stop as Ctrl+C or kill: the blocked signal stays
        // pending until sigwait takes it.
        sandbox.OnQuit([] { ::kill(::getpid(), SIGTERM); });

        std::string env;
        for (const auto& [name, value] : sandbox.Environment()) {
            env += "export " + name + "=" + shellQuote(value) + "\n";
        }
        for (const std::string& path : {options.stateDir + "/env.sh", envFile}) {
            if (path.empty()) {
                continue;
            }
            const std::string partial = path + ".partial";
            // The unnamed stream is closed at the end of this statement, so the data is written
            // out before the rename. The partial file sits beside its target because a rename
            // can't cross file systems.
            std::ofstream(partial) << env;
            std::filesystem::rename(partial, path); // readers never see half a file
        }
        std::fputs(env.c_str(), stdout);
        // The leading # makes this line a shell comment, so the output can be evaluated as it
        // stands.
        std::printf("# orbisend sandbox ready; control: %s/control/record ; state: %s\n",
                    sandbox.ControlURL().c_str(),
                    options.stateDir.c_str());
        // Output to a pipe is block buffered; without the flush a parent process waiting for the
        // ready line would wait on while sigwait blocks.
        std::fflush(stdout);

        int sig = 0;
        sigwait(&stopSignals, &sig);
        std::fprintf(stderr, "[sandbox] stopping (%s); %s\n", strsignal(sig), sandbox.Summary().c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "orbisend-sandbox: %s\n", e.what());
        rc = 1;
    }
    if (tempState) {
        std::error_code ec;
        // The error_code overload reports failure without throwing, so a file that can't be
        // deleted leaves the exit status alone.
        std::filesystem::remove_all(options.stateDir, ec);
    }
    return rc;
}
