/*
 * Defines the shared network-access state and keeps an immutable snapshot of lanCfg, replaced
 * whole by publishGateView, so a reader holding an older one is undisturbed.
 */
#include "launcher/lan/state.h"

#include <atomic>

namespace qel {

std::mutex& lanMu = *new std::mutex;
lanConfig& lanCfg = *new lanConfig;
std::shared_ptr<http::Listener>& lanListener = *new std::shared_ptr<http::Listener>;
int lanPort = 0;
std::string& lanErr = *new std::string;
http::Handler& lanHandler = *new http::Handler;

namespace {
// Starts from a default lanConfig, so before the first publish gateView yields access switched
// off, not null.
std::atomic<std::shared_ptr<const lanConfig>>& published =
    *new std::atomic<std::shared_ptr<const lanConfig>>(std::make_shared<const lanConfig>());
}  // namespace

void publishGateView() { published.store(std::make_shared<const lanConfig>(lanCfg)); }

std::shared_ptr<const lanConfig> gateView() { return published.load(); }

}  // namespace qel
