/*
 * Supplies the usage text and decides whether a command line may go on to the window program. main
 * prints the text to standard output on request, and to standard error with exit status 2 when it
 * refuses the arguments. The check is reached once main has dealt with its own options, so it
 * knows just the toolkit's.
 */
#include "app/help.h"

#include <string_view>

namespace orbisend::app {

std::string HelpText()
{
    // Adjacent literals join into one string, so each line carries its own \n; main writes the
    // text with fputs, which adds none.
    return "Usage: orbisend [--version | --help | --history [--json] | --stats [--json] |\n"
           "                --headless [--sign-in [ACCOUNT]]]\n"
           "\n"
           "Keeps the replays of your Rocket League matches: signs your accounts in to Epic Games, fetches\n"
           "their match histories and stores every new replay in the storages you switched on. It runs with\n"
           "a small window and a tray icon; settings live in $XDG_CONFIG_HOME/orbisend (~/.config/orbisend),\n"
           "the log in $XDG_CACHE_HOME/orbisend/orbisend.log.\n"
           "\n"
           "  --history [--json]   print what became of each replay in each storage, newest first, and exit\n"
           "  --stats [--json]     print each player's ranked playlists (matches, wins, losses, MMR, rank and\n"
           "                       its change over 7 and 30 days), and exit\n"
           "  --headless           run without a window or a display (as the user service orbisend.service);\n"
           "                       SIGTERM or SIGINT quits\n"
           "  --headless --sign-in [ACCOUNT]\n"
           "                       sign an account in with a code entered on Epic's page, and exit; ACCOUNT is\n"
           "                       an account number, \"new\" for a new account, or the selected one\n"
           "\n"
           "The window program also takes the toolkit's -platform NAME, -display NAME and -style NAME.\n"
           "A start while Orbisend runs shows the running copy's window.\n"
           "\n"
           "Environment:\n"
           "  SLOG_LEVEL=debug|info|warn|error   the lowest level written to the log (default info)\n"
           "  FUNC_DEBUG=true                    with SLOG_LEVEL=debug, a line at the entry of each operation\n"
           "  ADD_LOCALHOST=true                 add a storage posting to a replay service on localhost\n"
           "  FAKE_UPLOAD=true                   go through uploads without storing anything\n"
           "  SKIP_UPDATE=true                   check for updates but never offer them\n"
           "  ORBISEND_<SETTING>                 a service address or credential (see the README)\n";
}

bool WindowArgumentsKnown(int argc, const char* const* argv)
{
    // Options come in name and value pairs: "-platform xcb -style Fusion" gives argc 5 and checks
    // i = 1 and 3. With argc 1 the loop is skipped and the answer is true.
    for (int i = 1; i < argc; i += 2) {
        const std::string_view option = argv[i];
        // Whole words are compared, so "-platform=xcb" is refused.
        if (option != "-platform" && option != "-display" && option != "-style") {
            return false;
        }
        // The bound is tested first: for a lone "-style", argc is 2 and argv[2] is the null end
        // marker, which must not become a string_view.
        if (i + 1 >= argc || std::string_view(argv[i + 1]).empty()) {
            return false;
        }
    }
    return true;
}

} // namespace orbisend::app
