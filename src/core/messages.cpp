/*
 * Looks up user-facing texts by key in a constant table and fills a placeholder in them. tr
 * returns the text with any "%s" still in place, so a caller passes that result to formatOne to
 * complete it.
 */
#include "core/messages.h"

#include <array>
#include <utility>

namespace qel {
namespace {

// Fixed at compile time: nothing to initialise and nothing any thread could
// see half-built.
constexpr std::array<std::pair<std::string_view, MessageText>, 6> messages{{
    {"no_python",
     {"The application files are incomplete (Python not found). Please reinstall QEL Invoice.", ""}},
    {"no_start", {"QEL Invoice could not start its local server.\n\nDetails are in the log file:\n%s", ""}},
    {"uninstall_q",
     {"Uninstall %s?\n\nYour data (companies, invoices, clients) stays in your user folder and can be "
      "restored by reinstalling.",
      ""}},
    {"uninstalled", {"%s was uninstalled.", "%s a fost dezinstalat."}},
    {"reset_local_only", {"The password can be reset this way only on the computer running QEL Invoice.", ""}},
    {"reset_bad_key", {"The key you entered is not correct.", ""}},
}};

}  // namespace

std::string sysLang() { return "en"; }

std::string tr(std::string_view key) {
    for (const auto& [k, text] : messages)
        if (k == key) return std::string(text.en);
    return {};
}

// One pass over format: "%%" becomes "%", the first "%s" takes arg, and every other byte is
// copied. With arg "A", "50%% of %s, %s" gives "50% of A, %s". A format without "%s" drops arg.
std::string formatOne(std::string_view format, std::string_view arg) {
    std::string out;
    out.reserve(format.size() + arg.size());
    bool used = false;
    for (std::size_t i = 0; i < format.size(); ++i) {
        // A "%" in last place has no partner and is copied as it is.
        if (format[i] == '%' && i + 1 < format.size()) {
            char n = format[i + 1];
            if (n == '%') {
                out += '%';
                ++i;
                continue;
            }
            if (n == 's' && !used) {
                // arg goes straight to the output and is not scanned, so a "%s" inside it stays
                // literal.
                out += arg;
                used = true;
                ++i;
                continue;
            }
        }
        out += format[i];
    }
    return out;
}

}  // namespace qel
