#include "launcher/lan/state.h"

#include <mutex>

namespace qel {

std::mutex& lanMu = *new std::mutex;
lanConfig& lanCfg = *new lanConfig;
std::shared_ptr<http::Listener>& lanListener = *new std::shared_ptr<http::Listener>;
int lanPort = 0;
std::string& lanErr = *new std::string;
http::Handler& lanHandler = *new http::Handler;

namespace {
// Held only to copy or swap the pointer, never across anything else. (The
// standard library's atomic shared_ptr here orders a load's read of the
// pointer before a later store's write by a relaxed unlock, which the
// thread sanitizer rightly reports as a race.)
std::mutex& publishedMu = *new std::mutex;
std::shared_ptr<const lanConfig>& published = *new std::shared_ptr<const lanConfig>(std::make_shared<const lanConfig>());
}  // namespace

void publishGateView() {
    std::shared_ptr<const lanConfig> view = std::make_shared<const lanConfig>(lanCfg);
    std::lock_guard lock(publishedMu);
    published.swap(view);
}   // the view replaced goes after the lock, so a reader never waits for it

std::shared_ptr<const lanConfig> gateView() {
    std::lock_guard lock(publishedMu);
    return published;
}

}  // namespace qel
