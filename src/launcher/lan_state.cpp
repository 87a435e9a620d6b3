/*
 * Defines the network-access state; its references bind to heap objects never deleted, so static
 * destruction skips them.
 */
#include "launcher/lan_state.h"

namespace qel {

std::mutex& lanMu = *new std::mutex;
lanConfig& lanCfg = *new lanConfig;
std::shared_ptr<http::Listener>& lanListener = *new std::shared_ptr<http::Listener>;
int lanPort = 0;
std::string& lanErr = *new std::string;
http::Handler& lanHandler = *new http::Handler;

}  // namespace qel
